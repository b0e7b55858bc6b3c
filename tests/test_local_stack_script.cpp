// scripts/local-stack.sh on a state directory of its own: start, a second start, stop without
// leftovers, and users, tokens and rows that survive a restart.

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpSocket>
#include <QTest>
#include <QUrl>

#include "stack_env.h"

class LocalStackScriptTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void start_writes_settings();
    void second_start_leaves_the_stack_running();
    void stop_leaves_nothing_running();
    void restart_keeps_users_tokens_and_rows();
    void cleanupTestCase();

private:
    const QString dir = QStringLiteral(VANTREL_TEST_SCRIPT_STACK_DIR);
    StackEnv env;
    StackUser user;
    qint64 gateway_pid = 0;
    qint64 postgres_pid = 0;

    int run(const QStringList& args, QByteArray* output = nullptr) {
        QProcess p;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("VANTREL_STACK_DIR"), dir);
        e.insert(QStringLiteral("VANTREL_BUILD_DIR"), QStringLiteral(VANTREL_BUILD_DIR));
        e.remove(QStringLiteral("VANTREL_STACK_PORT"));
        p.setProcessEnvironment(e);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral(VANTREL_LOCAL_STACK_SCRIPT), args);
        if (!p.waitForFinished(180000))
            return -1;
        const QByteArray out = p.readAll();
        if (output)
            *output = out;
        if (p.exitCode() != 0)
            qWarning("%s", out.constData());
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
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

void LocalStackScriptTest::cleanupTestCase() {
    QCOMPARE(run({QStringLiteral("stop")}), 0);
}

QTEST_GUILESS_MAIN(LocalStackScriptTest)
#include "test_local_stack_script.moc"
