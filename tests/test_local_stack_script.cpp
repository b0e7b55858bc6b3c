// scripts/local-stack.sh on a state directory of its own: start, a second start, stop without
// leftovers, users, tokens and rows that survive a restart, the limit of failed sign-ins per
// client address, and, run as root, what the script makes and removes in /var/tmp.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTest>
#include <QUrl>

#include "stack_env.h"

#include <pwd.h>
#include <unistd.h>

class LocalStackScriptTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void start_writes_settings();
    void second_start_leaves_the_stack_running();
    void stop_leaves_nothing_running();
    void restart_keeps_users_tokens_and_rows();
    void failed_sign_ins_per_address();
    void as_root_hostile_var_tmp_data();
    void as_root_hostile_var_tmp();
    void cleanupTestCase();

private:
    const QString dir = QStringLiteral(VANTREL_TEST_SCRIPT_STACK_DIR);
    StackEnv env;
    StackUser user;
    qint64 gateway_pid = 0;
    qint64 postgres_pid = 0;

    int run(const QStringList& args, QByteArray* output = nullptr, const QString& state = {}) {
        return run_local_stack_script(
            QStringLiteral(VANTREL_LOCAL_STACK_SCRIPT), state.isEmpty() ? dir : state,
            QStringLiteral(VANTREL_BUILD_DIR), args,
            {{QStringLiteral("VANTREL_STACK_AUTH_RATE_LIMIT_ADDRESS"), QStringLiteral("3")}},
            output);
    }
    qint64 pid_in(const QString& file) {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly))
            return 0;
        return f.readLine().trimmed().toLongLong();
    }
    // A process that ended but was not reaped yet (a zombie) counts as gone.
    static bool alive(qint64 pid) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
            return false;
        const QByteArray line = stat.readAll();
        return !line.mid(line.lastIndexOf(')') + 2).startsWith('Z');
    }
    // The real user id of a process, from /proc; -1 when unknown.
    static int uid_of(qint64 pid) {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("Uid:"))
                return line.mid(4).simplified().split(' ').value(0).toInt();
        return -1;
    }
};

void LocalStackScriptTest::initTestCase() {
    QCOMPARE(run({QStringLiteral("start"), QStringLiteral("--fresh")}), 0);
    env = load_stack_env(dir);
    QVERIFY2(env.ok(), qPrintable(env.error));
    gateway_pid = pid_in(dir + QStringLiteral("/gateway.pid"));
    postgres_pid = pid_in(dir + QStringLiteral("/pg/data/postmaster.pid"));
    QVERIFY(alive(gateway_pid));
    QVERIFY(alive(postgres_pid));
}

void LocalStackScriptTest::start_writes_settings() {
    QVERIFY(env.supabase_url.startsWith(QStringLiteral("http://127.0.0.1:")));
    QCOMPARE(env.login_page_url, env.supabase_url + QStringLiteral("/login"));
    QCOMPARE(QFileInfo(env.jwt_secret_file).permissions() & 0x0077, QFileDevice::Permissions());
    QVERIFY(QFile(env.jwt_secret_file).size() >= 32);
    QCOMPARE(run({QStringLiteral("status")}), 0);
    // Only the loopback interface: the gateway's socket is bound to 127.0.0.1, PostgreSQL to none.
    QFile tcp(QStringLiteral("/proc/net/tcp"));
    QVERIFY(tcp.open(QIODevice::ReadOnly));
    const QString port =
        QStringLiteral("%1").arg(QUrl(env.supabase_url).port(), 4, 16, QChar('0')).toUpper();
    const QByteArray table = tcp.readAll();
    QVERIFY(table.contains(("0100007F:" + port + " 00000000:0000 0A").toLatin1()));
    QVERIFY(!table.contains(("00000000:" + port + " 00000000:0000 0A").toLatin1()));
    const auto listen = stack_db_query(env, QStringLiteral("show listen_addresses"));
    QVERIFY2(listen.ok(), qPrintable(listen.error));
    QCOMPARE(listen.rows[0][0], QString());
    // The log names every request's path: for the stack's user only.
    QCOMPARE(QFileInfo(dir + QStringLiteral("/gateway.log")).permissions() & 0x0077,
             QFileDevice::Permissions());
    // Run as root, the gateway is not root.
    if (geteuid() == 0)
        QCOMPARE(uid_of(gateway_pid), int(getpwnam("postgres")->pw_uid));
}

void LocalStackScriptTest::second_start_leaves_the_stack_running() {
    const QString url = env.supabase_url;
    QCOMPARE(run({QStringLiteral("start")}), 0);
    QCOMPARE(pid_in(dir + QStringLiteral("/gateway.pid")), gateway_pid);
    QCOMPARE(pid_in(dir + QStringLiteral("/pg/data/postmaster.pid")), postgres_pid);
    QCOMPARE(load_stack_env(dir).supabase_url, url);
}

void LocalStackScriptTest::stop_leaves_nothing_running() {
    user = create_stack_user(env);
    QVERIFY2(user.ok(), qPrintable(user.error));
    const StackReply added =
        stack_request(env, "POST", "/rest/v1/clipboard_history",
                      {{"apikey", env.anon_key.toStdString()},
                       {"Authorization", "Bearer " + user.access_token.toStdString()}},
                      R"({"content":"kept across restarts"})");
    QCOMPARE(added.status, 201);

    QCOMPARE(run({QStringLiteral("stop")}), 0);
    QVERIFY(!alive(gateway_pid));
    QVERIFY(!alive(postgres_pid));
    QVERIFY(!QFile::exists(dir + QStringLiteral("/pg/.s.PGSQL.5432")));
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(QUrl(env.supabase_url).port()));
    QVERIFY(!socket.waitForConnected(2000));
    QCOMPARE(run({QStringLiteral("status")}), 3);
    QCOMPARE(run({QStringLiteral("stop")}), 0); // stopping a stopped stack is no error
}

void LocalStackScriptTest::restart_keeps_users_tokens_and_rows() {
    QCOMPARE(run({QStringLiteral("start")}), 0);
    const StackEnv again = load_stack_env(dir);
    QCOMPARE(again.supabase_url, env.supabase_url); // the port is reused when it is free
    QCOMPARE(again.anon_key, env.anon_key);
    const httplib::Headers headers{{"apikey", env.anon_key.toStdString()},
                                   {"Authorization", "Bearer " + user.access_token.toStdString()}};
    const StackReply me = stack_request(again, "GET", "/auth/v1/user", headers);
    QCOMPARE(me.status, 200);
    QCOMPARE(me.json().object().value(QStringLiteral("id")).toString(), user.id);
    const StackReply rows =
        stack_request(again, "GET", "/rest/v1/clipboard_history?select=content", headers);
    QCOMPARE(rows.status, 200);
    QCOMPARE(QString::fromUtf8(rows.body),
             QStringLiteral(R"([{"content":"kept across restarts"}])"));
    // The migrations are recorded, so a restart does not apply them again.
    const auto applied = stack_db_query(
        again, QStringLiteral("select count(*) from supabase_migrations.schema_migrations"));
    QVERIFY(applied.ok());
    QVERIFY(applied.rows[0][0].toInt() >= 1);
}

// The script passes VANTREL_STACK_AUTH_RATE_LIMIT_ADDRESS (3 here) to the gateway: failed
// sign-ins from one client address beyond it are refused, whichever e-mail addresses they name,
// and then a right password from that address is refused too.
void LocalStackScriptTest::failed_sign_ins_per_address() {
    const StackEnv again = load_stack_env(dir);
    const auto sign_in = [&again](const QString& email, const QString& password) {
        return stack_request(again, "POST", "/auth/v1/token?grant_type=password",
                             {{"apikey", again.anon_key.toStdString()}},
                             QJsonDocument(QJsonObject{{QStringLiteral("email"), email},
                                                       {QStringLiteral("password"), password}})
                                 .toJson());
    };
    QCOMPARE(sign_in(user.email, user.password).status, 200);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(sign_in(QStringLiteral("guess-%1@example.com").arg(i), QStringLiteral("x")).status,
                 400);
    const StackReply refused = sign_in(QStringLiteral("guess-3@example.com"), QStringLiteral("x"));
    QCOMPARE(refused.status, 429);
    QCOMPARE(refused.json().object().value(QStringLiteral("error_code")).toString(),
             QStringLiteral("over_request_rate_limit"));
    QCOMPARE(sign_in(user.email, user.password).status, 429);
}

// Run as root with a checkout the postgres user cannot enter, the cluster goes to /var/tmp. There,
// other users may have planted directories under the names the script uses, or swapped the one it
// made for something else: the script makes its own with a name nobody can guess, never deletes
// what is not its own, and the gateway runs as postgres.
void LocalStackScriptTest::as_root_hostile_var_tmp_data() {
    QTest::addColumn<bool>("swapped_for_link");
    QTest::newRow("cluster directory taken by another user") << false;
    QTest::newRow("cluster directory swapped for a link") << true;
}

void LocalStackScriptTest::as_root_hostile_var_tmp() {
    QFETCH(bool, swapped_for_link);
    if (geteuid() != 0)
        QSKIP("needs root");
    // getpwnam's answer lives in a static buffer that the next call overwrites: copy it.
    struct Ids {
        uid_t uid;
        gid_t gid;
    };
    const auto ids = [](const char* name) {
        const passwd* pw = getpwnam(name);
        return pw ? Ids{pw->pw_uid, pw->pw_gid} : Ids{uid_t(-1), gid_t(-1)};
    };
    const Ids nobody = ids("nobody"), postgres = ids("postgres");
    QVERIFY(nobody.uid != uid_t(-1) && postgres.uid != uid_t(-1));
    // A state directory that only root can reach, as a checkout under /root is.
    const QString closed = dir + QStringLiteral("-root");
    QDir(closed).removeRecursively();
    QVERIFY(QDir().mkpath(closed + QStringLiteral("/state")));
    QVERIFY(QFile::setPermissions(closed, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ExeOwner));
    const QString state = closed + QStringLiteral("/state");
    const auto plant = [nobody](const QString& path) {
        QDir(path).removeRecursively();
        QVERIFY(QDir().mkpath(path));
        QFile precious(path + QStringLiteral("/precious"));
        QVERIFY(precious.open(QIODevice::WriteOnly));
        QVERIFY(lchown(path.toLocal8Bit().constData(), nobody.uid, nobody.gid) == 0);
    };
    const QString suffix = QUuid::createUuid().toString(QUuid::Id128).left(10);
    // The name an earlier version of the script derived from the state directory's path.
    QProcess hash;
    hash.start(QStringLiteral("sh"),
               {QStringLiteral("-c"),
                QStringLiteral("realpath '%1' | sha256sum | cut -c1-16").arg(state)});
    QVERIFY(hash.waitForFinished());
    const QString guessed =
        QStringLiteral("/var/tmp/vantrel-stack-") + QString::fromLatin1(hash.readAll().trimmed());
    plant(guessed);
    // The state's link to a cluster directory whose name now belongs to someone else.
    const QString taken = QStringLiteral("/var/tmp/vantrel-stack.") + suffix;
    const QString victim = QStringLiteral("/var/tmp/vantrel-victim.") + suffix;
    if (swapped_for_link) {
        plant(victim);
        QVERIFY(QFile::link(victim, taken));
        QVERIFY(lchown(taken.toLocal8Bit().constData(), nobody.uid, nobody.gid) == 0);
    } else {
        plant(taken);
    }
    QVERIFY(QFile::link(taken, state + QStringLiteral("/pg")));
    const auto cleanup = qScopeGuard([&] {
        run({QStringLiteral("stop")}, nullptr, state);
        const QString made = QFileInfo(state + QStringLiteral("/pg")).symLinkTarget();
        if (made.startsWith(QStringLiteral("/var/tmp/vantrel-stack.")) && made != taken)
            QDir(made).removeRecursively();
        QFile::remove(taken);
        for (const QString& path : {guessed, taken, victim, closed})
            QDir(path).removeRecursively();
    });

    QString previous;
    for (int start = 0; start < 2; ++start) {
        QCOMPARE(run({QStringLiteral("start"), QStringLiteral("--fresh")}, nullptr, state), 0);
        // Nothing planted was deleted or followed.
        for (const QString& path : {guessed, swapped_for_link ? victim : taken})
            QVERIFY2(QFile::exists(path + QStringLiteral("/precious")), qPrintable(path));
        QCOMPARE(QFileInfo(guessed).ownerId(), nobody.uid);
        QVERIFY(QFileInfo(taken).isSymLink() == swapped_for_link);
        // The cluster's directory: mktemp's name, postgres's, for postgres only.
        const QString made = QFileInfo(state + QStringLiteral("/pg")).symLinkTarget();
        QVERIFY2(QRegularExpression(QStringLiteral("^/var/tmp/vantrel-stack\\.[A-Za-z0-9]{10}$"))
                     .match(made)
                     .hasMatch(),
                 qPrintable(made));
        QVERIFY(made != taken && made != previous);
        const QFileInfo cluster(made);
        QVERIFY(cluster.isDir() && !cluster.isSymLink());
        QCOMPARE(cluster.ownerId(), postgres.uid);
        QCOMPARE(cluster.permissions() & 0x0077, QFileDevice::Permissions());
        // The previous start's directory was the script's own: --fresh removed it.
        if (!previous.isEmpty())
            QVERIFY(!QFileInfo::exists(previous));
        previous = made;
        // The gateway runs as postgres, reaches the database, and its log is root's only.
        const qint64 pid = pid_in(state + QStringLiteral("/gateway.pid"));
        QVERIFY(alive(pid));
        QCOMPARE(uid_of(pid), int(postgres.uid));
        QCOMPARE(QFileInfo(state + QStringLiteral("/gateway.log")).permissions() & 0x0077,
                 QFileDevice::Permissions());
        const StackEnv root_env = load_stack_env(state);
        QVERIFY2(root_env.ok(), qPrintable(root_env.error));
        const StackUser someone = create_stack_user(root_env);
        QVERIFY2(someone.ok(), qPrintable(someone.error));
    }
}

void LocalStackScriptTest::cleanupTestCase() {
    QCOMPARE(run({QStringLiteral("stop")}), 0);
}

QTEST_GUILESS_MAIN(LocalStackScriptTest)
#include "test_local_stack_script.moc"
