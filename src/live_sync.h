#pragma once

#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QRandomGenerator>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <chrono>

#include "cloud_backend.h"

class QWebSocket;

// Live sync: the signed-in user's inserts and deletes on clipboard_history, pushed by the
// backend's Realtime service over a WebSocket (Phoenix channels, vsn 1.0.0, JSON text frames).
// It runs on the event loop of the thread it lives on and needs no thread of its own.
//
// Once the channel is joined and the backend says the subscription is live, `state_changed(true)`
// and `catch_up_requested()` follow: what was stored while the socket was down is for the caller
// to read. Any error, close or silence ends the connection; it is made again after the next retry
// delay, and the subscription is joined again, until stop().
//
// The server is not trusted to behave: a message over max_message_bytes ends the connection
// before it is buffered, a row whose id, text or sealed clip the table could not hold is dropped,
// and a server that drops every subscription at once is asked less and less often (the delays are
// counted from the first again only once a connection stayed live for a while, and catch-up reads
// come at most once per catch_up_interval).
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
        // Each wait is drawn within this fraction either side of its delay, so that the programs
        // a backend dropped together do not all come back in the same instant.
        double jitter = 0.5;
        // Seeds those draws; 0 takes a random seed (seed() tells which, to replay a run).
        quint32 seed = 0;
        // The waits start again from the first delay only after a connection stayed live this
        // long; a shorter one counts as one more failure.
        std::chrono::milliseconds stable_after{std::chrono::seconds(60)};
        // At most one catch-up read per this time: one due sooner comes at the end of it.
        std::chrono::milliseconds catch_up_interval{std::chrono::seconds(10)};
        // Deletes that arrive within this time are reported together (a wipe sends one a row).
        std::chrono::milliseconds removal_batch{50};
        // The same for inserts (a script or another program storing many clips at once).
        std::chrono::milliseconds arrival_batch{20};
    };

    // The largest message (and frame) taken from the server; a larger one ends the connection.
    static constexpr qint64 max_message_bytes = 1 << 20;
    // The table's check on a clip's length (char_length(content), in code points).
    static constexpr qsizetype max_content_code_points = 50015;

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
    quint32 seed() const { return used_seed; }

signals:
    // Rows inserted, newest first: other programs' clips, or this program's own coming back
    // (client_id tells which; empty when the row has none). Inserts and deletes are told in the
    // order they came.
    void clips_arrived(const QList<HistoryRecord>& records);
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
    void queue_arrival(const HistoryRecord& record);
    void queue_removal(qint64 id);
    void flush_batch();
    void request_catch_up();
    void catch_up_now();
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
    int failures = 0;          // since a connection last stayed live for stable_after
    quint32 used_seed = 0;
    QRandomGenerator random;
    QElapsedTimer live_since;    // invalid while not live
    QElapsedTimer last_catch_up; // invalid until the first since start()
    QTimer heartbeat_timer;
    QTimer subscribe_timer;
    QTimer retry_timer;
    QTimer batch_timer;
    QTimer catch_up_timer;
    // Only one of them holds anything at a time: a change of the other kind flushes it first.
    QList<HistoryRecord> arrived; // oldest first
    QList<qint64> removed;
};
