// Live sync between two programs signed in as one user against the local stack: the time from a
// copy on program A (xclip on A's own X server) until the clip is row 1 of program B's list, then
// what an idle program with live sync on costs: CPU time and wake-ups over a minute.
//
//   scripts/local-stack.sh start
//   build/bin/bench_live_sync [copies (100)] [idle seconds (60)]
//
// A is the real program (<build>/bin/vantrel) on an Xvfb of its own with a home of its own. B is
// a window in this process on Qt's offscreen platform, with a home of its own and a session made
// from it as the program makes one (live sync on): its list is read directly, so the time ends
// when B has put the row on top, without a screenshot's delay.
// VANTREL_STACK_DIR picks the stack (default: .local-stack in the checkout).

#include <QAbstractItemModel>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUuid>
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "Vantrel.h"
#include "bench_stack.h"
#include "history_list.h"
#include "main_window.h"
#include "stack_env.h"
#include "token_file.h"
#include "xclip_copier.h"

namespace {

// The clip of the list's row 1.
QString top_row(NumberedListWidget* list) {
    const NumberedRowWidget* row = list->row_widget(0);
    return row && row->num_label->text() == QLatin1String("1") ? row->raw_text : QString();
}

QByteArray read_file(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One thread's counters from /proc.
struct ThreadUse {
    QString name;
    long long cpu_ns = 0;   // time on a CPU, in nanoseconds
    long long switches = 0; // voluntary + involuntary context switches: its wake-ups
};

std::map<QString, ThreadUse> threads_of(qint64 pid) {
    std::map<QString, ThreadUse> out;
    const QString dir = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& tid : QDir(dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        ThreadUse use;
        use.name = QString::fromUtf8(read_file(dir + '/' + tid + "/comm").trimmed());
        // schedstat: time on a CPU (ns), time waiting for one, time slices.
        use.cpu_ns = read_file(dir + '/' + tid + "/schedstat").split(' ').value(0).toLongLong();
        for (const QByteArray& line : read_file(dir + '/' + tid + "/status").split('\n'))
            if (line.contains("ctxt_switches:"))
                use.switches += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        out[tid] = use;
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    const int copies = argc > 1 ? std::max(1, atoi(argv[1])) : 100;
    const int idle_seconds = argc > 2 ? std::max(1, atoi(argv[2])) : 60;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const StackEnv env = bench_stack_env();
    if (!env.ok())
        return 2;
    const StackUser user = create_stack_user(env);
    if (!user.ok()) {
        std::fprintf(stderr, "%s\n", qPrintable(user.error));
        return 2;
    }

    // B: this process, with a home of its own holding the user's saved sign-in.
    QTemporaryDir home_b, home_a;
    set_program_environment(env.supabase_url, env.anon_key, home_b.path());
    load_settings();
    write_token_file(app_settings().TOKEN_FILE, user.access_token);
    write_token_file(home_a.filePath(QStringLiteral(".vantrel_auth_token.json")),
                     user.access_token);

    quiet_platform_notes();
    QApplication app(argc, argv);

    // A: the real program on an X server of its own. Xvfb picks a free display and writes its
    // number on its standard output.
    QProcess xvfb;
    xvfb.start(QStringLiteral("Xvfb"),
               {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                QStringLiteral("0"), QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"),
                QStringLiteral("tcp")});
    if (!QTest::qWaitFor([&] { return xvfb.canReadLine(); }, 10000)) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 2;
    }
    const QString display = QLatin1Char(':') + QString::fromLatin1(xvfb.readLine().trimmed());
    QProcessEnvironment on_a = QProcessEnvironment::systemEnvironment();
    on_a.insert(QStringLiteral("DISPLAY"), display);
    QProcessEnvironment program_env = on_a;
    program_env.insert(QStringLiteral("HOME"), home_a.path());
    program_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    program_env.insert(QStringLiteral("WAYLAND_DISPLAY"), QString());
    // Nothing opens a browser, should A ever fall back to the browser route.
    const QString stub_dir = home_a.filePath(QStringLiteral("stub"));
    QDir().mkpath(stub_dir);
    QFile::link(QStringLiteral("/bin/true"), stub_dir + QStringLiteral("/xdg-open"));
    program_env.insert(QStringLiteral("PATH"),
                       stub_dir + QLatin1Char(':') + program_env.value(QStringLiteral("PATH")));
    const QString program_log = home_a.filePath(QStringLiteral("program.log"));
    QProcess program;
    program.setProcessEnvironment(program_env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.setStandardOutputFile(program_log);
    program.start(QStringLiteral(VANTREL_PROGRAM), {});
    if (!program.waitForStarted(10000)) {
        std::fprintf(stderr, "the program did not start\n");
        return 2;
    }
    const auto fail = [&](const char* what) {
        std::fprintf(stderr, "%s\nthe program's output:\n%s\n", what,
                     read_file(program_log).constData());
        program.kill();
        program.waitForFinished(5000);
        xvfb.kill();
        xvfb.waitForFinished(5000);
        return 1;
    };

    // The callback listener, should B ever need it, on a free port rather than the real one.
    auto window = std::make_unique<MainWindow>(
        new Session(stack_session_options(env.supabase_url, env.anon_key, true)));
    window->show();
    if (!wait_until([&] { return window->session()->state() == Session::State::SignedIn; }, 10000))
        return fail("B did not sign in");
    // A has signed in and watches its clipboard once one of these copies reaches B's list.
    QElapsedTimer wait;
    wait.start();
    {
        std::unique_ptr<XclipCopier> warm;
        for (int i = 0; top_row(window->history_list).isEmpty(); ++i) {
            if (i == 30)
                return fail("no copy on A reached B within 30 s");
            warm = std::make_unique<XclipCopier>(QStringLiteral("warm-up copy %1").arg(i), on_a);
            (void)QTest::qWaitFor([&] { return !top_row(window->history_list).isEmpty(); }, 1000);
        }
    }
    std::printf("local stack at %s; A (pid %lld) on %s, B in this process\n",
                qPrintable(env.supabase_url), qlonglong(program.processId()), qPrintable(display));
    std::printf("A up and its first copy on B after %.0f ms\n", ms(wait));
    QTest::qWait(500);

    // The row is checked when B's list gets one, and by a coarse timer should that be missed.
    std::vector<double> latencies;
    std::unique_ptr<XclipCopier> copier;
    for (int i = 0; i < copies; ++i) {
        const QString text = QStringLiteral("Copied on A, %1 of run %2")
                                 .arg(i)
                                 .arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
        QEventLoop loop;
        const auto check = [&] {
            if (top_row(window->history_list) == text)
                loop.quit();
        };
        const auto inserted =
            QObject::connect(window->history_list->model(), &QAbstractItemModel::rowsInserted,
                             &loop, [&] { QTimer::singleShot(0, &loop, check); });
        QTimer poll;
        poll.setInterval(20);
        QObject::connect(&poll, &QTimer::timeout, &loop, check);
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        QElapsedTimer t;
        t.start();
        copier = std::make_unique<XclipCopier>(text, on_a);
        poll.start();
        loop.exec();
        const double elapsed = ms(t);
        QObject::disconnect(inserted);
        if (top_row(window->history_list) != text) {
            std::fprintf(stderr, "copy %d: not on top of B's list within 10 s\n", i);
            return fail("a copy was lost");
        }
        latencies.push_back(elapsed);
        // A and B settle before the next copy.
        QTest::qWait(50);
    }
    const StackQueryResult stored = stack_db_query(
        env,
        QStringLiteral("select count(*), count(distinct content) from public.clipboard_history "
                       "where user_id = $1::uuid and content like 'Copied on A, %'"),
        {user.id});
    std::printf("copy on A (xclip start included) -> row 1 on B, %d copies: p50 %.1f ms, "
                "p99 %.1f ms, min %.1f ms, max %.1f ms\n",
                copies, percentile(latencies, 0.5), percentile(latencies, 0.99),
                *std::min_element(latencies.begin(), latencies.end()),
                *std::max_element(latencies.begin(), latencies.end()));
    std::printf("rows stored of these copies: %s, distinct: %s (each once: %d)\n",
                qPrintable(stored.rows.value(0).value(0)),
                qPrintable(stored.rows.value(0).value(1)), copies);

    // Idle: no clipboard owner left on A's display, then a few seconds of quiet before counting.
    copier.reset();
    window.reset();
    QTest::qWait(3000);
    const qint64 pid = program.processId();
    const std::map<QString, ThreadUse> before = threads_of(pid);
    QElapsedTimer idle;
    idle.start();
    QTest::qWait(idle_seconds * 1000);
    const std::map<QString, ThreadUse> after = threads_of(pid);
    const double idle_s = ms(idle) / 1000.0;
    long long cpu_ns = 0, switches = 0;
    std::printf("idle A with live sync on, %.1f s (heartbeat every 25 s):\n", idle_s);
    for (const auto& [tid, now] : after) {
        const auto was = before.find(tid);
        const ThreadUse then = was == before.end() ? ThreadUse{} : was->second;
        const long long t = now.cpu_ns - then.cpu_ns, s = now.switches - then.switches;
        cpu_ns += t;
        switches += s;
        if (s > 0 || t > 0)
            std::printf("  thread %s (%s): %.2f ms CPU, %lld wake-ups\n", qPrintable(tid),
                        qPrintable(now.name), double(t) / 1e6, s);
    }
    std::printf("  all %zu threads: %.2f ms CPU, %lld wake-ups (%.2f a second)\n", after.size(),
                double(cpu_ns) / 1e6, switches, double(switches) / idle_s);

    program.kill();
    program.waitForFinished(5000);
    xvfb.kill();
    xvfb.waitForFinished(5000);
    return 0;
}
