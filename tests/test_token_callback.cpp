// The sign-in callback listener: the token taken from the request target, the success page, the
// requests that end a run without an answer, and the listening socket itself.
#include "token_callback_handler.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <future>
#include <thread>
#include <utility>

#ifdef Q_OS_UNIX
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

using namespace std::chrono_literals;

const QByteArray success_page = "HTTP/1.0 200 OK\r\n"
                                "Content-type: text/html\r\n"
                                "\r\n"
                                "<h1>Authentication Successful!</h1>"
                                "<p>You may close this tab and return to the application.</p>";

// Every wait of these tests is bounded by this; a run that outlives it has hung.
constexpr auto patience = 5s;
constexpr int patience_ms = 5000;

QString shown(const std::optional<QString>& token) {
    return token ? QStringLiteral("\"%1\"").arg(*token) : QStringLiteral("<no token>");
}

template <typename Future> void await(const Future& future, const char* what) {
    if (future.wait_for(patience) != std::future_status::ready)
        qFatal("%s", what);
}

// One listener run on a thread of its own, as the sign-in flow runs it.
class ListenerRun {
public:
    explicit ListenerRun(CallbackListenerOptions options = {}, quint16 port = 0) {
        auto hook = std::move(options.on_listening);
        options.on_listening = [this, hook](const QHostAddress& address, quint16 listening_port) {
            if (hook)
                hook(address, listening_port);
            listening_address = address;
            listening.set_value(listening_port);
        };
        thread = std::thread([this, options, port] {
            finished.set_value(run_token_callback_listener(port, options));
        });
    }
    ~ListenerRun() {
        // A test that failed half-way may leave the run waiting for a connection: give it one.
        if (port_future.wait_for(0s) == std::future_status::ready &&
            result_future.wait_for(0s) != std::future_status::ready) {
            QTcpSocket poke;
            poke.connectToHost(QHostAddress(QHostAddress::LocalHost), port_future.get());
            poke.waitForConnected(patience_ms);
        }
        await(result_future, "the listener run did not end");
        thread.join();
    }

    quint16 port() const {
        await(port_future, "the listener did not start listening");
        return port_future.get();
    }
    QHostAddress address() const {
        port();
        return listening_address;
    }
    bool listened() const { return port_future.wait_for(0s) == std::future_status::ready; }
    CallbackListenerRun result() const {
        await(result_future, "the listener run did not end");
        return result_future.get();
    }

private:
    std::promise<quint16> listening;
    std::shared_future<quint16> port_future = listening.get_future().share();
    QHostAddress listening_address;
    std::promise<CallbackListenerRun> finished;
    std::shared_future<CallbackListenerRun> result_future = finished.get_future().share();
    std::thread thread;
};

// Connects, sends the pieces with a short pause between them and gives back every byte that
// arrives until the listener closes the connection. hang_up: close right after sending instead.
QByteArray exchange(quint16 port, const QList<QByteArray>& pieces, bool hang_up = false) {
    QTcpSocket client;
    client.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    if (!client.waitForConnected(patience_ms))
        return QByteArrayLiteral("<no connection>");
    QByteArray answer;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        if (i > 0)
            client.waitForReadyRead(40); // the pause; it ends early when the listener hangs up
        answer += client.readAll();
        if (client.state() != QAbstractSocket::ConnectedState)
            return answer;
        client.write(pieces[i]);
        client.waitForBytesWritten(patience_ms);
    }
    if (hang_up) {
        client.abort();
        return answer;
    }
    const QDeadlineTimer deadline(patience);
    while (client.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        client.waitForReadyRead(int(deadline.remainingTime()));
        answer += client.readAll();
    }
    return answer + client.readAll();
}

QByteArray get(const QByteArray& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: localhost:9999\r\nAccept: text/html\r\n\r\n";
}

// A callback request whose head is exactly `size` bytes long.
QByteArray head_of_size(qsizetype size) {
    const QByteArray start = "GET /callback?token=abc HTTP/1.1\r\nX-Padding: ";
    return start + QByteArray(size - start.size() - 4, 'a') + "\r\n\r\n";
}

bool refused(quint16 port) {
    QTcpSocket probe;
    probe.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    return !probe.waitForConnected(patience_ms) &&
           probe.error() == QAbstractSocket::ConnectionRefusedError;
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

// Every Qt message of any thread, so that a test can tell that a run logged nothing.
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
    void callback_targets_data();
    void callback_targets();
    void refresh_tokens_data();
    void refresh_tokens();
    void requests_data();
    void requests();
    void slow_clients_data();
    void slow_clients();
    void listening_socket();
    void port_in_use();
};

void TokenCallbackTest::initTestCase() {
    previous_handler = qInstallMessageHandler(record_message);
}

void TokenCallbackTest::cleanup() {
    QMutexLocker lock(&logged_mutex);
    const QStringList messages = std::exchange(logged, {});
    QVERIFY2(messages.isEmpty(), qPrintable(messages.join(u'\n')));
}

void TokenCallbackTest::callback_targets_data() {
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<std::optional<QString>>("token");
    const std::optional<QString> none;

    QTest::newRow("token") << QByteArray("/callback?token=abc") << true
                           << std::optional<QString>("abc");
    QTest::newRow("no query") << QByteArray("/callback") << true << none;
    QTest::newRow("empty query") << QByteArray("/callback?") << true << none;
    QTest::newRow("empty value") << QByteArray("/callback?token=") << true << none;
    QTest::newRow("no equals sign") << QByteArray("/callback?token") << true << none;
    QTest::newRow("other names only")
        << QByteArray("/callback?state=1&Token=abc&tokens=x&%20token=y") << true << none;
    QTest::newRow("first of two") << QByteArray("/callback?token=one&token=two") << true
                                  << std::optional<QString>("one");
    QTest::newRow("empty first, then a value")
        << QByteArray("/callback?token=&token=two") << true << std::optional<QString>("two");
    QTest::newRow("bare name, then a value")
        << QByteArray("/callback?token&&token=two") << true << std::optional<QString>("two");
    QTest::newRow("split at the first equals sign")
        << QByteArray("/callback?a=b=c&token=x=y") << true << std::optional<QString>("x=y");
    QTest::newRow("escapes and plus signs") << QByteArray("/callback?token=a%2Bb+c%20d%2b") << true
                                            << std::optional<QString>("a+b c d+");
    QTest::newRow("escaped name") << QByteArray("/callback?%74oke%6E=abc") << true
                                  << std::optional<QString>("abc");
    QTest::newRow("malformed escapes kept")
        << QByteArray("/callback?token=%zz%4g%%41%") << true << std::optional<QString>("%zz%4g%A%");
    QTest::newRow("escape cut short at the end")
        << QByteArray("/callback?token=ab%4") << true << std::optional<QString>("ab%4");
    QTest::newRow("UTF-8") << QByteArray("/callback?token=%C3%A9%E2%82%AC%F0%9F%94%91") << true
                           << std::optional<QString>(QStringLiteral("\u00e9\u20ac\U0001F511"));
    QTest::newRow("invalid UTF-8")
        << QByteArray("/callback?token=a%FFb%E2%82c%ED%A0%80") << true
        << std::optional<QString>(QStringLiteral("a\uFFFDb\uFFFDc\uFFFD\uFFFD\uFFFD"));
    QTest::newRow("byte order mark kept") << QByteArray("/callback?token=%EF%BB%BFabc") << true
                                          << std::optional<QString>(QStringLiteral("\uFEFFabc"));
    QTest::newRow("fragment cut") << QByteArray("/callback?token=abc#def&token=x") << true
                                  << std::optional<QString>("abc");
    QTest::newRow("token only in the fragment")
        << QByteArray("/callback?state=1#&token=abc") << true << none;
    QTest::newRow("question mark inside the fragment")
        << QByteArray("/callback#?token=abc") << true << none;
    QTest::newRow("deep in the path")
        << QByteArray("/auth/callback/done?token=abc") << true << std::optional<QString>("abc");
    QTest::newRow("only in the query")
        << QByteArray("/done?next=/callback&token=abc") << true << std::optional<QString>("abc");
    QTest::newRow("capital C") << QByteArray("/Callback?token=abc") << false << none;
    QTest::newRow("escaped in the target") << QByteArray("/%63allback?token=abc") << false << none;
    QTest::newRow("another path") << QByteArray("/favicon.ico") << false << none;
}

void TokenCallbackTest::callback_targets() {
    QFETCH(QByteArray, target);
    QFETCH(bool, answered);
    QFETCH(std::optional<QString>, token);

    ListenerRun run;
    const quint16 port = run.port();
    QCOMPARE(exchange(port, {get(target)}), answered ? success_page : QByteArray());
    const CallbackListenerRun result = run.result();
    QCOMPARE(shown(result.token), shown(token));
    QCOMPARE(result.error, QString());
    QVERIFY(refused(port)); // one request per run, whatever it was
}

void TokenCallbackTest::refresh_tokens_data() {
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<std::optional<QString>>("refresh");
    const std::optional<QString> none;
    QTest::newRow("after the token")
        << QByteArray("/callback?token=t&refresh_token=r1") << std::optional<QString>("r1");
    QTest::newRow("first non-empty of several")
        << QByteArray("/callback?token=t&refresh_token=&refresh_token=a%2Bb+c&refresh_token=x")
        << std::optional<QString>("a+b c");
    QTest::newRow("none") << QByteArray("/callback?token=t") << none;
    QTest::newRow("empty") << QByteArray("/callback?token=t&refresh_token=") << none;
    QTest::newRow("in the fragment") << QByteArray("/callback?token=t#refresh_token=r") << none;
}

// Decoded as the token is; the token itself is not affected.
void TokenCallbackTest::refresh_tokens() {
    QFETCH(QByteArray, target);
    QFETCH(std::optional<QString>, refresh);

    ListenerRun run;
    QCOMPARE(exchange(run.port(), {get(target)}), success_page);
    const CallbackListenerRun result = run.result();
    QCOMPARE(shown(result.token), shown(std::optional<QString>("t")));
    QCOMPARE(shown(result.refresh_token), shown(refresh));
}

void TokenCallbackTest::requests_data() {
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<bool>("hang_up");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<std::optional<QString>>("token");
    const std::optional<QString> none;
    const std::optional<QString> abc("abc");
    const QByteArray callback = "GET /callback?token=abc HTTP/1.1\r\n";

    QTest::newRow("in pieces") << QList<QByteArray>{"GET /call", "back?token=abc HTTP/1.1\r\nHo",
                                                    "st: localhost\r\n", "\r\n"}
                               << false << true << abc;
    QTest::newRow("LF line ends") << QList<QByteArray>{"GET /callback?token=abc HTTP/1.0\nA: b\n\n"}
                                  << false << true << abc;
    // Its last byte comes on its own: the head is incomplete at one byte under the limit.
    const QByteArray at_limit = head_of_size(16 * 1024);
    QTest::newRow("head at the size limit")
        << QList<QByteArray>{at_limit.chopped(1), at_limit.last(1)} << false << true << abc;
    QTest::newRow("head over the size limit")
        << QList<QByteArray>{head_of_size(16 * 1024 + 1)} << false << false << none;
    QTest::newRow("hangs up after the request")
        << QList<QByteArray>{callback + "\r\n"} << true << false << abc;
    QTest::newRow("hangs up at once") << QList<QByteArray>{} << true << false << none;
    QTest::newRow("hangs up within the head")
        << QList<QByteArray>{callback + "Host: localhost\r\n"} << true << false << none;
    QTest::newRow("POST") << QList<QByteArray>{"POST /callback?token=abc HTTP/1.1\r\n"
                                               "Content-Length: 0\r\n\r\n"}
                          << false << false << none;
    QTest::newRow("lower-case method")
        << QList<QByteArray>{"get /callback?token=abc HTTP/1.1\r\n\r\n"} << false << false << none;
    QTest::newRow("no protocol version")
        << QList<QByteArray>{"GET /callback?token=abc\r\n\r\n"} << false << false << none;
    QTest::newRow("two blanks") << QList<QByteArray>{"GET  /callback?token=abc HTTP/1.1\r\n\r\n"}
                                << false << false << none;
    QTest::newRow("another protocol")
        << QList<QByteArray>{"GET /callback?token=abc RTSP/1.0\r\n\r\n"} << false << false << none;
    QTest::newRow("header without colon")
        << QList<QByteArray>{callback + "Host localhost\r\n\r\n"} << false << false << none;
    QTest::newRow("control byte in the target")
        << QList<QByteArray>{"GET /callback?token=a\x01z HTTP/1.1\r\n\r\n"} << false << false
        << none;
    QTest::newRow("empty request line")
        << QList<QByteArray>{"\r\n" + callback + "\r\n"} << false << false << none;
}

void TokenCallbackTest::requests() {
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(bool, hang_up);
    QFETCH(bool, answered);
    QFETCH(std::optional<QString>, token);

    ListenerRun run;
    const quint16 port = run.port();
    QCOMPARE(exchange(port, pieces, hang_up), answered ? success_page : QByteArray());
    QCOMPARE(shown(run.result().token), shown(token));
    QVERIFY(refused(port));
}

void TokenCallbackTest::slow_clients_data() {
    QTest::addColumn<QList<QByteArray>>("pieces");
    const QByteArray request = "GET /callback?token=abc HTTP/1.1\r\n\r\n";
    QList<QByteArray> bytes;
    for (char c : request)
        bytes.append(QByteArray(1, c));

    QTest::newRow("silent") << QList<QByteArray>{};
    QTest::newRow("stops within the head") << QList<QByteArray>{request.chopped(2)};
    // Each byte arrives in time, the whole head does not.
    QTest::newRow("trickles") << bytes;
}

void TokenCallbackTest::slow_clients() {
    QFETCH(QList<QByteArray>, pieces);

    CallbackListenerOptions options;
    options.head_timeout = 300ms;
    ListenerRun run(options);
    const quint16 port = run.port();
    QCOMPARE(exchange(port, pieces), QByteArray());
    QCOMPARE(shown(run.result().token), shown(std::nullopt));
    QVERIFY(refused(port));
}

void TokenCallbackTest::listening_socket() {
#ifdef Q_OS_UNIX
    QList<BoundSocket> while_listening;
    CallbackListenerOptions options;
    options.on_listening = [&while_listening](const QHostAddress&, quint16 port) {
        while_listening = sockets_on_port(port);
    };
    ListenerRun run(options);
#else
    ListenerRun run;
#endif
    const quint16 port = run.port();
    QCOMPARE(run.address(), QHostAddress(QHostAddress::LocalHost));
#ifdef Q_OS_UNIX
    // One socket, IPv4 loopback only, not inherited by child processes.
    QCOMPARE(while_listening.size(), 1);
    QCOMPARE(while_listening[0].address, QHostAddress(QHostAddress::LocalHost));
    QVERIFY(while_listening[0].close_on_exec);
#endif

    QTcpSocket client;
    client.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    QVERIFY(client.waitForConnected(patience_ms));
    client.write("GET /callback?token=abc HTTP/1.1\r\n");
    QVERIFY(client.waitForBytesWritten(patience_ms));
    // Accepting the connection closes the listening socket, before the request is complete.
    QTRY_VERIFY_WITH_TIMEOUT(refused(port), patience_ms);
#ifdef Q_OS_UNIX
    const QList<BoundSocket> while_serving = sockets_on_port(port);
    QCOMPARE(while_serving.size(), 1);
    QVERIFY(while_serving[0].close_on_exec);
#endif

    client.write("\r\n");
    QByteArray answer;
    while (client.waitForReadyRead(patience_ms))
        answer += client.readAll();
    QCOMPARE(answer + client.readAll(), success_page);
    QCOMPARE(shown(run.result().token), shown(QStringLiteral("abc")));
    QVERIFY(refused(port));
}

void TokenCallbackTest::port_in_use() {
    QTcpServer occupant;
    QVERIFY(occupant.listen(QHostAddress(QHostAddress::LocalHost), 0));
    const quint16 port = occupant.serverPort();

    ListenerRun run({}, port);
    const CallbackListenerRun result = run.result();
    QVERIFY(!run.listened());
    QCOMPARE(shown(result.token), shown(std::nullopt));
    const QString prefix = QStringLiteral("Could not listen on 127.0.0.1:%1: ").arg(port);
    QVERIFY2(result.error.startsWith(prefix) && result.error.size() > prefix.size(),
             qPrintable(result.error));
}

QTEST_GUILESS_MAIN(TokenCallbackTest)
#include "test_token_callback.moc"
