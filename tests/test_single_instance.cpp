// One program per user: the real program started twice with one home, the requests a later
// start hands over (and what the socket drops), and a lock left by a program that was killed.

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <memory>
#include <sys/file.h>
#include <thread>
#include <vector>

#include "finished_run.h"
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

// The real program in a home of its own on the test's X server, with no project anywhere: it
// shows its connect page and talks to nobody.
QProcessEnvironment x11_environment(const QString& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    for (const char* name : {"SUPABASE_URL", "SUPABASE_ANON_KEY", "LOGIN_PAGE_URL"})
        env.remove(QString::fromLatin1(name));
    return env;
}

QByteArray focused_window_name() {
    return run_to_end(QStringLiteral("xdotool"),
                      {QStringLiteral("getwindowfocus"), QStringLiteral("getwindowname")}, 5000)
        .output.trimmed();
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
    void a_later_start_hands_its_request_over_data();
    void a_later_start_hands_its_request_over();
    void a_request_nobody_takes_fails();
    void a_start_with_a_request_and_none_running_does_it_itself_data();
    void a_start_with_a_request_and_none_running_does_it_itself();
    void messages_data();
    void messages();
    void two_programs_with_one_home();
    void left_over_lock_file_data();
    void left_over_lock_file();
    void two_starts_take_a_stale_lock_over_once();
};

void SingleInstanceTest::a_later_start_hands_its_request_over_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("shows");
    QTest::addColumn<int>("popups");
    QTest::addColumn<QByteArray>("output");
    QTest::newRow("plain start: raise, and one line") << QStringList() << 1 << 0 << already_running;
    QTest::newRow("--show") << QStringList{"--show"} << 1 << 0 << QByteArray();
    QTest::newRow("--popup") << QStringList{"--popup"} << 0 << 1 << QByteArray();
    QTest::newRow("--popup among Qt's options")
        << QStringList{"-style", "fusion", "--popup"} << 0 << 1 << QByteArray();
}

// A later start hands its request to the running program and ends with 0; only a plain start
// says that the program runs already.
void SingleInstanceTest::a_later_start_hands_its_request_over() {
    QFETCH(QStringList, arguments);
    QFETCH(int, shows);
    QFETCH(int, popups);
    QFETCH(QByteArray, output);
    QTemporaryDir home;
    SingleInstance first(SingleInstance::path_beside(home.filePath(".vantrel_auth_token.json")));
    QCOMPARE(first.acquire(), SingleInstance::Outcome::Acquired);
    first.listen_for_requests();
    QSignalSpy shown(&first, &SingleInstance::show_requested);
    QSignalSpy popped_up(&first, &SingleInstance::popup_requested);

    QProcess second;
    second.setProcessEnvironment(program_environment(home.path()));
    second.start(QStringLiteral(VANTREL_PROGRAM), arguments);
    QVERIFY(second.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 20000);
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(second.readAllStandardOutput(), output);
    QTRY_COMPARE(shown.count() + popped_up.count(), 1);
    QCOMPARE(shown.count(), shows);
    QCOMPARE(popped_up.count(), popups);
    QVERIFY(!QFile::exists(home.filePath(".vantrel_outbox.jsonl")));
}

// The lock is held but nobody listens (a program that hangs): --popup cannot be handed over,
// says so and fails, and starts no second program.
void SingleInstanceTest::a_request_nobody_takes_fails() {
    QTemporaryDir home;
    SingleInstance first(SingleInstance::path_beside(home.filePath(".vantrel_auth_token.json")));
    QCOMPARE(first.acquire(), SingleInstance::Outcome::Acquired);
    const Finished second = run_to_end(QStringLiteral(VANTREL_PROGRAM), {"--popup"}, 20000,
                                       program_environment(home.path()));
    QCOMPARE(second.code, 1);
    QCOMPARE(second.output, QByteArray("Vantrel Cloud is running but did not answer.\n"));
}

void SingleInstanceTest::a_start_with_a_request_and_none_running_does_it_itself_data() {
    QTest::addColumn<QString>("option");
    QTest::newRow("--popup") << QStringLiteral("--popup");
    QTest::newRow("--show") << QStringLiteral("--show");
}

// With no program running, the start becomes the program and then does what it was asked:
// until the popup exists, both bring the window up with the focus (a plain start under this X
// server without a window manager leaves the focus where it was). A later --popup reaches it.
void SingleInstanceTest::a_start_with_a_request_and_none_running_does_it_itself() {
    QFETCH(QString, option);
    QTemporaryDir home;
    const QString lock_path =
        SingleInstance::path_beside(home.filePath(QStringLiteral(".vantrel_auth_token.json")));
    QProcess program;
    program.setProcessEnvironment(x11_environment(home.path()));
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(VANTREL_PROGRAM), {option});
    QVERIFY(program.waitForStarted());
    const auto end = qScopeGuard([&] { kill_if_running(program); });
    QTRY_COMPARE_WITH_TIMEOUT(lock_holder(lock_path), program.processId(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(focused_window_name(), QByteArray("Vantrel Cloud"), 20000);

    const Finished later = run_to_end(QStringLiteral(VANTREL_PROGRAM), {QStringLiteral("--popup")},
                                      20000, x11_environment(home.path()));
    QCOMPARE(later.code, 0);
    QCOMPARE(later.output, QByteArray());
    QCOMPARE(program.state(), QProcess::Running);
    QVERIFY(!program.readAllStandardOutput().contains(already_running));
}

void SingleInstanceTest::messages_data() {
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<int>("shows");
    QTest::addColumn<int>("popups");
    QTest::newRow("show") << QByteArray("show\n") << 1 << 0;
    QTest::newRow("popup") << QByteArray("popup\n") << 0 << 1;
    QTest::newRow("raise, as older programs send") << QByteArray("raise\n") << 1 << 0;
    QTest::newRow("one line a connection") << QByteArray("popup\nshow\nshow\n") << 0 << 1;
    QTest::newRow("unknown") << QByteArray("quit\n") << 0 << 0;
    QTest::newRow("empty line") << QByteArray("\n") << 0 << 0;
    QTest::newRow("carriage return") << QByteArray("popup\r\n") << 0 << 0;
    QTest::newRow("NUL inside") << QByteArray("pop\0up\n", 7) << 0 << 0;
    QTest::newRow("1 KiB line") << QByteArray(1023, 'x') + '\n' << 0 << 0;
    QTest::newRow("over 1 KiB, then a newline") << QByteArray(4000, 'x') + '\n' << 0 << 0;
    QTest::newRow("64 KiB without a newline") << QByteArray(64 * 1024, 'p') << 0 << 0;
    // Closed by the server only once it has waited 5 s for the rest.
    QTest::newRow("no newline") << QByteArray("popup") << 0 << 0;
}

// What a connection to the socket sends: the known lines reach their signals, anything else is
// dropped without effect and the connection closed; the next client is served all the same.
void SingleInstanceTest::messages() {
    QFETCH(QByteArray, message);
    QFETCH(int, shows);
    QFETCH(int, popups);
    QTemporaryDir home;
    SingleInstance server(SingleInstance::path_beside(home.filePath(".vantrel_auth_token.json")));
    QCOMPARE(server.acquire(), SingleInstance::Outcome::Acquired);
    server.listen_for_requests();
    QSignalSpy shown(&server, &SingleInstance::show_requested);
    QSignalSpy popped_up(&server, &SingleInstance::popup_requested);

    QLocalSocket client;
    client.connectToServer(server.server_name());
    QVERIFY(client.waitForConnected(5000));
    QCOMPARE(client.write(message), qint64(message.size()));
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QLocalSocket::UnconnectedState, 10000);
    QTest::qWait(50);
    QCOMPARE(shown.count(), shows);
    QCOMPARE(popped_up.count(), popups);

    QLocalSocket next;
    next.connectToServer(server.server_name());
    QVERIFY(next.waitForConnected(5000));
    next.write("popup\n");
    QTRY_COMPARE_WITH_TIMEOUT(popped_up.count(), popups + 1, 10000);
    QCOMPARE(shown.count(), shows);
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
    QTest::addColumn<bool>("locked"); // a live holder's lock on the file's descriptor
    QTest::addColumn<bool>("taken_over");
    QTest::newRow("holder died") << QByteArray("<dead>\nvantrel\n") << 0 << false << true;
    // A crash between creating the file and writing it: no holder's id.
    QTest::newRow("empty, long ago") << QByteArray() << 60 << false << true;
    QTest::newRow("empty, just now, nobody holds it") << QByteArray() << 0 << false << true;
    QTest::newRow("empty, just now: its holder is writing it")
        << QByteArray() << 0 << true << false;
    QTest::newRow("no id, long ago") << QByteArray("garbage\n") << 60 << false << true;
    QTest::newRow("no id, just now, held") << QByteArray("garbage\n") << 0 << true << false;
}

// A lock file that nobody holds any more is taken over, and only that.
void SingleInstanceTest::left_over_lock_file() {
    QFETCH(QByteArray, content);
    QFETCH(int, age_s);
    QFETCH(bool, locked);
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
    QFile holder(lock_path);
    if (locked) {
        QVERIFY(holder.open(QIODevice::ReadOnly));
        QCOMPARE(::flock(holder.handle(), LOCK_EX | LOCK_NB), 0);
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
