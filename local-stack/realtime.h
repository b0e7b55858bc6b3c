#pragma once

#include "gateway.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <map>
#include <memory>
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

    // Connects the listening connection; false when the database cannot be reached.
    bool start();
    // Takes over an accepted connection whose WebSocket handshake has not been read yet. Called
    // from the HTTP server's threads.
    void adopt(int fd);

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
};
