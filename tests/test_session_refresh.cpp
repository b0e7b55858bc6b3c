// A session that outlives its access token, and the outbox of the real program, against a stack
// of its own whose access tokens live 2 seconds (VANTREL_STACK_TOKEN_SECONDS).

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <sys/stat.h>
#include <thread>

#include "Vantrel.h"
#include "browser_stub.h"
#include "cloud_backend.h"
#include "fake_cloud_client.h"
#include "history_list.h"
#include "list_rows.h"
#include "main_window.h"
#include "modal_driver.h"
#include "outbox.h"
#include "stack_env.h"
#include "token_file.h"

namespace {

constexpr int kTokenSeconds = 2;

int mode_of(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

} // namespace

class SessionRefreshTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void client_renews_after_an_expired_answer();
    void session_lives_past_several_lifetimes();
    void callback_refresh_token_is_spent();
    void revoked_refresh_token_is_a_failed_sign_in();
    void passing_renewal_failure_keeps_the_session_data();
    void passing_renewal_failure_keeps_the_session();
    void outbox_through_an_expiry_and_a_stopped_stack();
    void killed_program_stores_each_clip_at_least_once();
    void cleanupTestCase();

private:
    const QString dir = QStringLiteral(VANTREL_REFRESH_STACK_DIR);
    StackEnv env;
    QTemporaryDir home;
    BrowserStub browser;
    MainWindow* window = nullptr;

    int run(const QStringList& args) {
        return run_local_stack_script(
            QStringLiteral(VANTREL_LOCAL_STACK_SCRIPT), dir, QStringLiteral(VANTREL_BUILD_DIR),
            args,
            {{QStringLiteral("VANTREL_STACK_TOKEN_SECONDS"), QString::number(kTokenSeconds)}});
    }

    // A new user signed in with the password: the session's pair.
    SessionTokens sign_in(StackUser& user) {
        user = create_stack_user(env);
        const StackReply reply = stack_request(
            env, "POST", "/auth/v1/token?grant_type=password",
            {{"apikey", env.anon_key.toStdString()}},
            QJsonDocument(QJsonObject{{"email", user.email}, {"password", user.password}})
                .toJson(QJsonDocument::Compact));
        const QJsonObject session = reply.json().object();
        return {session.value("access_token").toString(),
                session.value("refresh_token").toString()};
    }

    int refresh_status(const QString& refresh_token) {
        return stack_request(env, "POST", "/auth/v1/token?grant_type=refresh_token",
                             {{"apikey", env.anon_key.toStdString()}},
                             QJsonDocument(QJsonObject{{"refresh_token", refresh_token}})
                                 .toJson(QJsonDocument::Compact))
            .status;
    }

    QStringList stored_clips(const QString& user_id) {
        const StackQueryResult rows = stack_db_query(
            env,
            QStringLiteral("select content from public.clipboard_history where user_id = $1 "
                           "order by created_at, id"),
            {user_id});
        QStringList out;
        for (const QStringList& row : rows.rows)
            out << row[0];
        return out;
    }

    // The user's stored clips once nothing is being stored any more: no statement of the
    // gateway runs and the rows have not changed for half a second.
    QStringList settled_clips(const QString& user_id) {
        QStringList last = stored_clips(user_id);
        QElapsedTimer stable;
        stable.start();
        QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            QTest::qWait(50);
            const StackQueryResult active = stack_db_query(
                env, QStringLiteral("select count(*) from pg_stat_activity where state <> 'idle' "
                                    "and backend_type = 'client backend' and pid <> "
                                    "pg_backend_pid()"));
            const QStringList now = stored_clips(user_id);
            if (now != last || !active.ok() || active.rows.value(0).value(0) != "0") {
                last = now;
                stable.restart();
            } else if (stable.elapsed() >= 500) {
                break;
            }
        }
        return last;
    }

    // Requests the gateway has logged with this status.
    int logged(const QByteArray& line) {
        QFile log(dir + QStringLiteral("/gateway.log"));
        return log.open(QIODevice::ReadOnly) ? int(log.readAll().count(line)) : -1;
    }
};

void SessionRefreshTest::initTestCase() {
    QVERIFY(home.isValid());
    QCOMPARE(run({QStringLiteral("start"), QStringLiteral("--fresh")}), 0);
    env = load_stack_env(dir);
    QVERIFY2(env.ok(), qPrintable(env.error));
    qputenv("HOME", home.path().toUtf8());
    qputenv("SUPABASE_URL", env.supabase_url.toUtf8());
    qputenv("SUPABASE_ANON_KEY", env.anon_key.toUtf8());
    qputenv("LOGIN_PAGE_URL", "http://127.0.0.1:1/login");
    load_settings();
    MainWindow::initial_port = 0;
}

void SessionRefreshTest::init() {
    QFile::remove(app_settings().TOKEN_FILE);
    QFile::remove(Outbox::path_beside(app_settings().TOKEN_FILE));
}

void SessionRefreshTest::cleanup() {
    set_cloud_client_factory({});
    delete window;
    window = nullptr;
}

// A clock an hour behind the backend's: the token looks valid here, the backend says it has
// expired, and the client renews and tries that call again, once.
void SessionRefreshTest::client_renews_after_an_expired_answer() {
    StackUser user;
    const SessionTokens first = sign_in(user);
    QVERIFY2(user.ok(), qPrintable(user.error));
    SupabaseClientOptions options;
    options.renew_margin = std::chrono::seconds(-3600);
    SupabaseClient client(env.supabase_url, env.anon_key, options);
    client.authorize_requests(first.access_token);
    QList<SessionTokens> pairs;
    client.set_refresh_token(first.refresh_token,
                             [&pairs](const SessionTokens& tokens) { pairs << tokens; });

    const int expired_before = logged("POST /rest/v1/clipboard_history 401");
    for (int i = 1; i <= 3; ++i) {
        QTest::qWait(kTokenSeconds * 1000 + 200);
        QCOMPARE(client.insert_clip(user.id, QStringLiteral("clip %1").arg(i)).size(), 1);
    }
    QCOMPARE(pairs.size(), 3);
    QCOMPARE(logged("POST /rest/v1/clipboard_history 401") - expired_before, 3);
    QCOMPARE(stored_clips(user.id), (QStringList{"clip 1", "clip 2", "clip 3"}));
    // Each refresh token works once.
    QCOMPARE(refresh_status(first.refresh_token), 400);
    QCOMPARE(refresh_status(pairs[1].refresh_token), 400);
}

// The window, with the default minute of margin: every call renews first. The clips keep
// coming in over several lifetimes, and the token file's pair changes and stays private.
void SessionRefreshTest::session_lives_past_several_lifetimes() {
    StackUser user;
    const SessionTokens first = sign_in(user);
    QVERIFY2(user.ok(), qPrintable(user.error));
    write_token_file(app_settings().TOKEN_FILE, first.access_token, first.refresh_token);

    ModalDriver boxes({});
    window = new MainWindow;
    QCOMPARE(window->user_id.value_or(QString()), user.id);
    QStringList saved{read_refresh_token(app_settings().TOKEN_FILE)};
    QVERIFY(saved[0] != first.refresh_token);
    for (int i = 1; i <= 3; ++i) {
        QTest::qWait(kTokenSeconds * 1000 + 200);
        window->upload_clip(QStringLiteral("clip %1").arg(i));
        saved << read_refresh_token(app_settings().TOKEN_FILE);
        QCOMPARE(mode_of(app_settings().TOKEN_FILE), 0600);
    }
    QCOMPARE(QSet<QString>(saved.begin(), saved.end()).size(), saved.size());
    QCOMPARE(read_token_file(app_settings().TOKEN_FILE), window->access_token);
    QCOMPARE(stored_clips(user.id), (QStringList{"clip 1", "clip 2", "clip 3"}));
    QCOMPARE(rows(window->history_list), (QStringList{"clip 3", "clip 2", "clip 1"}));
    QVERIFY(boxes.seen.isEmpty());
    QVERIFY(!QFile::exists(Outbox::path_beside(app_settings().TOKEN_FILE)));
}

void SessionRefreshTest::callback_refresh_token_is_spent() {
    StackUser user;
    const SessionTokens first = sign_in(user);
    QVERIFY2(user.ok(), qPrintable(user.error));
    ModalDriver boxes({});
    window = new MainWindow;
    emit window->browser_token_signal(first.access_token, first.refresh_token);
    QTRY_COMPARE(window->user_id.value_or(QString()), user.id);
    QCOMPARE(refresh_status(first.refresh_token), 400);
    const QString saved = read_refresh_token(app_settings().TOKEN_FILE);
    QVERIFY(!saved.isEmpty() && saved != first.refresh_token);
    QVERIFY(boxes.seen.isEmpty());
}

// Signed out elsewhere: the saved pair is refused at the next start, as a rejected token is.
void SessionRefreshTest::revoked_refresh_token_is_a_failed_sign_in() {
    StackUser user;
    const SessionTokens first = sign_in(user);
    QVERIFY2(user.ok(), qPrintable(user.error));
    QCOMPARE(stack_request(env, "POST", "/auth/v1/logout",
                           {{"apikey", env.anon_key.toStdString()},
                            {"Authorization", "Bearer " + first.access_token.toStdString()}})
                 .status,
             204);
    QTest::qWait(kTokenSeconds * 1000 + 200);
    write_token_file(app_settings().TOKEN_FILE, first.access_token, first.refresh_token);
    const QByteArray saved = token_file_text(first.access_token, first.refresh_token);

    ModalDriver boxes({QMessageBox::Ok});
    window = new MainWindow;
    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].title, QStringLiteral("Auth Error"));
    QCOMPARE(window->status_label->text(), QStringLiteral("Status: Authentication Failed"));
    QVERIFY(!window->user_id);
    QFile file(app_settings().TOKEN_FILE);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), saved);
}

void SessionRefreshTest::passing_renewal_failure_keeps_the_session_data() {
    QTest::addColumn<int>("expires_in"); // seconds, of the saved access token
    QTest::addColumn<int>("failure");    // a CloudFailure of the renewal
    QTest::addColumn<bool>("signed_in");
    const int server = int(CloudFailure::Server), network = int(CloudFailure::Network),
              refused = int(CloudFailure::SessionRefused);
    // The client gives a 429 or a 5xx as a Server failure.
    QTest::newRow("429 or 5xx, token still valid") << 30 << server << true;
    QTest::newRow("no answer, token still valid") << 30 << network << true;
    QTest::newRow("503, token expired: cannot start now") << -10 << server << false;
    QTest::newRow("400 invalid grant: the session ends") << 30 << refused << false;
}

// The saved pair at start, when its access token expires within the minute and the renewal
// fails. A failure that passes starts the session with the token that still holds and tries the
// same refresh token again at the next call; the token file stays for the next start in any case.
void SessionRefreshTest::passing_renewal_failure_keeps_the_session() {
    QFETCH(int, expires_in);
    QFETCH(int, failure);
    QFETCH(bool, signed_in);
    const QString access = mint_stack_token(
        env, {{"sub", "u"}, {"exp", QDateTime::currentSecsSinceEpoch() + expires_in}});
    write_token_file(app_settings().TOKEN_FILE, access, QStringLiteral("saved-refresh"));
    const QByteArray saved = token_file_text(access, QStringLiteral("saved-refresh"));
    FakeCloudClient* client = nullptr;
    set_cloud_client_factory([&](const std::optional<QString>&, const std::optional<QString>&) {
        auto c = std::make_unique<FakeCloudClient>();
        c->fail_on["renew_session"] = QStringLiteral("HTTP 503");
        c->fail_kind["renew_session"] = CloudFailure(failure);
        client = c.get();
        return c;
    });
    ModalDriver boxes({QMessageBox::Ok});
    window = new MainWindow;
    QVERIFY(client);
    QFile file(app_settings().TOKEN_FILE);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), saved);
    if (!signed_in) {
        QVERIFY(!window->user_id);
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(window->status_label->text(), QStringLiteral("Status: Authentication Failed"));
        return;
    }
    QVERIFY(boxes.seen.isEmpty());
    QCOMPARE(window->user_id, QStringLiteral("user-1"));
    QCOMPARE(window->access_token, access);
    QVERIFY(client->calls.contains(QStringLiteral("get_user ") + access));
    // Later the renewal works, with the same refresh token, and the new pair is saved.
    client->fail_on.clear();
    client->renew_session();
    QVERIFY(client->calls.contains(QStringLiteral("renew_session saved-refresh")));
    QCOMPARE(read_refresh_token(app_settings().TOKEN_FILE), QStringLiteral("refresh-1"));
    QCOMPARE(window->access_token, QStringLiteral("access-1"));
}

// A pasted token (no refresh token) expires: the clip waits until the next sign-in sends it.
// The stack stops: clips wait, without a box, and go out in order once it is back.
void SessionRefreshTest::outbox_through_an_expiry_and_a_stopped_stack() {
    StackUser user;
    const SessionTokens first = sign_in(user);
    QVERIFY2(user.ok(), qPrintable(user.error));
    ModalDriver boxes({});
    window = new MainWindow;
    window->init_supabase_with_token(first.access_token);
    window->upload_clip("a");
    QTest::qWait(kTokenSeconds * 1000 + 200);
    window->upload_clip("b");
    const Outbox box(Outbox::path_beside(app_settings().TOKEN_FILE));
    QCOMPARE(box.entries(user.id), (QList<OutboxEntry>{{user.id, "b"}}));
    QCOMPARE(stored_clips(user.id), QStringList{"a"});

    window->init_supabase_with_token(first.access_token, first.refresh_token);
    QCOMPARE(stored_clips(user.id), (QStringList{"a", "b"}));
    QVERIFY(!box.holds(user.id));

    QCOMPARE(run({QStringLiteral("stop")}), 0);
    window->upload_clip("c");
    window->upload_clip("d");
    QCOMPARE(box.entries(user.id), (QList<OutboxEntry>{{user.id, "c"}, {user.id, "d"}}));
    QCOMPARE(run({QStringLiteral("start")}), 0);
    QCOMPARE(load_stack_env(dir).supabase_url, env.supabase_url);
    QTest::qWait(kTokenSeconds * 1000 + 200); // and the access token expired meanwhile
    window->upload_clip("e");
    QVERIFY(!box.holds(user.id));
    QCOMPARE(stored_clips(user.id), (QStringList{"a", "b", "c", "d", "e"}));
    QCOMPARE(rows(window->history_list), (QStringList{"e", "d", "c", "b", "a"}));
    QVERIFY(boxes.seen.isEmpty());
}

// The real program sends its outbox at start and is killed at random moments while it does.
// Every clip ends up stored. A clip is stored again only when a kill caught it in flight: the
// backend had stored it, the program had not yet taken it out of the outbox. After each kill the
// rows stored meanwhile are compared with the outbox, so the extra copies are bounded by exactly
// those clips. VANTREL_TEST_SEED=<seed> replays the kill times of a run.
void SessionRefreshTest::killed_program_stores_each_clip_at_least_once() {
    StackUser user = create_stack_user(env);
    QVERIFY2(user.ok(), qPrintable(user.error));
    QTemporaryDir program_home;
    const QString token_file = program_home.filePath(QStringLiteral(".vantrel_auth_token.json"));
    // A token that outlives the test: this is about the outbox.
    write_token_file(token_file, mint_stack_token(env, {{"sub", user.id},
                                                        {"role", "authenticated"},
                                                        {"aud", "authenticated"},
                                                        {"email", user.email}}));
    Outbox box(Outbox::path_beside(token_file));
    QStringList clips;
    for (int i = 1; i <= 40; ++i) {
        clips << QStringLiteral("clip %1").arg(i);
        box.append(user.id, clips.last());
    }

    const quint32 seed = qEnvironmentVariableIsSet("VANTREL_TEST_SEED")
                             ? qEnvironmentVariable("VANTREL_TEST_SEED").toUInt()
                             : QRandomGenerator::system()->generate();
    qInfo("kill times from seed %u (VANTREL_TEST_SEED=%u replays them)", seed, seed);
    QRandomGenerator random(seed);

    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("HOME"), program_home.path());
    e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    int kills = 0;
    int in_flight = 0;
    QStringList stored_before;
    for (int attempt = 0; attempt < 30 && box.holds(user.id); ++attempt) {
        QProcess program;
        program.setProcessEnvironment(e);
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start(QStringLiteral(VANTREL_PROGRAM), {});
        QVERIFY(program.waitForStarted());
        // Start-up takes a while: spread the kills over it and over the sending.
        QTest::qWait(100 + int(random.bounded(quint32(20 * attempt + 50))));
        ::kill(pid_t(program.processId()), SIGKILL);
        program.waitForFinished();
        ++kills;

        // The gateway still finishes a request whose sender has died.
        const QStringList stored_now = settled_clips(user.id);
        QStringList stored_this_run = stored_now;
        for (const QString& clip : stored_before)
            stored_this_run.removeOne(clip);
        const QList<OutboxEntry> waiting = box.entries(user.id);
        for (const QString& clip : stored_this_run)
            if (waiting.contains(OutboxEntry{user.id, clip}))
                ++in_flight;
        stored_before = stored_now;
    }
    // One last run that is left to finish sending.
    QProcess program;
    program.setProcessEnvironment(e);
    program.start(QStringLiteral(VANTREL_PROGRAM), {});
    QVERIFY(program.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(!box.holds(user.id), 30000);
    program.kill();
    program.waitForFinished();

    const QStringList stored = stored_clips(user.id);
    for (const QString& clip : clips)
        QVERIFY2(stored.count(clip) >= 1, qPrintable(clip + " was not stored"));
    const qsizetype extras = stored.size() - clips.size();
    qInfo("seed %u: %d kills, %d clips in flight at a kill, %lld extra copies", seed, kills,
          in_flight, qlonglong(extras));
    QVERIFY2(
        extras <= in_flight,
        qPrintable(QStringLiteral("%1 extra copies, %2 in flight").arg(extras).arg(in_flight)));
}

void SessionRefreshTest::cleanupTestCase() {
    QCOMPARE(run({QStringLiteral("stop")}), 0);
}

QTEST_MAIN(SessionRefreshTest)
#include "test_session_refresh.moc"
