#pragma once
#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

class QIODevice;

// Handles the one request of a callback run: captures the token and writes the success page.
class TokenCallbackHandler {
public:
    // captured_refresh_token, when given, receives the first non-empty `refresh_token` pair.
    TokenCallbackHandler(std::optional<QString>& captured_token, QIODevice& connection,
                         std::optional<QString>* captured_refresh_token = nullptr);
    // target: the request target exactly as the request line carries it (path and query).
    // A target without "/callback" gets no answer at all. Otherwise the first non-empty `token`
    // of the query (form-urlencoded) becomes the captured token, and then the success page is
    // written, token or not: "HTTP/1.0 200 OK", one "Content-type: text/html" field and the body;
    // the body ends where the connection closes.
    void do_GET(const QByteArray& target);

private:
    std::optional<QString>& captured_token;
    std::optional<QString>* captured_refresh_token;
    QIODevice& connection;
};

struct CallbackListenerOptions {
    // A longer request head ends the run.
    qsizetype max_head_bytes = 16 * 1024;
    // From accept to the end of the request head.
    std::chrono::milliseconds head_timeout{std::chrono::seconds(30)};
    // Called on the listening thread once the socket listens (tests use it to learn the port).
    std::function<void(const QHostAddress& address, quint16 port)> on_listening;
};

struct CallbackListenerRun {
    std::optional<QString> token;         // the captured token, or nullopt
    std::optional<QString> refresh_token; // the first non-empty `refresh_token`, or nullopt
    QString error; // why the listening socket could not be opened; empty otherwise
};

// Listens on 127.0.0.1:port (port 0: a free port), serves exactly one connection, closes the
// listening socket and gives back the token. Blocks the calling thread; no time limit on the wait
// for the connection. Runs on any thread, with or without an event loop.
//
// Only a GET whose head is complete within the limits reaches TokenCallbackHandler; any other
// method, a malformed head, a connection that ends early, a head over max_head_bytes or not
// complete within head_timeout ends the run without a token and without an answer. Nothing of a
// request is logged.
CallbackListenerRun run_token_callback_listener(quint16 port,
                                                const CallbackListenerOptions& options = {});
