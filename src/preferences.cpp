#include "preferences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include "private_file.h"

QString Preferences::default_path() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation))
        .filePath(QStringLiteral("preferences.json"));
}

Preferences Preferences::load(const QString& path) {
    Preferences preferences;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return preferences;
    const QJsonObject object = QJsonDocument::fromJson(file.read(64 * 1024)).object();
    const auto text = [&object](const char* name, QString& into) {
        const QJsonValue value = object.value(QLatin1String(name));
        if (value.isString())
            into = value.toString();
    };
    const auto flag = [&object](const char* name, bool& into) {
        const QJsonValue value = object.value(QLatin1String(name));
        if (value.isBool())
            into = value.toBool();
    };
    text("shortcut", preferences.shortcut);
    flag("paste_after_choosing", preferences.paste_after_choosing);
    text("paste_keys", preferences.paste_keys);
    flag("tray_note_shown", preferences.tray_note_shown);
    return preferences;
}

void Preferences::save(const QString& path) const {
    make_private_directory(QFileInfo(path).absolutePath());
    const QJsonObject object{{QStringLiteral("shortcut"), shortcut},
                             {QStringLiteral("paste_after_choosing"), paste_after_choosing},
                             {QStringLiteral("paste_keys"), paste_keys},
                             {QStringLiteral("tray_note_shown"), tray_note_shown}};
    replace_private_file(path, QJsonDocument(object).toJson(QJsonDocument::Indented));
}
