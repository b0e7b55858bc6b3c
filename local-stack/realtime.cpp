#include "realtime.h"
#include "jwt.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>

namespace {

int compare(const QString& a, const QString& b) {
    bool a_number = false, b_number = false;
    const double x = a.toDouble(&a_number), y = b.toDouble(&b_number);
    if (a_number && b_number)
        return x < y ? -1 : x > y ? 1 : 0;
    return a.compare(b);
}

// Realtime's filter operators: eq, neq, lt, lte, gt, gte and in.(a,b,...).
bool filter_matches(const QString& op, const QString& wanted, const QJsonValue& value) {
    const QString have = json_value_text(value);
    if (op == QLatin1String("in")) {
        QString list = wanted;
        if (list.startsWith(QLatin1Char('(')) && list.endsWith(QLatin1Char(')')))
            list = list.mid(1).chopped(1);
        for (const QString& item : list.split(QLatin1Char(',')))
            if (compare(have, item.trimmed()) == 0)
                return true;
        return false;
    }
    const int c = compare(have, wanted);
    if (op == QLatin1String("eq"))
        return c == 0;
    if (op == QLatin1String("neq"))
        return c != 0;
    if (op == QLatin1String("lt"))
        return c < 0;
    if (op == QLatin1String("lte"))
        return c <= 0;
    if (op == QLatin1String("gt"))
        return c > 0;
    if (op == QLatin1String("gte"))
        return c >= 0;
    return false;
}

bool known_filter_op(const QString& op) {
    static const QStringList ops{
        QStringLiteral("eq"), QStringLiteral("neq"), QStringLiteral("lt"), QStringLiteral("lte"),
        QStringLiteral("gt"), QStringLiteral("gte"), QStringLiteral("in")};
    return ops.contains(op);
}

} // namespace

void RealtimeHub::PgConnDeleter::operator()(PGconn* conn) const {
    PQfinish(conn);
}

RealtimeHub::RealtimeHub(Gateway& gateway,
                         std::vector<std::pair<std::string, std::string>> listen_settings,
                         QObject* parent)
    : QObject(parent), gw(gateway), listen_settings(std::move(listen_settings)),
      server(new QWebSocketServer(QStringLiteral("vantrel_gateway"),
                                  QWebSocketServer::NonSecureMode, this)),
      reconnect(new QTimer(this)) {
    connect(server, &QWebSocketServer::newConnection, this, &RealtimeHub::accept_pending);
    reconnect->setInterval(1000);
    connect(reconnect, &QTimer::timeout, this, [this] {
        if (start())
            reconnect->stop();
    });
}

RealtimeHub::~RealtimeHub() = default;

bool RealtimeHub::start() {
    std::vector<const char*> keys, values;
    for (const auto& [key, value] : listen_settings) {
        keys.push_back(key.c_str());
        values.push_back(value.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    listener.reset(PQconnectdbParams(keys.data(), values.data(), 0));
    if (PQstatus(listener.get()) != CONNECTION_OK) {
        fprintf(stderr, "realtime: cannot reach the database: %s", PQerrorMessage(listener.get()));
        listener.reset();
        return false;
    }
    PGresult* r = PQexec(listener.get(), "listen vantrel_realtime");
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!ok) {
        fprintf(stderr, "realtime: LISTEN failed: %s", PQerrorMessage(listener.get()));
        listener.reset();
        return false;
    }
    notifier = new QSocketNotifier(PQsocket(listener.get()), QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &RealtimeHub::on_notification);
    return true;
}

bool RealtimeHub::admit(const std::string& address) {
    std::lock_guard lock(open_mutex);
    int& open = open_by_address[address];
    if (open >= max_sockets_per_address)
        return false;
    ++open;
    return true;
}

void RealtimeHub::release(const std::string& address) {
    std::lock_guard lock(open_mutex);
    const auto it = open_by_address.find(address);
    if (it != open_by_address.end() && --it->second <= 0)
        open_by_address.erase(it);
}

void RealtimeHub::adopt(int fd, const std::string& address) {
    QMetaObject::invokeMethod(
        this,
        [this, fd, address] {
            auto* socket = new QTcpSocket(this);
            if (!socket->setSocketDescriptor(fd)) {
                ::close(fd);
                socket->deleteLater();
                release(address);
                return;
            }
            // The connection counts until it ends, whether its handshake succeeds or not; the
            // socket may also go without a disconnect of its own (the hub shutting down).
            const auto released = std::make_shared<bool>(false);
            const auto end = [this, address, released] {
                if (!std::exchange(*released, true))
                    release(address);
            };
            connect(socket, &QAbstractSocket::disconnected, this, end);
            connect(socket, &QObject::destroyed, this, end);
            server->handleConnection(socket);
        },
        Qt::QueuedConnection);
}

void RealtimeHub::accept_pending() {
    while (QWebSocket* socket = server->nextPendingConnection()) {
        socket->setParent(this);
        socket->setMaxAllowedIncomingFrameSize(max_message_bytes);
        socket->setMaxAllowedIncomingMessageSize(max_message_bytes);
        Connection& connection = connections[socket];
        // The API key came in the address (apikey=...), checked before the handshake: a join
        // without a token of its own runs with it, as anon.
        for (const QString& item : socket->requestUrl().query(QUrl::FullyDecoded).split('&'))
            if (item.startsWith(QLatin1String("apikey=")))
                connection.api_key = item.mid(7).toUtf8();
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, socket](const QString& text) { on_message(socket, text); });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            const auto it = connections.find(socket);
            if (it != connections.end()) {
                for (auto& [topic, channel] : it->second.channels)
                    if (channel.expiry)
                        channel.expiry->deleteLater();
                connections.erase(it);
            }
            socket->deleteLater();
        });
    }
}

void RealtimeHub::send(QWebSocket* socket, const QString& topic, const QString& event,
                       const QJsonObject& payload, const QJsonValue& ref) {
    socket->sendTextMessage(QString::fromUtf8(compact_json({{QStringLiteral("topic"), topic},
                                                            {QStringLiteral("event"), event},
                                                            {QStringLiteral("payload"), payload},
                                                            {QStringLiteral("ref"), ref}})));
}

void RealtimeHub::reply(QWebSocket* socket, const QString& topic, const QJsonValue& ref,
                        const QString& status, const QJsonObject& response) {
    send(socket, topic, QStringLiteral("phx_reply"),
         {{QStringLiteral("status"), status}, {QStringLiteral("response"), response}}, ref);
}

void RealtimeHub::on_message(QWebSocket* socket, const QString& text) {
    const auto it = connections.find(socket);
    if (it == connections.end())
        return;
    Connection& connection = it->second;
    const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
    const QString topic = message.value(QStringLiteral("topic")).toString();
    const QString event = message.value(QStringLiteral("event")).toString();
    const QJsonValue ref = message.value(QStringLiteral("ref"));
    const QJsonObject payload = message.value(QStringLiteral("payload")).toObject();
    if (topic == QLatin1String("phoenix") && event == QLatin1String("heartbeat"))
        return reply(socket, topic, ref, QStringLiteral("ok"), {});
    if (event == QLatin1String("phx_join"))
        return join(socket, connection, topic, ref, payload);
    const auto channel = connection.channels.find(topic);
    if (channel == connection.channels.end())
        return reply(socket, topic, ref, QStringLiteral("error"),
                     {{QStringLiteral("reason"), QStringLiteral("unmatched topic")}});
    if (event == QLatin1String("access_token"))
        return renew_token(socket, channel->second, payload);
    if (event == QLatin1String("phx_leave")) {
        const QJsonValue join_ref = channel->second.join_ref;
        drop_channel(connection, topic);
        reply(socket, topic, ref, QStringLiteral("ok"), {});
        send(socket, topic, QStringLiteral("phx_close"), {}, join_ref);
    }
    // Broadcast and presence are not served by the local stack: ignored.
}

QString RealtimeHub::take_token(Channel& channel, const QByteArray& token) {
    const JwtCheck check = verify_jwt(token, gw.jwt_secret, QDateTime::currentSecsSinceEpoch());
    if (check.failure == JwtFailure::Expired)
        return QStringLiteral("Token has expired");
    if (!check.ok())
        return QStringLiteral("Invalid token: ") + check.reason;
    const QJsonValue role = check.claims.value(QStringLiteral("role"));
    if (!role.isUndefined() && !role.isString())
        return QStringLiteral("Invalid token: the role claim is not a string");
    channel.role = role.isString() ? role.toString().toStdString() : std::string("anon");
    channel.claims = compact_json(check.claims).toStdString();
    channel.sub = check.claims.value(QStringLiteral("sub")).toString();
    return {};
}

void RealtimeHub::arm_expiry(QWebSocket* socket, Channel& channel, qint64 exp) {
    if (channel.expiry)
        channel.expiry->deleteLater();
    auto* timer = new QTimer(socket);
    timer->setSingleShot(true);
    const qint64 left = exp - QDateTime::currentSecsSinceEpoch();
    timer->start(int(std::clamp<qint64>(left, 0, 24 * 3600) * 1000));
    const QString topic = channel.topic;
    connect(timer, &QTimer::timeout, this, [this, socket, topic] {
        shut_channel(socket, topic, QStringLiteral("Token has expired"));
    });
    channel.expiry = timer;
}

void RealtimeHub::join(QWebSocket* socket, Connection& connection, const QString& topic,
                       const QJsonValue& ref, const QJsonObject& payload) {
    if (!topic.startsWith(QLatin1String("realtime:")))
        return reply(socket, topic, ref, QStringLiteral("error"),
                     {{QStringLiteral("reason"), QStringLiteral("unmatched topic")}});
    // A join again replaces its channel: only a new topic counts against the limit.
    if (!connection.channels.count(topic) && connection.channels.size() >= max_channels_per_socket)
        return reply(socket, topic, ref, QStringLiteral("error"),
                     {{QStringLiteral("reason"), QStringLiteral("Too many channels")}});
    drop_channel(connection, topic);
    Channel channel;
    channel.topic = topic;
    channel.join_ref = ref;
    const QJsonValue access_token = payload.value(QStringLiteral("access_token"));
    const QByteArray token =
        access_token.isString() ? access_token.toString().toUtf8() : connection.api_key;
    if (const QString refused = take_token(channel, token); !refused.isEmpty())
        return reply(socket, topic, ref, QStringLiteral("error"),
                     {{QStringLiteral("reason"), refused}});

    QJsonArray accepted;
    QStringList problems;
    const QJsonArray wanted = payload.value(QStringLiteral("config"))
                                  .toObject()
                                  .value(QStringLiteral("postgres_changes"))
                                  .toArray();
    for (const QJsonValue& value : wanted) {
        const QJsonObject w = value.toObject();
        Subscription s;
        s.id = next_subscription_id++;
        s.event = w.value(QStringLiteral("event")).toString();
        s.schema = w.value(QStringLiteral("schema")).toString(QStringLiteral("public"));
        s.table = w.value(QStringLiteral("table")).toString();
        const QString filter = w.value(QStringLiteral("filter")).toString();
        QJsonObject echo{{QStringLiteral("id"), s.id},
                         {QStringLiteral("event"), w.value(QStringLiteral("event"))},
                         {QStringLiteral("schema"), w.value(QStringLiteral("schema"))},
                         {QStringLiteral("table"), w.value(QStringLiteral("table"))}};
        if (w.contains(QStringLiteral("filter")))
            echo.insert(QStringLiteral("filter"), w.value(QStringLiteral("filter")));
        accepted.append(echo);
        const Table* table = table_of(s.schema, s.table);
        bool ok =
            table != nullptr && QStringList{QStringLiteral("INSERT"), QStringLiteral("UPDATE"),
                                            QStringLiteral("DELETE"), QStringLiteral("*")}
                                    .contains(s.event);
        if (ok && !filter.isEmpty()) {
            const qsizetype eq = filter.indexOf(QLatin1Char('='));
            const qsizetype dot = filter.indexOf(QLatin1Char('.'), eq + 1);
            s.filter_column = filter.left(eq);
            s.filter_op = eq < 0 || dot < 0 ? QString() : filter.mid(eq + 1, dot - eq - 1);
            s.filter_value = dot < 0 ? QString() : filter.mid(dot + 1);
            bool column_known = false;
            for (const QJsonValue& c : table->columns)
                column_known = column_known || c.toObject().value(QStringLiteral("name")) ==
                                                   QJsonValue(s.filter_column);
            ok = eq > 0 && known_filter_op(s.filter_op) && column_known;
        }
        if (ok)
            channel.subscriptions.push_back(s);
        else
            problems << QStringLiteral("[event: %1, schema: %2, table: %3, filters: [%4]]")
                            .arg(s.event, s.schema, s.table, filter);
    }
    const QJsonValue exp = QJsonDocument::fromJson(QByteArray::fromStdString(channel.claims))
                               .object()
                               .value(QStringLiteral("exp"));
    const QString name = topic.mid(int(strlen("realtime:")));
    auto& stored = connection.channels[topic] = std::move(channel);
    arm_expiry(socket, stored, exp.toInteger());
    reply(socket, topic, ref, QStringLiteral("ok"),
          {{QStringLiteral("postgres_changes"), accepted}});
    if (!problems.isEmpty())
        send(socket, topic, QStringLiteral("system"),
             {{QStringLiteral("channel"), name},
              {QStringLiteral("extension"), QStringLiteral("postgres_changes")},
              {QStringLiteral("message"),
               QStringLiteral("Unable to subscribe to changes with given parameters. Please check "
                              "Realtime is enabled for the given connect parameters: ") +
                   problems.join(QStringLiteral(", "))},
              {QStringLiteral("status"), QStringLiteral("error")}});
    else if (!accepted.isEmpty())
        send(socket, topic, QStringLiteral("system"),
             {{QStringLiteral("channel"), name},
              {QStringLiteral("extension"), QStringLiteral("postgres_changes")},
              {QStringLiteral("message"), QStringLiteral("Subscribed to PostgreSQL")},
              {QStringLiteral("status"), QStringLiteral("ok")}});
}

void RealtimeHub::renew_token(QWebSocket* socket, Channel& channel, const QJsonObject& payload) {
    const QString topic = channel.topic;
    const QByteArray token = payload.value(QStringLiteral("access_token")).toString().toUtf8();
    Channel renewed = channel;
    if (const QString refused = take_token(renewed, token); !refused.isEmpty())
        return shut_channel(socket, topic, refused);
    // The renewed token must be the same user's: a channel's rows do not change hands.
    if (renewed.sub != channel.sub)
        return shut_channel(socket, topic, QStringLiteral("Invalid token: another user's"));
    channel.role = renewed.role;
    channel.claims = renewed.claims;
    arm_expiry(socket, channel,
               QJsonDocument::fromJson(QByteArray::fromStdString(channel.claims))
                   .object()
                   .value(QStringLiteral("exp"))
                   .toInteger());
}

void RealtimeHub::drop_channel(Connection& connection, const QString& topic) {
    const auto it = connection.channels.find(topic);
    if (it == connection.channels.end())
        return;
    if (it->second.expiry)
        it->second.expiry->deleteLater();
    connection.channels.erase(it);
}

void RealtimeHub::shut_channel(QWebSocket* socket, const QString& topic, const QString& message) {
    const auto it = connections.find(socket);
    if (it == connections.end())
        return;
    const auto channel = it->second.channels.find(topic);
    if (channel == it->second.channels.end())
        return;
    const QJsonValue join_ref = channel->second.join_ref;
    drop_channel(it->second, topic);
    send(socket, topic, QStringLiteral("system"),
         {{QStringLiteral("channel"), topic.mid(int(strlen("realtime:")))},
          {QStringLiteral("extension"), QStringLiteral("system")},
          {QStringLiteral("message"), message},
          {QStringLiteral("status"), QStringLiteral("error")}});
    send(socket, topic, QStringLiteral("phx_close"), {}, join_ref);
}

const RealtimeHub::Table* RealtimeHub::table_of(const QString& schema, const QString& name) {
    const auto key = std::pair{schema, name};
    if (const auto it = tables.find(key); it != tables.end())
        return &it->second;
    try {
        auto db = gw.rest_db.acquire();
        const DbResult in_publication =
            db->exec("select 1 from pg_catalog.pg_publication_tables "
                     "where pubname = 'supabase_realtime' and schemaname = $1 and tablename = $2",
                     {schema.toStdString(), name.toStdString()});
        if (in_publication.rows() == 0)
            return nullptr;
        const DbResult r = db->exec(
            "select a.attname::text, t.typname::text, "
            "coalesce(a.attnum = i.indkey[0] and i.indnatts = 1, false), "
            "pg_catalog.format_type(a.atttypid, null) "
            "from pg_catalog.pg_attribute a "
            "join pg_catalog.pg_class c on c.oid = a.attrelid "
            "join pg_catalog.pg_namespace n on n.oid = c.relnamespace "
            "join pg_catalog.pg_type t on t.oid = a.atttypid "
            "left join pg_catalog.pg_index i on i.indrelid = c.oid and i.indisprimary "
            "where n.nspname = $1 and c.relname = $2 and a.attnum > 0 and not a.attisdropped "
            "order by a.attnum",
            {schema.toStdString(), name.toStdString()});
        Table table;
        for (int i = 0; i < r.rows(); ++i) {
            const QString column = QString::fromStdString(r.text(i, 0));
            table.columns.append(
                QJsonObject{{QStringLiteral("name"), column},
                            {QStringLiteral("type"), QString::fromStdString(r.text(i, 1))}});
            if (r.text(i, 2) == "t") {
                table.key = column;
                table.key_type = QString::fromStdString(r.text(i, 3));
            }
            table.has_owner = table.has_owner || column == QLatin1String("user_id");
        }
        if (table.key.isEmpty())
            return nullptr;
        return &(tables[key] = table);
    } catch (const DbError& e) {
        fprintf(stderr, "realtime: %s\n", e.what());
        return nullptr;
    }
}

void RealtimeHub::on_notification() {
    if (!PQconsumeInput(listener.get()))
        return listen_lost();
    while (PGnotify* n = PQnotifies(listener.get())) {
        const QJsonObject change = QJsonDocument::fromJson(QByteArray(n->extra)).object();
        PQfreemem(n);
        deliver(change);
    }
}

// Without the listening connection no change would arrive: every client is disconnected, so
// that it rejoins (and catches up) once the database is back.
void RealtimeHub::listen_lost() {
    fprintf(stderr, "realtime: lost the database connection\n");
    // Called from the notifier's own signal: it goes once that has returned.
    notifier->setEnabled(false);
    notifier->deleteLater();
    notifier = nullptr;
    listener.reset();
    tables.clear();
    std::vector<QWebSocket*> sockets;
    for (const auto& [socket, connection] : connections)
        sockets.push_back(socket);
    for (QWebSocket* socket : sockets)
        socket->close(QWebSocketProtocol::CloseCodeAbnormalDisconnection,
                      QStringLiteral("database unreachable"));
    reconnect->start();
}

void RealtimeHub::deliver(const QJsonObject& change) {
    const QString type = change.value(QStringLiteral("type")).toString();
    const QString schema = change.value(QStringLiteral("schema")).toString();
    const QString table_name = change.value(QStringLiteral("table")).toString();
    const QJsonArray rows = change.value(QStringLiteral("rows")).toArray();
    if (type != QLatin1String("INSERT") && type != QLatin1String("DELETE"))
        return;
    const Table* table = table_of(schema, table_name);
    if (!table)
        return;
    const QJsonObject base{
        {QStringLiteral("schema"), schema},
        {QStringLiteral("table"), table_name},
        {QStringLiteral("commit_timestamp"), change.value(QStringLiteral("commit_timestamp"))},
        {QStringLiteral("type"), type},
        {QStringLiteral("columns"), table->columns},
        {QStringLiteral("errors"), QJsonValue::Null}};
    QStringList keys;
    for (const QJsonValue& row : rows)
        keys << json_value_text(row.toObject().value(table->key));
    // Inserted rows as each role and claims may read them: read once for all the channels that
    // share them, however many they are.
    std::map<std::pair<std::string, std::string>, std::vector<QJsonObject>> read_back;
    // Sockets may close while this runs (a send fails): iterate over a copy of the keys.
    std::vector<QWebSocket*> sockets;
    for (const auto& [socket, connection] : connections)
        sockets.push_back(socket);
    for (QWebSocket* socket : sockets) {
        const auto connection = connections.find(socket);
        if (connection == connections.end())
            continue;
        for (auto& [topic, channel] : connection->second.channels) {
            std::vector<const Subscription*> subs;
            for (const Subscription& s : channel.subscriptions)
                if (s.schema == schema && s.table == table_name &&
                    (s.event == QLatin1String("*") || s.event == type))
                    subs.push_back(&s);
            if (subs.empty())
                continue;
            // The rows this subscriber may see: inserted rows read back under its role and
            // claims; deleted rows, gone from the table, by their owner.
            std::vector<QJsonObject> visible;
            if (type == QLatin1String("INSERT")) {
                auto [read, first] = read_back.try_emplace({channel.role, channel.claims});
                if (first)
                    read->second =
                        read_as(channel.role, channel.claims, schema, table_name, *table, keys);
                visible = read->second;
            } else {
                for (const QJsonValue& row : rows) {
                    const QJsonObject old = row.toObject();
                    if (channel.role == "service_role" ||
                        (table->has_owner && !channel.sub.isEmpty() &&
                         old.value(QStringLiteral("user_id")).toString() == channel.sub))
                        visible.push_back(old);
                }
            }
            for (const QJsonObject& record : visible) {
                QJsonArray ids;
                for (const Subscription* s : subs)
                    if (s->filter_column.isEmpty() ||
                        filter_matches(s->filter_op, s->filter_value,
                                       record.value(s->filter_column)))
                        ids.append(s->id);
                if (ids.isEmpty())
                    continue;
                QJsonObject data = base;
                // As a hosted project with row level security: a DELETE names the primary key only.
                if (type == QLatin1String("INSERT"))
                    data.insert(QStringLiteral("record"), record);
                else
                    data.insert(QStringLiteral("old_record"),
                                QJsonObject{{table->key, record.value(table->key)}});
                send(socket, topic, QStringLiteral("postgres_changes"),
                     {{QStringLiteral("ids"), ids}, {QStringLiteral("data"), data}});
            }
        }
    }
}

std::vector<QJsonObject> RealtimeHub::read_as(const std::string& role, const std::string& claims,
                                              const QString& schema, const QString& table_name,
                                              const Table& table, const QStringList& keys) {
    std::vector<QJsonObject> rows;
    try {
        auto db = gw.rest_db.acquire();
        const std::string role_text = db->literal(role), claims_text = db->literal(claims);
        db->run("begin; select pg_catalog.set_config('role', " + role_text +
                ", true), pg_catalog.set_config('request.jwt.claims', " + claims_text +
                ", true), pg_catalog.set_config('request.jwt.claim.sub', coalesce(" + claims_text +
                "::pg_catalog.json ->> 'sub', ''), true), "
                "pg_catalog.set_config('request.jwt.claim.role', " +
                role_text + ", true), pg_catalog.set_config('request.jwt.claim', '', true)");
        const DbResult r =
            db->exec(QStringLiteral("select pg_catalog.to_jsonb(t)::text from %1.%2 t "
                                    "where t.%3 = any($1::%4[]) order by t.%3")
                         .arg(quote_ident(schema), quote_ident(table_name), quote_ident(table.key),
                              table.key_type)
                         .toStdString(),
                     {QStringLiteral("{%1}").arg(keys.join(QLatin1Char(','))).toStdString()});
        db->commit();
        for (int i = 0; i < r.rows(); ++i)
            rows.push_back(
                QJsonDocument::fromJson(QByteArray::fromStdString(r.text(i, 0))).object());
    } catch (const DbError& e) {
        // A role without the right to read the table (anon) sees nothing of it.
        if (e.sqlstate != "42501")
            fprintf(stderr, "realtime: %s\n", e.what());
        rows.clear();
    }
    return rows;
}
