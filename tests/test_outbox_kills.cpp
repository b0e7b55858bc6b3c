// The outbox against the local stack when the program is killed on a clip's road: before an
// insert leaves, while the backend stores it, and after its answer but before the outbox is
// updated. The next run sends what is left, and every clip is stored exactly once, in the order
// copied. The probe (outbox_kill_probe.cpp) is the program; which insert it dies in comes from a
// seed (VANTREL_TEST_SEED replays one).
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <csignal>

#include "outbox.h"
#include "stack_env.h"
#include "token_file.h"

namespace {

constexpr int clip_count = 250; // three inserts: 100, 100 and 50 clips
constexpr int insert_count = 3;
constexpr int batch_rows = 100;

struct ProbeRun {
    int exit_code = -1;
    bool killed = false; // by SIGKILL
    QByteArray output;
};

} // namespace

class OutboxKillsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void every_clip_is_stored_once_after_a_kill_data();
    void every_clip_is_stored_once_after_a_kill();

private:
    ProbeRun run_probe(const QString& home, const QByteArray& point, int insert);
    // One column of the user's rows at the backend, in an order.
    QStringList stored(const StackUser& user, const char* column, const char* order);

    StackEnv env;
    // Which insert each row kills, drawn from the seed in the rows' order.
    QList<int> kill_inserts;
};

void OutboxKillsTest::initTestCase() {
    env = load_stack_env();
    QVERIFY2(env.ok(), qPrintable(env.error));
    const quint32 seed = !qEnvironmentVariableIsEmpty("VANTREL_TEST_SEED")
                             ? quint32(qEnvironmentVariable("VANTREL_TEST_SEED").toULong())
                             : QRandomGenerator::global()->generate();
    qInfo("seed %u (VANTREL_TEST_SEED replays it)", seed);
    QRandomGenerator random(seed);
    for (int row = 0; row < 3; ++row)
        kill_inserts << 1 + int(random.bounded(insert_count));
}

ProbeRun OutboxKillsTest::run_probe(const QString& home, const QByteArray& point, int insert) {
    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("SUPABASE_URL"), env.supabase_url);
    environment.insert(QStringLiteral("SUPABASE_ANON_KEY"), env.anon_key);
    environment.remove(QStringLiteral("LOGIN_PAGE_URL"));
    environment.remove(QStringLiteral("KILL_PROBE_POINT"));
    if (!point.isEmpty()) {
        environment.insert(QStringLiteral("KILL_PROBE_POINT"), QString::fromLatin1(point));
        environment.insert(QStringLiteral("KILL_PROBE_INSERT"), QString::number(insert));
    }
    probe.setProcessEnvironment(environment);
    probe.setProcessChannelMode(QProcess::MergedChannels);
    probe.start(QStringLiteral(VANTREL_KILL_PROBE), {});
    ProbeRun run;
    if (!probe.waitForFinished(90000)) {
        probe.kill();
        probe.waitForFinished();
    }
    run.output = probe.readAll();
    run.exit_code = probe.exitCode();
    // Qt gives the signal's number as the exit code of a process a signal ended.
    run.killed = probe.exitStatus() == QProcess::CrashExit && probe.exitCode() == SIGKILL;
    return run;
}

QStringList OutboxKillsTest::stored(const StackUser& user, const char* column, const char* order) {
    const StackQueryResult result = stack_db_query(
        env,
        QStringLiteral("select %1::text from public.clipboard_history where user_id = $1 "
                       "order by %2")
            .arg(QLatin1String(column), QLatin1String(order)),
        {user.id});
    if (!result.ok())
        qWarning("%s", qPrintable(result.error));
    QStringList contents;
    for (const QStringList& row : result.rows)
        contents << row[0];
    return contents;
}

void OutboxKillsTest::every_clip_is_stored_once_after_a_kill_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<QByteArray>("point");
    // How many inserts the backend has stored when the program dies in insert n: n - 1, or n.
    QTest::addColumn<int>("stored_by_then");
    QTest::newRow("before the insert leaves") << 0 << QByteArray("before") << 0;
    QTest::newRow("during the insert") << 1 << QByteArray("during") << 1;
    QTest::newRow("after the answer, before the outbox update") << 2 << QByteArray("after") << 1;
}

void OutboxKillsTest::every_clip_is_stored_once_after_a_kill() {
    QFETCH(int, row);
    QFETCH(QByteArray, point);
    QFETCH(int, stored_by_then);
    const int insert = kill_inserts.value(row);
    qInfo("kill %s insert %d of %d", point.constData(), insert, insert_count);

    const StackUser user = create_stack_user(env);
    QVERIFY2(user.ok(), qPrintable(user.error));
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString token_file = home.filePath(QStringLiteral(".vantrel_auth_token.json"));
    write_token_file(token_file, user.access_token);
    Outbox outbox(Outbox::path_beside(token_file));
    QStringList copied;
    QStringList client_ids;
    for (int i = 0; i < clip_count; ++i) {
        copied << QStringLiteral("clip %1").arg(i, 3, 10, QLatin1Char('0'));
        client_ids << QUuid::createUuid().toString(QUuid::WithoutBraces);
        outbox.append(user.id, copied.last(), client_ids.last());
    }

    const ProbeRun killed = run_probe(home.path(), point, insert);
    QVERIFY2(killed.killed, killed.output.constData());
    QVERIFY2(killed.output.contains("killed " + point + " insert " + QByteArray::number(insert)),
             killed.output.constData());
    // Where it died: the stored clips are whole inserts, and the outbox still holds the killed
    // one's.
    const int by_then = std::min(clip_count, (insert - 1 + stored_by_then) * batch_rows);
    QCOMPARE(stored(user, "content", "id"), copied.mid(0, by_then));
    QCOMPARE(outbox.entries(user.id).size(), qsizetype(clip_count - (insert - 1) * batch_rows));

    const ProbeRun again = run_probe(home.path(), {}, 0);
    QVERIFY2(!again.killed && again.exit_code == 0, again.output.constData());
    // Once each, in the order copied, by id and by time alike, each under its own client id.
    QCOMPARE(stored(user, "content", "id"), copied);
    QCOMPARE(stored(user, "content", "created_at, id"), copied);
    QCOMPARE(stored(user, "client_id", "id"), client_ids);
    QVERIFY(!QFile::exists(outbox.path()));
}

QTEST_GUILESS_MAIN(OutboxKillsTest)
#include "test_outbox_kills.moc"
