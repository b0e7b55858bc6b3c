#include "autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>
#include <optional>

namespace {

// Values of the [Desktop Entry] group that decide whether the desktop starts the entry. nullopt
// when the file cannot be read or has no such group.
struct EntryKeys {
    bool hidden = false;
    bool gnome_disabled = false;
};

std::optional<EntryKeys> read_entry(const QString& path) {
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    bool in_group = false;
    bool seen_group = false;
    EntryKeys keys;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            in_group = line == QLatin1String("[Desktop Entry]");
            seen_group = seen_group || in_group;
            continue;
        }
        if (!in_group)
            continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        if (key == QLatin1String("Hidden"))
            keys.hidden = value == QLatin1String("true");
        else if (key == QLatin1String("X-GNOME-Autostart-enabled"))
            keys.gnome_disabled = value == QLatin1String("false");
    }
    if (!seen_group)
        return std::nullopt;
    return keys;
}

} // namespace

Autostart::Autostart(QString entry_path) : path(std::move(entry_path)) {}

QString Autostart::default_entry_path() {
    // By the XDG base directory rules a relative XDG_CONFIG_HOME is invalid and ignored.
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty() || QDir::isRelativePath(config))
        config = QDir::home().filePath(QStringLiteral(".config"));
    return QDir(config).filePath(QStringLiteral("autostart/" VANTREL_APP_ID ".desktop"));
}

bool Autostart::enabled() const {
    const std::optional<EntryKeys> keys = read_entry(path);
    return keys && !keys->hidden && !keys->gnome_disabled;
}

QString Autostart::exec_value(const QString& program) {
    // Inside a quoted argument ", `, $ and \ take a backslash; then the string escapes of the
    // file apply on top (a backslash doubles again). A % is a field code unless doubled.
    QString quoted;
    for (const QChar ch : program) {
        if (ch == QLatin1Char('"') || ch == QLatin1Char('`') || ch == QLatin1Char('$') ||
            ch == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += ch;
    }
    QString value;
    for (const QChar ch : quoted) {
        if (ch == QLatin1Char('\\'))
            value += QStringLiteral("\\\\");
        else if (ch == QLatin1Char('%'))
            value += QStringLiteral("%%");
        else if (ch == QLatin1Char('\n'))
            value += QStringLiteral("\\n");
        else if (ch == QLatin1Char('\t'))
            value += QStringLiteral("\\t");
        else if (ch == QLatin1Char('\r'))
            value += QStringLiteral("\\r");
        else
            value += ch;
    }
    return QLatin1Char('"') + value + QLatin1Char('"');
}

QByteArray Autostart::entry_text(const QString& program) {
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Vantrel Cloud\n"
                          "Comment=Keeps the text you copy in your own cloud\n"
                          "Exec=%1 --hidden\n"
                          "Icon=" VANTREL_APP_ID "\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(exec_value(program))
        .toUtf8();
}

bool Autostart::set_enabled(bool on, const QString& program) {
    error.clear();
    if (!on) {
        if (!enabled())
            return true;
        QFile file(path);
        if (!file.remove()) {
            error = QStringLiteral("Could not remove %1: %2").arg(path, file.errorString());
            return false;
        }
        return true;
    }
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir)) {
        error = QStringLiteral("Could not create the folder %1.").arg(dir);
        return false;
    }
    // Written whole or not at all: a half-written entry would start nothing, or worse.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(entry_text(program)) < 0 || !file.commit()) {
        error = QStringLiteral("Could not write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}
