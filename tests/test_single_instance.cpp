// One program per user: the real program started twice with one home, and a lock left by a
// program that was killed.

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "single_instance.h"
#include "token_file.h"

namespace {

const QByteArray already_running = "Vantrel Cloud is already running.\n";

// The real program in a home of its own, against a backend that is not there: with a saved
// token it shows the "Auth Error" box from its window's constructor and waits there, running.
// The port of the sign-in callback is never opened, since a token is saved.
QProcessEnvironment program_environment(const QString& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("SUPABASE_URL"), QStringLiteral("http://127.0.0.1:1"));
    env.insert(QStringLiteral("SUPABASE_ANON_KEY"), QStringLiteral("anon-key"));
    env.insert(QStringLiteral("LOGIN_PAGE_URL"), QStringLiteral("http://127.0.0.1:1/login"));
    return env;
}

qint64 lock_holder(const QString& lock_path) {
    QFile file(lock_path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return file.readLine().trimmed().toLongLong();
}

} // namespace

class SingleInstanceTest : public QObject {
    Q_OBJECT

private slots:
    void second_start_prints_a_line_and_raises_the_first();
    void two_programs_with_one_home();
    void left_over_lock_file_data();
    void left_over_lock_file();
    void two_starts_take_a_stale_lock_over_once();
};

// A later start hands a raise request to the running program, prints one line and ends with 0.
void SingleInstanceTest::second_start_prints_a_line_and_raises_the_first() {
    QTemporaryDir home;
    SingleInstance first(SingleInstance::path_beside(home.filePath(".vantrel_auth_token.json")));
    QCOMPARE(first.acquire(), SingleInstance::Outcome::Acquired);
    first.listen_for_raise();
    QSignalSpy raised(&first, &SingleInstance::raise_requested);

    QProcess second;
    second.setProcessEnvironment(program_environment(home.path()));
    second.start(QStringLiteral(VANTREL_PROGRAM), {});
    QVERIFY(second.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 20000);
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(second.readAllStandardOutput(), already_running);
    QTRY_COMPARE(raised.count(), 1);
    QVERIFY(!QFile::exists(home.filePath(".vantrel_outbox.jsonl")));
}

// Two real programs: the second ends at once; once the first is killed, its lock is stale and
// the next start runs.
void SingleInstanceTest::two_programs_with_one_home() {
    QTemporaryDir home;
    const QString token_file = home.filePath(".vantrel_auth_token.json");
    const QString lock_path = SingleInstance::path_beside(token_file);
    write_token_file(token_file, QStringLiteral("saved-token"));

    QProcess first;
    first.setProcessEnvironment(program_environment(home.path()));
    first.start(QStringLiteral(VANTREL_PROGRAM), {});
    QVERIFY(first.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(lock_holder(lock_path), first.processId(), 20000);

    QProcess second;
    second.setProcessEnvironment(program_environment(home.path()));
    second.start(QStringLiteral(VANTREL_PROGRAM), {});
    QVERIFY(second.waitForFinished(20000));
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(second.readAllStandardOutput(), already_running);
    QCOMPARE(first.state(), QProcess::Running);
    QCOMPARE(lock_holder(lock_path), first.processId());

    first.kill(); // SIGKILL: the lock file stays behind
    QVERIFY(first.waitForFinished());
    QVERIFY(QFile::exists(lock_path));

    QProcess third;
    third.setProcessEnvironment(program_environment(home.path()));
    third.start(QStringLiteral(VANTREL_PROGRAM), {});
    QVERIFY(third.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(lock_holder(lock_path), third.processId(), 20000);
    QCOMPARE(third.state(), QProcess::Running);
    third.kill();
    QVERIFY(third.waitForFinished());
    QVERIFY(!third.readAllStandardOutput().contains(already_running));
}

void SingleInstanceTest::left_over_lock_file_data() {
    QTest::addColumn<QByteArray>("content"); // "<dead>" stands for the id of a process that ended
    QTest::addColumn<int>("age_s");
    QTest::addColumn<bool>("taken_over");
    QTest::newRow("holder died") << QByteArray("<dead>\nvantrel\n") << 0 << true;
    // A crash between creating the file and writing it: no holder's id.
    QTest::newRow("empty, long ago") << QByteArray() << 60 << true;
    QTest::newRow("empty, just now: its holder may be writing it") << QByteArray() << 0 << false;
    QTest::newRow("no id, long ago") << QByteArray("garbage\n") << 60 << true;
}

// A lock file that nobody holds any more is taken over, and only that.
void SingleInstanceTest::left_over_lock_file() {
    QFETCH(QByteArray, content);
    QFETCH(int, age_s);
    QFETCH(bool, taken_over);
    QTemporaryDir home;
    const QString lock_path =
        SingleInstance::path_beside(home.filePath(".vantrel_auth_token.json"));
    if (content.startsWith("<dead>")) {
        QProcess ended;
        ended.start(QStringLiteral("true"), {});
        QVERIFY(ended.waitForStarted());
        const qint64 pid = ended.processId();
        QVERIFY(ended.waitForFinished());
        content.replace("<dead>", QByteArray::number(pid));
    }
    {
        QFile file(lock_path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        QVERIFY(file.flush());
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-age_s),
                                 QFileDevice::FileModificationTime));
    }
    SingleInstance instance(lock_path);
    QCOMPARE(instance.acquire(),
             taken_over ? SingleInstance::Outcome::Acquired : SingleInstance::Outcome::HeldByOther);
    if (taken_over)
        QCOMPARE(lock_holder(lock_path), QCoreApplication::applicationPid());
}

// Starts at the same moment that all find a stale lock file: exactly one of them takes it over.
void SingleInstanceTest::two_starts_take_a_stale_lock_over_once() {
    QTemporaryDir home;
    const QString lock_path =
        SingleInstance::path_beside(home.filePath(".vantrel_auth_token.json"));
    constexpr int rounds = 30;
    constexpr int starts = 6;
    for (int round = 0; round < rounds; ++round) {
        {
            QFile file(lock_path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-60),
                                     QFileDevice::FileModificationTime));
        }
        std::vector<std::unique_ptr<SingleInstance>> instances;
        for (int i = 0; i < starts; ++i)
            instances.push_back(std::make_unique<SingleInstance>(lock_path));
        std::atomic<int> ready{0};
        std::atomic<int> acquired{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < starts; ++i)
            threads.emplace_back([&, i] {
                ++ready;
                while (ready.load() < starts) {
                }
                if (instances[i]->acquire(0) == SingleInstance::Outcome::Acquired)
                    ++acquired;
            });
        for (std::thread& thread : threads)
            thread.join();
        QVERIFY2(
            acquired.load() == 1,
            qPrintable(
                QStringLiteral("round %1: %2 starts took it").arg(round).arg(acquired.load())));
        instances.clear();
        QFile::remove(lock_path);
    }
}

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "test_single_instance.moc"
