// The session without a window: states, the road of a clip through the outbox and the worker
// thread, the order of requests, and leaving while a call is under way.
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "Vantrel.h"
#include "history_store.h"
#include "outbox.h"
#include "session_fixture.h"
#include "stdout_capture.h"

namespace {

QStringList outbox_texts(const QString& user) {
    QStringList texts;
    for (const OutboxEntry& entry :
         Outbox(Outbox::path_beside(app_settings().TOKEN_FILE)).entries(user))
        texts << entry.content;
    return texts;
}

// The longest time the event loop of this thread did not run, while `until` is false.
qint64 longest_stall(const std::function<bool()>& until, int timeout_ms = 10000) {
    QElapsedTimer since_tick;
    since_tick.start();
    qint64 longest = 0;
    QTimer tick;
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout,
                     [&] { longest = std::max(longest, since_tick.restart()); });
    tick.start();
    (void)QTest::qWaitFor(until, timeout_ms); // the caller checks what it waited for
    return std::max(longest, since_tick.elapsed());
}

} // namespace

class SessionTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void without_a_saved_token_nothing_starts();
    void a_saved_token_signs_in();
    void failed_sign_in_data();
    void failed_sign_in();
    void a_clip_is_kept_before_it_is_sent_and_leaves_once_stored();
    void clips_keep_the_order_of_copying();
    void a_stalled_backend_never_stalls_the_event_loop_data();
    void a_stalled_backend_never_stalls_the_event_loop();
    void a_second_request_of_a_kind_waits_for_the_first();
    void log_out_cancels_a_call_that_keeps_it_waiting();
    void a_session_gone_mid_call_drops_the_answer();
    void a_clip_refused_for_good_says_so_and_leaves_the_outbox();

private:
    // A session signed in with token-1 as user-1.
    Session* signed_in_session();

    QTemporaryDir home;
    SessionFixture fixture;
    QPointer<Session> session;
};

void SessionTest::initTestCase() {
    QVERIFY(home.isValid());
    qputenv("HOME", home.path().toUtf8());
    load_settings();
}

void SessionTest::init() {
    fixture.reset();
}

void SessionTest::cleanup() {
    delete session;
    for (const QString& name : QDir(home.path()).entryList(QDir::Files | QDir::Hidden))
        QFile::remove(home.filePath(name));
}

Session* SessionTest::signed_in_session() {
    fixture.save_token(QStringLiteral("token-1"));
    session = fixture.session();
    if (!session->start() || !reaches(session, Session::State::SignedIn))
        return nullptr;
    // The first load has answered.
    if (!QTest::qWaitFor([this] { return fixture.calls().contains("select_history"); }))
        return nullptr;
    return session;
}

void SessionTest::without_a_saved_token_nothing_starts() {
    session = fixture.session();
    QVERIFY(!session->start());
    QCOMPARE(session->state(), Session::State::SignedOut);
    QTest::qWait(20);
    QVERIFY(fixture.calls().isEmpty());
}

void SessionTest::a_saved_token_signs_in() {
    fixture.prepare = [](FakeCloudClient& client) {
        client.history = {{"newest", "2026-12-17T10:00:02.000+00:00", 2},
                          {"oldest", "2026-12-17T10:00:01.000+00:00", 1}};
    };
    fixture.save_token(QStringLiteral("token-1"));
    session = fixture.session();
    QSignalSpy replaced(session->history(), &HistoryStore::replaced);
    QVERIFY(session->start());
    // Asked, not answered: start() returns at once.
    QCOMPARE(session->state(), Session::State::SigningIn);
    QVERIFY(reaches(session, Session::State::SignedIn));
    QCOMPARE(session->email(), QStringLiteral("ada@example.com"));
    QCOMPARE(session->user_id(), QStringLiteral("user-1"));
    QTRY_COMPARE(replaced.size(), 1);
    const auto rows = replaced[0][0].value<QList<HistoryRecord>>();
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows[0].content, QStringLiteral("newest"));
    QCOMPARE(fixture.calls(),
             (QStringList{"get_user token-1", "authorize_requests token-1", "select_history"}));
}

void SessionTest::failed_sign_in_data() {
    QTest::addColumn<QString>("failure");
    QTest::addColumn<bool>("no_user");
    QTest::addColumn<CloudFailure>("kind");
    QTest::addColumn<QString>("description");
    QTest::newRow("refused") << "HTTP 401: invalid JWT" << false << CloudFailure::Other
                             << "HTTP 401: invalid JWT";
    QTest::newRow("unknown host") << "[Errno -2] Name or service not known: x.invalid" << false
                                  << CloudFailure::UnknownHost
                                  << "[Errno -2] Name or service not known: x.invalid";
    QTest::newRow("no user") << QString() << true << CloudFailure::Other
                             << "Invalid token response";
}

void SessionTest::failed_sign_in() {
    QFETCH(QString, failure);
    QFETCH(bool, no_user);
    QFETCH(CloudFailure, kind);
    QFETCH(QString, description);
    fixture.prepare = [=](FakeCloudClient& client) {
        if (!failure.isEmpty())
            client.fail_on["get_user"] = failure;
        if (no_user)
            client.user.reset();
    };
    session = fixture.session();
    QSignalSpy failed(session, &Session::failed);
    session->sign_in_with_token(QStringLiteral("pasted"));
    QVERIFY(reaches(session, Session::State::SignedOut));
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed[0][0].value<Session::Request>(), Session::Request::SignIn);
    QCOMPARE(failed[0][1].value<CloudFailure>(), kind);
    QCOMPARE(failed[0][2].toString(), description);
    // The pasted token was saved first, and stays.
    QCOMPARE(read_token_file(app_settings().TOKEN_FILE), std::optional<QString>("pasted"));
}

void SessionTest::a_clip_is_kept_before_it_is_sent_and_leaves_once_stored() {
    QStringList in_outbox_when_sent;
    fixture.prepare = [&](FakeCloudClient& client) {
        client.on_call = [&](const QString& call) {
            if (call.startsWith("insert_clips"))
                in_outbox_when_sent = outbox_texts("user-1");
        };
    };
    QVERIFY(signed_in_session());
    QSignalSpy waiting(session->history(), &HistoryStore::pending_added);
    QSignalSpy stored(session->history(), &HistoryStore::pending_stored);

    QVERIFY(session->store_clip(QStringLiteral("copied")));
    // Shown as waiting at once, and on disk before anything is sent.
    QCOMPARE(waiting.size(), 1);
    QCOMPARE(waiting[0][1].toString(), QStringLiteral("copied"));
    QVERIFY(waiting[0][0].toLongLong() < 0);
    QCOMPARE(outbox_texts("user-1"), QStringList{"copied"});

    QTRY_COMPARE(stored.size(), 1);
    QCOMPARE(stored[0][0].toLongLong(), waiting[0][0].toLongLong());
    QCOMPARE(stored[0][1].toLongLong(), 1);
    QCOMPARE(in_outbox_when_sent, QStringList{"copied"});
    QCOMPARE(outbox_texts("user-1"), QStringList());
    QVERIFY(session->history()->holds(1));
}

void SessionTest::clips_keep_the_order_of_copying() {
    // The first insert takes a while: the clips copied meanwhile follow it, in order.
    fixture.prepare = [](FakeCloudClient& client) {
        client.on_call = [](const QString& call) {
            if (call == "insert_clips user-1 1")
                QThread::msleep(200);
        };
    };
    QVERIFY(signed_in_session());
    QSignalSpy stored(session->history(), &HistoryStore::pending_stored);
    const QStringList clips{"one", "two", "three", "four"};
    for (const QString& clip : clips)
        QVERIFY(session->store_clip(clip));
    QTRY_COMPARE(stored.size(), clips.size());
    QList<QStringList> batches = fixture.client->batches;
    QStringList sent;
    for (const QStringList& batch : batches)
        sent += batch;
    QCOMPARE(sent, clips);
    // The backend numbered them in the same order.
    for (int i = 0; i < clips.size(); ++i)
        QCOMPARE(stored[i][1].toLongLong(), i + 1);
}

void SessionTest::a_stalled_backend_never_stalls_the_event_loop_data() {
    QTest::addColumn<QString>("stalled");
    QTest::newRow("insert") << "insert_clips";
    QTest::newRow("select") << "select_history";
    QTest::newRow("delete") << "delete_user_rows";
    QTest::newRow("user") << "get_user";
}

void SessionTest::a_stalled_backend_never_stalls_the_event_loop() {
    QFETCH(QString, stalled);
    const int stall_ms = 1500;
    std::atomic<bool> answered{false};
    fixture.prepare = [&](FakeCloudClient& client) {
        client.on_call = [&, stalled](const QString& call) {
            if (!call.startsWith(stalled))
                return;
            QThread::msleep(stall_ms);
            answered = true;
        };
    };
    fixture.save_token(QStringLiteral("token-1"));
    session = fixture.session();
    QElapsedTimer asked;
    asked.start();
    if (stalled == "get_user") {
        QVERIFY(session->start());
    } else {
        QVERIFY(session->start());
        QVERIFY(reaches(session, Session::State::SignedIn, 3 * stall_ms));
        if (stalled == "insert_clips")
            QVERIFY(session->store_clip(QStringLiteral("copied")));
        else if (stalled == "select_history")
            QVERIFY(session->sync());
        else
            QVERIFY(session->wipe());
        asked.restart();
    }
    const qint64 longest = longest_stall([&] { return answered.load(); }, 3 * stall_ms);
    qInfo() << stalled << "answered after" << asked.elapsed()
            << "ms; longest stall of the event loop" << longest << "ms";
    QVERIFY(answered);
    // A call on this thread would stall it for the whole delay; the bound leaves room for a busy
    // machine (test_stalled_backend holds the window to 100 ms, net of the machine's own stalls).
    QVERIFY2(longest < stall_ms / 3, qPrintable(QString::number(longest)));
}

void SessionTest::a_second_request_of_a_kind_waits_for_the_first() {
    fixture.prepare = [](FakeCloudClient& client) {
        client.on_call = [](const QString& call) {
            if (call.startsWith("select_history") || call.startsWith("delete_clip"))
                QThread::msleep(50);
        };
    };
    QVERIFY(signed_in_session());
    fixture.take_calls();
    QSignalSpy synced(session, &Session::sync_finished);
    QVERIFY(session->sync());
    QVERIFY(!session->sync());
    QTRY_COMPARE(synced.size(), 1);
    QSignalSpy deleted(session, &Session::delete_finished);
    QVERIFY(session->delete_clip(7));
    QVERIFY(!session->delete_clip(7));
    QTRY_COMPARE(deleted.size(), 1);
    QCOMPARE(fixture.calls().count("delete_clip 7"), 1);
    QCOMPARE(fixture.calls().count("select_history"), 1);
}

void SessionTest::log_out_cancels_a_call_that_keeps_it_waiting() {
    // An insert that never answers by itself, as a stalled proxy does.
    fixture.prepare = [](FakeCloudClient& client) {
        client.on_call = [&client](const QString& call) {
            if (call.startsWith("insert_clips"))
                client.wait_until_cancelled(30000);
        };
    };
    fixture.options.call_deadline = std::chrono::milliseconds(300);
    QVERIFY(signed_in_session());
    QVERIFY(session->store_clip(QStringLiteral("stuck")));
    QTRY_VERIFY(fixture.calls().contains("insert_clips user-1 1"));

    QSignalSpy logged_out(session, &Session::logged_out);
    StdoutCapture out;
    QElapsedTimer asked;
    asked.start();
    QVERIFY(session->log_out());
    QVERIFY(!session->log_out());
    QTRY_COMPARE_WITH_TIMEOUT(logged_out.size(), 1, 5000);
    qInfo() << "logged out" << asked.elapsed() << "ms after asking, deadline 300 ms";
    QVERIFY(fixture.calls().contains("sign_out"));
    QVERIFY(!QFile::exists(app_settings().TOKEN_FILE));
    QCOMPARE(session->state(), Session::State::SignedOut);
    // The clip was never stored, and the log-out's own try to send it was cancelled too: it is
    // deleted with the rest of the user's files.
    QCOMPARE(fixture.calls().count("insert_clips user-1 1"), 2);
    QVERIFY(outbox_texts("user-1").isEmpty());
}

void SessionTest::a_session_gone_mid_call_drops_the_answer() {
    fixture.prepare = [](FakeCloudClient& client) {
        client.on_call = [&client](const QString& call) {
            if (call.startsWith("insert_clips"))
                client.wait_until_cancelled(30000);
        };
    };
    QVERIFY(signed_in_session());
    QVERIFY(session->store_clip(QStringLiteral("in flight")));
    QTRY_VERIFY(fixture.calls().contains("insert_clips user-1 1"));
    QElapsedTimer gone;
    gone.start();
    delete session;
    qInfo() << "destroyed in" << gone.elapsed() << "ms with a call under way";
    QTest::qWait(50);
    QCOMPARE(outbox_texts("user-1"), QStringList{"in flight"});
}

void SessionTest::a_clip_refused_for_good_says_so_and_leaves_the_outbox() {
    fixture.prepare = [](FakeCloudClient& client) {
        client.on_call = [](const QString& call) {
            if (call.startsWith("insert_clips"))
                throw CloudError(QStringLiteral("violates check constraint"));
        };
    };
    QVERIFY(signed_in_session());
    QSignalSpy failed(session->history(), &HistoryStore::pending_failed);
    StdoutCapture out;
    QVERIFY(session->store_clip(QStringLiteral("too long")));
    QTRY_COMPARE(failed.size(), 1);
    QCOMPARE(failed[0][1].toString(), QStringLiteral("violates check constraint"));
    QCOMPARE(out.text(),
             QStringLiteral("Error pushing clipboard entry: violates check constraint\n"));
    QCOMPARE(outbox_texts("user-1"), QStringList());
}

QTEST_MAIN(SessionTest)
#include "test_session.moc"
