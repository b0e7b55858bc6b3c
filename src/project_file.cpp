#include "project_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include "private_file.h"

QString project_file_path() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation))
        .filePath(QStringLiteral("project.json"));
}

std::optional<SavedProject> read_project_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Far larger than an address and a key: anything bigger is no file of ours.
    const QByteArray text = file.read(64 * 1024);
    const QJsonObject object = QJsonDocument::fromJson(text).object();
    const QString url = object.value(QStringLiteral("supabase_url")).toString().trimmed();
    if (url.isEmpty())
        return std::nullopt;
    return SavedProject{url, object.value(QStringLiteral("anon_key")).toString().trimmed(),
                        object.value(QStringLiteral("change_requested")).toBool()};
}

void write_project_file(const QString& path, const SavedProject& project) {
    make_private_directory(QFileInfo(path).absolutePath());
    QJsonObject object{{QStringLiteral("supabase_url"), project.supabase_url},
                       {QStringLiteral("anon_key"), project.anon_key}};
    if (project.change_requested)
        object.insert(QStringLiteral("change_requested"), true);
    replace_private_file(path, QJsonDocument(object).toJson(QJsonDocument::Indented));
}
