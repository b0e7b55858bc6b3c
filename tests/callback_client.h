#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QTcpSocket>
#include <QTest>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>

// A visit to the sign-in callback listener, by a browser or by anything else, on a thread of its
// own: the listener runs on this thread's event loop, which the waits below keep turning.
class CallbackClient {
public:
    struct Result {
        QByteArray answer;        // every byte that came back until the connection closed
        bool connected = false;   // whether the connection was made at all
        qint64 closed_after_ms{}; // from the start of the client to the end of the connection
    };

    // Connects to 127.0.0.1:port and sends the pieces with `pause` between them (a pause ends early
    // when the listener hangs up). hang_up: close right after sending instead of waiting.
    CallbackClient(quint16 port, QList<QByteArray> pieces,
                   std::chrono::milliseconds pause = std::chrono::milliseconds(40),
                   bool hang_up = false)
        : connected_flag(std::make_shared<std::atomic<bool>>(false)),
          future(std::async(std::launch::async, &CallbackClient::run, port, std::move(pieces),
                            pause, hang_up, connected_flag)
                     .share()) {}
    ~CallbackClient() { (void)result(); }
    CallbackClient(const CallbackClient&) = delete;
    CallbackClient& operator=(const CallbackClient&) = delete;

    // Whether the connection is open (the listener may not have read from it yet).
    bool wait_connected() {
        return QTest::qWaitFor([this] { return connected_flag->load() || done(); }, patience_ms) &&
               connected_flag->load();
    }
    bool done() const {
        return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    Result result() {
        if (!QTest::qWaitFor([this] { return done(); }, 3 * patience_ms))
            qFatal("a callback client did not end");
        return future.get();
    }

private:
    static constexpr int patience_ms = 10'000;

    static Result run(quint16 port, QList<QByteArray> pieces, std::chrono::milliseconds pause,
                      bool hang_up, std::shared_ptr<std::atomic<bool>> connected) {
        QElapsedTimer clock;
        clock.start();
        Result result;
        QTcpSocket client;
        client.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        if (!client.waitForConnected(patience_ms))
            return result;
        result.connected = true;
        *connected = true;
        for (qsizetype i = 0; i < pieces.size(); ++i) {
            if (i > 0)
                client.waitForReadyRead(int(pause.count()));
            result.answer += client.readAll();
            if (client.state() != QAbstractSocket::ConnectedState)
                break;
            client.write(pieces[i]);
            client.waitForBytesWritten(patience_ms);
        }
        if (hang_up) {
            client.abort();
        } else {
            QElapsedTimer waited;
            waited.start();
            while (client.state() == QAbstractSocket::ConnectedState &&
                   waited.elapsed() < patience_ms) {
                client.waitForReadyRead(int(patience_ms - waited.elapsed()));
                result.answer += client.readAll();
            }
            result.answer += client.readAll();
        }
        result.closed_after_ms = clock.elapsed();
        return result;
    }

    std::shared_ptr<std::atomic<bool>> connected_flag;
    std::shared_future<Result> future;
};
