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

#include "fake_realtime.h"
#include "live_sync.h"

using namespace std::chrono_literals;

namespace {

const QString user = QStringLiteral("7d1e2a4c-0000-4000-8000-000000000001");
const QString other_user = QStringLiteral("7d1e2a4c-0000-4000-8000-000000000002");

LiveSync::Options quick() {
    LiveSync::Options options;
    options.heartbeat = 2s; // long enough for a burst of events on a loaded machine
    options.subscribe_timeout = 500ms;
    options.retry_delays = {20ms, 40ms};
    options.removal_batch = 30ms;
    return options;
}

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
    void builds_the_realtime_address_data();
    void builds_the_realtime_address();
    void joins_the_users_changes_and_goes_live();
    void passes_on_the_users_inserts_and_batches_deletes();
    void sends_a_renewed_token_and_joins_with_it_later();
    void rejoins_and_catches_up_after_a_failure_data();
    void rejoins_and_catches_up_after_a_failure();
    void backs_off_between_attempts();
    void stop_ends_the_connection_for_good();
};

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

void LiveSyncTest::passes_on_the_users_inserts_and_batches_deletes() {
    FakeRealtime server;
    LiveSync sync(server.base_url(), "anon", quick());
    QSignalSpy arrived(&sync, &LiveSync::clip_arrived);
    QSignalSpy removed(&sync, &LiveSync::clips_removed);
    sync.start(user, "token-1");
    QTRY_VERIFY(sync.is_live());

    server.push("INSERT", row(7, other_user, "not mine"));
    server.push("INSERT", row(8, user, "hello <b>world</b>"));
    server.push("INSERT", row("9", user, "id as text"));
    QTRY_COMPARE(arrived.size(), 2);
    QCOMPARE(arrived[0][0].toLongLong(), 8);
    QCOMPARE(arrived[0][1].toString(), QString("hello <b>world</b>"));
    QCOMPARE(arrived[0][2].toString(), QString("2026-12-17T10:00:00.123456+00:00"));
    QCOMPARE(arrived[1][0].toLongLong(), 9);

    // A wipe: one event a row, reported in a few batches.
    server.push("DELETE", {}, row(1, other_user));
    const int wiped = 2000;
    for (int id = 100; id < 100 + wiped; ++id)
        server.push("DELETE", {}, row(id, user));
    QList<qint64> ids;
    QTRY_VERIFY((ids =
                     [&] {
                         QList<qint64> all;
                         for (const QList<QVariant>& batch : removed)
                             all += batch[0].value<QList<qint64>>();
                         return all;
                     }())
                    .size() == wiped);
    qInfo() << wiped << "deletes arrived in" << removed.size() << "batches";
    QVERIFY(removed.size() < 20);
    QCOMPARE(ids.first(), 100);
    QCOMPARE(ids.last(), 100 + wiped - 1);
    QCOMPARE(arrived.size(), 2);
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
    QTRY_VERIFY_WITH_TIMEOUT(server.connected_at.size() >= 5, 5000);

    QList<qint64> gaps;
    for (int i = 1; i < 5; ++i)
        gaps << server.connected_at[i] - server.connected_at[i - 1];
    qInfo() << "delays asked: 50 100 200 200 ms; gaps between attempts:" << gaps;
    const QList<qint64> least{50, 100, 200, 200};
    for (int i = 0; i < gaps.size(); ++i)
        QVERIFY2(gaps[i] >= least[i] * 9 / 10, qPrintable(QString("gap %1").arg(i)));
    QVERIFY(gaps[2] > gaps[0]);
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
