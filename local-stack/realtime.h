#pragma once

#include "gateway.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class QSocketNotifier;
class QTimer;
class QWebSocket;
class QWebSocketServer;

// Supabase Realtime's postgres_changes under /realtime/v1/websocket: Phoenix channels (vsn 1.0.0,
// JSON text frames) over WebSockets. Changes come from the triggers of local-stack/realtime.sql
// (NOTIFY vantrel_realtime with the keys of the rows); inserted rows are read back as each
// subscriber's role with its claims, so row level security decides who receives them. Lives in
// the gateway's Qt thread.
class RealtimeHub : public QObject {
    Q_OBJECT

public:
    // `listen_settings`: libpq settings of the connection that LISTENs.
    RealtimeHub(Gateway& gateway, std::vector<std::pair<std::string, std::string>> listen_settings,
                QObject* parent = nullptr);
    ~RealtimeHub() override;

    // What one client may hold, as a hosted project's Realtime limits it: a larger message closes
    // its socket (1009), a channel past the limit is refused in its join's reply, and a socket
    // past the limit of its client address is refused at the upgrade.
    static constexpr qint64 max_message_bytes = 64 * 1024;
    static constexpr size_t max_channels_per_socket = 100;
    static constexpr int max_sockets_per_address = 100;

    // Connects the listening connection; false when the database cannot be reached.
    bool start();
    // Counts a socket of the client at `address` against its limit; false, counting nothing, when
    // that address holds max_sockets_per_address already. Called from the HTTP server's threads
    // before adopt(), which ends the count when the connection ends.
    bool admit(const std::string& address);
    // Takes over an accepted connection, admitted for `address`, whose WebSocket handshake has not
    // been read yet. Called from the HTTP server's threads.
    void adopt(int fd, const std::string& address);

private:
    struct Subscription {
        int id = 0;
        QString event; // INSERT, DELETE, UPDATE or *
        QString schema;
        QString table;
        QString filter_column; // empty: no filter
        QString filter_op;
        QString filter_value;
    };
    struct Channel {
        QString topic;
        QJsonValue join_ref;
        std::string role;
        std::string claims; // the token's claims, compact JSON
        QString sub;
        std::vector<Subscription> subscriptions;
        QPointer<QTimer> expiry;
    };
    struct Connection {
        QByteArray api_key;
        std::map<QString, Channel> channels; // by topic
    };
    struct Table {
        QJsonArray columns; // [{name, type}]
        QString key;        // the primary key's column
        QString key_type;   // its type, for the key array's cast
        bool has_owner = false;
    };

    void accept_pending();
    void release(const std::string& address);
    void on_message(QWebSocket* socket, const QString& text);
    void join(QWebSocket* socket, Connection& connection, const QString& topic,
              const QJsonValue& ref, const QJsonObject& payload);
    void renew_token(QWebSocket* socket, Channel& channel, const QJsonObject& payload);
    // A token's role and claims into the channel; the reason it is refused otherwise.
    QString take_token(Channel& channel, const QByteArray& token);
    void arm_expiry(QWebSocket* socket, Channel& channel, qint64 exp);
    // The system error, phx_close, and the channel is gone.
    void shut_channel(QWebSocket* socket, const QString& topic, const QString& message);
    void drop_channel(Connection& connection, const QString& topic);

    const Table* table_of(const QString& schema, const QString& name);
    void on_notification();
    void listen_lost();
    void deliver(const QJsonObject& change);
    // The rows of `keys` that a subscriber with this role and these claims may read (row level
    // security decides); nothing when it may not read the table at all.
    std::vector<QJsonObject> read_as(const std::string& role, const std::string& claims,
                                     const QString& schema, const QString& table_name,
                                     const Table& table, const QStringList& keys);

    void send(QWebSocket* socket, const QString& topic, const QString& event,
              const QJsonObject& payload, const QJsonValue& ref = QJsonValue::Null);
    void reply(QWebSocket* socket, const QString& topic, const QJsonValue& ref,
               const QString& status, const QJsonObject& response);

    Gateway& gw;
    std::vector<std::pair<std::string, std::string>> listen_settings;
    QWebSocketServer* server;
    struct PgConnDeleter {
        void operator()(PGconn* conn) const;
    };
    std::unique_ptr<PGconn, PgConnDeleter> listener;
    QSocketNotifier* notifier = nullptr;
    QTimer* reconnect;
    std::map<QWebSocket*, Connection> connections;
    std::map<std::pair<QString, QString>, Table> tables; // the catalogue's, by schema and name
    int next_subscription_id = 1;
    std::mutex open_mutex; // open_by_address is also used by the HTTP server's threads
    std::map<std::string, int> open_by_address;
};
