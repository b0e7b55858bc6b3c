// Session starts with and without a local copy of the history, against the local stack: whatever
// the copy holds, the window ends up showing what one query of the database gives.

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "Vantrel.h"
#include "browser_stub.h"
#include "history_cache.h"
#include "history_list.h"
#include "list_rows.h"
#include "main_window.h"
#include "modal_driver.h"
#include "outbox.h"
#include "restart.h"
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

private:
    StackEnv env;
    std::unique_ptr<QTemporaryDir> home;
    MainWindow* window = nullptr;

    QString cache_path(const StackUser& user) const {
        return HistoryCache::path_for(app_settings().TOKEN_FILE, user.id);
    }
    bool db(const QString& sql, const StackUser& user) {
        const StackQueryResult r = stack_db_query(env, sql, {user.id});
        if (!r.ok())
            qWarning("%s", qPrintable(r.error));
        return r.ok();
    }
    QStringList db_history(const StackUser& user) {
        QStringList out;
        for (const QStringList& row :
             stack_db_query(env,
                            QStringLiteral("select content from public.clipboard_history where "
                                           "user_id = $1 order by created_at desc, id desc"),
                            {user.id})
                 .rows)
            out << row[0];
        return out;
    }
    // The backend at `url` from now on, for the next window.
    void point_at(const QString& url) {
        qputenv("SUPABASE_URL", url.toUtf8());
        load_settings();
    }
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
        window = new MainWindow;
        QTRY_COMPARE(rows(window->history_list), db_history(user));
    }
};

void HistoryStartTest::initTestCase() {
    env = load_stack_env(qEnvironmentVariable("VANTREL_STACK_DIR"));
    QVERIFY2(env.ok(), qPrintable(env.error));
    qputenv("SUPABASE_URL", env.supabase_url.toUtf8());
    qputenv("SUPABASE_ANON_KEY", env.anon_key.toUtf8());
    qputenv("LOGIN_PAGE_URL", "http://127.0.0.1:1/login");
    MainWindow::initial_port = 0;
    set_process_replacer([](const QStringList&) {});
}

void HistoryStartTest::init() {
    home = std::make_unique<QTemporaryDir>();
    qputenv("HOME", home->path().toUtf8());
    load_settings();
}

void HistoryStartTest::cleanup() {
    delete window;
    window = nullptr;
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
    // Settled: the catch-up and live sync bring nothing more.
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

    // Nothing listens on port 1: every request is refused at once.
    point_at(QStringLiteral("http://127.0.0.1:1"));
    window = new MainWindow;
    window->show();
    QTRY_COMPARE(rows(window->history_list), copied);
    QTRY_COMPARE(window->status_label->text(),
                 QStringLiteral("Status: Offline (%1)").arg(user.email));
    QVERIFY(window->btn_sync->isVisibleTo(window));
    // A clip copied meanwhile waits in the outbox: it is not stored, so it is not shown.
    window->upload_clip(QStringLiteral("copied offline"));
    QCOMPARE(window->outbox().entries(user.id).size(), 1);
    QCOMPARE(rows(window->history_list), copied);
    QTest::qWait(100);
    QVERIFY(boxes.seen.isEmpty());

    // The backend answers again: the next try, or "Cloud Sync" at once, brings the session and
    // the history up.
    point_at(env.supabase_url);
    auto* retry = window->findChild<QTimer*>(QStringLiteral("offline_retry"));
    QVERIFY(retry && retry->isActive());
    if (by_sync) {
        window->btn_sync->click();
    } else {
        retry->start(10);
    }
    QTRY_COMPARE(window->status_label->text(),
                 QStringLiteral("Status: Authenticated (%1)").arg(user.email));
    QVERIFY(db_history(user).contains(QStringLiteral("copied offline")));
    QTRY_COMPARE(rows(window->history_list), db_history(user));
    QCOMPARE(rows(window->history_list).size(), 8);
    QVERIFY(!window->outbox().holds(user.id));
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
    window = new MainWindow;
    window->show();
    QTRY_COMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen.first().title, QStringLiteral("Auth Error"));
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
    window = new MainWindow;
    window->show();
    QTRY_COMPARE(window->status_label->text(),
                 QStringLiteral("Status: Offline (%1)").arg(user.email));
    ModalDriver boxes({QMessageBox::Ok});
    window->execute_logout_routine();
    QVERIFY(!QFile::exists(app_settings().TOKEN_FILE));
    QVERIFY(!QFile::exists(cache_path(user)));
    // The backend answers again: nothing signs the forgotten session back in.
    point_at(env.supabase_url);
    auto* retry = window->findChild<QTimer*>(QStringLiteral("offline_retry"));
    QVERIFY(retry && !retry->isActive());
    window->btn_sync->click();
    QTest::qWait(100);
    QCOMPARE(window->status_label->text(), QStringLiteral("Status: Not Authenticated"));
    QCOMPARE(window->history_list->count(), 0);
}

QTEST_MAIN(HistoryStartTest)
#include "test_history_start.moc"
