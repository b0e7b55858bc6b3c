// LiveSync against a scripted Realtime server on 127.0.0.1: the join it sends, what it passes on,
// and how it gets back after every kind of failure.

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>
#include <algorithm>
#include <numeric>
#include <utility>

#include "fake_realtime.h"
#include "live_sync.h"

using namespace std::chrono_literals;

namespace {

const QString user = QStringLiteral("7d1e2a4c-0000-4000-8000-000000000001");
const QString other_user = QStringLiteral("7d1e2a4c-0000-4000-8000-000000000002");

// The seed of every retry delay's jitter here; LIVE_SYNC_SEED=<n> replays a run.
quint32 seed = 0;

LiveSync::Options quick() {
    LiveSync::Options options;
    options.heartbeat = 2s; // long enough for a burst of events on a loaded machine
    options.subscribe_timeout = 500ms;
    options.retry_delays = {20ms, 40ms};
    options.seed = seed;
    options.catch_up_interval = 0ms;
    options.removal_batch = 30ms;
    options.arrival_batch = 30ms;
    return options;
}

// What a live sync told, in the order the server sent it (each batch of rows comes newest first):
// "+<id>" for a row arrived, "-<id>" for one removed. How the changes fell into batches depends
// on timing; their order does not.
struct Told {
    explicit Told(LiveSync& sync) {
        QObject::connect(&sync, &LiveSync::clips_arrived, [this](const QList<HistoryRecord>& rows) {
            for (auto row = rows.crbegin(); row != rows.crend(); ++row) {
                events << QStringLiteral("+%1").arg(row->id);
                arrived << *row;
            }
            ++batches;
        });
        QObject::connect(&sync, &LiveSync::clips_removed, [this](const QList<qint64>& ids) {
            for (qint64 id : ids)
                events << QStringLiteral("-%1").arg(id);
            ++batches;
        });
    }
    void clear() {
        events.clear();
        arrived.clear();
        batches = 0;
    }
    QStringList events;
    QList<HistoryRecord> arrived;
    int batches = 0;
};

QJsonObject row(const QJsonValue& id, const QString& owner, const QString& content = {}) {
    QJsonObject record{{"id", id}, {"user_id", owner}};
    if (!content.isNull()) {
        record.insert("content", content);
        record.insert("created_at", "2026-12-17T10:00:00.123456+00:00");
    }
    return record;
}

} // namespace

class LiveSyncTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void builds_the_realtime_address_data();
    void builds_the_realtime_address();
    void joins_the_users_changes_and_goes_live();
    void passes_on_the_users_changes_in_batches_and_in_order();
    void takes_only_whole_ids_in_range_data();
    void takes_only_whole_ids_in_range();
    void drops_a_clip_the_table_could_not_hold_data();
    void drops_a_clip_the_table_could_not_hold();
    void passes_on_sealed_rows_data();
    void passes_on_sealed_rows();
    void a_message_over_the_limit_ends_the_connection_data();
    void a_message_over_the_limit_ends_the_connection();
    void sends_a_renewed_token_and_joins_with_it_later();
    void rejoins_and_catches_up_after_a_failure_data();
    void rejoins_and_catches_up_after_a_failure();
    void backs_off_between_attempts();
    void counts_failures_from_the_start_only_after_a_stable_connection();
    void a_server_that_drops_every_subscription_is_asked_less_often();
    void a_catch_up_due_sooner_comes_at_the_end_of_the_interval();
    void stop_ends_the_connection_for_good();
};

void LiveSyncTest::initTestCase() {
    seed = quint32(qEnvironmentVariableIntValue("LIVE_SYNC_SEED"));
    while (seed == 0)
        seed = QRandomGenerator::global()->generate();
    qInfo("retry jitter seed %u (LIVE_SYNC_SEED=%u replays it)", seed, seed);
}

void LiveSyncTest::builds_the_realtime_address_data() {
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");
    QTest::newRow("local http")
        << "http://127.0.0.1:54321"
        << "anon"
        << "ws://127.0.0.1:54321/realtime/v1/websocket?apikey=anon&vsn=1.0.0";
    QTest::newRow("hosted https, trailing slash")
        << "https://abc.supabase.co/"
        << "eyJ.a-b_c"
        << "wss://abc.supabase.co/realtime/v1/websocket?apikey=eyJ.a-b_c&vsn=1.0.0";
    QTest::newRow("key escaped")
        << "https://abc.supabase.co"
        << "a+b/c=&d"
        << "wss://abc.supabase.co/realtime/v1/websocket?apikey=a%2Bb%2Fc%3D%26d&vsn=1.0.0";
}

void LiveSyncTest::builds_the_realtime_address() {
    QFETCH(QString, base);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    QCOMPARE(LiveSync::realtime_url(base, key).toString(QUrl::FullyEncoded), expected);
}

void LiveSyncTest::joins_the_users_changes_and_goes_live() {
    FakeRealtime server;
    LiveSync sync(server.base_url(), "anon", quick());
    QSignalSpy states(&sync, &LiveSync::state_changed);
    QSignalSpy catch_ups(&sync, &LiveSync::catch_up_requested);
    sync.start(user, "token-1");
    QTRY_VERIFY(sync.is_live());

    QCOMPARE(states.size(), 1);
    QCOMPARE(states[0][0].toBool(), true);
    QCOMPARE(catch_ups.size(), 1);
    const QUrlQuery query(server.urls.value(0));
    QCOMPARE(server.urls.value(0).path(), QString("/realtime/v1/websocket"));
    QCOMPARE(query.queryItemValue("apikey"), QString("anon"));
    QCOMPARE(query.queryItemValue("vsn"), QString("1.0.0"));

    const QList<QJsonObject> joins = server.received_events("phx_join");
    QCOMPARE(joins.size(), 1);
    QVERIFY(joins[0].value("topic").toString().startsWith("realtime:"));
    const QJsonObject payload = joins[0].value("payload").toObject();
    QCOMPARE(payload.value("access_token").toString(), QString("token-1"));
    QJsonArray changes;
    for (const char* event : {"INSERT", "DELETE"})
        changes.append(QJsonObject{{"event", event},
                                   {"schema", "public"},
                                   {"table", "clipboard_history"},
                                   {"filter", "user_id=eq." + user}});
    QCOMPARE(payload.value("config").toObject().value("postgres_changes").toArray(), changes);
}

void LiveSyncTest::passes_on_the_users_changes_in_batches_and_in_order() {
    FakeRealtime server;
    LiveSync sync(server.base_url(), "anon", quick());
    Told told(sync);
    sync.start(user, "token-1");
    QTRY_VERIFY(sync.is_live());

    server.push("INSERT", row(7, other_user, "not mine"));
    server.push("INSERT", row(8, user, "hello <b>world</b>"));
    server.push("INSERT", row("9", user, "id as text"));
    // Deleted right after it came: the delete must not overtake the insert.
    server.push("DELETE", {}, row(8, user));
    server.push("DELETE", {}, row(1, other_user));
    server.push("INSERT", row(10, user, "after the delete"));
    QTRY_COMPARE(told.events, (QStringList{"+8", "+9", "-8", "+10"}));
    QCOMPARE(told.arrived[0].content, QString("hello <b>world</b>"));
    QCOMPARE(told.arrived[0].created_at, QString("2026-12-17T10:00:00.123456+00:00"));

    // A wipe (one event a row) and a flood of inserts: a few batches each.
    told.clear();
    const int rows = 2000;
    QStringList expected;
    for (int id = 100; id < 100 + rows; ++id) {
        server.push("DELETE", {}, row(id, user));
        expected << QString("-%1").arg(id);
    }
    for (int id = 5000; id < 5000 + rows; ++id) {
        server.push("INSERT", row(id, user, QString::number(id)));
        expected << QString("+%1").arg(id);
    }
    QTRY_COMPARE(told.arrived.size(), rows);
    qInfo() << rows << "deletes and" << rows << "inserts came in" << told.batches << "batches";
    QVERIFY(told.batches < 40);
    QCOMPARE(told.events, expected);
}

void LiveSyncTest::takes_only_whole_ids_in_range_data() {
    QTest::addColumn<QJsonValue>("id");
    QTest::addColumn<qint64>("taken"); // 0: the message is dropped
    QTest::newRow("number") << QJsonValue(42) << qint64(42);
    QTest::newRow("text") << QJsonValue("42") << qint64(42);
    // Above 2^53 a double no longer tells neighbours apart.
    QTest::newRow("large number, exact")
        << QJsonValue(qint64(9007199254740993)) << qint64(9007199254740993);
    QTest::newRow("largest bigint as text")
        << QJsonValue("9223372036854775807") << qint64(9223372036854775807);
    QTest::newRow("fraction") << QJsonValue(3.7) << qint64(0);
    QTest::newRow("1e300") << QJsonValue(1e300) << qint64(0);
    QTest::newRow("beyond qint64") << QJsonValue(1e19) << qint64(0);
    QTest::newRow("beyond qint64 as text") << QJsonValue("9223372036854775808") << qint64(0);
    QTest::newRow("word") << QJsonValue("x") << qint64(0);
    QTest::newRow("digits and a word") << QJsonValue("12abc") << qint64(0);
    QTest::newRow("text with a space") << QJsonValue(" 12") << qint64(0);
    QTest::newRow("text with a sign") << QJsonValue("+12") << qint64(0);
    QTest::newRow("negative") << QJsonValue(-1) << qint64(0);
    QTest::newRow("negative text") << QJsonValue("-1") << qint64(0);
    QTest::newRow("zero") << QJsonValue(0) << qint64(0);
    QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << qint64(0);
    QTest::newRow("null") << QJsonValue(QJsonValue::Null) << qint64(0);
    QTest::newRow("true") << QJsonValue(true) << qint64(0);
}

void LiveSyncTest::takes_only_whole_ids_in_range() {
    QFETCH(QJsonValue, id);
    QFETCH(qint64, taken);
    FakeRealtime server;
    LiveSync sync(server.base_url(), "anon", quick());
    Told told(sync);
    sync.start(user, "token-1");
    QTRY_VERIFY(sync.is_live());

    QJsonObject record = row(0, user, "clip");
    QJsonObject old_record = row(0, user);
    if (id.isUndefined()) {
        record.remove("id");
        old_record.remove("id");
    } else {
        record.insert("id", id);
        old_record.insert("id", id);
    }
    server.push("INSERT", record);
    server.push("INSERT", row(5, user, "next"));
    // One bad id among deletes loses only its own row.
    server.push("DELETE", {}, row(50, user));
    server.push("DELETE", {}, old_record);
    server.push("DELETE", {}, row(51, user));
    const QStringList expected = taken ? QStringList{QString("+%1").arg(taken), "+5", "-50",
                                                     QString("-%1").arg(taken), "-51"}
                                       : QStringList{"+5", "-50", "-51"};
    QTRY_COMPARE(told.events, expected);
    QVERIFY(sync.is_live());
}

void LiveSyncTest::drops_a_clip_the_table_could_not_hold_data() {
    QTest::addColumn<QString>("content");
    QTest::addColumn<bool>("kept");
    const qsizetype most = LiveSync::max_content_code_points;
    QCOMPARE(most, qsizetype(50015)); // the table's check
    const QString astral = QString::fromUcs4(U"\U0001F600");
    QTest::newRow("the most") << QString(most, 'a') << true;
    QTest::newRow("one more") << QString(most + 1, 'a') << false;
    // The table counts code points; a character beyond the BMP is two UTF-16 units.
    QTest::newRow("the most, beyond the BMP") << astral.repeated(most) << true;
    QTest::newRow("one more, beyond the BMP") << astral.repeated(most + 1) << false;
    QTest::newRow("empty") << QString("") << true;
}

void LiveSyncTest::drops_a_clip_the_table_could_not_hold() {
    QFETCH(QString, content);
    QFETCH(bool, kept);
    FakeRealtime server;
    LiveSync sync(server.base_url(), "anon", quick());
    Told told(sync);
    sync.start(user, "token-1");
    QTRY_VERIFY(sync.is_live());

    server.push("INSERT", row(4, user, content));
    server.push("INSERT", row(5, user, "next"));
    QTRY_COMPARE(told.events, kept ? (QStringList{"+4", "+5"}) : (QStringList{"+5"}));
    if (kept)
        QCOMPARE(told.arrived[0].content, content);
}

// A sealed row comes with an empty text and its sealed form as "\x<hex>": passed on byte for byte,
// as one that cannot be opened when the value is no bytea, and dropped when the table could not
// hold it.
void LiveSyncTest::passes_on_sealed_rows_data() {
    QTest::addColumn<QJsonValue>("sealed");
    QTest::addColumn<bool>("kept");
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray longest(vault::max_sealed_size, '\x7f');
    const auto text = [](const QByteArray& bytes) {
        return QJsonValue(QStringLiteral("\\x") + QString::fromLatin1(bytes.toHex()));
    };
    const QByteArray short_one("\x01\x00\xff", 3);
    QTest::newRow("sealed") << text(short_one) << true << short_one;
    QTest::newRow("the longest the table holds") << text(longest) << true << longest;
    QTest::newRow("one byte more") << text(longest + 'a') << false << QByteArray();
    QTest::newRow("null: plain") << QJsonValue(QJsonValue::Null) << true << QByteArray();
    QTest::newRow("no bytea") << QJsonValue("01ff") << true << HistoryRecord::unreadable_sealed();
    QTest::newRow("a number") << QJsonValue(7) << true << HistoryRecord::unreadable_sealed();
}

void LiveSyncTest::passes_on_sealed_rows() {
    QFETCH(QJsonValue, sealed);
    QFETCH(bool, kept);
    QFETCH(QByteArray, bytes);
    FakeRealtime server;
    LiveSync sync(server.base_url(), "anon", quick());
    Told told(sync);
    sync.start(user, "token-1");
    QTRY_VERIFY(sync.is_live());

    QJsonObject record = row(4, user, "");
    record.insert("sealed", sealed);
    record.insert("client_id", "0b6f3c1e-5a2d-4e8f-9c7b-1d2e3f4a5b6c");
    server.push("INSERT", record);
    server.push("INSERT", row(5, user, "next"));
    QTRY_COMPARE(told.events, kept ? (QStringList{"+4", "+5"}) : (QStringList{"+5"}));
    QVERIFY(!told.arrived.last().is_sealed());
    if (!kept)
        return;
    QCOMPARE(told.arrived[0].sealed, bytes);
    QCOMPARE(told.arrived[0].content, QString());
    QCOMPARE(told.arrived[0].client_id, QString("0b6f3c1e-5a2d-4e8f-9c7b-1d2e3f4a5b6c"));
}

void LiveSyncTest::a_message_over_the_limit_ends_the_connection_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<qint64>("frame_bytes"); // how the server cuts its messages
    const qint64 limit = LiveSync::max_message_bytes;
    QCOMPARE(limit, qint64(1) << 20);
    QTest::newRow("at the limit") << limit << 2 * limit;
    QTest::newRow("one byte over, one frame") << limit + 1 << 2 * limit;
    QTest::newRow("8 MiB in frames of 64 KiB") << 8 * limit << qint64(64 * 1024);
}

// The message is a row this user may see, made long by a column of no interest: only its size
// keeps it out.
void LiveSyncTest::a_message_over_the_limit_ends_the_connection() {
    QFETCH(qint64, bytes);
    QFETCH(qint64, frame_bytes);
    FakeRealtime server;
    LiveSync sync(server.base_url(), "anon", quick());
    Told told(sync);
    QSignalSpy states(&sync, &LiveSync::state_changed);
    sync.start(user, "token-1");
    QTRY_VERIFY(sync.is_live());
    QWebSocket* first = server.last();
    QSignalSpy gone(first, &QWebSocket::disconnected);

    QJsonObject record = row(4, user, "long");
    record.insert("padding", "");
    const qint64 bare = server.change_text("INSERT", record).toUtf8().size();
    record.insert("padding", QString(bytes - bare, 'p'));
    const QString text = server.change_text("INSERT", record);
    QCOMPARE(text.toUtf8().size(), bytes);
    first->setOutgoingFrameSize(quint64(frame_bytes));
    first->sendTextMessage(text);
    server.push("INSERT", row(5, user, "next"));

    if (bytes <= LiveSync::max_message_bytes) {
        QTRY_COMPARE(told.events, (QStringList{"+4", "+5"}));
        QCOMPARE(server.clients.size(), 1);
        return;
    }
    // Dropped as it came, and made again after a retry delay; nothing of it was passed on.
    QTRY_COMPARE(gone.size(), 1);
    QTRY_COMPARE(states.size(), 3);
    QCOMPARE(server.clients.size(), 2);
    QVERIFY(sync.is_live());
    server.push("INSERT", row(6, user, "on the new connection"));
    QTRY_COMPARE(told.events, QStringList{"+6"});
}
void LiveSyncTest::sends_a_renewed_token_and_joins_with_it_later() {
    FakeRealtime server;
    LiveSync sync(server.base_url(), "anon", quick());
    sync.start(user, "token-1");
    QTRY_VERIFY(sync.is_live());

    sync.set_access_token("token-2");
    QTRY_COMPARE(server.received_events("access_token").size(), 1);
    const QJsonObject renewal = server.received_events("access_token")[0];
    QCOMPARE(renewal.value("topic").toString(), server.topic);
    QCOMPARE(renewal.value("payload").toObject().value("access_token").toString(),
             QString("token-2"));

    server.last()->close();
    QTRY_COMPARE(server.received_events("phx_join").size(), 2);
    QCOMPARE(server.received_events("phx_join")[1]
                 .value("payload")
                 .toObject()
                 .value("access_token")
                 .toString(),
             QString("token-2"));
}

void LiveSyncTest::rejoins_and_catches_up_after_a_failure_data() {
    QTest::addColumn<QString>("failure");
    QTest::newRow("server closes") << "close";
    QTest::newRow("server aborts") << "abort";
    QTest::newRow("phx_close") << "phx_close";
    QTest::newRow("phx_error") << "phx_error";
    QTest::newRow("heartbeat unanswered") << "silence";
    QTest::newRow("join refused") << "refuse";
    QTest::newRow("token refused") << "system error";
    QTest::newRow("never subscribed") << "reply only";
}

void LiveSyncTest::rejoins_and_catches_up_after_a_failure() {
    QFETCH(QString, failure);
    FakeRealtime server;
    LiveSync::Options options = quick();
    if (failure == "silence")
        options.heartbeat = 100ms;
    LiveSync sync(server.base_url(), "anon", options);
    QSignalSpy states(&sync, &LiveSync::state_changed);
    QSignalSpy catch_ups(&sync, &LiveSync::catch_up_requested);
    const bool fails_at_join =
        failure == "refuse" || failure == "system error" || failure == "reply only";
    if (fails_at_join)
        server.on_join = failure;
    sync.start(user, "token-1");

    if (fails_at_join) {
        QTRY_VERIFY(server.received_events("phx_join").size() >= 2);
        QVERIFY(!sync.is_live());
        QCOMPARE(states.size(), 0);
        server.on_join = "ok";
        QTRY_VERIFY(sync.is_live());
        QCOMPARE(catch_ups.size(), 1);
        return;
    }

    QTRY_VERIFY(sync.is_live());
    QWebSocket* first = server.last();
    if (failure == "close")
        first->close();
    else if (failure == "abort")
        first->abort();
    else if (failure == "phx_close" || failure == "phx_error")
        server.send(first, server.topic, failure, {});
    else if (failure == "silence")
        server.answer_heartbeats = false;
    connect(&sync, &LiveSync::state_changed, &server,
            [&server] { server.answer_heartbeats = true; });
    // Live, down, live again: the retry is quicker than a poll, so the sequence is what counts.
    QTRY_COMPARE(states.size(), 3);
    QCOMPARE(states[1][0].toBool(), false);
    QVERIFY(sync.is_live());
    QCOMPARE(server.received_events("phx_join").size(), 2);
    QCOMPARE(catch_ups.size(), 2);
}

void LiveSyncTest::backs_off_between_attempts() {
    FakeRealtime server;
    server.on_join = "refuse";
    LiveSync::Options options = quick();
    options.retry_delays = {50ms, 100ms, 200ms};
    LiveSync sync(server.base_url(), "anon", options);
    sync.start(user, "token-1");
    QTRY_VERIFY_WITH_TIMEOUT(server.connected_at.size() >= 6, 5000);

    QList<qint64> gaps;
    for (int i = 1; i < 6; ++i)
        gaps << server.connected_at[i] - server.connected_at[i - 1];
    qInfo() << "delays asked: 50 100 200 200 200 ms, each +-50%, seed" << sync.seed()
            << "; gaps between attempts:" << gaps;
    const QList<qint64> least{25, 50, 100, 100, 100};
    for (int i = 0; i < gaps.size(); ++i)
        QVERIFY2(gaps[i] >= least[i] * 9 / 10, qPrintable(QString("gap %1").arg(i)));
}

// Delays of 50 ms, then 5 s: a reconnection within a few seconds shows the count was reset.
void LiveSyncTest::counts_failures_from_the_start_only_after_a_stable_connection() {
    FakeRealtime server;
    LiveSync::Options options = quick();
    options.retry_delays = {50ms, 5s};
    options.stable_after = 400ms;
    LiveSync sync(server.base_url(), "anon", options);
    sync.start(user, "token-1");
    QTRY_VERIFY(sync.is_live());

    // Dropped at once: the first failure, the first delay.
    server.last()->close();
    QTRY_COMPARE(server.clients.size(), 2);
    QTRY_VERIFY(sync.is_live());
    // Live longer than stable_after: the count starts again, the first delay again.
    QTest::qWait(600);
    server.last()->close();
    QTRY_COMPARE_WITH_TIMEOUT(server.clients.size(), 3, 3000);
    QTRY_VERIFY(sync.is_live());
    // Dropped at once again: a second failure in a row, the second delay.
    server.last()->close();
    QTest::qWait(1000);
    QCOMPARE(server.clients.size(), 3);
    QVERIFY(!sync.is_live());
}

// The default delays and windows, 25 times shorter: 75 s of a server that closes every
// connection right after its subscription went live.
void LiveSyncTest::a_server_that_drops_every_subscription_is_asked_less_often() {
    constexpr int scale = 25;
    LiveSync::Options defaults;
    LiveSync::Options options = quick();
    options.retry_delays.clear();
    for (const auto delay : defaults.retry_delays)
        options.retry_delays << delay / scale;
    options.stable_after = defaults.stable_after / scale;
    options.catch_up_interval = defaults.catch_up_interval / scale;
    FakeRealtime server;
    server.on_join = "ok, then close";
    LiveSync sync(server.base_url(), "anon", options);
    QElapsedTimer clock;
    QList<qint64> lives;
    QList<qint64> catch_ups;
    connect(&sync, &LiveSync::state_changed, this, [&](bool live) {
        if (live)
            lives << clock.elapsed();
    });
    connect(&sync, &LiveSync::catch_up_requested, this, [&] { catch_ups << clock.elapsed(); });
    clock.start();
    sync.start(user, "token-1");
    const qint64 run_ms = 75000 / scale;
    QTest::qWait(int(run_ms));
    const int connections = int(server.clients.size());

    // Each delay at least half its value: no more connections than the delays allow.
    int allowed = 1;
    qint64 least = 0;
    for (int step = 0;; ++step) {
        least += options.retry_delays.value(step, options.retry_delays.last()).count() / 2;
        if (least > run_ms)
            break;
        ++allowed;
    }
    const auto join = [](const QList<qint64>& times) {
        QStringList texts;
        for (qint64 time : times)
            texts << QString::number(time);
        return texts.join(' ');
    };
    qInfo("seed %u: %d connections in %lld ms (at most %d allowed), went live at %s ms; "
          "catch-ups at %s ms",
          sync.seed(), connections, run_ms, allowed, qPrintable(join(lives)),
          qPrintable(join(catch_ups)));
    QVERIFY2(connections <= allowed, qPrintable(QString::number(connections)));
    QVERIFY(connections >= 3);
    // 1 ms for the clocks' rounding.
    for (qsizetype i = 1; i < catch_ups.size(); ++i)
        QVERIFY2(catch_ups[i] - catch_ups[i - 1] >= options.catch_up_interval.count() - 1,
                 qPrintable(QString("catch-ups %1 and %2").arg(i - 1).arg(i)));
    QVERIFY(catch_ups.size() < lives.size());
}

// Live again within the interval: the catch-up comes at its end, neither at once nor never (rows
// stored while the socket was down would stay unread).
void LiveSyncTest::a_catch_up_due_sooner_comes_at_the_end_of_the_interval() {
    FakeRealtime server;
    LiveSync::Options options = quick();
    options.catch_up_interval = 600ms;
    LiveSync sync(server.base_url(), "anon", options);
    QElapsedTimer clock;
    QList<qint64> catch_ups;
    connect(&sync, &LiveSync::catch_up_requested, this, [&] { catch_ups << clock.elapsed(); });
    clock.start();
    sync.start(user, "token-1");
    QTRY_COMPARE(catch_ups.size(), 1);

    server.last()->close();
    QTRY_COMPARE(server.clients.size(), 2);
    QTRY_VERIFY(sync.is_live());
    const qint64 live_again = clock.elapsed();
    QTRY_COMPARE(catch_ups.size(), 2);
    qInfo("seed %u: catch-ups at %lld and %lld ms, live again at %lld ms", sync.seed(),
          catch_ups[0], catch_ups[1], live_again);
    if (live_again >= catch_ups[0] + 600)
        QSKIP("the connection came back after the interval: nothing was deferred");
    QVERIFY(catch_ups[1] - catch_ups[0] >= 599);
    QTest::qWait(700);
    QCOMPARE(catch_ups.size(), 2);
}

void LiveSyncTest::stop_ends_the_connection_for_good() {
    FakeRealtime server;
    LiveSync sync(server.base_url(), "anon", quick());
    QSignalSpy states(&sync, &LiveSync::state_changed);
    sync.start(user, "token-1");
    QTRY_VERIFY(sync.is_live());
    QSignalSpy gone(server.last(), &QWebSocket::disconnected);

    sync.stop();
    QVERIFY(!sync.is_live());
    QTRY_COMPARE(gone.size(), 1);
    QTest::qWait(300);
    QCOMPARE(server.clients.size(), 1);
    QCOMPARE(states.size(), 1); // only the first "live"
}

QTEST_GUILESS_MAIN(LiveSyncTest)
#include "test_live_sync.moc"
