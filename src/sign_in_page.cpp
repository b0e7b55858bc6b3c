#include "sign_in_page.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

namespace {

// A JavaScript string literal of the text: a JSON string, with the characters that could end a
// script element or a line escaped as well.
QByteArray js_string(const QString& text) {
    QByteArray json = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    json = json.mid(1, json.size() - 2); // ["..."] -> "..."
    json.replace("<", "\\u003c");
    json.replace(">", "\\u003e");
    json.replace("\xe2\x80\xa8", "\\u2028");
    json.replace("\xe2\x80\xa9", "\\u2029");
    return json;
}

// The project's origin for the page's connect-src; empty when the address is not one.
QByteArray origin_of(const QString& supabase_url) {
    const QUrl url(supabase_url.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() ||
        (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")))
        return {};
    return url
        .adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment |
                  QUrl::RemoveUserInfo)
        .toString(QUrl::FullyEncoded)
        .toUtf8();
}

QByteArray answer(const QByteArray& status, const QByteArray& type, const QByteArray& body,
                  const QByteArray& connect_to) {
    // Own files only; requests go to the project alone. A form the script does not handle is
    // never sent anywhere, and no other site may frame the page.
    const QByteArray policy = "default-src 'none'; script-src 'self'; style-src 'self'; "
                              "img-src 'self'; connect-src " +
                              (connect_to.isEmpty() ? QByteArray("'none'") : connect_to) +
                              "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
    return "HTTP/1.0 " + status + "\r\nContent-Type: " + type +
           "\r\nContent-Security-Policy: " + policy +
           "\r\nReferrer-Policy: no-referrer\r\nCache-Control: no-store\r\n"
           "X-Content-Type-Options: nosniff\r\n\r\n" +
           body;
}

QByteArray resource(const char* name) {
    QFile file(QStringLiteral(":/web/") + QLatin1String(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

std::optional<QByteArray> sign_in_page_answer(QByteArrayView path, const SignInProject& project,
                                              quint16 callback_port) {
    const QByteArray connect_to = origin_of(project.supabase_url);
    if (path == "/" || path == "/index.html")
        return answer("200 OK", "text/html; charset=utf-8", resource("index.html"), connect_to);
    if (path == "/sign-in.js")
        return answer("200 OK", "text/javascript; charset=utf-8", resource("sign-in.js"),
                      connect_to);
    if (path == "/style.css")
        return answer("200 OK", "text/css; charset=utf-8", resource("style.css"), connect_to);
    if (path == "/config.js")
        return answer("200 OK", "text/javascript; charset=utf-8",
                      "// The project of this program's settings.\nconst SUPABASE_URL = " +
                          js_string(project.supabase_url.trimmed()) +
                          ";\nconst SUPABASE_ANON_KEY = " + js_string(project.anon_key.trimmed()) +
                          ";\nconst PROGRAM_PORT = " + QByteArray::number(callback_port) + ";\n",
                      connect_to);
    return std::nullopt;
}

QByteArray sign_in_page_not_found() {
    return answer("404 Not Found", "text/html; charset=utf-8",
                  "<h1>Not Found</h1><p>This address is not part of the sign-in page.</p>", {});
}
