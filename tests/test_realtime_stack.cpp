// The local stack's Realtime (postgres_changes over Phoenix channels, vsn 1.0.0) on the wire, with
// a QWebSocket client: joins, events, who receives which rows, tokens, heartbeats and a large wipe.

#include <QElapsedTimer>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QTest>
#include <QUrlQuery>
#include <QWebSocket>

#include "stack_env.h"

namespace {

struct Message {
    QString topic;
    QString event;
    QJsonObject payload;
    QJsonValue ref;
};

// One WebSocket to /realtime/v1/websocket that records every message it receives.
class PhoenixSocket : public QObject {
public:
    // `origin`: the Origin the handshake names, as a browser's page would; none when empty.
    explicit PhoenixSocket(const StackEnv& env, const QString& origin = {},
                           QObject* parent = nullptr)
        : QObject(parent), socket(origin) {
        QUrl url(env.supabase_url);
        url.setScheme(QStringLiteral("ws"));
        url.setPath(QStringLiteral("/realtime/v1/websocket"));
        url.setQuery(QUrlQuery{{QStringLiteral("apikey"), env.anon_key},
                               {QStringLiteral("vsn"), QStringLiteral("1.0.0")}});
        connect(&socket, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
            const QJsonObject m = QJsonDocument::fromJson(text.toUtf8()).object();
            messages.append({m.value(QStringLiteral("topic")).toString(),
                             m.value(QStringLiteral("event")).toString(),
                             m.value(QStringLiteral("payload")).toObject(),
                             m.value(QStringLiteral("ref"))});
        });
        socket.open(url);
    }
    bool connected() {
        return QTest::qWaitFor([this] { return socket.state() == QAbstractSocket::ConnectedState; },
                               10000);
    }
    bool closed(int ms = 5000) {
        return QTest::qWaitFor(
            [this] { return socket.state() == QAbstractSocket::UnconnectedState; }, ms);
    }
    // Sends a message; gives its ref.
    QString push(const QString& topic, const QString& event, const QJsonObject& payload) {
        const QString ref = QString::number(++last_ref);
        socket.sendTextMessage(
            QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("topic"), topic},
                                                        {QStringLiteral("event"), event},
                                                        {QStringLiteral("payload"), payload},
                                                        {QStringLiteral("ref"), ref}})
                                  .toJson(QJsonDocument::Compact)));
        return ref;
    }
    QList<Message> received(const QString& topic, const QString& event) const {
        QList<Message> out;
        for (const Message& m : messages)
            if (m.topic == topic && m.event == event)
                out << m;
        return out;
    }
    bool wait_for(const QString& topic, const QString& event, int count = 1, int ms = 5000) {
        return QTest::qWaitFor([&] { return received(topic, event).size() >= count; }, ms);
    }
    QList<Message> changes(const QString& topic) const {
        return received(topic, QStringLiteral("postgres_changes"));
    }

    QWebSocket socket;
    QList<Message> messages;

private:
    int last_ref = 0;
};

QJsonObject join_payload(const QString& token, const QString& event, const QString& filter) {
    QJsonObject change{{QStringLiteral("event"), event},
                       {QStringLiteral("schema"), QStringLiteral("public")},
                       {QStringLiteral("table"), QStringLiteral("clipboard_history")}};
    if (!filter.isEmpty())
        change.insert(QStringLiteral("filter"), filter);
    return {{QStringLiteral("config"),
             QJsonObject{{QStringLiteral("postgres_changes"), QJsonArray{change}}}},
            {QStringLiteral("access_token"), token}};
}

} // namespace

class RealtimeStackTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void upgrade_refused_data();
    void upgrade_refused();
    void join_and_heartbeat();
    void insert_and_delete_arrive();
    void other_users_rows_never_arrive();
    void renewed_token_keeps_working();
    void refused_token_data();
    void refused_token();
    void wipe_arrives_as_deletes();
    void own_origin_accepted_data();
    void own_origin_accepted();
    void message_size_data();
    void message_size();
    void channel_limit();
    void socket_limit();

private:
    StackEnv env;
    StackUser a, b;

    httplib::Headers headers(const StackUser& user) const {
        return {{"apikey", env.anon_key.toStdString()},
                {"Authorization", "Bearer " + user.access_token.toStdString()}};
    }
    qint64 insert(const StackUser& user, const QString& content) {
        const StackReply r =
            stack_request(env, "POST", "/rest/v1/clipboard_history",
                          {{"apikey", env.anon_key.toStdString()},
                           {"Authorization", "Bearer " + user.access_token.toStdString()},
                           {"Prefer", "return=representation"}},
                          QJsonDocument(QJsonObject{{QStringLiteral("user_id"), user.id},
                                                    {QStringLiteral("content"), content}})
                              .toJson());
        return r.status == 201 ? r.json().array()[0].toObject()[QStringLiteral("id")].toInteger()
                               : -1;
    }
    bool remove(const StackUser& user, const std::string& filter) {
        return stack_request(env, "DELETE", "/rest/v1/clipboard_history?" + filter, headers(user))
                   .status == 204;
    }
    // Joins `topic`; true once the join is answered ok and the subscription is live.
    bool join(PhoenixSocket& socket, const QString& topic, const QString& token,
              const QString& filter, const QString& event = QStringLiteral("*")) {
        socket.push(topic, QStringLiteral("phx_join"), join_payload(token, event, filter));
        return socket.wait_for(topic, QStringLiteral("system")) &&
               socket.received(topic, QStringLiteral("system"))[0]
                       .payload[QStringLiteral("status")] == QLatin1String("ok");
    }
    QString token_for(const StackUser& user, qint64 exp) const {
        return mint_stack_token(env, {{QStringLiteral("sub"), user.id},
                                      {QStringLiteral("role"), QStringLiteral("authenticated")},
                                      {QStringLiteral("aud"), QStringLiteral("authenticated")},
                                      {QStringLiteral("exp"), exp}});
    }
};

void RealtimeStackTest::initTestCase() {
    env = load_stack_env();
    QVERIFY2(env.ok(), qPrintable(env.error));
    for (StackUser* user : {&a, &b}) {
        *user = create_stack_user(env);
        QVERIFY2(user->ok(), qPrintable(user->error));
    }
}

void RealtimeStackTest::upgrade_refused_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("upgrade");
    QTest::addColumn<QString>("origin"); // <port>: the gateway's
    QTest::addColumn<int>("status");
    QTest::newRow("no API key") << QString() << true << QString() << 401;
    QTest::newRow("a user's token as API key")
        << QStringLiteral("user") << true << QString() << 401;
    QTest::newRow("no upgrade") << QStringLiteral("anon") << false << QString() << 426;
    // A page of another site, which may have read the anon key from the sign-in page.
    QTest::newRow("another site's page")
        << QStringLiteral("anon") << true << QStringLiteral("https://evil.example") << 403;
    QTest::newRow("another port") << QStringLiteral("anon") << true
                                  << QStringLiteral("http://127.0.0.1:1") << 403;
    QTest::newRow("another scheme")
        << QStringLiteral("anon") << true << QStringLiteral("https://127.0.0.1:<port>") << 403;
    QTest::newRow("own name as a subdomain")
        << QStringLiteral("anon") << true << QStringLiteral("http://localhost:<port>.evil.example")
        << 403;
    QTest::newRow("opaque origin")
        << QStringLiteral("anon") << true << QStringLiteral("null") << 403;
}

// The handshake is refused as any request of the gateway is: by status, before any WebSocket.
void RealtimeStackTest::upgrade_refused() {
    QFETCH(QString, key);
    QFETCH(bool, upgrade);
    QFETCH(QString, origin);
    QFETCH(int, status);
    const QString apikey = key == QLatin1String("anon")   ? env.anon_key
                           : key == QLatin1String("user") ? a.access_token
                                                          : QString();
    httplib::Headers h;
    if (upgrade)
        h = {{"Connection", "Upgrade"},
             {"Upgrade", "websocket"},
             {"Sec-WebSocket-Version", "13"},
             {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    if (!origin.isEmpty())
        h.emplace(
            "Origin",
            origin.replace(QStringLiteral("<port>"), QString::number(QUrl(env.supabase_url).port()))
                .toStdString());
    const StackReply r =
        stack_request(env, "GET",
                      "/realtime/v1/websocket?vsn=1.0.0" +
                          (apikey.isEmpty() ? std::string() : "&apikey=" + apikey.toStdString()),
                      h);
    QCOMPARE(r.status, status);
}

void RealtimeStackTest::join_and_heartbeat() {
    PhoenixSocket socket(env);
    QVERIFY(socket.connected());
    const QString topic = QStringLiteral("realtime:join");
    const QString filter = QStringLiteral("user_id=eq.") + a.id;
    const QString ref = socket.push(topic, QStringLiteral("phx_join"),
                                    join_payload(a.access_token, QStringLiteral("INSERT"), filter));
    QVERIFY(socket.wait_for(topic, QStringLiteral("system")));
    const QList<Message> replies = socket.received(topic, QStringLiteral("phx_reply"));
    QCOMPARE(replies.size(), 1);
    QCOMPARE(replies[0].ref.toString(), ref);
    QCOMPARE(replies[0].payload[QStringLiteral("status")].toString(), QStringLiteral("ok"));
    const QJsonArray subscriptions = replies[0]
                                         .payload[QStringLiteral("response")]
                                         .toObject()[QStringLiteral("postgres_changes")]
                                         .toArray();
    QCOMPARE(subscriptions.size(), 1);
    const QJsonObject s = subscriptions[0].toObject();
    QVERIFY(s[QStringLiteral("id")].isDouble());
    QCOMPARE(s[QStringLiteral("event")].toString(), QStringLiteral("INSERT"));
    QCOMPARE(s[QStringLiteral("schema")].toString(), QStringLiteral("public"));
    QCOMPARE(s[QStringLiteral("table")].toString(), QStringLiteral("clipboard_history"));
    QCOMPARE(s[QStringLiteral("filter")].toString(), filter);
    const QJsonObject system = socket.received(topic, QStringLiteral("system"))[0].payload;
    QCOMPARE(system[QStringLiteral("status")].toString(), QStringLiteral("ok"));
    QCOMPARE(system[QStringLiteral("message")].toString(),
             QStringLiteral("Subscribed to PostgreSQL"));
    QCOMPARE(system[QStringLiteral("extension")].toString(), QStringLiteral("postgres_changes"));
    QCOMPARE(system[QStringLiteral("channel")].toString(), QStringLiteral("join"));

    const QString beat = socket.push(QStringLiteral("phoenix"), QStringLiteral("heartbeat"), {});
    QVERIFY(socket.wait_for(QStringLiteral("phoenix"), QStringLiteral("phx_reply")));
    const Message answer =
        socket.received(QStringLiteral("phoenix"), QStringLiteral("phx_reply"))[0];
    QCOMPARE(answer.ref.toString(), beat);
    QCOMPARE(answer.payload[QStringLiteral("status")].toString(), QStringLiteral("ok"));

    // Leaving: the reply, then the channel's close with the join's ref.
    const QString leave = socket.push(topic, QStringLiteral("phx_leave"), {});
    QVERIFY(socket.wait_for(topic, QStringLiteral("phx_close")));
    QCOMPARE(socket.received(topic, QStringLiteral("phx_reply")).last().ref.toString(), leave);
    QCOMPARE(socket.received(topic, QStringLiteral("phx_close"))[0].ref.toString(), ref);
    // A table outside the publication is refused in a system message.
    socket.push(
        QStringLiteral("realtime:nope"), QStringLiteral("phx_join"),
        QJsonObject{{QStringLiteral("config"),
                     QJsonObject{{QStringLiteral("postgres_changes"),
                                  QJsonArray{QJsonObject{
                                      {QStringLiteral("event"), QStringLiteral("*")},
                                      {QStringLiteral("schema"), QStringLiteral("auth")},
                                      {QStringLiteral("table"), QStringLiteral("users")}}}}}},
                    {QStringLiteral("access_token"), a.access_token}});
    QVERIFY(socket.wait_for(QStringLiteral("realtime:nope"), QStringLiteral("system")));
    QCOMPARE(socket.received(QStringLiteral("realtime:nope"), QStringLiteral("system"))[0]
                 .payload[QStringLiteral("status")]
                 .toString(),
             QStringLiteral("error"));
}

void RealtimeStackTest::insert_and_delete_arrive() {
    PhoenixSocket socket(env);
    QVERIFY(socket.connected());
    const QString topic = QStringLiteral("realtime:own");
    QVERIFY(join(socket, topic, a.access_token, QStringLiteral("user_id=eq.") + a.id));
    const QString subscription_id =
        QString::number(socket.received(topic, QStringLiteral("phx_reply"))[0]
                            .payload[QStringLiteral("response")]
                            .toObject()[QStringLiteral("postgres_changes")]
                            .toArray()[0]
                            .toObject()[QStringLiteral("id")]
                            .toInteger());
    const qint64 id = insert(a, QStringLiteral("copied elsewhere"));
    QVERIFY(id > 0);
    QVERIFY(socket.wait_for(topic, QStringLiteral("postgres_changes")));
    const QJsonObject event = socket.changes(topic)[0].payload;
    QCOMPARE(QString::number(event[QStringLiteral("ids")].toArray()[0].toInteger()),
             subscription_id);
    const QJsonObject data = event[QStringLiteral("data")].toObject();
    QCOMPARE(data[QStringLiteral("type")].toString(), QStringLiteral("INSERT"));
    QCOMPARE(data[QStringLiteral("schema")].toString(), QStringLiteral("public"));
    QCOMPARE(data[QStringLiteral("table")].toString(), QStringLiteral("clipboard_history"));
    QVERIFY(!data[QStringLiteral("commit_timestamp")].toString().isEmpty());
    QVERIFY(data[QStringLiteral("errors")].isNull());
    QVERIFY(data[QStringLiteral("columns")].toArray().contains(
        QJsonObject{{QStringLiteral("name"), QStringLiteral("id")},
                    {QStringLiteral("type"), QStringLiteral("int8")}}));
    const QJsonObject record = data[QStringLiteral("record")].toObject();
    QCOMPARE(record[QStringLiteral("id")].toInteger(), id);
    QCOMPARE(record[QStringLiteral("user_id")].toString(), a.id);
    QCOMPARE(record[QStringLiteral("content")].toString(), QStringLiteral("copied elsewhere"));
    QVERIFY(!record[QStringLiteral("created_at")].toString().isEmpty());

    QVERIFY(remove(a, "id=eq." + std::to_string(id)));
    QVERIFY(socket.wait_for(topic, QStringLiteral("postgres_changes"), 2));
    const QJsonObject deleted = socket.changes(topic)[1].payload[QStringLiteral("data")].toObject();
    QCOMPARE(deleted[QStringLiteral("type")].toString(), QStringLiteral("DELETE"));
    QCOMPARE(deleted[QStringLiteral("old_record")].toObject()[QStringLiteral("id")].toInteger(),
             id);
}

// B's rows reach none of A's channels, whatever their filter; A's own insert afterwards marks
// that everything B did has been delivered (changes go out in commit order).
void RealtimeStackTest::other_users_rows_never_arrive() {
    PhoenixSocket socket(env);
    QVERIFY(socket.connected());
    const QString own = QStringLiteral("realtime:own"), forged = QStringLiteral("realtime:forged"),
                  unfiltered = QStringLiteral("realtime:unfiltered");
    QVERIFY(join(socket, own, a.access_token, QStringLiteral("user_id=eq.") + a.id));
    QVERIFY(join(socket, forged, a.access_token, QStringLiteral("user_id=eq.") + b.id));
    QVERIFY(join(socket, unfiltered, a.access_token, {}));
    // Without a user's token (the API key only: anon) nothing of anyone's arrives.
    PhoenixSocket anon(env);
    QVERIFY(anon.connected());
    QVERIFY(join(anon, own, env.anon_key, QStringLiteral("user_id=eq.") + b.id));

    const qint64 theirs = insert(b, QStringLiteral("B's"));
    QVERIFY(theirs > 0);
    QVERIFY(remove(b, "id=eq." + std::to_string(theirs)));
    const qint64 mine = insert(a, QStringLiteral("A's"));
    QVERIFY(mine > 0);
    QVERIFY(socket.wait_for(own, QStringLiteral("postgres_changes")));
    QVERIFY(socket.wait_for(unfiltered, QStringLiteral("postgres_changes")));
    QTest::qWait(200);
    QCOMPARE(socket.changes(own).size(), 1);
    QCOMPARE(socket.changes(unfiltered).size(), 1);
    QCOMPARE(socket.changes(unfiltered)[0]
                 .payload[QStringLiteral("data")]
                 .toObject()[QStringLiteral("record")]
                 .toObject()[QStringLiteral("id")]
                 .toInteger(),
             mine);
    QCOMPARE(socket.changes(forged).size(), 0);
    QCOMPARE(anon.changes(own).size(), 0);
    QVERIFY(remove(a, "id=eq." + std::to_string(mine)));
}

// A token about to expire, replaced through access_token: the channel lives on past the first
// token's expiry and still receives the user's rows.
void RealtimeStackTest::renewed_token_keeps_working() {
    PhoenixSocket socket(env);
    QVERIFY(socket.connected());
    const QString topic = QStringLiteral("realtime:renewed");
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QVERIFY(join(socket, topic, token_for(a, now + 2), QStringLiteral("user_id=eq.") + a.id));
    socket.push(topic, QStringLiteral("access_token"),
                {{QStringLiteral("access_token"), token_for(a, now + 3600)}});
    qInfo("waiting 3 s past the first token's expiry");
    QTest::qWait(3000);
    QCOMPARE(socket.received(topic, QStringLiteral("phx_close")).size(), 0);
    const qint64 id = insert(a, QStringLiteral("after renewal"));
    QVERIFY(id > 0);
    QVERIFY(socket.wait_for(topic, QStringLiteral("postgres_changes")));
    QVERIFY(remove(a, "id=eq." + std::to_string(id)));
}

void RealtimeStackTest::refused_token_data() {
    QTest::addColumn<QString>("when");
    QTest::newRow("garbage renewal") << QStringLiteral("garbage");
    QTest::newRow("expired renewal") << QStringLiteral("expired");
    QTest::newRow("another user's renewal") << QStringLiteral("other");
    QTest::newRow("expiring while joined") << QStringLiteral("expiring");
    QTest::newRow("expired at join") << QStringLiteral("join");
}

// A token that is not (or no longer) good: a system error and the channel's close; at the join
// itself, an error reply.
void RealtimeStackTest::refused_token() {
    QFETCH(QString, when);
    PhoenixSocket socket(env);
    QVERIFY(socket.connected());
    const QString topic = QStringLiteral("realtime:refused");
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QString filter = QStringLiteral("user_id=eq.") + a.id;
    if (when == QLatin1String("join")) {
        socket.push(topic, QStringLiteral("phx_join"),
                    join_payload(token_for(a, now - 10), QStringLiteral("*"), filter));
        QVERIFY(socket.wait_for(topic, QStringLiteral("phx_reply")));
        const QJsonObject reply = socket.received(topic, QStringLiteral("phx_reply"))[0].payload;
        QCOMPARE(reply[QStringLiteral("status")].toString(), QStringLiteral("error"));
        QCOMPARE(reply[QStringLiteral("response")].toObject()[QStringLiteral("reason")].toString(),
                 QStringLiteral("Token has expired"));
        return;
    }
    const QString ref = QString::number(1);
    QVERIFY(join(socket, topic,
                 token_for(a, when == QLatin1String("expiring") ? now + 2 : now + 600), filter));
    if (when == QLatin1String("garbage"))
        socket.push(topic, QStringLiteral("access_token"),
                    {{QStringLiteral("access_token"), QStringLiteral("not.a.token")}});
    else if (when == QLatin1String("expired"))
        socket.push(topic, QStringLiteral("access_token"),
                    {{QStringLiteral("access_token"), token_for(a, now - 10)}});
    else if (when == QLatin1String("other"))
        socket.push(topic, QStringLiteral("access_token"),
                    {{QStringLiteral("access_token"), b.access_token}});
    QVERIFY(socket.wait_for(topic, QStringLiteral("phx_close"), 1, 5000));
    const QList<Message> system = socket.received(topic, QStringLiteral("system"));
    QCOMPARE(system.size(), 2);
    QCOMPARE(system[1].payload[QStringLiteral("status")].toString(), QStringLiteral("error"));
    QCOMPARE(socket.received(topic, QStringLiteral("phx_close"))[0].ref.toString(), ref);
    // The channel is gone: the user's rows no longer arrive on it.
    const qint64 id = insert(a, QStringLiteral("after the close"));
    QVERIFY(id > 0);
    QTest::qWait(300);
    QCOMPARE(socket.changes(topic).size(), 0);
    QVERIFY(remove(a, "id=eq." + std::to_string(id)));
}

// A wipe of many rows arrives as one DELETE event per row.
void RealtimeStackTest::wipe_arrives_as_deletes() {
    const int rows = 10000;
    const StackUser w = create_stack_user(env);
    QVERIFY2(w.ok(), qPrintable(w.error));
    const StackQueryResult filled =
        stack_db_query(env,
                       QStringLiteral("insert into public.clipboard_history (user_id, content) "
                                      "select $1::uuid, 'clip ' || g from generate_series(1, %1) g")
                           .arg(rows),
                       {w.id});
    QVERIFY2(filled.ok(), qPrintable(filled.error));
    PhoenixSocket socket(env);
    QVERIFY(socket.connected());
    const QString topic = QStringLiteral("realtime:wipe");
    QVERIFY(join(socket, topic, w.access_token, QStringLiteral("user_id=eq.") + w.id,
                 QStringLiteral("DELETE")));
    QElapsedTimer timer;
    timer.start();
    QVERIFY(remove(w, "user_id=eq." + w.id.toStdString()));
    const qint64 deleted_ms = timer.elapsed();
    QVERIFY(socket.wait_for(topic, QStringLiteral("postgres_changes"), rows, 60000));
    const qint64 all_ms = timer.elapsed();
    QTest::qWait(200);
    const QList<Message> events = socket.changes(topic);
    QCOMPARE(events.size(), rows);
    QSet<qint64> ids;
    for (const Message& m : events)
        ids.insert(m.payload[QStringLiteral("data")]
                       .toObject()[QStringLiteral("old_record")]
                       .toObject()[QStringLiteral("id")]
                       .toInteger());
    QCOMPARE(ids.size(), rows);
    qInfo("wipe of %d rows: the delete answered in %lld ms, all %d DELETE events in %lld ms", rows,
          deleted_ms, rows, all_ms);
}

void RealtimeStackTest::own_origin_accepted_data() {
    QTest::addColumn<QString>("origin"); // <port>: the gateway's
    QTest::newRow("none (the program, Node)") << QString();
    QTest::newRow("the gateway's address") << QStringLiteral("http://127.0.0.1:<port>");
    QTest::newRow("localhost") << QStringLiteral("http://localhost:<port>");
    QTest::newRow("in capitals") << QStringLiteral("HTTP://LOCALHOST:<port>");
}

// Clients without a page and the stack's own pages (the sign-in page's origin) get a socket.
void RealtimeStackTest::own_origin_accepted() {
    QFETCH(QString, origin);
    PhoenixSocket socket(env, origin.replace(QStringLiteral("<port>"),
                                             QString::number(QUrl(env.supabase_url).port())));
    QVERIFY(socket.connected());
    socket.push(QStringLiteral("phoenix"), QStringLiteral("heartbeat"), {});
    QVERIFY(socket.wait_for(QStringLiteral("phoenix"), QStringLiteral("phx_reply")));
}

void RealtimeStackTest::message_size_data() {
    QTest::addColumn<int>("bytes");
    QTest::addColumn<bool>("answered");
    QTest::newRow("64 KiB") << 64 * 1024 << true;
    QTest::newRow("a byte more") << 64 * 1024 + 1 << false;
    QTest::newRow("1 MiB") << 1024 * 1024 << false;
}

// A message larger than 64 KiB closes its socket with 1009 (message too big) before it is read;
// one of 64 KiB is still answered.
void RealtimeStackTest::message_size() {
    QFETCH(int, bytes);
    QFETCH(bool, answered);
    PhoenixSocket socket(env);
    QVERIFY(socket.connected());
    // A heartbeat padded to exactly `bytes`.
    const auto heartbeat = [](const QString& pad) {
        return QString::fromUtf8(
            QJsonDocument(
                QJsonObject{{QStringLiteral("topic"), QStringLiteral("phoenix")},
                            {QStringLiteral("event"), QStringLiteral("heartbeat")},
                            {QStringLiteral("payload"), QJsonObject{{QStringLiteral("pad"), pad}}},
                            {QStringLiteral("ref"), QStringLiteral("big")}})
                .toJson(QJsonDocument::Compact));
    };
    const QString message = heartbeat(QString(bytes - heartbeat({}).size(), QLatin1Char('x')));
    QCOMPARE(message.toUtf8().size(), bytes);
    socket.socket.sendTextMessage(message);
    if (answered) {
        QVERIFY(socket.wait_for(QStringLiteral("phoenix"), QStringLiteral("phx_reply")));
        QCOMPARE(socket.socket.state(), QAbstractSocket::ConnectedState);
        return;
    }
    QVERIFY(socket.closed());
    QCOMPARE(socket.socket.closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
    QVERIFY(socket.messages.isEmpty());
}

// 100 channels on one socket; the 101st join is refused in its reply and the socket stays, a join
// again of a joined topic still replaces its channel, and a channel left makes room for another.
// Every channel receives a row inserted meanwhile (their rows are read back once for them all:
// the time it took is printed).
void RealtimeStackTest::channel_limit() {
    PhoenixSocket socket(env);
    QVERIFY(socket.connected());
    const QString filter = QStringLiteral("user_id=eq.") + a.id;
    const auto topic = [](int i) {
        return QStringLiteral("realtime:many-%1").arg(i);
    };
    for (int i = 1; i <= 100; ++i)
        QVERIFY2(join(socket, topic(i), a.access_token, filter, QStringLiteral("INSERT")),
                 qPrintable(topic(i)));

    QElapsedTimer timer;
    timer.start();
    const qint64 id = insert(a, QStringLiteral("to a hundred channels"));
    QVERIFY(id > 0);
    const auto all_received = [&] {
        for (int i = 1; i <= 100; ++i)
            if (socket.changes(topic(i)).size() != 1)
                return false;
        return true;
    };
    QVERIFY(QTest::qWaitFor(all_received, 10000));
    qInfo("one insert reached 100 channels of one socket in %lld ms", timer.elapsed());
    QVERIFY(remove(a, "id=eq." + std::to_string(id)));

    const QString ref = socket.push(topic(101), QStringLiteral("phx_join"),
                                    join_payload(a.access_token, QStringLiteral("INSERT"), filter));
    QVERIFY(socket.wait_for(topic(101), QStringLiteral("phx_reply")));
    const Message refused = socket.received(topic(101), QStringLiteral("phx_reply"))[0];
    QCOMPARE(refused.ref.toString(), ref);
    QCOMPARE(refused.payload[QStringLiteral("status")].toString(), QStringLiteral("error"));
    QCOMPARE(
        refused.payload[QStringLiteral("response")].toObject()[QStringLiteral("reason")].toString(),
        QStringLiteral("Too many channels"));
    QCOMPARE(socket.received(topic(101), QStringLiteral("system")).size(), 0);

    socket.push(topic(7), QStringLiteral("phx_join"),
                join_payload(a.access_token, QStringLiteral("INSERT"), filter));
    QVERIFY(socket.wait_for(topic(7), QStringLiteral("system"), 2));
    QCOMPARE(socket.received(topic(7), QStringLiteral("phx_reply"))
                 .last()
                 .payload[QStringLiteral("status")]
                 .toString(),
             QStringLiteral("ok"));
    socket.push(topic(1), QStringLiteral("phx_leave"), {});
    QVERIFY(socket.wait_for(topic(1), QStringLiteral("phx_close")));
    socket.messages.clear();
    QVERIFY(join(socket, topic(101), a.access_token, filter, QStringLiteral("INSERT")));
    QCOMPARE(socket.socket.state(), QAbstractSocket::ConnectedState);
}

// 100 sockets from one client address; the 101st upgrade is answered 429, while another address
// still gets one, and a socket closed makes room for another. The address is a random one of
// 127.0.0.0/8, so that other clients of the stack do not count.
void RealtimeStackTest::socket_limit() {
    const quint32 seed = QRandomGenerator::global()->generate();
    // 127.1.0.0 to 127.254.255.255: never 127.0.0.1, which every other client uses.
    const quint32 address = 0x7f000000u | (0x10000u + seed % 0xfe0000u);
    const QHostAddress mine(address), other(address ^ 1u);
    qInfo("client addresses %s and %s", qPrintable(mine.toString()), qPrintable(other.toString()));
    const QUrl url(env.supabase_url);
    const QByteArray upgrade =
        "GET /realtime/v1/websocket?vsn=1.0.0&apikey=" + env.anon_key.toUtf8() +
        " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(url.port()) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    std::vector<RawStackAnswer> open;
    for (int i = 1; i <= 100; ++i) {
        open.push_back(raw_stack_request(env, mine, upgrade));
        QVERIFY2(
            open.back().status == 101,
            qPrintable(
                QStringLiteral("socket %1: %2").arg(i).arg(QString::fromUtf8(open.back().head))));
    }
    RawStackAnswer refused = raw_stack_request(env, mine, upgrade);
    QCOMPARE(refused.status, 429);
    QVERIFY(refused.socket->waitForDisconnected(5000) ||
            refused.socket->state() == QAbstractSocket::UnconnectedState);
    QCOMPARE(raw_stack_request(env, other, upgrade).status, 101);

    open.front().socket->abort();
    open.erase(open.begin());
    // The gateway notices the close on its own time.
    int status = 0;
    QVERIFY(QTest::qWaitFor(
        [&] {
            RawStackAnswer again = raw_stack_request(env, mine, upgrade);
            status = again.status;
            if (status == 101)
                open.push_back(std::move(again));
            return status == 101;
        },
        5000));
}

QTEST_MAIN(RealtimeStackTest)
#include "test_realtime_stack.moc"
