#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>

#include "restart.h"
#include "single_instance.h"

class RestartTest : public QObject {
    Q_OBJECT

private slots:
    void arguments_survive_qt_and_reach_the_replacer();
    void restart_keeps_process_and_arguments_and_drops_descriptors();
    void failed_restart_throws();
    void restart_passes_the_lock_on();
};

namespace {

// One run of the probe, parsed from its output.
struct ProbeRun {
    QByteArray pid;
    QStringList args;    // raw command line
    QStringList qt_args; // what QApplication left of it
    QList<int> inherit;  // descriptors the first run left open for exec
    QList<int> fds;      // descriptors the second run found open
    QByteArray error;
    int request = -1; // SingleInstance::Request the first run took out of its arguments
    int hidden = -1;  // whether it took --hidden out
};

QList<ProbeRun> run_probe(const QStringList& arguments, const QProcessEnvironment& env,
                          int* exit_code) {
    QList<ProbeRun> runs;
#ifdef VANTREL_RESTART_PROBE
    QProcess probe;
    probe.setProcessEnvironment(env);
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    probe.start(QStringLiteral(VANTREL_RESTART_PROBE), arguments);
    if (!probe.waitForFinished(60000) || probe.exitStatus() != QProcess::NormalExit)
        return runs;
    *exit_code = probe.exitCode();
    for (const QByteArray& line : probe.readAllStandardOutput().split('\n')) {
        const qsizetype space = line.indexOf(' ');
        const QByteArray key = line.left(space), value = line.mid(space + 1);
        if (key == "run")
            runs.append(ProbeRun{});
        else if (runs.isEmpty())
            continue;
        else if (key == "pid")
            runs.last().pid = value;
        else if (key == "arg")
            runs.last().args << QString::fromUtf8(QByteArray::fromHex(value));
        else if (key == "qt-arg")
            runs.last().qt_args << QString::fromUtf8(QByteArray::fromHex(value));
        else if (key == "inherit")
            runs.last().inherit << value.toInt();
        else if (key == "fd")
            runs.last().fds << value.split(' ').first().toInt();
        else if (key == "error")
            runs.last().error = value;
        else if (key == "request")
            runs.last().request = value.toInt();
        else if (key == "hidden")
            runs.last().hidden = value.toInt();
    }
#else
    Q_UNUSED(arguments);
    Q_UNUSED(env);
    Q_UNUSED(exit_code);
#endif
    return runs;
}

} // namespace

void RestartTest::arguments_survive_qt_and_reach_the_replacer() {
    // QApplication drops the options it knows by reordering argv: the copy must not follow.
    char a0[] = "/opt/vantrel/bin/vantrel", a1[] = "-platform", a2[] = "offscreen",
         a3[] = "two words";
    char* argv[] = {a0, a1, a2, a3, nullptr};
    remember_arguments(4, argv);
    argv[1] = a3;
    argv[2] = nullptr;
    a3[0] = 'X';

    const QStringList expected{"/opt/vantrel/bin/vantrel", "-platform", "offscreen", "two words"};
    QCOMPARE(original_arguments(), expected);
    QStringList received;
    set_process_replacer([&received](const QStringList& arguments) { received = arguments; });
    restart_program();
    set_process_replacer(nullptr);
    QCOMPARE(received, expected);
}

void RestartTest::restart_keeps_process_and_arguments_and_drops_descriptors() {
#ifndef VANTREL_RESTART_PROBE
    QSKIP("process replacement is probed on Linux only");
#endif
    // --popup asks the running program once: the restart after log-out must not ask again. Nor
    // does it start hidden as the start at login (--hidden) did.
    const QStringList arguments{"-platform", "offscreen", "plain",     "two words", "--popup",
                                "grüße ✓",   "",          "--opt=a b", "-reverse",  "--hidden"};
    int exit_code = -1;
    const QList<ProbeRun> runs =
        run_probe(arguments, QProcessEnvironment::systemEnvironment(), &exit_code);
    QCOMPARE(runs.size(), 2);
    const ProbeRun &first = runs[0], &second = runs[1];
    QCOMPARE(exit_code, 0);
    QCOMPARE(first.error, QByteArray());

    // The options really were stripped by Qt in the first run, yet the second got them all.
    QVERIFY(!first.qt_args.contains("-platform"));
    QCOMPARE(first.args, QStringList{QStringLiteral(VANTREL_RESTART_PROBE)} + arguments);
    QCOMPARE(first.request, int(SingleInstance::Request::Popup));
    QCOMPARE(first.hidden, 1);
    QStringList replayed = first.args;
    replayed.removeAll(QStringLiteral("--popup"));
    replayed.removeAll(QStringLiteral("--hidden"));
    QCOMPARE(second.args, replayed);
    QCOMPARE(second.pid, first.pid);

    QCOMPARE(first.inherit.size(), 3);
    for (int fd : first.inherit)
        QVERIFY(fd > 2);
    for (int fd : second.fds)
        QVERIFY2(fd <= 2, qPrintable(QStringLiteral("descriptor %1 passed on").arg(fd)));
}

void RestartTest::failed_restart_throws() {
#ifndef VANTREL_RESTART_PROBE
    QSKIP("process replacement is probed on Linux only");
#endif
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("RESTART_PROBE_HUGE_ARGUMENT", "1");
    int exit_code = -1;
    const QList<ProbeRun> runs = run_probe({}, env, &exit_code);
    QCOMPARE(runs.size(), 1); // still the first run
    QCOMPARE(exit_code, 0);
    QCOMPARE(runs[0].error, QByteArray(std::strerror(E2BIG)));
}

// The program holds its single-instance lock when it restarts after log-out: the new image takes
// it over, and at no moment can another program of the user take it.
void RestartTest::restart_passes_the_lock_on() {
#ifndef VANTREL_RESTART_PROBE
    QSKIP("process replacement is probed on Linux only");
#else
    QTemporaryDir home;
    const QString lock_path =
        SingleInstance::path_beside(home.filePath(".vantrel_auth_token.json"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("RESTART_PROBE_LOCK", lock_path);
    QProcess probe;
    probe.setProcessEnvironment(env);
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    probe.start(QStringLiteral(VANTREL_RESTART_PROBE), {});
    QByteArray out;
    while (out.count("lock ") < 2 && probe.waitForReadyRead(30000))
        out += probe.readAllStandardOutput();
    const QList<QByteArray> locks = [&out] {
        QList<QByteArray> found;
        for (const QByteArray& line : out.split('\n'))
            if (line.startsWith("lock "))
                found << line;
        return found;
    }();
    QCOMPARE(locks, (QList<QByteArray>{"lock acquired", "lock acquired"}));
    QVERIFY2(out.count("run ") == 2, out.constData());
    QVERIFY(!out.contains("fd 3 " + QFile::encodeName(lock_path)));

    // The new image holds it: another program of the user (this test) cannot take it.
    SingleInstance other(lock_path);
    QCOMPARE(other.acquire(), SingleInstance::Outcome::HeldByOther);
    probe.closeWriteChannel();
    QVERIFY(probe.waitForFinished(30000));
    QCOMPARE(probe.exitCode(), 0);
    QCOMPARE(other.acquire(), SingleInstance::Outcome::Acquired);
#endif
}

QTEST_GUILESS_MAIN(RestartTest)
#include "test_restart.moc"
