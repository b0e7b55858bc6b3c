// A session that outlives its access token, and the outbox of the real program, against a stack
// of its own whose access tokens live 2 seconds (VANTREL_STACK_TOKEN_SECONDS).

#include <QDeadlineTimer>
#include <QDir>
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
#include <QUrlQuery>
#include <QUuid>
#include <atomic>
#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <thread>

#include "Vantrel.h"
#include "browser_stub.h"
#include "callback_client.h"
#include "cloud_backend.h"
#include "history_list.h"
#include "list_rows.h"
#include "main_window.h"
#include "modal_driver.h"
#include "outbox.h"
#include "session_fixture.h"
#include "stack_env.h"
#include "stdout_capture.h"
#include "token_file.h"

namespace {

constexpr int kTokenSeconds = 2;

int mode_of(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

QStringList texts_of(const QList<OutboxEntry>& entries) {
    QStringList texts;
    for (const OutboxEntry& entry : entries)
        texts << entry.content;
    return texts;
}

QStringList marked_texts(NumberedListWidget* list) {
    QStringList texts;
    for (const auto& [key, text] : list->marked_rows())
        texts << text;
    return texts;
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
    void killed_program_stores_each_clip_exactly_once();
    void cleanupTestCase();

private:
    const QString dir = QStringLiteral(VANTREL_REFRESH_STACK_DIR);
    StackEnv env;
    QTemporaryDir home;
    BrowserStub browser;
    std::optional<SessionFixture> fixture;
    MainWindow* window = nullptr;
    // How far ahead of the machine's clock the sessions' and clients' clock runs: time that
    // passes for the tokens without the test waiting for it.
    std::atomic<qint64> ahead{0};

    Clock clock() {
        return [this] {
            return QDateTime::currentSecsSinceEpoch() + ahead.load();
        };
    }
    // The sessions made from now on sign in to the stack with real clients on the test's clock.
    void use_the_stack() {
        fixture->options.make_client = [this](const std::optional<QString>& url,
                                              const std::optional<QString>& anon_key) {
            SupabaseClientOptions options;
            options.clock = clock();
            return std::make_unique<SupabaseClient>(url, anon_key, options);
        };
    }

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

    // The user's stored clips, oldest first: "<content>" or, with client ids, "<content> <id>".
    QStringList stored_clips(const QString& user_id, bool with_client_ids = false) {
        const StackQueryResult rows = stack_db_query(
            env,
            QStringLiteral("select content, coalesce(client_id::text, '') from "
                           "public.clipboard_history where user_id = $1 order by created_at, id"),
            {user_id});
        QStringList out;
        for (const QStringList& row : rows.rows)
            out << (with_client_ids ? row[0] + ' ' + row[1] : row[0]);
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
    set_program_environment(env.supabase_url, env.anon_key, home.path());
    load_settings();
}

void SessionRefreshTest::init() {
    ahead = 0;
    fixture.emplace();
    fixture->options.clock = clock();
}

void SessionRefreshTest::cleanup() {
    delete window;
    window = nullptr;
    fixture.reset();
    // Token file, outbox and local copies: each test starts with none.
    for (const QString& name : QDir(home.path()).entryList(QDir::Files | QDir::Hidden))
        QFile::remove(home.filePath(name));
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
// coming in over several lifetimes (by the clock of the session and its client), and the token
// file's pair changes and stays private.
void SessionRefreshTest::session_lives_past_several_lifetimes() {
    use_the_stack();
    StackUser user;
    const SessionTokens first = sign_in(user);
    QVERIFY2(user.ok(), qPrintable(user.error));
    write_token_file(app_settings().TOKEN_FILE, first.access_token, first.refresh_token);
    const int renewals_before = logged("POST /auth/v1/token 200");

    ModalDriver boxes({});
    window = fixture->window();
    QVERIFY(reaches(window->session(), Session::State::SignedIn));
    QCOMPARE(window->session()->user_id(), user.id);
    // Renewed at the start only if half the token's life had passed by then.
    QStringList saved{read_refresh_token(app_settings().TOKEN_FILE)};
    QStringList clips;
    for (int i = 1; i <= 3; ++i) {
        // Past the token's life, and the least time between two renewals.
        ahead += std::max<qint64>(kTokenSeconds, min_renewal_interval.count()) + 1;
        clips << QStringLiteral("clip %1").arg(i);
        window->upload_clip(clips.last());
        QTRY_COMPARE(stored_clips(user.id), clips);
        QTRY_VERIFY(marked_texts(window->history_list).isEmpty());
        saved << read_refresh_token(app_settings().TOKEN_FILE);
        QCOMPARE(mode_of(app_settings().TOKEN_FILE), 0600);
    }
    qInfo("%d renewals while 3 clips were stored",
          logged("POST /auth/v1/token 200") - renewals_before);
    QCOMPARE(QSet<QString>(saved.begin(), saved.end()).size(), saved.size());
    // The saved access token is one of the renewed ones, the user's.
    const std::optional<QString> access = read_token_file(app_settings().TOKEN_FILE);
    QVERIFY(access && *access != first.access_token);
    QCOMPARE(token_claims(*access).value("sub").toString(), user.id);
    QCOMPARE(rows(window->history_list), (QStringList{"clip 3", "clip 2", "clip 1"}));
    QVERIFY(boxes.seen.isEmpty());
    QVERIFY(!QFile::exists(Outbox::path_beside(app_settings().TOKEN_FILE)));
}

// The browser hands back a pair on the callback: its refresh token is exchanged at once, so
// that the one left in the browser's history is spent.
void SessionRefreshTest::callback_refresh_token_is_spent() {
    use_the_stack();
    StackUser user;
    const SessionTokens first = sign_in(user);
    QVERIFY2(user.ok(), qPrintable(user.error));
    ModalDriver boxes({});
    browser.opened.clear();
    window = fixture->window(); // no saved session: the sign-in page opens
    QTRY_COMPARE(browser.opened.size(), 1);
    const QString state = QUrlQuery(browser.opened[0]).queryItemValue(QStringLiteral("state"));
    const int port = window->session()->callback_port();
    const QByteArray target = "/callback?state=" + state.toLatin1() +
                              "&token=" + QUrl::toPercentEncoding(first.access_token) +
                              "&refresh_token=" + QUrl::toPercentEncoding(first.refresh_token);
    CallbackClient visit(quint16(port), {"GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                         QByteArray::number(port) + "\r\n\r\n"});
    QVERIFY(visit.result().answer.startsWith("HTTP/1.0 200 "));

    QVERIFY(reaches(window->session(), Session::State::SignedIn));
    QCOMPARE(window->session()->user_id(), user.id);
    QCOMPARE(refresh_status(first.refresh_token), 400);
    const QString saved = read_refresh_token(app_settings().TOKEN_FILE);
    QVERIFY(!saved.isEmpty() && saved != first.refresh_token);
    QVERIFY(boxes.seen.isEmpty());
}

// Signed out elsewhere: the saved pair is refused at the next start, as a rejected token is.
void SessionRefreshTest::revoked_refresh_token_is_a_failed_sign_in() {
    use_the_stack();
    StackUser user;
    const SessionTokens first = sign_in(user);
    QVERIFY2(user.ok(), qPrintable(user.error));
    QCOMPARE(stack_request(env, "POST", "/auth/v1/logout",
                           {{"apikey", env.anon_key.toStdString()},
                            {"Authorization", "Bearer " + first.access_token.toStdString()}})
                 .status,
             204);
    // The access token has expired by the session's clock: the start must renew it.
    ahead = kTokenSeconds + 1;
    write_token_file(app_settings().TOKEN_FILE, first.access_token, first.refresh_token);
    const QByteArray saved = token_file_text(first.access_token, first.refresh_token);

    ModalDriver boxes({QMessageBox::Ok});
    window = fixture->window();
    QVERIFY(reaches(window->session(), Session::State::SignedOut));
    QTRY_COMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].title, QStringLiteral("Auth Error"));
    QCOMPARE(window->status_label->text(), QStringLiteral("Status: Authentication Failed"));
    QVERIFY(window->session()->user_id().isEmpty());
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
// fails. A failure that passes starts the session with the token that still holds, and the next
// renewal tries the same refresh token again; the token file stays for the next start in any
// case. A scripted client, on a clock of the test's own.
void SessionRefreshTest::passing_renewal_failure_keeps_the_session() {
    QFETCH(int, expires_in);
    QFETCH(int, failure);
    QFETCH(bool, signed_in);
    const qint64 now = 2000000000; // 2033-05-18, whatever the machine's clock says
    fixture->options.clock = [now] {
        return now;
    };
    const QString access =
        mint_stack_token(env, {{"sub", "u"}, {"iat", now - 3600}, {"exp", now + expires_in}});
    write_token_file(app_settings().TOKEN_FILE, access, QStringLiteral("saved-refresh"));
    const QByteArray saved = token_file_text(access, QStringLiteral("saved-refresh"));
    // Read on the worker thread, as Get user runs.
    auto file_at_sign_in = std::make_shared<QByteArray>();
    fixture->prepare = [failure, file_at_sign_in](FakeCloudClient& client) {
        client.on_call = [failure, file_at_sign_in, tries = 0](const QString& call) mutable {
            // The first renewal fails; a later one works.
            if (call.startsWith("renew_session") && ++tries == 1)
                throw CloudError(QStringLiteral("HTTP 503"), CloudFailure(failure));
            if (call.startsWith("get_user")) {
                QFile file(app_settings().TOKEN_FILE);
                if (file.open(QIODevice::ReadOnly))
                    *file_at_sign_in = file.readAll();
            }
        };
    };
    ModalDriver boxes({QMessageBox::Ok});
    window = fixture->window();
    Session* session = window->session();
    if (!signed_in) {
        QVERIFY(reaches(session, Session::State::SignedOut));
        QTRY_COMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen[0].title, QStringLiteral("Auth Error"));
        QVERIFY(session->user_id().isEmpty());
        QCOMPARE(window->status_label->text(), QStringLiteral("Status: Authentication Failed"));
        QFile file(app_settings().TOKEN_FILE);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), saved);
        return;
    }
    QVERIFY(reaches(session, Session::State::SignedIn));
    QCOMPARE(session->user_id(), QStringLiteral("user-1"));
    QVERIFY(fixture->calls().contains(QStringLiteral("get_user ") + access));
    QCOMPARE(*file_at_sign_in, saved);
    // The token is near its end: the session renews it soon, with the same refresh token, and
    // the new pair is saved.
    QTRY_COMPARE(read_refresh_token(app_settings().TOKEN_FILE), QStringLiteral("refresh-1"));
    QCOMPARE(read_token_file(app_settings().TOKEN_FILE), std::optional<QString>("access-1"));
    QCOMPARE(fixture->calls().count(QStringLiteral("renew_session saved-refresh")), 2);
    QVERIFY(boxes.seen.isEmpty());
}

// A pasted token (no refresh token) expires: the clip waits until the next sign-in sends it.
// The stack stops: clips wait, without a box, and go out in order once it is back.
void SessionRefreshTest::outbox_through_an_expiry_and_a_stopped_stack() {
    use_the_stack();
    StackUser user;
    const SessionTokens first = sign_in(user);
    QVERIFY2(user.ok(), qPrintable(user.error));
    ModalDriver boxes({});
    const Outbox box(Outbox::path_beside(app_settings().TOKEN_FILE));
    window = fixture->window();
    window->session()->sign_in_with_token(first.access_token);
    QVERIFY(reaches(window->session(), Session::State::SignedIn));
    window->upload_clip("a");
    QTRY_COMPARE(stored_clips(user.id), QStringList{"a"});
    QTRY_VERIFY(marked_texts(window->history_list).isEmpty());

    // The backend itself must refuse the token: real time passes.
    QTest::qWait(kTokenSeconds * 1000 + 200);
    {
        StdoutCapture out;
        window->upload_clip("b");
        QTRY_VERIFY(out.text().contains(QStringLiteral("Error pushing clipboard entry: ")));
    }
    QCOMPARE(texts_of(box.entries(user.id)), QStringList{"b"});
    QCOMPARE(stored_clips(user.id), QStringList{"a"});
    QCOMPARE(marked_texts(window->history_list), QStringList{"b"});

    // The next sign-in, with a refresh token (a start with the saved pair), sends it.
    write_token_file(app_settings().TOKEN_FILE, first.access_token, first.refresh_token);
    delete window;
    window = fixture->window();
    QVERIFY(reaches(window->session(), Session::State::SignedIn));
    QTRY_COMPARE(stored_clips(user.id), (QStringList{"a", "b"}));
    QTRY_VERIFY(!box.holds(user.id));

    QCOMPARE(run({QStringLiteral("stop")}), 0);
    window->upload_clip("c");
    window->upload_clip("d");
    QCOMPARE(texts_of(box.entries(user.id)), (QStringList{"c", "d"}));
    QTest::qWait(200);
    QCOMPARE(texts_of(box.entries(user.id)), (QStringList{"c", "d"}));
    QCOMPARE(run({QStringLiteral("start")}), 0);
    QCOMPARE(load_stack_env(dir).supabase_url, env.supabase_url);
    ahead += kTokenSeconds + 1; // and the access token expired meanwhile
    window->upload_clip("e");
    QTRY_VERIFY(!box.holds(user.id));
    QTRY_COMPARE(stored_clips(user.id), (QStringList{"a", "b", "c", "d", "e"}));
    QTRY_COMPARE(rows(window->history_list), (QStringList{"e", "d", "c", "b", "a"}));
    QTRY_VERIFY(marked_texts(window->history_list).isEmpty());
    QVERIFY(boxes.seen.isEmpty());
}

// The real program sends its outbox at start and is killed at random moments while it does. Every
// clip ends up stored exactly once: a clip that a kill caught in flight (the backend had stored
// it, the program had not yet taken it out of the outbox) goes again with the same client id, and
// the backend skips it. The outbox holds lines from before clips had ids too: they get theirs on
// disk before they are sent. VANTREL_TEST_SEED=<seed> replays the kill times of a run.
void SessionRefreshTest::killed_program_stores_each_clip_exactly_once() {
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
    QHash<QString, QString> client_id_of;
    for (int i = 1; i <= 40; ++i) {
        clips << QStringLiteral("clip %1").arg(i);
        // The first half as an earlier version left them, without ids.
        const QString client_id =
            i > 20 ? QUuid::createUuid().toString(QUuid::WithoutBraces) : QString();
        box.append(user.id, clips.last(), client_id);
        if (!client_id.isEmpty())
            client_id_of.insert(clips.last(), client_id);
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
        // A program that has already ended has no id: a kill of id 0 would end the whole test
        // run's process group.
        QVERIFY2(program.state() == QProcess::Running,
                 qPrintable(QStringLiteral("the program ended by itself (exit %1, seed %2)")
                                .arg(program.exitCode())
                                .arg(seed)));
        program.kill();
        program.waitForFinished();
        ++kills;

        // The gateway still finishes a request whose sender has died.
        const QStringList stored_now = settled_clips(user.id);
        QStringList stored_this_run = stored_now;
        for (const QString& clip : stored_before)
            stored_this_run.removeOne(clip);
        const QStringList waiting = texts_of(box.entries(user.id));
        for (const QString& clip : stored_this_run)
            if (waiting.contains(clip))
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

    const QStringList stored = settled_clips(user.id);
    qInfo("seed %u: %d kills, %d clips stored while still in the outbox at a kill, %lld rows for "
          "%lld clips",
          seed, kills, in_flight, qlonglong(stored.size()), qlonglong(clips.size()));
    for (const QString& clip : clips)
        QVERIFY2(
            stored.count(clip) == 1,
            qPrintable(QStringLiteral("%1 stored %2 times").arg(clip).arg(stored.count(clip))));
    QCOMPARE(stored.size(), clips.size());
    // Under the ids the clips had, or got once, on disk.
    for (const QString& row : stored_clips(user.id, true)) {
        const QString clip = row.section(' ', 0, 1);
        const QString client_id = row.section(' ', 2);
        QVERIFY2(!client_id.isEmpty(), qPrintable(row));
        if (client_id_of.contains(clip))
            QCOMPARE(client_id, client_id_of.value(clip));
    }
}

void SessionRefreshTest::cleanupTestCase() {
    QCOMPARE(run({QStringLiteral("stop")}), 0);
}

QTEST_MAIN(SessionRefreshTest)
#include "test_session_refresh.moc"
