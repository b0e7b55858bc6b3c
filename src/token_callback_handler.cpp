#include "token_callback_handler.h"

#include <QDeadlineTimer>
#include <QIODevice>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#include <limits>

namespace {

// HTTP/1.0: the body is delimited by closing the connection, so no length field is needed.
const QByteArray success_page =
    QByteArrayLiteral("HTTP/1.0 200 OK\r\n"
                      "Content-type: text/html\r\n"
                      "\r\n"
                      "<h1>Authentication Successful!</h1>"
                      "<p>You may close this tab and return to the application.</p>");

// How long the answer may take to leave; it is small enough to fit any socket buffer.
constexpr int answer_timeout_ms = 10'000;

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

// The value of the first pair called `name` with a non-empty value in the target's query.
std::optional<QString> query_value(const QByteArray& target, QStringView name) {
    // A '#' ends the query; a '?' behind it belongs to the fragment.
    const qsizetype hash = target.indexOf('#');
    const QByteArrayView before_fragment =
        QByteArrayView(target).first(hash < 0 ? target.size() : hash);
    const qsizetype question = before_fragment.indexOf('?');
    if (question < 0)
        return std::nullopt;
    const QByteArray query = before_fragment.sliced(question + 1).toByteArray();
    for (const QByteArray& pair : query.split('&')) {
        const qsizetype equals = pair.indexOf('=');
        if (equals < 0 || equals == pair.size() - 1)
            continue; // no value at all, or an empty one
        if (form_decode(QByteArrayView(pair).first(equals)) == name)
            return form_decode(QByteArrayView(pair).sliced(equals + 1));
    }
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

struct RequestLine {
    QByteArray method;
    QByteArray target;
};

// The request line of a well-formed HTTP/1.x head, or nullopt.
std::optional<RequestLine> parse_head(const QByteArray& head) {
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
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon < 0 || !is_token(QByteArrayView(lines[i]).first(colon)))
            return std::nullopt;
    }
    return RequestLine{words[0], words[1]};
}

// Reads one request head from a fresh connection and hands a GET to the handler.
void serve(QTcpSocket& connection, const CallbackListenerOptions& options,
           std::optional<QString>& token, std::optional<QString>& refresh_token) {
    const QDeadlineTimer deadline(options.head_timeout, Qt::PreciseTimer);
    QByteArray head;
    qsizetype size;
    while ((size = head_size(head)) < 0) {
        if (head.size() >= options.max_head_bytes)
            return;
        if (connection.bytesAvailable() == 0) {
            const qint64 remaining = deadline.remainingTime(); // -1: no limit
            if (remaining == 0 || !connection.waitForReadyRead(int(std::min<qint64>(
                                      remaining, std::numeric_limits<int>::max()))))
                return; // silent too long, closed early, or failed
        }
        head += connection.read(options.max_head_bytes - head.size());
    }
    head.truncate(size); // anything behind the head is no concern of a GET
    const std::optional<RequestLine> request = parse_head(head);
    if (!request || request->method != "GET")
        return;
    TokenCallbackHandler(token, connection, &refresh_token).do_GET(request->target);
    while (connection.bytesToWrite() > 0 && connection.waitForBytesWritten(answer_timeout_ms)) {
    }
}

} // namespace

TokenCallbackHandler::TokenCallbackHandler(std::optional<QString>& captured_token,
                                           QIODevice& connection,
                                           std::optional<QString>* captured_refresh_token)
    : captured_token(captured_token), captured_refresh_token(captured_refresh_token),
      connection(connection) {}

void TokenCallbackHandler::do_GET(const QByteArray& target) {
    if (!target.contains("/callback"))
        return;
    // Captured before the answer goes out: a browser that has gone away does not lose it.
    if (std::optional<QString> token = query_value(target, u"token"))
        captured_token = std::move(token);
    if (captured_refresh_token) {
        if (std::optional<QString> refresh = query_value(target, u"refresh_token"))
            *captured_refresh_token = std::move(refresh);
    }
    connection.write(success_page);
}

CallbackListenerRun run_token_callback_listener(quint16 port,
                                                const CallbackListenerOptions& options) {
    CallbackListenerRun run;
    // IPv4 loopback only, so nothing off this machine can reach it. Qt creates the socket with
    // SOCK_CLOEXEC and accepts with accept4(SOCK_CLOEXEC), so no child process inherits either.
    const QHostAddress loopback(QHostAddress::LocalHost);
    QTcpServer server;
    // Accept one connection only; another one still queued is reset when the socket closes.
    server.setMaxPendingConnections(1);
    if (!server.listen(loopback, port)) {
        run.error = QStringLiteral("Could not listen on %1:%2: %3")
                        .arg(loopback.toString())
                        .arg(port)
                        .arg(server.errorString());
        return run;
    }
    if (options.on_listening)
        options.on_listening(server.serverAddress(), server.serverPort());

    // A transient accept failure (a client that gave up before being accepted) leaves no
    // connection but reports no error either; keep waiting then. A lasting one ends the run.
    bool accept_failed = false;
    QObject::connect(&server, &QTcpServer::acceptError, &server,
                     [&accept_failed] { accept_failed = true; });
    QTcpSocket* connection = nullptr; // owned by the server
    while (!connection) {
        if (!server.waitForNewConnection(-1) || accept_failed)
            return run;
        connection = server.nextPendingConnection();
    }
    // One connection per run: from here on a connect is refused.
    server.close();

    serve(*connection, options, run.token, run.refresh_token);
    // Whatever could be sent has been sent; nothing more is read.
    connection->abort();
    return run;
}
