#include "live_sync.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>
#include <QWebSocket>
#include <algorithm>
#include <utility>

#include "cloud_backend.h"

namespace {

const QString table = QStringLiteral("clipboard_history");

QJsonObject change(const char* event, const QString& user_id) {
    return {{QStringLiteral("event"), QLatin1String(event)},
            {QStringLiteral("schema"), QStringLiteral("public")},
            {QStringLiteral("table"), table},
            {QStringLiteral("filter"), QStringLiteral("user_id=eq.") + user_id}};
}

} // namespace

LiveSync::LiveSync(const QString& supabase_url, const QString& anon_key, QObject* parent)
    : LiveSync(supabase_url, anon_key, Options{}, parent) {}

LiveSync::LiveSync(const QString& supabase_url, const QString& anon_key, Options options,
                   QObject* parent)
    : QObject(parent), url(realtime_url(supabase_url, anon_key)), options(std::move(options)) {
    if (this->options.retry_delays.isEmpty())
        this->options.retry_delays = {std::chrono::seconds(10)};
    heartbeat_timer.setInterval(this->options.heartbeat);
    connect(&heartbeat_timer, &QTimer::timeout, this, &LiveSync::send_heartbeat);
    subscribe_timer.setSingleShot(true);
    connect(&subscribe_timer, &QTimer::timeout, this, &LiveSync::fail);
    retry_timer.setSingleShot(true);
    connect(&retry_timer, &QTimer::timeout, this, &LiveSync::connect_socket);
    removal_timer.setSingleShot(true);
    removal_timer.setInterval(this->options.removal_batch);
    connect(&removal_timer, &QTimer::timeout, this, &LiveSync::flush_removals);
}

LiveSync::~LiveSync() {
    stop();
}

QUrl LiveSync::realtime_url(const QString& supabase_url, const QString& anon_key) {
    QUrl result(supabase_url);
    result.setScheme(result.scheme() == QLatin1String("https") ? QStringLiteral("wss")
                                                               : QStringLiteral("ws"));
    QString path = result.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    result.setPath(path + QStringLiteral("/realtime/v1/websocket"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("apikey"),
                       QString::fromLatin1(QUrl::toPercentEncoding(anon_key)));
    query.addQueryItem(QStringLiteral("vsn"), QStringLiteral("1.0.0"));
    result.setQuery(query);
    return result;
}

void LiveSync::start(const QString& user, const QString& token) {
    stop();
    user_id = user;
    access_token = token;
    topic = QStringLiteral("realtime:clipboard-history-") + user_id;
    running = true;
    failures = 0;
    connect_socket();
}

void LiveSync::stop() {
    running = false;
    retry_timer.stop();
    heartbeat_timer.stop();
    subscribe_timer.stop();
    removal_timer.stop();
    removed.clear();
    if (socket) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
        socket = nullptr;
    }
    live = false;
}

void LiveSync::set_access_token(const QString& token) {
    access_token = token;
    if (socket && !join_ref.isEmpty())
        send(topic, QStringLiteral("access_token"),
             {{QStringLiteral("access_token"), access_token}});
}

void LiveSync::connect_socket() {
    if (!running)
        return;
    socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    connect(socket, &QWebSocket::connected, this, &LiveSync::on_connected);
    connect(socket, &QWebSocket::textMessageReceived, this, &LiveSync::on_text);
    connect(socket, &QWebSocket::disconnected, this, &LiveSync::fail);
    // Qt 6.4 has no errorOccurred on QWebSocket yet.
    connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            &LiveSync::fail);
    subscribe_timer.start(options.subscribe_timeout);
    socket->open(url);
}

void LiveSync::on_connected() {
    join_ref = QString::number(next_ref);
    const QJsonObject config{
        {QStringLiteral("broadcast"),
         QJsonObject{{QStringLiteral("ack"), false}, {QStringLiteral("self"), false}}},
        {QStringLiteral("presence"), QJsonObject{{QStringLiteral("key"), QString()}}},
        {QStringLiteral("postgres_changes"),
         QJsonArray{change("INSERT", user_id), change("DELETE", user_id)}},
        {QStringLiteral("private"), false}};
    send(topic, QStringLiteral("phx_join"),
         {{QStringLiteral("config"), config}, {QStringLiteral("access_token"), access_token}});
    pending_heartbeat.clear();
    heartbeat_timer.start();
}

void LiveSync::send(const QString& message_topic, const QString& event,
                    const QJsonObject& payload) {
    if (!socket)
        return;
    QJsonObject message{{QStringLiteral("topic"), message_topic},
                        {QStringLiteral("event"), event},
                        {QStringLiteral("payload"), payload},
                        {QStringLiteral("ref"), QString::number(next_ref++)}};
    if (message_topic == topic && !join_ref.isEmpty())
        message.insert(QStringLiteral("join_ref"), join_ref);
    socket->sendTextMessage(
        QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void LiveSync::send_heartbeat() {
    // A heartbeat still unanswered after a whole interval: the connection is dead, even if no
    // error has reached this end (a suspended laptop, a dropped route).
    if (!pending_heartbeat.isEmpty()) {
        fail();
        return;
    }
    pending_heartbeat = QString::number(next_ref);
    send(QStringLiteral("phoenix"), QStringLiteral("heartbeat"), {});
}

void LiveSync::on_text(const QString& text) {
    const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
    const QString event = message.value(QStringLiteral("event")).toString();
    const QJsonObject payload = message.value(QStringLiteral("payload")).toObject();
    const QString ref = message.value(QStringLiteral("ref")).toString();

    if (event == QLatin1String("phx_reply")) {
        if (!ref.isEmpty() && ref == pending_heartbeat)
            pending_heartbeat.clear();
        else if (!ref.isEmpty() && ref == join_ref &&
                 payload.value(QStringLiteral("status")).toString() != QLatin1String("ok"))
            fail();
        return;
    }
    if (message.value(QStringLiteral("topic")).toString() != topic)
        return;
    if (event == QLatin1String("system")) {
        if (payload.value(QStringLiteral("status")).toString() != QLatin1String("ok")) {
            fail();
        } else if (payload.value(QStringLiteral("extension")).toString() ==
                       QLatin1String("postgres_changes") &&
                   !live) {
            subscribe_timer.stop();
            failures = 0;
            set_live(true);
            emit catch_up_requested();
        }
    } else if (event == QLatin1String("phx_close") || event == QLatin1String("phx_error")) {
        fail();
    } else if (event == QLatin1String("postgres_changes")) {
        on_postgres_change(payload.value(QStringLiteral("data")).toObject());
    }
}

void LiveSync::on_postgres_change(const QJsonObject& data) {
    if (data.value(QStringLiteral("schema")).toString() != QLatin1String("public") ||
        data.value(QStringLiteral("table")).toString() != table)
        return;
    const QString type = data.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("INSERT")) {
        const QJsonObject record = data.value(QStringLiteral("record")).toObject();
        // The filter asks for this user's rows only; anything else is not shown.
        if (record.value(QStringLiteral("user_id")).toString() != user_id)
            return;
        const std::optional<HistoryRecord> row = history_record_from_json(record);
        if (!row || row->id <= 0 || !record.value(QStringLiteral("content")).isString())
            return;
        emit clip_arrived(row->id, row->content, row->created_at, row->client_id);
    } else if (type == QLatin1String("DELETE")) {
        const QJsonObject old_record = data.value(QStringLiteral("old_record")).toObject();
        const QJsonValue owner = old_record.value(QStringLiteral("user_id"));
        if (!owner.isUndefined() && owner.toString() != user_id)
            return;
        const std::optional<HistoryRecord> row = history_record_from_json(old_record);
        if (!row || row->id <= 0)
            return;
        const qint64 id = row->id;
        removed.append(id);
        if (!removal_timer.isActive())
            removal_timer.start();
    }
}

void LiveSync::flush_removals() {
    if (removed.isEmpty())
        return;
    const QList<qint64> ids = std::exchange(removed, {});
    emit clips_removed(ids);
}

void LiveSync::fail() {
    if (!running || !socket)
        return;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    socket = nullptr;
    join_ref.clear();
    pending_heartbeat.clear();
    heartbeat_timer.stop();
    subscribe_timer.stop();
    set_live(false);
    const auto delay =
        options.retry_delays.at(std::min<qsizetype>(failures, options.retry_delays.size() - 1));
    ++failures;
    retry_timer.start(delay);
}

void LiveSync::set_live(bool now_live) {
    if (live == now_live)
        return;
    live = now_live;
    emit state_changed(live);
}
