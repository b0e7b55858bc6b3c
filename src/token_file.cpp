#include "token_file.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include "file_lock.h"
#include "private_file.h"

namespace {

// Escapes one UTF-16 code unit at a time: a character above U+FFFF thus comes out as the escapes
// of its surrogate pair, and the result is pure ASCII.
void append_json_string(QByteArray& out, const QString& text) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        switch (c) {
        case u'"':
            out += "\\\"";
            break;
        case u'\\':
            out += "\\\\";
            break;
        case u'\b':
            out += "\\b";
            break;
        case u'\f':
            out += "\\f";
            break;
        case u'\n':
            out += "\\n";
            break;
        case u'\r':
            out += "\\r";
            break;
        case u'\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                out += "\\u";
                out += hex[(c >> 12) & 0xf];
                out += hex[(c >> 8) & 0xf];
                out += hex[(c >> 4) & 0xf];
                out += hex[c & 0xf];
            } else {
                out += char(c);
            }
        }
    }
    out += '"';
}

} // namespace

QByteArray token_file_text(const QString& token, const QString& refresh_token) {
    QByteArray out("{\"access_token\": ");
    append_json_string(out, token);
    if (!refresh_token.isEmpty()) {
        out += ", \"refresh_token\": ";
        append_json_string(out, refresh_token);
    }
    out += '}';
    return out;
}

namespace {

std::optional<QString> read_member(const QString& path, QLatin1String name) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;

    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonValue value = doc.object().value(name);
    // The program only ever writes a string; anything else counts as no token.
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

} // namespace

std::optional<QString> read_token_file(const QString& path) {
    return read_member(path, QLatin1String("access_token"));
}

QString read_refresh_token(const QString& path) {
    return read_member(path, QLatin1String("refresh_token")).value_or(QString());
}

namespace {

TokenFileTempHook& temp_hook() {
    static TokenFileTempHook hook;
    return hook;
}

} // namespace

void set_token_file_temp_hook(TokenFileTempHook hook) {
    temp_hook() = std::move(hook);
}

void write_token_file(const QString& path, const QString& token, const QString& refresh_token) {
    const auto fail = [&path](const QString& reason) {
        throw TokenFileError(
            QStringLiteral("Could not save %1: %2").arg(path, reason).toStdString());
    };
    // A second program renewing the session at the same moment writes after us, not into our
    // write; the lock file stays put while the token file is replaced.
    const FileLock lock(FileLock::path_for(path));
    if (!lock.locked())
        fail(QStringLiteral("its lock file cannot be taken: ") + lock.error());

    try {
        replace_private_file(path, token_file_text(token, refresh_token), temp_hook());
    } catch (const PrivateFileError& error) {
        fail(QString::fromLocal8Bit(error.what()));
    }
}

void remove_token_file(const QString& path) {
    const FileLock lock(FileLock::path_for(path));
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return;
    QFile file(path);
    if (!file.remove())
        throw TokenFileError(file.errorString().toStdString());
}
