// The window with live sync on: a session whose scripted cloud client answers the REST side on the
// worker thread, and a scripted Realtime server on 127.0.0.1 for the pushed changes.

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <mutex>

#include "Vantrel.h"
#include "browser_stub.h"
#include "fake_cloud_client.h"
#include "fake_realtime.h"
#include "history_cache.h"
#include "history_list.h"
#include "history_store.h"
#include "main_window.h"
#include "outbox.h"
#include "session_fixture.h"

using namespace std::chrono_literals;

namespace {

const QString user = QStringLiteral("user-1");
const HistoryRecord old_row{"old", "2026-12-17T09:00:00.000+00:00", 1};

QJsonObject row(qint64 id, const QString& content, const QString& created_at,
                const QString& client_id = {}) {
    QJsonObject record{
        {"id", id}, {"user_id", user}, {"content", content}, {"created_at", created_at}};
    if (!client_id.isEmpty())
        record.insert("client_id", client_id);
    return record;
}

// An access token whose only claims that matter here are its user and its expiry.
QString token_expiring_in(qint64 seconds) {
    const auto part = [](const QByteArray& json) {
        return QString::fromLatin1(
            json.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    };
    const qint64 exp = QDateTime::currentSecsSinceEpoch() + seconds;
    return part(R"({"alg":"HS256","typ":"JWT"})") + QLatin1Char('.') +
           part(QStringLiteral(R"({"sub":"user-1","exp":%1})").arg(exp).toUtf8()) +
           QStringLiteral(".c2ln");
}

// Each row as "<id> <text>", top to bottom.
QStringList rows(NumberedListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << QStringLiteral("%1 %2").arg(list->id_at(i)).arg(list->row_widget(i)->raw_text);
    return out;
}

} // namespace

class LiveSyncWindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void clips_and_deletions_from_elsewhere_show_once();
    void a_flood_of_clips_goes_into_the_list_and_the_copy();
    void own_clip_coming_back_is_shown_once_data();
    void own_clip_coming_back_is_shown_once();
    void a_row_from_elsewhere_goes_below_a_waiting_clip();
    void catches_up_after_the_connection_was_down();
    void indicator_shows_only_while_live_sync_is_off();
    void renewed_token_reaches_live_sync();
    void sync_reads_a_clip_whose_insert_answered_no_row();

private:
    // A shown window signed in as user-1, live and caught up; false if that did not come.
    bool sign_in(const QString& token = QStringLiteral("token-1"),
                 const QString& refresh_token = {});
    int count_calls(const QString& prefix) const {
        int n = 0;
        for (const QString& call : fixture.calls())
            n += call.startsWith(prefix) ? 1 : 0;
        return n;
    }
    QString waiting_client_id() const {
        return Outbox(Outbox::path_beside(app_settings().TOKEN_FILE))
            .entries(user)
            .value(0)
            .client_id;
    }

    QTemporaryDir home;
    BrowserStub browser;
    std::unique_ptr<FakeRealtime> server;
    SessionFixture fixture;
    MainWindow* window = nullptr;

    // Shared with the fake's hook on the worker thread.
    std::mutex mutex;
    QList<HistoryRecord> backend; // what the backend's reads answer, newest first
    QStringList renewed;          // the access tokens the renewals gave
    std::atomic<bool> hold_inserts{false};
    std::atomic<bool> answer_no_rows{false};
};

void LiveSyncWindowTest::initTestCase() {
    QVERIFY(home.isValid());
    qputenv("HOME", home.path().toUtf8());
    load_settings();
}

void LiveSyncWindowTest::init() {
    server = std::make_unique<FakeRealtime>();
    fixture.reset();
    fixture.options.live_sync = true;
    fixture.options.supabase_url = server->base_url();
    fixture.options.anon_key = QStringLiteral("anon");
    fixture.options.live_sync_options.retry_delays = {100ms, 200ms, 500ms};
    fixture.options.live_sync_options.catch_up_interval = 200ms;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        backend = {old_row};
        renewed.clear();
    }
    hold_inserts = false;
    answer_no_rows = false;
    fixture.prepare = [this](FakeCloudClient& client) {
        client.user = CloudUser{user, QStringLiteral("ada@example.com")};
        // Above every id of the backend's rows here.
        client.next_id = 20;
        client.renewed_access_token = [this](int) {
            const std::lock_guard<std::mutex> lock(mutex);
            renewed << token_expiring_in(62);
            return renewed.last();
        };
        client.on_call = [this, &client](const QString& call) {
            if (call.startsWith(QLatin1String("select_history")) || call == "count_history") {
                const std::lock_guard<std::mutex> lock(mutex);
                client.history = backend;
            } else if (call.startsWith(QLatin1String("insert_clips"))) {
                // A slow insert: its answer comes once the test lets it.
                QDeadlineTimer deadline(10000);
                while (hold_inserts && !deadline.hasExpired())
                    QThread::msleep(2);
                if (answer_no_rows)
                    client.inserted_rows = QJsonArray();
            }
        };
    };
    // Before the clipboard monitor starts, which takes it as seen already.
    QApplication::clipboard()->setText(QStringLiteral("before"));
}

void LiveSyncWindowTest::cleanup() {
    hold_inserts = false;
    delete window;
    window = nullptr;
    server.reset();
    for (const QString& name : QDir(home.path()).entryList(QDir::Files | QDir::Hidden))
        QFile::remove(home.filePath(name));
}

bool LiveSyncWindowTest::sign_in(const QString& token, const QString& refresh_token) {
    fixture.save_token(token, refresh_token);
    window = fixture.window();
    window->show();
    return QTest::qWaitForWindowExposed(window) &&
           reaches(window->session(), Session::State::SignedIn) &&
           QTest::qWaitFor([this] { return !server->received_events("phx_join").isEmpty(); }) &&
           // The catch-up once live, after the first read.
           QTest::qWaitFor([this] { return count_calls("select_history_since") == 1; }) &&
           QTest::qWaitFor([this] { return rows(window->history_list) == QStringList{"1 old"}; });
}

void LiveSyncWindowTest::clips_and_deletions_from_elsewhere_show_once() {
    QVERIFY(sign_in());
    server->push("INSERT", row(2, "from another computer", "2026-12-17T10:00:00.000+00:00"));
    QTRY_COMPARE(rows(window->history_list), (QStringList{"2 from another computer", "1 old"}));
    // The same row again (a second subscription, a replay), then a deletion made elsewhere: the
    // deletion shows after the replay was handled.
    server->push("INSERT", row(2, "from another computer", "2026-12-17T10:00:00.000+00:00"));
    server->push("DELETE", {}, QJsonObject{{"id", 1}, {"user_id", user}});
    QTRY_COMPARE(rows(window->history_list), QStringList{"2 from another computer"});
    QVERIFY(window->session()->history()->holds(2));
    QVERIFY(!window->session()->history()->holds(1));
    // Shown, never sent back nor put on the clipboard.
    QCOMPARE(count_calls("insert_clips"), 0);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
}

// 1,000 rows stored elsewhere at once (a script, an import): all of them show, newest on top, and
// reach the local copy; the window keeps answering meanwhile (the longest time its event loop did
// not run is printed, not held to a figure: it depends on the machine).
void LiveSyncWindowTest::a_flood_of_clips_goes_into_the_list_and_the_copy() {
    QVERIFY(sign_in());
    HistoryStore* store = window->session()->history();
    int batches = 0;
    connect(store, &HistoryStore::rows_added, this, [&batches] { ++batches; });
    const int flood = 1000;
    const QDateTime start = QDateTime::fromString("2026-12-17T10:00:00.000Z", Qt::ISODateWithMs);

    QElapsedTimer clock;
    clock.start();
    qint64 last_tick = 0;
    qint64 longest = 0;
    QTimer tick;
    tick.setInterval(1);
    connect(&tick, &QTimer::timeout, this, [&] {
        const qint64 now = clock.elapsed();
        longest = std::max(longest, now - last_tick);
        last_tick = now;
    });
    tick.start();
    for (int i = 0; i < flood; ++i)
        server->push("INSERT", row(100 + i, QStringLiteral("flood %1").arg(100 + i),
                                   start.addMSecs(i).toString(Qt::ISODateWithMs)));
    // Pushing was this thread's own work, not the window's.
    const qint64 pushed = last_tick = clock.elapsed();
    QTRY_COMPARE_WITH_TIMEOUT(window->history_list->count(), flood + 1, 10000);
    const qint64 shown = clock.elapsed();
    tick.stop();
    qInfo("%d clips pushed in %lld ms, all shown %lld ms later in %d batches; longest time the "
          "event loop did not run: %lld ms",
          flood, pushed, shown - pushed, batches, longest);

    for (int i = 0; i < flood; ++i) {
        const qint64 id = 100 + flood - 1 - i;
        QCOMPARE(window->history_list->id_at(i), id);
        QCOMPARE(window->history_list->text_at(i), QStringLiteral("flood %1").arg(id));
    }
    QCOMPARE(window->history_list->id_at(flood), 1);
    QCOMPARE(store->copy()->count(), qint64(flood + 1));
    QCOMPARE(store->copy()->records().value(0).id, 100 + flood - 1);
    QCOMPARE(count_calls("insert_clips"), 0);
}

void LiveSyncWindowTest::own_clip_coming_back_is_shown_once_data() {
    QTest::addColumn<QString>("echo");
    QTest::newRow("echo after the insert's answer: known by its id") << "after";
    QTest::newRow("echo before the insert's answer: known by its client id") << "before";
    // A table from before client ids: the echo names none and shows as a row of its own until
    // the answer tells that it is this clip's.
    QTest::newRow("echo without a client id before the insert's answer") << "before, no id";
}

// This program's own insert comes back over the socket too.
void LiveSyncWindowTest::own_clip_coming_back_is_shown_once() {
    QFETCH(QString, echo);
    QVERIFY(sign_in());
    hold_inserts = true;
    window->upload_clip(QStringLiteral("copied here"));
    QTRY_COMPARE(count_calls("insert_clips"), 1);
    const QString client_id = waiting_client_id();
    QVERIFY(!client_id.isEmpty());
    const QJsonObject own = row(20, "copied here", "2026-12-17T10:00:01.000+00:00",
                                echo == "before, no id" ? QString() : client_id);

    if (echo == "before") {
        server->push("INSERT", own);
        QTRY_COMPARE(rows(window->history_list), (QStringList{"20 copied here", "1 old"}));
        QVERIFY(window->history_list->marked_rows().isEmpty());
        hold_inserts = false;
    } else if (echo == "before, no id") {
        server->push("INSERT", own);
        QTRY_COMPARE(window->history_list->count(), 3);
        QCOMPARE(rows(window->history_list).mid(1), (QStringList{"20 copied here", "1 old"}));
        hold_inserts = false;
    } else {
        hold_inserts = false;
        QTRY_COMPARE(rows(window->history_list), (QStringList{"20 copied here", "1 old"}));
        server->push("INSERT", own);
    }
    // The insert has answered.
    QTRY_VERIFY(waiting_client_id().isEmpty());
    // A row from elsewhere after the echo: once it shows, the echo has been handled.
    server->push("INSERT", row(21, "from elsewhere", "2026-12-17T10:00:02.000+00:00"));
    QTRY_COMPARE(rows(window->history_list),
                 (QStringList{"21 from elsewhere", "20 copied here", "1 old"}));
    QVERIFY(window->history_list->marked_rows().isEmpty());
    QCOMPARE(count_calls("insert_clips"), 1);
}

void LiveSyncWindowTest::a_row_from_elsewhere_goes_below_a_waiting_clip() {
    QVERIFY(sign_in());
    hold_inserts = true;
    window->upload_clip(QStringLiteral("waiting here"));
    QTRY_COMPARE(count_calls("insert_clips"), 1);

    server->push("INSERT", row(9, "from elsewhere", "2026-12-17T10:00:00.000+00:00"));
    QTRY_COMPARE(window->history_list->count(), 3);
    QVERIFY(window->history_list->id_at(0) < 0);
    QCOMPARE(rows(window->history_list).mid(1), (QStringList{"9 from elsewhere", "1 old"}));
    QCOMPARE(window->history_list->text_at(0), QStringLiteral("waiting here"));

    hold_inserts = false;
    QTRY_COMPARE(rows(window->history_list),
                 (QStringList{"20 waiting here", "9 from elsewhere", "1 old"}));
}

void LiveSyncWindowTest::catches_up_after_the_connection_was_down() {
    QVERIFY(sign_in());
    // Stored elsewhere while this program's socket is down; the catch-up reads from the newest
    // row shown, so the row at that instant comes again and is not shown twice.
    {
        const std::lock_guard<std::mutex> lock(mutex);
        backend.prepend({"while away", "2026-12-17T11:00:00.000+00:00", 5});
    }
    server->last()->close();
    QTRY_COMPARE_WITH_TIMEOUT(server->received_events("phx_join").size(), 2, 5000);
    QTRY_COMPARE(count_calls("select_history_since"), 2);
    QTRY_COMPARE(rows(window->history_list), (QStringList{"5 while away", "1 old"}));
    // Only what changed is read, never the whole history again.
    QCOMPARE(fixture.calls().count("select_history"), 1);
}

void LiveSyncWindowTest::indicator_shows_only_while_live_sync_is_off() {
    QVERIFY(sign_in());
    auto* indicator = window->findChild<QLabel*>(QStringLiteral("live_sync_indicator"));
    QVERIFY(indicator);
    QVERIFY(indicator->isHidden());
    server->on_join = QStringLiteral("refuse");
    server->last()->close();
    QTRY_VERIFY(!indicator->isHidden());
    QVERIFY(!indicator->toolTip().isEmpty());
    QCOMPARE(window->status_label->text(),
             QStringLiteral("Status: Authenticated (ada@example.com)"));
    // Refused joins keep it shown; the first one accepted hides it.
    QTRY_VERIFY(server->received_events("phx_join").size() >= 3);
    QVERIFY(!indicator->isHidden());
    server->on_join = QStringLiteral("ok");
    QTRY_VERIFY_WITH_TIMEOUT(indicator->isHidden(), 5000);
}

void LiveSyncWindowTest::renewed_token_reaches_live_sync() {
    // Tokens that expire 62 s after they are made: a minute's margin leaves 2 s each.
    QVERIFY(sign_in(token_expiring_in(62), QStringLiteral("refresh-0")));

    // No call of the session runs, yet each token is renewed in time and live sync gets it.
    QTRY_VERIFY_WITH_TIMEOUT(server->received_events("access_token").size() >= 2, 8000);
    QCOMPARE(fixture.calls().filter("renew_session").mid(0, 2),
             (QStringList{"renew_session refresh-0", "renew_session refresh-1"}));
    QStringList sent;
    for (const QJsonObject& event : server->received_events("access_token"))
        sent << event.value("payload").toObject().value("access_token").toString();
    {
        const std::lock_guard<std::mutex> lock(mutex);
        QCOMPARE(sent.mid(0, 2), renewed.mid(0, 2));
    }

    // Closed: no renewal runs any more.
    window->close();
    const int renewals = count_calls("renew_session");
    QTest::qWait(2500);
    QCOMPARE(count_calls("renew_session"), renewals);
    // The token file holds the last pair.
    {
        const std::lock_guard<std::mutex> lock(mutex);
        QCOMPARE(read_token_file(app_settings().TOKEN_FILE),
                 std::optional<QString>(renewed.last()));
    }
}

// An insert whose answer names no row (a server that answers none): the waiting row goes, and
// "Cloud Sync" reads the clip as new and shows it once, with its id.
void LiveSyncWindowTest::sync_reads_a_clip_whose_insert_answered_no_row() {
    QVERIFY(sign_in());
    answer_no_rows = true;
    window->upload_clip(QStringLiteral("no row"));
    QTRY_VERIFY(waiting_client_id().isEmpty());
    QTRY_COMPARE(rows(window->history_list), QStringList{"1 old"});
    {
        const std::lock_guard<std::mutex> lock(mutex);
        backend.prepend({"no row", "2026-12-17T10:00:00.000+00:00", 7});
    }
    QSignalSpy synced(window->session(), &Session::sync_finished);
    window->handle_sync_action();
    QTRY_COMPARE(synced.size(), 1);
    QCOMPARE(rows(window->history_list), (QStringList{"7 no row", "1 old"}));
}

QTEST_MAIN(LiveSyncWindowTest)
#include "test_live_sync_window.moc"
