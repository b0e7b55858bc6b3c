// The sign-in callback listener: only the callback with this sign-in's state ends it, everything
// else gets a 400 or is closed while it goes on waiting, stray connections hold up nobody, and the
// listening socket itself.
#include "token_callback_handler.h"

#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <utility>

#include "callback_client.h"
#include "peer_owner.h"

#ifdef Q_OS_UNIX
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#endif

Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<uid_t>)

namespace {

using namespace std::chrono_literals;

// The state of every listener in these tests; any 22 base64url characters do.
const QByteArray state = "q3Xv9_Tb-0aZ7mKd2LwPeA";

const QByteArray success_page = "HTTP/1.0 200 OK\r\n"
                                "Content-type: text/html\r\n"
                                "\r\n"
                                "<h1>Authentication Successful!</h1>"
                                "<p>You may close this tab and return to the application.</p>";

QByteArray refusal_page(const QByteArray& why) {
    return "HTTP/1.0 400 Bad Request\r\n"
           "Content-type: text/html\r\n"
           "\r\n"
           "<h1>Sign-in Refused</h1><p>" +
           why + " Start the sign-in from Vantrel Cloud again.</p>";
}

const QByteArray no_state = "The sign-in callback carries no state.";
const QByteArray two_states = "The sign-in callback carries more than one state.";
const QByteArray empty_state = "The sign-in callback carries an empty state.";
const QByteArray wrong_state = "The sign-in callback's state is not the one of this sign-in.";
const QByteArray no_token = "The sign-in callback carries no access token.";
const QByteArray not_callback = "This address is not the sign-in callback.";
const QByteArray foreign_host = "This request is not addressed to this computer's sign-in.";

// {prt} stands for the listener's port: five characters, as the five digits of the ports that
// the system hands out, so that a head keeps its size.
QByteArray with_port(QByteArray text, quint16 port) {
    return text.replace("{prt}", QByteArray::number(port));
}
QList<QByteArray> with_port(QList<QByteArray> pieces, quint16 port) {
    for (QByteArray& piece : pieces)
        piece = with_port(piece, port);
    return pieces;
}

// A request as a browser sends it to the address the sign-in page gives it.
QByteArray get(const QByteArray& target, const QByteArray& host = "127.0.0.1:{prt}") {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nAccept: text/html\r\n\r\n";
}

QByteArray callback(const QByteArray& query) {
    return get("/callback?state=" + state + '&' + query);
}

// A right callback whose head is exactly `size` bytes long.
QByteArray head_of_size(qsizetype size) {
    const QByteArray start = "GET /callback?state=" + state +
                             "&token=abc HTTP/1.1\r\nHost: 127.0.0.1:{prt}\r\nX-Padding: ";
    return start + QByteArray(size - start.size() - 4, 'a') + "\r\n\r\n";
}

bool refused(quint16 port) {
    QTcpSocket probe;
    probe.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    return !probe.waitForConnected(5000) &&
           probe.error() == QAbstractSocket::ConnectionRefusedError;
}

// What the listener has emitted, as "token|refresh token" per emission.
QStringList emitted(const QSignalSpy& spy) {
    QStringList out;
    for (const QList<QVariant>& arguments : spy)
        out << arguments[0].toString() + u'|' + arguments[1].toString();
    return out;
}

#ifdef Q_OS_UNIX
struct BoundSocket {
    QHostAddress address;
    bool close_on_exec;
};

// Every socket of this process whose local port is `port`, whatever its address family.
QList<BoundSocket> sockets_on_port(quint16 port) {
    QList<BoundSocket> found;
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
            continue;
        quint16 local_port = 0;
        if (local.ss_family == AF_INET)
            local_port = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
        else if (local.ss_family == AF_INET6)
            local_port = ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
        if (local_port == port)
            found.append({QHostAddress(reinterpret_cast<const sockaddr*>(&local)),
                          (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0});
    }
    return found;
}
#endif

// Every Qt message of any thread, so that a test can tell that the listener logged nothing.
QMutex logged_mutex;
QStringList logged;
QtMessageHandler previous_handler = nullptr;

void record_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    {
        QMutexLocker lock(&logged_mutex);
        logged.append(message);
    }
    previous_handler(type, context, message);
}

} // namespace

class TokenCallbackTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void sign_in_state();
    void right_callbacks_data();
    void right_callbacks();
    void bad_request_then_the_callback_data();
    void bad_request_then_the_callback();
    void slow_connection_is_closed_data();
    void slow_connection_is_closed();
    void listening_socket();
    void port_in_use();
    void peer_owner_data();
    void peer_owner();
    void another_users_callback_is_not_answered_data();
    void another_users_callback_is_not_answered();
    void served_page_data();
    void served_page();
    void served_page_fills_in_the_project();
};

void TokenCallbackTest::initTestCase() {
    previous_handler = qInstallMessageHandler(record_message);
}

void TokenCallbackTest::cleanup() {
    QMutexLocker lock(&logged_mutex);
    const QStringList messages = std::exchange(logged, {});
    QVERIFY2(messages.isEmpty(), qPrintable(messages.join(u'\n')));
}

// 128 bits in base64url without padding, a new one each time.
void TokenCallbackTest::sign_in_state() {
    QSet<QByteArray> seen;
    for (int i = 0; i < 1000; ++i) {
        const QByteArray made = make_sign_in_state();
        QCOMPARE(made.size(), 22);
        QVERIFY2(QByteArray::fromBase64Encoding(made, QByteArray::Base64UrlEncoding |
                                                          QByteArray::AbortOnBase64DecodingErrors)
                         .decoded.size() == 16,
                 made.constData());
        seen.insert(made);
    }
    QCOMPARE(seen.size(), 1000);
}

// The right callback in its forms: the tokens decoded from the query, the success page, and the
// listener closed for good.
void TokenCallbackTest::right_callbacks_data() {
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<bool>("hang_up");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("refresh"); // empty: none

    QTest::newRow("state first") << QList<QByteArray>{callback("token=abc&refresh_token=r1")}
                                 << false << "abc"
                                 << "r1";
    QTest::newRow("state last") << QList<QByteArray>{get("/callback?token=abc&state=" + state)}
                                << false << "abc"
                                << "";
    QTest::newRow("Host localhost, any case")
        << QList<QByteArray>{get("/callback?state=" + state + "&token=abc", "LocalHost:{prt}")}
        << false << "abc"
        << "";
    QTest::newRow("first of two tokens")
        << QList<QByteArray>{callback("token=one&token=two")} << false << "one"
        << "";
    QTest::newRow("empty first, then a value")
        << QList<QByteArray>{callback("token=&token=two")} << false << "two"
        << "";
    QTest::newRow("bare name, then a value")
        << QList<QByteArray>{callback("token&&token=two")} << false << "two"
        << "";
    QTest::newRow("split at the first equals sign")
        << QList<QByteArray>{callback("a=b=c&token=x=y")} << false << "x=y"
        << "";
    QTest::newRow("escapes and plus signs")
        << QList<QByteArray>{callback("token=a%2Bb+c%20d%2b")} << false << "a+b c d+"
        << "";
    QTest::newRow("escaped names")
        << QList<QByteArray>{get("/callback?%73tate=" + state + "&%74oke%6E=abc")} << false << "abc"
        << "";
    QTest::newRow("malformed escapes kept")
        << QList<QByteArray>{callback("token=%zz%4g%%41%")} << false << "%zz%4g%A%"
        << "";
    QTest::newRow("UTF-8") << QList<QByteArray>{callback("token=%C3%A9%E2%82%AC%F0%9F%94%91")}
                           << false << QStringLiteral("\u00e9\u20ac\U0001F511") << "";
    QTest::newRow("invalid UTF-8")
        << QList<QByteArray>{callback("token=a%FFb%E2%82c%ED%A0%80")} << false
        << QStringLiteral("a\uFFFDb\uFFFDc\uFFFD\uFFFD\uFFFD") << "";
    QTest::newRow("byte order mark kept") << QList<QByteArray>{callback("token=%EF%BB%BFabc")}
                                          << false << QStringLiteral("\uFEFFabc") << "";
    QTest::newRow("fragment cut") << QList<QByteArray>{callback("token=abc#def&token=x")} << false
                                  << "abc"
                                  << "";
    QTest::newRow("first non-empty refresh token")
        << QList<QByteArray>{callback("token=t&refresh_token=&refresh_token=a%2Bb+c&refresh_"
                                      "token=x")}
        << false << "t"
        << "a+b c";
    QTest::newRow("refresh token in the fragment")
        << QList<QByteArray>{callback("token=t#refresh_token=r")} << false << "t"
        << "";

    const QByteArray request = callback("token=abc");
    QTest::newRow("in pieces") << QList<QByteArray>{request.first(9), request.sliced(9, 30),
                                                    request.sliced(39)}
                               << false << "abc"
                               << "";
    QTest::newRow("LF line ends")
        << QList<QByteArray>{"GET /callback?state=" + state +
                             "&token=abc HTTP/1.0\nHost: 127.0.0.1:{prt}\n\n"}
        << false << "abc"
        << "";
    // Its last byte comes on its own: the head is incomplete at one byte under the limit.
    const QByteArray at_limit = head_of_size(16 * 1024);
    QTest::newRow("head at the size limit")
        << QList<QByteArray>{at_limit.chopped(1), at_limit.last(1)} << false << "abc"
        << "";
    // The token is taken before the answer goes out.
    QTest::newRow("hangs up after the request") << QList<QByteArray>{request} << true << "abc"
                                                << "";
}

void TokenCallbackTest::right_callbacks() {
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(bool, hang_up);
    QFETCH(QString, token);
    QFETCH(QString, refresh);

    TokenCallbackListener listener(state);
    QSignalSpy spy(&listener, &TokenCallbackListener::token_received);
    QVERIFY(listener.listen(0));
    const quint16 port = listener.port();
    // The padding row is sized with a five-digit port.
    if (QTest::currentDataTag() == QByteArray("head at the size limit") && port < 10000)
        QSKIP("the listener got a port under 10000");
    CallbackClient client(port, with_port(pieces, port), 40ms, hang_up);
    const CallbackClient::Result result = client.result();
    if (!hang_up)
        QCOMPARE(result.answer, success_page);
    QTRY_COMPARE(emitted(spy), QStringList{token + u'|' + refresh});
    QVERIFY(!listener.is_listening());
    QVERIFY(refused(port));
}

// Each row is a request that must not end the sign-in: it gets a 400 page that says why, or its
// connection is closed. The right callback that follows yields exactly its own token.
void TokenCallbackTest::bad_request_then_the_callback_data() {
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QByteArray>("why"); // empty: closed without an answer
    QTest::addColumn<bool>("held");      // still open while the right callback comes

    const auto row = [](const char* name, const QByteArray& request, const QByteArray& why) {
        QTest::newRow(name) << QList<QByteArray>{request} << why << false;
    };
    QByteArray other_state = state;
    other_state.back() = 'B';

    row("no state", get("/callback?token=bad"), no_state);
    row("no query", get("/callback"), no_state);
    row("state in the fragment only", get("/callback?token=bad#state=" + state), no_state);
    row("wrong state", get("/callback?state=" + other_state + "&token=bad"), wrong_state);
    row("state cut short", get("/callback?state=" + state.chopped(1) + "&token=bad"), wrong_state);
    row("state too long", get("/callback?state=" + state + "A&token=bad"), wrong_state);
    row("state with another case", get("/callback?state=" + state.toUpper() + "&token=bad"),
        wrong_state);
    row("empty state", get("/callback?state=&token=bad"), empty_state);
    row("bare state", get("/callback?state&token=bad"), empty_state);
    row("duplicate state", callback("state=" + state + "&token=bad"), two_states);
    row("right and wrong state",
        get("/callback?state=" + other_state + "&state=" + state + "&token=bad"), two_states);
    row("right state, no token", callback("refresh_token=r"), no_token);
    row("right state, empty token", callback("token="), no_token);
    row("/x/callback", get("/x/callback?state=" + state + "&token=bad"), not_callback);
    row("/callback/", get("/callback/?state=" + state + "&token=bad"), not_callback);
    row("/Callback", get("/Callback?state=" + state + "&token=bad"), not_callback);
    row("escaped path", get("/%63allback?state=" + state + "&token=bad"), not_callback);
    row("callback only in the query", get("/done?next=/callback&state=" + state + "&token=bad"),
        not_callback);
    row("absolute target", get("http://127.0.0.1:{prt}/callback?state=" + state + "&token=bad"),
        not_callback);
    row("page icon", get("/favicon.ico"), not_callback);
    // A page of another site whose name resolves to 127.0.0.1 (DNS rebinding).
    row("foreign Host", get("/callback?state=" + state + "&token=bad", "evil.example:{prt}"),
        foreign_host);
    row("Host without port", get("/callback?state=" + state + "&token=bad", "localhost"),
        foreign_host);
    row("Host with another port", get("/callback?state=" + state + "&token=bad", "127.0.0.1:1"),
        foreign_host);
    row("Host IPv6 loopback", get("/callback?state=" + state + "&token=bad", "[::1]:{prt}"),
        foreign_host);
    row("Host as a suffix",
        get("/callback?state=" + state + "&token=bad", "127.0.0.1:{prt}.evil.example"),
        foreign_host);
    row("two Host fields",
        "GET /callback?state=" + state +
            "&token=bad HTTP/1.1\r\nHost: 127.0.0.1:{prt}\r\nHost: evil.example\r\n\r\n",
        foreign_host);
    row("no Host field", "GET /callback?state=" + state + "&token=bad HTTP/1.0\r\n\r\n",
        foreign_host);

    // Not a GET, or no HTTP: closed without an answer.
    row("POST",
        "POST /callback?state=" + state + "&token=bad HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "");
    row("lower-case method", "get /callback?state=" + state + "&token=bad HTTP/1.1\r\n\r\n", "");
    row("no protocol version", "GET /callback?state=" + state + "&token=bad\r\n\r\n", "");
    row("another protocol", "GET /callback?state=" + state + "&token=bad RTSP/1.0\r\n\r\n", "");
    row("header without colon",
        "GET /callback?state=" + state + "&token=bad HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", "");
    row("control byte in the target",
        "GET /callback?state=" + state +
            "&token=b\x01"
            "d HTTP/1.1\r\n\r\n",
        "");
    row("head over the size limit", head_of_size(16 * 1024 + 1).replace("abc", "bad"), "");
    QTest::newRow("hangs up within the head")
        << QList<QByteArray>{"GET /callback?state=" + state + "&token=bad HTTP/1.1\r\n"}
        << QByteArray() << false;

    // Connections that stay open while the right callback comes.
    QTest::newRow("idle connection") << QList<QByteArray>{} << QByteArray() << true;
    QList<QByteArray> trickle;
    for (const char c : callback("token=bad"))
        trickle.append(QByteArray(1, c));
    QTest::newRow("slow trickle") << trickle << QByteArray() << true;
}

void TokenCallbackTest::bad_request_then_the_callback() {
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QByteArray, why);
    QFETCH(bool, held);

    // Shorter than in use, so that the rows stay quick; a held connection still outlives the wait
    // for the right callback many times over.
    CallbackListenerOptions options;
    options.head_timeout = 2s;
    TokenCallbackListener listener(state, options);
    QSignalSpy spy(&listener, &TokenCallbackListener::token_received);
    QVERIFY(listener.listen(0));
    const quint16 port = listener.port();

    const bool hangs_up = QTest::currentDataTag() == QByteArray("hangs up within the head");
    CallbackClient bad(port, with_port(pieces, port), 40ms, hangs_up);
    if (held) {
        QVERIFY(bad.wait_connected());
        QTest::qWait(100); // the listener has accepted it and, trickling, read a few bytes
    } else {
        QCOMPARE(bad.result().answer, why.isEmpty() ? QByteArray() : refusal_page(why));
        QVERIFY(listener.is_listening());
    }
    QVERIFY(emitted(spy).isEmpty());

    QElapsedTimer clock;
    clock.start();
    CallbackClient right(port, {with_port(callback("token=good&refresh_token=r"), port)});
    QCOMPARE(right.result().answer, success_page);
    const qint64 served_ms = clock.elapsed();
    QTRY_COMPARE(emitted(spy), QStringList{"good|r"});
    QVERIFY(refused(port));
    if (held) {
        // Served at once, and the stray connection closed with the run, without an answer.
        const CallbackClient::Result stray = bad.result();
        std::printf("%s: head deadline %lld ms, right callback served after %lld ms, stray "
                    "connection closed after %lld ms\n",
                    QTest::currentDataTag(), qlonglong(options.head_timeout.count()),
                    qlonglong(served_ms), qlonglong(stray.closed_after_ms));
        QCOMPARE(stray.answer, QByteArray());
        QVERIFY(served_ms < options.head_timeout.count() / 2);
        QVERIFY(stray.closed_after_ms < options.head_timeout.count());
    }
}

// A connection without a complete head within the deadline is closed, without an answer, and the
// listener goes on waiting.
void TokenCallbackTest::slow_connection_is_closed_data() {
    QTest::addColumn<QList<QByteArray>>("pieces");
    const QByteArray request = callback("token=abc");
    QList<QByteArray> bytes;
    for (const char c : request)
        bytes.append(QByteArray(1, c));

    QTest::newRow("silent") << QList<QByteArray>{};
    QTest::newRow("stops within the head") << QList<QByteArray>{request.chopped(2)};
    // Each byte arrives in time, the whole head does not.
    QTest::newRow("trickles") << bytes;
}

void TokenCallbackTest::slow_connection_is_closed() {
    QFETCH(QList<QByteArray>, pieces);

    QVERIFY(CallbackListenerOptions().head_timeout == 5s);
    CallbackListenerOptions options;
    options.head_timeout = 300ms;
    TokenCallbackListener listener(state, options);
    QSignalSpy spy(&listener, &TokenCallbackListener::token_received);
    QVERIFY(listener.listen(0));
    const quint16 port = listener.port();

    CallbackClient slow(port, with_port(pieces, port));
    const CallbackClient::Result result = slow.result();
    std::printf("%s: head deadline %lld ms, closed after %lld ms\n", QTest::currentDataTag(),
                qlonglong(options.head_timeout.count()), qlonglong(result.closed_after_ms));
    QCOMPARE(result.answer, QByteArray());
    QVERIFY(result.closed_after_ms >= options.head_timeout.count());
    QVERIFY(result.closed_after_ms < 5000);
    QVERIFY(listener.is_listening());

    CallbackClient right(port, {with_port(callback("token=abc"), port)});
    QCOMPARE(right.result().answer, success_page);
    QTRY_COMPARE(emitted(spy), QStringList{"abc|"});
}

void TokenCallbackTest::listening_socket() {
    TokenCallbackListener listener(state);
    QSignalSpy spy(&listener, &TokenCallbackListener::token_received);
    QVERIFY(listener.listen(0));
    const quint16 port = listener.port();
    QVERIFY(port != 0);
#ifdef Q_OS_UNIX
    // One socket, IPv4 loopback only, not inherited by child processes.
    const QList<BoundSocket> while_listening = sockets_on_port(port);
    QCOMPARE(while_listening.size(), 1);
    QCOMPARE(while_listening[0].address, QHostAddress(QHostAddress::LocalHost));
    QVERIFY(while_listening[0].close_on_exec);
#endif

    // Refused requests leave it listening; the right callback closes it.
    for (int i = 0; i < 3; ++i) {
        CallbackClient stray(port, {with_port(get("/callback?token=bad"), port)});
        QCOMPARE(stray.result().answer, refusal_page(no_state));
    }
    QVERIFY(listener.is_listening());
    CallbackClient right(port, {with_port(callback("token=abc"), port)});
    QCOMPARE(right.result().answer, success_page);
    QTRY_COMPARE(emitted(spy), QStringList{"abc|"});
    QVERIFY(refused(port));
#ifdef Q_OS_UNIX
    QTRY_VERIFY(sockets_on_port(port).isEmpty());
#endif
}

void TokenCallbackTest::port_in_use() {
    QTcpServer occupant;
    QVERIFY(occupant.listen(QHostAddress(QHostAddress::LocalHost), 0));
    TokenCallbackListener listener(state);
    QVERIFY(!listener.listen(occupant.serverPort()));
    QVERIFY(!listener.is_listening());
    QVERIFY(!listener.error_string().isEmpty());
}

// Tables as the kernel writes them: 127.0.0.1:40000 -> 127.0.0.1:9999 (tcp), the same from an
// IPv6 socket (tcp6, as ::ffff:127.0.0.1), and the listener's own lines.
void TokenCallbackTest::peer_owner_data() {
    const QByteArray header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                              "retrnsmt   uid  timeout inode\n";
    const auto line = [](const QByteArray& own, const QByteArray& remote, const QByteArray& st,
                         const QByteArray& uid) {
        return "   0: " + own + ' ' + remote + ' ' + st +
               " 00000000:00000000 00:00000000 00000000  " + uid + "        0 4711 1\n";
    };
    const QByteArray v4_peer = "0100007F:9C40", v4_listener = "0100007F:270F";
    const QByteArray v6_peer = "0000000000000000FFFF00000100007F:9C40";
    const QByteArray v6_listener = "0000000000000000FFFF00000100007F:270F";
    const QByteArray listening = line(v4_listener, "00000000:0000", "0A", "0");

    QTest::addColumn<QByteArray>("tcp");
    QTest::addColumn<QByteArray>("tcp6");
    QTest::addColumn<std::optional<uid_t>>("owner");
    QTest::newRow("IPv4") << header + listening + line(v4_listener, v4_peer, "01", "0") +
                                 line(v4_peer, v4_listener, "01", "1000")
                          << header << std::optional<uid_t>(1000);
    QTest::newRow("IPv6 socket to 127.0.0.1")
        << header + listening << header + line(v6_peer, v6_listener, "01", "65534")
        << std::optional<uid_t>(65534);
    QTest::newRow("peer closed, waiting for our end")
        << header + line(v4_peer, v4_listener, "05", "1000") << header
        << std::optional<uid_t>(1000);
    QTest::newRow("TIME_WAIT has no owner")
        << header + line(v4_peer, v4_listener, "06", "0") << header << std::optional<uid_t>();
    QTest::newRow("another port") << header + line("0100007F:9C41", v4_listener, "01", "1000")
                                  << header << std::optional<uid_t>();
    QTest::newRow("a connection elsewhere") << header + line(v4_peer, "0100007F:1F90", "01", "1000")
                                            << header << std::optional<uid_t>();
    QTest::newRow("malformed lines") << header + "   0: 0100007F 0100007F:270F 01\n   1: x y z\n"
                                     << QByteArray() << std::optional<uid_t>();
}

void TokenCallbackTest::peer_owner() {
    QFETCH(QByteArray, tcp);
    QFETCH(QByteArray, tcp6);
    QFETCH(std::optional<uid_t>, owner);
    QTemporaryDir dir;
    for (const auto& [name, content] : {std::pair{"tcp", tcp}, std::pair{"tcp6", tcp6}}) {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    const QHostAddress loopback(QHostAddress::LocalHost);
    QCOMPARE(connection_peer_uid(loopback, 40000, loopback, 9999, dir.path()), owner);
}

void TokenCallbackTest::another_users_callback_is_not_answered_data() {
    QTest::addColumn<QString>("target"); // %1: the state
    QTest::newRow("the callback") << "/callback?state=%1&token=theirs";
    QTest::newRow("the served page") << "/?state=%1";
    QTest::newRow("the page's configuration") << "/config.js";
}

// Another user who knows the state gets no answer, neither the page with the project nor a
// sign-in; the listener waits on for this user's callback.
void TokenCallbackTest::another_users_callback_is_not_answered() {
    QFETCH(QString, target);
#ifndef Q_OS_LINUX
    QSKIP("the owner of the peer socket is looked up on Linux only");
#else
    if (::getuid() != 0)
        QSKIP("running a client as another user needs root");
    const passwd* nobody = ::getpwnam("nobody");
    QVERIFY(nobody);
    TokenCallbackListener listener(state);
    listener.serve_page({QStringLiteral("https://project.example.co"), QStringLiteral("anon")});
    QSignalSpy received(&listener, &TokenCallbackListener::token_received);
    QVERIFY(listener.listen(0));
    const QString address =
        QStringLiteral("http://127.0.0.1:%1").arg(listener.port()) +
        QString(target).replace(QLatin1String("%1"), QString::fromLatin1(state));

    QProcess other;
    other.start(QStringLiteral("setpriv"),
                {QStringLiteral("--reuid=%1").arg(nobody->pw_uid),
                 QStringLiteral("--regid=%1").arg(nobody->pw_gid), QStringLiteral("--clear-groups"),
                 QStringLiteral("--"), QStringLiteral("curl"), QStringLiteral("-sS"),
                 QStringLiteral("--max-time"), QStringLiteral("5"), address});
    QVERIFY(other.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(other.state() == QProcess::NotRunning, 10000);
    // No byte of answer: curl's "empty reply" (52) or "connection reset" (56).
    QVERIFY2(other.exitCode() == 52 || other.exitCode() == 56,
             qPrintable(QStringLiteral("curl ended with %1").arg(other.exitCode())));
    QVERIFY(other.readAllStandardOutput().isEmpty());
    QVERIFY(listener.is_listening());
    QCOMPARE(received.count(), 0);

    CallbackClient mine(listener.port(), {with_port(get("/callback?state=" + state + "&token=mine"),
                                                    listener.port())});
    QVERIFY(mine.result().answer.startsWith("HTTP/1.0 200 OK"));
    QTRY_COMPARE(emitted(received), QStringList{"mine|"});
#endif
}

void TokenCallbackTest::served_page_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("status"); // of the answer's first line
    QTest::addColumn<QByteArray>("type");   // Content-Type, or empty
    QTest::addColumn<QByteArray>("holds");  // a part of the body
    QTest::newRow("the page, with its state")
        << get("/?state=" + state) << QByteArray("200 OK") << QByteArray("text/html; charset=utf-8")
        << QByteArray("<script src=\"sign-in.js\"");
    QTest::newRow("index.html") << get("/index.html") << QByteArray("200 OK")
                                << QByteArray("text/html; charset=utf-8")
                                << QByteArray("sign-in-form");
    QTest::newRow("its script") << get("/sign-in.js") << QByteArray("200 OK")
                                << QByteArray("text/javascript; charset=utf-8")
                                << QByteArray("callbackAddress");
    QTest::newRow("its style") << get("/style.css") << QByteArray("200 OK")
                               << QByteArray("text/css; charset=utf-8") << QByteArray("{");
    QTest::newRow("its configuration")
        << get("/config.js") << QByteArray("200 OK") << QByteArray("text/javascript; charset=utf-8")
        << QByteArray("const SUPABASE_URL = \"https://project.example.co\";");
    QTest::newRow("another path") << get("/favicon.ico") << QByteArray("404 Not Found")
                                  << QByteArray("text/html; charset=utf-8") << QByteArray();
    QTest::newRow("a path out of the page")
        << get("/../etc/passwd") << QByteArray("404 Not Found")
        << QByteArray("text/html; charset=utf-8") << QByteArray();
    QTest::newRow("a file that is not the page's")
        << get("/CMakeLists.txt") << QByteArray("404 Not Found")
        << QByteArray("text/html; charset=utf-8") << QByteArray();
    // A page of another site whose name was rebound to 127.0.0.1 gets nothing of it.
    QTest::newRow("another Host") << get("/sign-in.js", "attacker.example:{prt}")
                                  << QByteArray("400 Bad Request") << QByteArray() << QByteArray();
}

// With no page of the user's own, the listener serves the sign-in page: its own files, with the
// headers that keep it to itself and the project, and nothing else.
void TokenCallbackTest::served_page() {
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, status);
    QFETCH(QByteArray, type);
    QFETCH(QByteArray, holds);
    TokenCallbackListener listener(state);
    listener.serve_page({QStringLiteral("https://project.example.co"), QStringLiteral("anon")});
    QSignalSpy spy(&listener, &TokenCallbackListener::token_received);
    QVERIFY(listener.listen(0));
    const quint16 port = listener.port();
    CallbackClient client(port, {with_port(request, port)});
    const QByteArray answer = client.result().answer;
    const qsizetype end = answer.indexOf("\r\n\r\n");
    QVERIFY2(end > 0, answer.constData());
    const QList<QByteArray> head = answer.first(end).split('\n');
    QCOMPARE(head[0].trimmed(), "HTTP/1.0 " + status);
    QMap<QByteArray, QByteArray> fields;
    for (qsizetype i = 1; i < head.size(); ++i) {
        const qsizetype colon = head[i].indexOf(':');
        fields[head[i].first(colon).toLower()] = head[i].sliced(colon + 1).trimmed();
    }
    if (!type.isEmpty()) {
        QCOMPARE(fields.value("content-type"), type);
        QCOMPARE(fields.value("content-security-policy"),
                 status == "200 OK"
                     ? QByteArray("default-src 'none'; script-src 'self'; style-src 'self'; "
                                  "img-src 'self'; connect-src https://project.example.co; "
                                  "base-uri 'none'; form-action 'none'; frame-ancestors 'none'")
                     : QByteArray("default-src 'none'; script-src 'self'; style-src 'self'; "
                                  "img-src 'self'; connect-src 'none'; base-uri 'none'; "
                                  "form-action 'none'; frame-ancestors 'none'"));
        QCOMPARE(fields.value("referrer-policy"), "no-referrer");
        QCOMPARE(fields.value("cache-control"), "no-store");
        QCOMPARE(fields.value("x-content-type-options"), "nosniff");
    }
    QVERIFY2(answer.sliced(end).contains(holds), answer.constData());
    // It goes on waiting for the callback, which works as ever.
    QVERIFY(listener.is_listening());
    CallbackClient right(port, {with_port(callback("token=abc"), port)});
    QCOMPARE(right.result().answer, success_page);
    QTRY_COMPARE(emitted(spy), QStringList{"abc|"});
}

// The project's address and key go into config.js as script string literals, whatever they hold.
void TokenCallbackTest::served_page_fills_in_the_project() {
    const SignInProject project{QStringLiteral(" http://127.0.0.1:54321/ "),
                                QStringLiteral("key\"with</script>\\quotes\u2028end")};
    const std::optional<QByteArray> config = sign_in_page_answer("/config.js", project, 9999);
    QVERIFY(config);
    const QByteArray body = config->sliced(config->indexOf("\r\n\r\n") + 4);
    QVERIFY2(body.contains("const SUPABASE_URL = \"http://127.0.0.1:54321/\";\n"),
             body.constData());
    QVERIFY2(body.contains("const SUPABASE_ANON_KEY = "
                           "\"key\\\"with\\u003c/script\\u003e\\\\quotes\\u2028end\";\n"),
             body.constData());
    QVERIFY2(body.contains("const PROGRAM_PORT = 9999;\n"), body.constData());
    QVERIFY(config->contains("connect-src http://127.0.0.1:54321;"));
    // An address that is none leaves the page no connection at all.
    const std::optional<QByteArray> broken = sign_in_page_answer(
        "/", {QStringLiteral("javascript:alert(1)"), QStringLiteral("k")}, 9999);
    QVERIFY(broken && broken->contains("connect-src 'none';"));
}

QTEST_GUILESS_MAIN(TokenCallbackTest)
#include "test_token_callback.moc"
