// Session starts with and without a local copy of the history, against the local stack: whatever
// the copy holds, the window ends up showing what one query of the database gives.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include "Vantrel.h"
#include "history_cache.h"
#include "history_list.h"
#include "list_rows.h"
#include "main_window.h"
#include "modal_driver.h"
#include "outbox.h"
#include "restart.h"
#include "session_fixture.h"
#include "stack_env.h"
#include "token_file.h"

class HistoryStartTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void start_shows_the_backend_history_data();
    void start_shows_the_backend_history();
    void log_out_removes_the_copy();
    void start_without_network_shows_the_copy_and_catches_up_data();
    void start_without_network_shows_the_copy_and_catches_up();
    void refused_session_drops_the_copy_shown();
    void log_out_while_offline_stays_out();
    void log_out_while_connecting_stays_out();

private:
    StackEnv env;
    std::unique_ptr<QTemporaryDir> home;
    std::optional<SessionFixture> fixture;
    MainWindow* window = nullptr;
    // Where the clients of the next sign-ins go, and how many were made.
    QString backend_url;
    int clients_made = 0;

    QString cache_path(const StackUser& user) const {
        return HistoryCache::path_for(app_settings().TOKEN_FILE, user.id);
    }
    bool db(const QString& sql, const StackUser& user) {
        const StackQueryResult r = stack_db_query(env, sql, {user.id});
        if (!r.ok())
            qWarning("%s", qPrintable(r.error));
        return r.ok();
    }
    QStringList db_history(const StackUser& user) { return stack_clips(env, user.id); }
    // The backend at `url` for the sign-ins from now on (a retry of the session's included).
    void point_at(const QString& url) { backend_url = url; }
    // A user with six clips and a current copy of them, left by a first session.
    StackUser user_with_copy() {
        const StackUser user = create_stack_user(env);
        if (!user.ok() ||
            !db(QStringLiteral("insert into public.clipboard_history (user_id, content) "
                               "select $1::uuid, 'clip ' || g from generate_series(1, 6) g"),
                user))
            return user;
        run_session(user);
        delete window;
        window = nullptr;
        return user;
    }
    // A session of the window, as a start with a saved sign-in makes it; ends once the window
    // shows what the database holds.
    void run_session(const StackUser& user) {
        write_token_file(app_settings().TOKEN_FILE, user.access_token);
        delete window;
        window = fixture->window();
        // A current copy shows the same rows before the backend has answered.
        QVERIFY(reaches(window->session(), Session::State::SignedIn));
        QTRY_COMPARE(rows(window->history_list), db_history(user));
    }
};

void HistoryStartTest::initTestCase() {
    env = load_stack_env(qEnvironmentVariable("VANTREL_STACK_DIR"));
    QVERIFY2(env.ok(), qPrintable(env.error));
    qputenv("SUPABASE_URL", env.supabase_url.toUtf8());
    qputenv("SUPABASE_ANON_KEY", env.anon_key.toUtf8());
    qputenv("LOGIN_PAGE_URL", "http://127.0.0.1:1/login");
    set_process_replacer([](const QStringList&) {});
}

void HistoryStartTest::init() {
    home = std::make_unique<QTemporaryDir>();
    qputenv("HOME", home->path().toUtf8());
    load_settings();
    fixture.emplace();
    // Real clients for the stack, or wherever the test points them.
    backend_url = env.supabase_url;
    clients_made = 0;
    fixture->options.make_client = [this](const std::optional<QString>&,
                                          const std::optional<QString>& anon_key) {
        ++clients_made;
        return std::make_unique<SupabaseClient>(backend_url, anon_key);
    };
}

void HistoryStartTest::cleanup() {
    delete window;
    window = nullptr;
    fixture.reset();
}

void HistoryStartTest::start_shows_the_backend_history_data() {
    // Between a first session (which leaves a copy) and the start under test, the database or the
    // copy's file is changed so.
    QTest::addColumn<QString>("meanwhile");
    QTest::addColumn<bool>("set_aside");
    QTest::newRow("no local copy") << "no copy" << false;
    QTest::newRow("a copy that is current") << "" << false;
    QTest::newRow("rows added elsewhere") << "insert" << false;
    QTest::newRow("rows deleted elsewhere") << "delete" << false;
    QTest::newRow("rows added and deleted elsewhere") << "insert delete" << false;
    QTest::newRow("a wipe elsewhere") << "wipe" << false;
    QTest::newRow("another user's copy") << "foreign" << true;
    QTest::newRow("a damaged file") << "damaged" << true;
}

void HistoryStartTest::start_shows_the_backend_history() {
    QFETCH(QString, meanwhile);
    QFETCH(bool, set_aside);
    const StackUser user = create_stack_user(env);
    QVERIFY2(user.ok(), qPrintable(user.error));
    QVERIFY(db(QStringLiteral("insert into public.clipboard_history (user_id, content) "
                              "select $1::uuid, 'clip ' || g from generate_series(1, 6) g"),
               user));
    ModalDriver boxes({});

    if (meanwhile != QLatin1String("no copy")) {
        run_session(user);
        QVERIFY(QFile::exists(cache_path(user)));
        delete window;
        window = nullptr;
    }
    if (meanwhile.contains(QLatin1String("insert")))
        QVERIFY(db(QStringLiteral("insert into public.clipboard_history (user_id, content) "
                                  "values ($1::uuid, 'elsewhere 1'), ($1::uuid, 'elsewhere 2')"),
                   user));
    if (meanwhile.contains(QLatin1String("delete")))
        QVERIFY(db(QStringLiteral("delete from public.clipboard_history where user_id = $1 and "
                                  "content in ('clip 2', 'clip 5')"),
                   user));
    if (meanwhile == QLatin1String("wipe"))
        QVERIFY(
            db(QStringLiteral("delete from public.clipboard_history where user_id = $1"), user));
    if (meanwhile == QLatin1String("foreign")) {
        QVERIFY(HistoryCache::remove_file(cache_path(user)));
        HistoryCache foreign(cache_path(user), QStringLiteral("someone-else"));
        foreign.put({{"someone else's clip", "2030-01-01T00:00:00+00:00", 999999}});
    }
    if (meanwhile == QLatin1String("damaged")) {
        QFile file(cache_path(user));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray(8192, '\x5a'));
    }

    run_session(user);
    // Settled: the comparison with the backend brings nothing more.
    QTest::qWait(300);
    QCOMPARE(rows(window->history_list), db_history(user));
    const QStringList aside =
        QDir(home->path()).entryList({QStringLiteral("*.damaged-*")}, QDir::Files | QDir::Hidden);
    QCOMPARE(aside.size(), set_aside ? 1 : 0);
    QVERIFY(boxes.seen.isEmpty());
    // The copy now holds what the window shows, for the next start.
    delete window;
    window = nullptr;
    HistoryCache copy(cache_path(user), user.id);
    QStringList held;
    for (const HistoryRecord& record : copy.records())
        held << record.content;
    QCOMPARE(held, db_history(user));
}

void HistoryStartTest::log_out_removes_the_copy() {
    const StackUser user = create_stack_user(env);
    QVERIFY2(user.ok(), qPrintable(user.error));
    QVERIFY(db(QStringLiteral("insert into public.clipboard_history (user_id, content) "
                              "values ($1::uuid, 'a clip')"),
               user));
    run_session(user);
    QVERIFY(QFile::exists(cache_path(user)));
    ModalDriver boxes({QMessageBox::Ok});
    window->execute_logout_routine();
    QVERIFY(reaches(window->session(), Session::State::SignedOut));
    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].title, QStringLiteral("Logged Out"));
    QVERIFY(!QFile::exists(cache_path(user)));
    QVERIFY(QDir(home->path())
                .entryList({QStringLiteral(".vantrel_history_*")}, QDir::Files | QDir::Hidden)
                .isEmpty());
}

void HistoryStartTest::start_without_network_shows_the_copy_and_catches_up_data() {
    QTest::addColumn<bool>("by_sync");
    QTest::newRow("on Cloud Sync") << true;
    QTest::newRow("on its own") << false;
}

void HistoryStartTest::start_without_network_shows_the_copy_and_catches_up() {
    QFETCH(bool, by_sync);
    const StackUser user = user_with_copy();
    QVERIFY2(user.ok(), qPrintable(user.error));
    const QStringList copied = db_history(user);
    QCOMPARE(copied.size(), 6);
    QVERIFY(db(QStringLiteral("insert into public.clipboard_history (user_id, content) values "
                              "($1::uuid, 'stored elsewhere')"),
               user));
    ModalDriver boxes({});

    // Nothing listens on port 1: every request is refused at once. The session asks again by
    // itself after a while (soon here), or at once on "Cloud Sync".
    point_at(QStringLiteral("http://127.0.0.1:1"));
    fixture->options.offline_retry =
        by_sync ? std::chrono::milliseconds(std::chrono::hours(1)) : std::chrono::milliseconds(300);
    window = fixture->window();
    window->show();
    QTRY_COMPARE(rows(window->history_list), copied);
    QTRY_COMPARE(window->status_label->text(),
                 QStringLiteral("Status: Offline (%1)").arg(user.email));
    QVERIFY(window->btn_sync->isVisibleTo(window));
    // A clip copied meanwhile waits in the outbox, shown on top as not sent yet.
    window->upload_clip(QStringLiteral("copied offline"));
    QCOMPARE(Outbox(Outbox::path_beside(app_settings().TOKEN_FILE)).entries(user.id).size(), 1);
    QCOMPARE(rows(window->history_list), QStringList{"copied offline"} + copied);
    QCOMPARE(window->history_list->marked_rows().size(), 1);
    QCOMPARE(window->history_list->marked_rows()[0].second, QStringLiteral("copied offline"));
    QTest::qWait(100);
    QVERIFY(!db_history(user).contains(QStringLiteral("copied offline")));
    QVERIFY(boxes.seen.isEmpty());

    // The backend answers again: the next try, or "Cloud Sync" at once, brings the session and
    // the history up.
    const int clients_before = clients_made;
    point_at(env.supabase_url);
    if (by_sync) {
        // The retry is an hour away: only the button asks now.
        QTest::qWait(100);
        QCOMPARE(clients_made, clients_before);
        window->btn_sync->click();
    }
    QTRY_COMPARE(window->status_label->text(),
                 QStringLiteral("Status: Authenticated (%1)").arg(user.email));
    QTRY_VERIFY(db_history(user).contains(QStringLiteral("copied offline")));
    QTRY_COMPARE(rows(window->history_list), db_history(user));
    QCOMPARE(rows(window->history_list).size(), 8);
    QTRY_VERIFY(window->history_list->marked_rows().isEmpty());
    QVERIFY(!Outbox(Outbox::path_beside(app_settings().TOKEN_FILE)).holds(user.id));
    QVERIFY(boxes.seen.isEmpty());
}

void HistoryStartTest::refused_session_drops_the_copy_shown() {
    const StackUser user = user_with_copy();
    QVERIFY2(user.ok(), qPrintable(user.error));
    // The token still names the user, but its signature no longer holds.
    QString forged = user.access_token;
    forged[forged.size() - 2] = forged[forged.size() - 2] == u'A' ? u'B' : u'A';
    write_token_file(app_settings().TOKEN_FILE, forged);
    ModalDriver boxes({});
    window = fixture->window();
    window->show();
    QTRY_COMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen.first().title, QStringLiteral("Auth Error"));
    QCOMPARE(window->session()->state(), Session::State::SignedOut);
    QCOMPARE(window->history_list->count(), 0);
    QCOMPARE(window->status_label->text(), QStringLiteral("Status: Authentication Failed"));
    QVERIFY(window->token_input->isVisibleTo(window));
    QVERIFY(!window->btn_sync->isVisibleTo(window));
    // The copy stays for the next sign-in of its user.
    QVERIFY(QFile::exists(cache_path(user)));
}

void HistoryStartTest::log_out_while_offline_stays_out() {
    const StackUser user = user_with_copy();
    QVERIFY2(user.ok(), qPrintable(user.error));
    point_at(QStringLiteral("http://127.0.0.1:1"));
    // Retries come often: none may come once logged out.
    fixture->options.offline_retry = std::chrono::milliseconds(100);
    window = fixture->window();
    window->show();
    QTRY_COMPARE(window->status_label->text(),
                 QStringLiteral("Status: Offline (%1)").arg(user.email));
    ModalDriver boxes({QMessageBox::Ok});
    window->execute_logout_routine();
    QVERIFY(reaches(window->session(), Session::State::SignedOut));
    QVERIFY(!QFile::exists(app_settings().TOKEN_FILE));
    QVERIFY(!QFile::exists(cache_path(user)));
    // The backend answers again: nothing signs the forgotten session back in.
    point_at(env.supabase_url);
    const int clients_before = clients_made;
    window->btn_sync->click();
    QTest::qWait(500);
    QCOMPARE(clients_made, clients_before);
    QCOMPARE(window->session()->state(), Session::State::SignedOut);
    QCOMPARE(window->status_label->text(), QStringLiteral("Status: Not Authenticated"));
    QCOMPARE(window->history_list->count(), 0);
    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].title, QStringLiteral("Logged Out"));
}

// A backend that takes the request and never answers: the copy is shown while the session waits,
// and logging out then ends the wait. The sign-in's late answer changes nothing any more.
void HistoryStartTest::log_out_while_connecting_stays_out() {
    const StackUser user = user_with_copy();
    QVERIFY2(user.ok(), qPrintable(user.error));
    const QStringList copied = db_history(user);
    QTcpServer silent; // connections are made, and never read
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    point_at(QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()));
    ModalDriver boxes({QMessageBox::Ok});
    window = fixture->window();
    window->show();
    QTRY_COMPARE(rows(window->history_list), copied);
    QTest::qWait(200);
    QCOMPARE(window->session()->state(), Session::State::Connecting);
    QCOMPARE(window->status_label->text(), QStringLiteral("Status: Connecting ..."));

    QElapsedTimer asked;
    asked.start();
    window->execute_logout_routine();
    QVERIFY(reaches(window->session(), Session::State::SignedOut));
    qInfo() << "logged out" << asked.elapsed() << "ms after asking, the sign-in cancelled";
    // Whatever the cancelled sign-in answered has come back by now.
    QTest::qWait(300);
    QCOMPARE(window->session()->state(), Session::State::SignedOut);
    QStringList titles;
    for (const SeenBox& box : boxes.seen)
        titles << box.title + ": " + box.text;
    QVERIFY2(titles == QStringList{"Logged Out: You have been successfully logged out."},
             qPrintable(titles.join(" | ")));
    QCOMPARE(window->status_label->text(), QStringLiteral("Status: Not Authenticated"));
    QCOMPARE(window->history_list->count(), 0);
    QVERIFY(!QFile::exists(app_settings().TOKEN_FILE));
    QVERIFY(!QFile::exists(cache_path(user)));
}

QTEST_MAIN(HistoryStartTest)
#include "test_history_start.moc"
