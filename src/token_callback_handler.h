#pragma once
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <chrono>
#include <optional>

#include "sign_in_page.h"

class QIODevice;
class QTcpServer;
class QTcpSocket;

// A fresh state for one browser sign-in: 128 bits from the system's generator in base64url
// without padding (22 characters). The page hands it back with the tokens, which tells the real
// callback from one that another web page or program sends.
QByteArray make_sign_in_state();

// What the right callback must carry.
struct CallbackExpectation {
    QByteArray state; // the state given to the sign-in page
    quint16 port = 0; // the listener's own port, which a Host field must name
    // The project of the sign-in page that the listener serves itself (sign_in_page.h), when it
    // serves one.
    std::optional<SignInProject> page;
};

// Handles one GET to the callback listener: the right callback's tokens are captured and it gets
// the success page; anything else gets a 400 page that says why.
class TokenCallbackHandler {
public:
    // captured_refresh_token, when given, receives the first non-empty `refresh_token` pair.
    TokenCallbackHandler(const CallbackExpectation& expected,
                         std::optional<QString>& captured_token, QIODevice& connection,
                         std::optional<QString>* captured_refresh_token = nullptr);
    // target: the request target exactly as the request line carries it (path and query);
    // host_fields: the values of the request's Host fields.
    //
    // The right callback has the path "/callback", one Host field naming 127.0.0.1 or localhost
    // with the listener's port, exactly one `state` pair equal to the expected state, and a
    // non-empty `token` (the first one of the form-urlencoded query). Only then is the token
    // captured (with the refresh token) and the success page written: "HTTP/1.0 200 OK", one
    // "Content-type: text/html" field and the body, which ends where the connection closes.
    // Whatever else comes gets "HTTP/1.0 400 Bad Request" and nothing is captured; but while the
    // listener serves the sign-in page, a GET of another path with the right Host gets the
    // page's file, or 404.
    void do_GET(const QByteArray& target, const QList<QByteArray>& host_fields);

private:
    const CallbackExpectation& expected;
    std::optional<QString>& captured_token;
    std::optional<QString>* captured_refresh_token;
    QIODevice& connection;
};

struct CallbackListenerOptions {
    // A longer request head closes its connection without an answer.
    qsizetype max_head_bytes = 16 * 1024;
    // From accept to the end of the request head; a slower connection is closed.
    std::chrono::milliseconds head_timeout{std::chrono::seconds(5)};
};

// The sign-in callback listener on 127.0.0.1, event-driven on the thread that owns it. It serves
// any number of connections at once, each with its own deadline, answers every request and keeps
// listening until the right callback for its state arrives; then it closes and emits
// token_received once. Nothing of a request is logged.
//
// Only a GET whose head is complete within the limits reaches TokenCallbackHandler; another
// method, a malformed head, a head over max_head_bytes or not complete within head_timeout
// closes that connection without an answer.
class TokenCallbackListener : public QObject {
    Q_OBJECT
public:
    explicit TokenCallbackListener(QByteArray state, CallbackListenerOptions options = {},
                                   QObject* parent = nullptr);

    // From now on also serves the sign-in page for this project (see TokenCallbackHandler).
    void serve_page(const SignInProject& project) { expected.page = project; }

    // Listens on 127.0.0.1:port (0: a free port). False, with error_string(), if the socket
    // cannot be opened, for instance because another program holds the port.
    bool listen(quint16 port);
    bool is_listening() const;
    quint16 port() const;
    const QByteArray& state() const { return expected.state; }
    QString error_string() const;

signals:
    // The right callback came; the listening socket and every other connection are closed.
    void token_received(const QString& token, const QString& refresh_token);

private:
    void accept_connections();
    void read_request(QTcpSocket* connection);

    CallbackListenerOptions options;
    CallbackExpectation expected;
    QTcpServer* server;
    bool finished = false;
};
