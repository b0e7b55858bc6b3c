#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <chrono>

class QWebSocket;

// Live sync: the signed-in user's inserts and deletes on clipboard_history, pushed by the
// backend's Realtime service over a WebSocket (Phoenix channels, vsn 1.0.0, JSON text frames).
// It runs on the event loop of the thread it lives on and needs no thread of its own.
//
// Once the channel is joined and the backend says the subscription is live, `state_changed(true)`
// and `catch_up_requested()` follow: what was stored while the socket was down is for the caller
// to read. Any error, close or silence ends the connection; it is made again after the next retry
// delay, and the subscription is joined again, until stop().
class LiveSync : public QObject {
    Q_OBJECT
public:
    struct Options {
        std::chrono::milliseconds heartbeat{std::chrono::seconds(25)};
        // From opening the socket to the backend's word that the subscription is live.
        std::chrono::milliseconds subscribe_timeout{std::chrono::seconds(15)};
        // Waits after a failure, one after the other; the last one repeats.
        QList<std::chrono::milliseconds> retry_delays{
            std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5),
            std::chrono::seconds(10)};
        // Deletes that arrive within this time are reported together (a wipe sends one a row).
        std::chrono::milliseconds removal_batch{50};
    };

    LiveSync(const QString& supabase_url, const QString& anon_key, QObject* parent = nullptr);
    LiveSync(const QString& supabase_url, const QString& anon_key, Options options,
             QObject* parent = nullptr);
    ~LiveSync() override;

    // <supabase_url>/realtime/v1/websocket?apikey=<key>&vsn=1.0.0, ws for http and wss for https.
    static QUrl realtime_url(const QString& supabase_url, const QString& anon_key);

    // Connects and subscribes to user_id's rows; a running subscription is replaced.
    void start(const QString& user_id, const QString& access_token);
    // Ends the connection for good (until the next start); no signal follows.
    void stop();
    // The access token after a renewal: sent at once on a joined channel, used by every later
    // join.
    void set_access_token(const QString& access_token);
    bool is_live() const { return live; }

signals:
    // Another program's insert, or one of this program's own coming back (client_id tells which;
    // empty when the row has none).
    void clip_arrived(qint64 id, const QString& content, const QString& created_at,
                      const QString& client_id);
    void clips_removed(const QList<qint64>& ids);
    // Live means joined and subscribed; every connection failure reports false once.
    void state_changed(bool live);
    // The subscription is live (again): rows stored meanwhile are to be read once.
    void catch_up_requested();

private:
    void connect_socket();
    void on_connected();
    void on_text(const QString& message);
    void on_postgres_change(const QJsonObject& data);
    void fail();
    void send(const QString& topic, const QString& event, const QJsonObject& payload);
    void send_heartbeat();
    void flush_removals();
    void set_live(bool now_live);

    QUrl url;
    Options options;
    QWebSocket* socket = nullptr;
    QString user_id;
    QString access_token;
    QString topic;
    bool running = false;
    bool live = false;
    qint64 next_ref = 1;
    QString join_ref;
    QString pending_heartbeat; // the ref of a heartbeat not yet answered
    int failures = 0;          // since the subscription was last live
    QTimer heartbeat_timer;
    QTimer subscribe_timer;
    QTimer retry_timer;
    QTimer removal_timer;
    QList<qint64> removed;
};
