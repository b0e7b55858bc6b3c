#include "live_sync.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>
#include <QWebSocket>
#include <algorithm>
#include <optional>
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

// A row's id as the backend sends it: a whole number above 0, as a JSON number or as text (a
// bigint beyond what a JSON number holds exactly). Never through a double, which would round a
// large id to a neighbour's; a fraction, a number beyond qint64, a sign or a word name no row.
std::optional<qint64> row_id(const QJsonValue& value) {
    qint64 id = 0;
    if (value.isDouble()) {
        id = value.toInteger(0); // 0 for a fraction or a number qint64 cannot hold
    } else if (value.isString()) {
        const QString text = value.toString();
        if (text.isEmpty() || !std::all_of(text.cbegin(), text.cend(), [](QChar c) {
                return c >= QLatin1Char('0') && c <= QLatin1Char('9');
            }))
            return std::nullopt;
        bool ok = false;
        id = text.toLongLong(&ok);
        if (!ok)
            return std::nullopt;
    }
    if (id <= 0)
        return std::nullopt;
    return id;
}

// Whether the table's length check lets the text in: it counts code points, of which a UTF-16
// string never has more than code units.
bool fits_the_table(const QString& text) {
    if (text.size() <= LiveSync::max_content_code_points)
        return true;
    qsizetype code_points = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        if (++code_points > LiveSync::max_content_code_points)
            return false;
    }
    return true;
}

} // namespace

LiveSync::LiveSync(const QString& supabase_url, const QString& anon_key, QObject* parent)
    : LiveSync(supabase_url, anon_key, Options{}, parent) {}

LiveSync::LiveSync(const QString& supabase_url, const QString& anon_key, Options options,
                   QObject* parent)
    : QObject(parent), url(realtime_url(supabase_url, anon_key)), options(std::move(options)) {
    if (this->options.retry_delays.isEmpty())
        this->options.retry_delays = {std::chrono::seconds(10)};
    this->options.jitter = std::clamp(this->options.jitter, 0.0, 1.0);
    used_seed = this->options.seed;
    while (used_seed == 0)
        used_seed = QRandomGenerator::global()->generate();
    random.seed(used_seed);
    heartbeat_timer.setInterval(this->options.heartbeat);
    connect(&heartbeat_timer, &QTimer::timeout, this, &LiveSync::send_heartbeat);
    subscribe_timer.setSingleShot(true);
    connect(&subscribe_timer, &QTimer::timeout, this, &LiveSync::fail);
    retry_timer.setSingleShot(true);
    connect(&retry_timer, &QTimer::timeout, this, &LiveSync::connect_socket);
    batch_timer.setSingleShot(true);
    connect(&batch_timer, &QTimer::timeout, this, &LiveSync::flush_batch);
    catch_up_timer.setSingleShot(true);
    catch_up_timer.setTimerType(Qt::PreciseTimer); // a coarse one may come up to 5% early
    connect(&catch_up_timer, &QTimer::timeout, this, &LiveSync::catch_up_now);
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
    last_catch_up.invalidate();
    connect_socket();
}

void LiveSync::stop() {
    running = false;
    retry_timer.stop();
    heartbeat_timer.stop();
    subscribe_timer.stop();
    batch_timer.stop();
    catch_up_timer.stop();
    arrived.clear();
    removed.clear();
    live_since.invalidate();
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
    // A larger frame is refused as its header comes, a larger message once its frames pass the
    // limit: the socket closes with "too much data" rather than buffer it.
    socket->setMaxAllowedIncomingMessageSize(max_message_bytes);
    socket->setMaxAllowedIncomingFrameSize(max_message_bytes);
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
            live_since.start();
            set_live(true);
            request_catch_up();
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
        const std::optional<qint64> id = row_id(record.value(QStringLiteral("id")));
        const QJsonValue content = record.value(QStringLiteral("content"));
        // A sealed clip comes as "\x<hex>", two digits a byte; one the table could not hold is
        // dropped like an overlong text.
        const QJsonValue sealed = record.value(QStringLiteral("sealed"));
        if (!id || !content.isString() || !fits_the_table(content.toString()) ||
            (sealed.isString() && sealed.toString().size() > 2 + 2 * vault::max_sealed_size))
            return;
        queue_arrival({content.toString(), record.value(QStringLiteral("created_at")).toString(),
                       *id, record.value(QStringLiteral("client_id")).toString(),
                       sealed_from_json(sealed)});
    } else if (type == QLatin1String("DELETE")) {
        const QJsonObject old_record = data.value(QStringLiteral("old_record")).toObject();
        const QJsonValue owner = old_record.value(QStringLiteral("user_id"));
        if (!owner.isUndefined() && owner.toString() != user_id)
            return;
        if (const std::optional<qint64> id = row_id(old_record.value(QStringLiteral("id"))))
            queue_removal(*id);
    }
}

void LiveSync::queue_arrival(const HistoryRecord& record) {
    if (!removed.isEmpty())
        flush_batch(); // a delete that came first is told first
    if (!running)
        return;
    arrived.append(record);
    if (!batch_timer.isActive())
        batch_timer.start(options.arrival_batch);
}

void LiveSync::queue_removal(qint64 id) {
    if (!arrived.isEmpty())
        flush_batch();
    if (!running)
        return;
    removed.append(id);
    if (!batch_timer.isActive())
        batch_timer.start(options.removal_batch);
}

void LiveSync::flush_batch() {
    batch_timer.stop();
    if (!arrived.isEmpty()) {
        QList<HistoryRecord> rows = std::exchange(arrived, {});
        std::reverse(rows.begin(), rows.end());
        emit clips_arrived(rows);
    } else if (!removed.isEmpty()) {
        const QList<qint64> ids = std::exchange(removed, {});
        emit clips_removed(ids);
    }
}

void LiveSync::request_catch_up() {
    if (catch_up_timer.isActive())
        return; // one is due already, and reads what this one would
    const qint64 interval = options.catch_up_interval.count();
    if (last_catch_up.isValid() && last_catch_up.elapsed() < interval) {
        catch_up_timer.start(int(interval - last_catch_up.elapsed()));
        return;
    }
    catch_up_now();
}

void LiveSync::catch_up_now() {
    last_catch_up.start();
    emit catch_up_requested();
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
    if (live_since.isValid() && live_since.elapsed() >= options.stable_after.count())
        failures = 0;
    live_since.invalidate();
    const auto delay =
        options.retry_delays.at(std::min<qsizetype>(failures, options.retry_delays.size() - 1));
    ++failures;
    const double factor = 1.0 + options.jitter * (2.0 * random.generateDouble() - 1.0);
    retry_timer.start(std::chrono::milliseconds(qint64(double(delay.count()) * factor)));
}

void LiveSync::set_live(bool now_live) {
    if (live == now_live)
        return;
    live = now_live;
    emit state_changed(live);
}
