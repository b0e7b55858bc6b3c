#include "token_callback_handler.h"

#include <QIODevice>
#include <QList>
#include <QRandomGenerator>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QVariant>
#include <algorithm>
#include <array>
#include <unistd.h>

#include "peer_owner.h"

namespace {

// HTTP/1.0: the body is delimited by closing the connection, so no length field is needed.
const QByteArray success_page =
    QByteArrayLiteral("HTTP/1.0 200 OK\r\n"
                      "Content-type: text/html\r\n"
                      "\r\n"
                      "<h1>Authentication Successful!</h1>"
                      "<p>You may close this tab and return to the application.</p>");

QByteArray refusal_page(const QString& why) {
    return QByteArrayLiteral("HTTP/1.0 400 Bad Request\r\n"
                             "Content-type: text/html\r\n"
                             "\r\n"
                             "<h1>Sign-in Refused</h1><p>") +
           why.toHtmlEscaped().toUtf8() +
           QByteArrayLiteral(" Start the sign-in from Vantrel Cloud again.</p>");
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// UTF-8 with every maximal invalid subsequence replaced by one U+FFFD, as form decoders do.
// A leading byte order mark is kept as U+FEFF (QString::fromUtf8 would drop it).
QString decode_utf8(QByteArrayView bytes) {
    QString out;
    out.reserve(bytes.size());
    const auto append = [&out](char32_t cp) {
        if (QChar::requiresSurrogates(cp)) {
            out.append(QChar(QChar::highSurrogate(cp)));
            out.append(QChar(QChar::lowSurrogate(cp)));
        } else {
            out.append(QChar(char16_t(cp)));
        }
    };
    char32_t cp = 0;
    int needed = 0;
    int seen = 0;
    uchar lower = 0x80;
    uchar upper = 0xBF;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const uchar b = uchar(bytes[i]);
        if (needed == 0) {
            if (b < 0x80) {
                append(b);
            } else if (b >= 0xC2 && b <= 0xDF) {
                needed = 1;
                cp = b & 0x1F;
            } else if (b >= 0xE0 && b <= 0xEF) {
                lower = b == 0xE0 ? 0xA0 : 0x80; // no overlong forms
                upper = b == 0xED ? 0x9F : 0xBF; // no surrogates
                needed = 2;
                cp = b & 0x0F;
            } else if (b >= 0xF0 && b <= 0xF4) {
                lower = b == 0xF0 ? 0x90 : 0x80;
                upper = b == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
                needed = 3;
                cp = b & 0x07;
            } else {
                append(QChar::ReplacementCharacter);
            }
            continue;
        }
        if (b < lower || b > upper) {
            // The sequence so far is one error; this byte starts afresh.
            append(QChar::ReplacementCharacter);
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            --i;
            continue;
        }
        lower = 0x80;
        upper = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
        if (++seen == needed) {
            append(cp);
            needed = seen = 0;
        }
    }
    if (needed != 0)
        append(QChar::ReplacementCharacter);
    return out;
}

// One name or value of application/x-www-form-urlencoded text. A '%' not followed by two hex
// digits stays as it is.
QString form_decode(QByteArrayView text) {
    QByteArray bytes;
    bytes.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            bytes.append(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            bytes.append(char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            bytes.append(c);
        }
    }
    return decode_utf8(bytes);
}

// The target's path: what comes before the query or the fragment, as it was sent (not decoded).
QByteArrayView path_of(const QByteArray& target) {
    qsizetype end = target.size();
    for (const char separator : {'?', '#'}) {
        const qsizetype at = target.indexOf(separator);
        if (at >= 0)
            end = std::min(end, at);
    }
    return QByteArrayView(target).first(end);
}

// The decoded values of every pair called `name` in the target's query, in order; a pair without
// an equals sign gives an empty value.
QStringList query_values(const QByteArray& target, QStringView name) {
    // A '#' ends the query; a '?' behind it belongs to the fragment.
    const qsizetype hash = target.indexOf('#');
    const QByteArrayView before_fragment =
        QByteArrayView(target).first(hash < 0 ? target.size() : hash);
    const qsizetype question = before_fragment.indexOf('?');
    if (question < 0)
        return {};
    QStringList values;
    const QByteArray query = before_fragment.sliced(question + 1).toByteArray();
    for (const QByteArray& pair : query.split('&')) {
        if (pair.isEmpty())
            continue;
        const qsizetype equals = pair.indexOf('=');
        const QByteArrayView pair_name =
            QByteArrayView(pair).first(equals < 0 ? pair.size() : equals);
        if (form_decode(pair_name) == name)
            values.append(equals < 0 ? QString()
                                     : form_decode(QByteArrayView(pair).sliced(equals + 1)));
    }
    return values;
}

// The first non-empty value of the pairs called `name`.
std::optional<QString> first_value(const QByteArray& target, QStringView name) {
    for (const QString& value : query_values(target, name)) {
        if (!value.isEmpty())
            return value;
    }
    return std::nullopt;
}

// Compares a secret in time that does not depend on where the first difference is.
bool same_secret(QByteArrayView given, QByteArrayView expected) {
    if (given.size() != expected.size())
        return false; // the length is no secret
    volatile uchar difference = 0;
    for (qsizetype i = 0; i < given.size(); ++i)
        difference = difference | (uchar(given[i]) ^ uchar(expected[i]));
    return difference == 0;
}

// Whether the request names this listener as its Host: a page of another site whose name was
// rebound to 127.0.0.1 sends its own name.
bool addressed_here(const CallbackExpectation& expected, const QList<QByteArray>& host_fields) {
    const QByteArray port = ':' + QByteArray::number(expected.port);
    const QByteArray host =
        host_fields.size() == 1 ? host_fields.first().trimmed().toLower() : QByteArray();
    return host == "127.0.0.1" + port || host == "localhost" + port;
}

// Why a GET is not the right callback, or nullopt when it is.
std::optional<QString> refusal(const CallbackExpectation& expected, const QByteArray& target,
                               const QList<QByteArray>& host_fields) {
    if (!addressed_here(expected, host_fields))
        return QStringLiteral("This request is not addressed to this computer's sign-in.");
    if (path_of(target) != "/callback")
        return QStringLiteral("This address is not the sign-in callback.");
    const QStringList states = query_values(target, u"state");
    if (states.isEmpty())
        return QStringLiteral("The sign-in callback carries no state.");
    if (states.size() > 1)
        return QStringLiteral("The sign-in callback carries more than one state.");
    if (states.first().isEmpty())
        return QStringLiteral("The sign-in callback carries an empty state.");
    if (!same_secret(states.first().toUtf8(), expected.state))
        return QStringLiteral("The sign-in callback's state is not the one of this sign-in.");
    if (!first_value(target, u"token"))
        return QStringLiteral("The sign-in callback carries no access token.");
    return std::nullopt;
}

// The size of the request head (up to and including its blank line), or -1 while incomplete.
// Lines end with LF, optionally preceded by CR.
qsizetype head_size(const QByteArray& data) {
    for (qsizetype start = 0, end; (end = data.indexOf('\n', start)) >= 0; start = end + 1) {
        const qsizetype length = end - start - (end > start && data[end - 1] == '\r' ? 1 : 0);
        if (length == 0)
            return end + 1;
    }
    return -1;
}

bool is_token(QByteArrayView text) {
    static constexpr QByteArrayView specials = "!#$%&'*+-.^_`|~";
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               specials.contains(c);
    });
}

struct Request {
    QByteArray method;
    QByteArray target;
    QList<QByteArray> host_fields;
};

// The request line and Host fields of a well-formed HTTP/1.x head, or nullopt.
std::optional<Request> parse_head(const QByteArray& head) {
    QList<QByteArray> lines = head.split('\n');
    lines.resize(lines.size() - 2); // the blank line and the empty rest after it
    for (QByteArray& line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    if (lines.isEmpty())
        return std::nullopt;
    const QList<QByteArray> words = lines.first().split(' ');
    if (words.size() != 3 || !is_token(words[0]) || words[1].isEmpty())
        return std::nullopt;
    if (std::any_of(words[1].begin(), words[1].end(),
                    [](char c) { return uchar(c) < 0x20 || c == 0x7F; }))
        return std::nullopt;
    const QByteArray& version = words[2];
    if (version.size() != 8 || !version.startsWith("HTTP/1.") || version[7] < '0' ||
        version[7] > '9')
        return std::nullopt;
    Request request{words[0], words[1], {}};
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        const QByteArrayView name = QByteArrayView(lines[i]).first(std::max<qsizetype>(colon, 0));
        if (colon < 0 || !is_token(name))
            return std::nullopt;
        if (name.compare("host", Qt::CaseInsensitive) == 0)
            request.host_fields.append(lines[i].sliced(colon + 1));
    }
    return request;
}

void close_now(QTcpSocket* connection) {
    connection->abort();
    connection->deleteLater();
}

} // namespace

QByteArray make_sign_in_state() {
    std::array<quint32, 4> random; // 128 bits
    QRandomGenerator::system()->fillRange(random.data(), random.size());
    return QByteArray(reinterpret_cast<const char*>(random.data()), sizeof random)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

TokenCallbackHandler::TokenCallbackHandler(const CallbackExpectation& expected,
                                           std::optional<QString>& captured_token,
                                           QIODevice& connection,
                                           std::optional<QString>* captured_refresh_token)
    : expected(expected), captured_token(captured_token),
      captured_refresh_token(captured_refresh_token), connection(connection) {}

void TokenCallbackHandler::do_GET(const QByteArray& target, const QList<QByteArray>& host_fields) {
    if (expected.page && path_of(target) != "/callback" && addressed_here(expected, host_fields)) {
        const std::optional<QByteArray> file =
            sign_in_page_answer(path_of(target), *expected.page, expected.port);
        connection.write(file ? *file : sign_in_page_not_found());
        return;
    }
    if (const std::optional<QString> why = refusal(expected, target, host_fields)) {
        connection.write(refusal_page(*why));
        return;
    }
    // Captured before the answer goes out: a browser that has gone away does not lose it.
    captured_token = first_value(target, u"token");
    if (captured_refresh_token)
        *captured_refresh_token = first_value(target, u"refresh_token");
    connection.write(success_page);
}

TokenCallbackListener::TokenCallbackListener(QByteArray state, CallbackListenerOptions options,
                                             QObject* parent)
    : QObject(parent), options(options), expected{std::move(state), 0, std::nullopt},
      server(new QTcpServer(this)) {
    connect(server, &QTcpServer::newConnection, this, &TokenCallbackListener::accept_connections);
}

bool TokenCallbackListener::listen(quint16 port) {
    // IPv4 loopback only, so nothing off this machine can reach it. Qt creates the socket with
    // SOCK_CLOEXEC and accepts with accept4(SOCK_CLOEXEC), so no child process inherits either.
    if (!server->listen(QHostAddress(QHostAddress::LocalHost), port))
        return false;
    expected.port = server->serverPort();
    return true;
}

bool TokenCallbackListener::is_listening() const {
    return server->isListening();
}

quint16 TokenCallbackListener::port() const {
    return expected.port;
}

QString TokenCallbackListener::error_string() const {
    return server->errorString();
}

namespace {

// Whether the other end of the connection belongs to the user running this program. Another user
// of the computer who read the state (from a command line, say) must still not sign us in.
bool from_this_user(const QTcpSocket& connection) {
#ifdef Q_OS_LINUX
    const std::optional<uid_t> owner =
        connection_peer_uid(connection.peerAddress(), connection.peerPort(),
                            connection.localAddress(), connection.localPort());
    return owner && *owner == ::getuid();
#else
    // No portable way to learn the peer's owner here: the state alone guards the callback.
    Q_UNUSED(connection);
    return true;
#endif
}

} // namespace

void TokenCallbackListener::accept_connections() {
    while (QTcpSocket* connection = server->nextPendingConnection()) {
        // Checked on accept, while the peer's socket is surely still open; a connection of
        // another user is closed without an answer, and the listener goes on waiting.
        if (finished || !from_this_user(*connection)) {
            close_now(connection);
            continue;
        }
        // Each connection has its own deadline, so an idle one holds up nobody else.
        auto* deadline = new QTimer(connection);
        deadline->setSingleShot(true);
        deadline->setTimerType(Qt::PreciseTimer); // a coarse one may fire 5 % early
        connect(deadline, &QTimer::timeout, connection, [connection] { close_now(connection); });
        deadline->start(options.head_timeout);
        connect(connection, &QTcpSocket::disconnected, connection, &QObject::deleteLater);
        connect(connection, &QTcpSocket::readyRead, this,
                [this, connection] { read_request(connection); });
    }
}

void TokenCallbackListener::read_request(QTcpSocket* connection) {
    // The head read so far lives on the connection; a request answered takes no more input.
    if (connection->property("answered").toBool()) {
        connection->readAll();
        return;
    }
    QByteArray head = connection->property("head").toByteArray();
    head += connection->read(options.max_head_bytes - head.size());
    const qsizetype size = head_size(head);
    if (size < 0) {
        if (head.size() >= options.max_head_bytes)
            close_now(connection);
        else
            connection->setProperty("head", head);
        return;
    }
    head.truncate(size); // anything behind the head is no concern of a GET
    const std::optional<Request> request = parse_head(head);
    if (!request || request->method != "GET") {
        close_now(connection);
        return;
    }
    connection->setProperty("answered", true);
    connection->setProperty("head", QVariant());

    std::optional<QString> token;
    std::optional<QString> refresh_token;
    TokenCallbackHandler(expected, token, *connection, &refresh_token)
        .do_GET(request->target, request->host_fields);
    // The answer is small enough to leave at once; unread input would reset the connection
    // before the browser has read it.
    connection->flush();
    connection->readAll();
    connection->disconnectFromHost();
    if (!token)
        return;

    finished = true;
    server->close();
    for (QTcpSocket* other : server->findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly)) {
        if (other != connection)
            close_now(other);
    }
    emit token_received(*token, refresh_token.value_or(QString()));
}
