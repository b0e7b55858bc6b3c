#pragma once

// A scripted Realtime server on 127.0.0.1 for live sync's tests.

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebSocket>
#include <QWebSocketServer>

inline QJsonObject parse_json_object(const QString& text) {
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// Speaks the server's side of the protocol. By default it accepts every join (phx_reply ok, then
// the system message that the subscription is live) and answers every heartbeat.
class FakeRealtime : public QObject {
public:
    FakeRealtime() {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket* client = server.nextPendingConnection()) {
                client->setParent(this);
                clients << client;
                urls << client->requestUrl();
                connected_at << clock.elapsed();
                connect(client, &QWebSocket::textMessageReceived, this,
                        [this, client](const QString& text) {
                            receive(client, parse_json_object(text));
                        });
            }
        });
        clock.start();
    }

    QString base_url() const {
        return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
    }
    QWebSocket* last() const { return clients.isEmpty() ? nullptr : clients.last(); }
    QList<QJsonObject> received_events(const QString& event) const {
        QList<QJsonObject> found;
        for (const QJsonObject& message : received)
            if (message.value("event").toString() == event)
                found << message;
        return found;
    }

    static QString message_text(const QString& topic, const QString& event,
                                const QJsonObject& payload,
                                const QJsonValue& ref = QJsonValue::Null) {
        return QString::fromUtf8(
            QJsonDocument(
                QJsonObject{{"topic", topic}, {"event", event}, {"payload", payload}, {"ref", ref}})
                .toJson(QJsonDocument::Compact));
    }
    void send(QWebSocket* client, const QString& topic, const QString& event,
              const QJsonObject& payload, const QJsonValue& ref = QJsonValue::Null) {
        client->sendTextMessage(message_text(topic, event, payload, ref));
    }
    // The message of a change to a row, as the server words it.
    QString change_text(const QString& type, const QJsonObject& record,
                        const QJsonObject& old_record = {}) const {
        const QJsonObject data{{"schema", "public"},
                               {"table", "clipboard_history"},
                               {"commit_timestamp", "2026-12-17T10:00:00Z"},
                               {"type", type},
                               {"columns", QJsonArray{}},
                               {"record", record},
                               {"old_record", old_record},
                               {"errors", QJsonValue::Null}};
        return message_text(topic, "postgres_changes", {{"ids", QJsonArray{1}}, {"data", data}});
    }
    void push(const QString& type, const QJsonObject& record, const QJsonObject& old_record = {}) {
        last()->sendTextMessage(change_text(type, record, old_record));
    }

    // What the server does with a join: "ok" (reply and system message), "reply only" (no system
    // message), "refuse" (phx_reply error), "system error", "ok, then close" (the connection is
    // closed right after the subscription went live).
    QString on_join = QStringLiteral("ok");
    bool answer_heartbeats = true;
    QString topic;
    QList<QJsonObject> received;
    QList<QWebSocket*> clients;
    QList<QUrl> urls;
    QList<qint64> connected_at;

private:
    void receive(QWebSocket* client, const QJsonObject& message) {
        received << message;
        const QString event = message.value("event").toString();
        const QJsonValue ref = message.value("ref");
        if (event == "heartbeat" && answer_heartbeats) {
            send(client, "phoenix", "phx_reply", {{"status", "ok"}, {"response", QJsonObject{}}},
                 ref);
        } else if (event == "phx_join") {
            topic = message.value("topic").toString();
            if (on_join == "refuse") {
                send(client, topic, "phx_reply",
                     {{"status", "error"}, {"response", QJsonObject{{"reason", "refused"}}}}, ref);
                return;
            }
            send(client, topic, "phx_reply",
                 {{"status", "ok"}, {"response", QJsonObject{{"postgres_changes", QJsonArray{}}}}},
                 ref);
            if (on_join == "ok" || on_join == "ok, then close")
                send(client, topic, "system",
                     {{"status", "ok"},
                      {"message", "Subscribed to PostgreSQL"},
                      {"extension", "postgres_changes"},
                      {"channel", topic}});
            if (on_join == "ok, then close")
                client->close();
            else if (on_join == "system error")
                send(client, topic, "system",
                     {{"status", "error"},
                      {"message", "Token has expired"},
                      {"extension", "postgres_changes"},
                      {"channel", topic}});
        }
    }

    QWebSocketServer server{QStringLiteral("fake realtime"), QWebSocketServer::NonSecureMode};
    QElapsedTimer clock;
};
