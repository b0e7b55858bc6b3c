#pragma once

// What the benchmarks against the local stack share: the stack's settings, users with a seeded
// history, sessions whose clients are real SupabaseClients, waiting on the event loop without a
// sleep's granularity, and the figures' arithmetic.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "cloud_backend.h"
#include "session.h"
#include "stack_env.h"

inline double ms(const QElapsedTimer& t) {
    return double(t.nsecsElapsed()) / 1e6;
}

// The p-th fraction of the values (0.5 the median, 0.99 the p99), nearest rank.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t rank = size_t(p * double(v.size()) + 0.5);
    return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// The process's peak resident memory so far, in MiB.
inline double peak_mib() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

// The stack the benchmark runs against (VANTREL_STACK_DIR, else the checkout's own); says what
// to do when it is not running.
inline StackEnv bench_stack_env() {
    if (qEnvironmentVariableIsEmpty("VANTREL_STACK_DIR"))
        qputenv("VANTREL_STACK_DIR", VANTREL_SOURCE_DIR "/.local-stack");
    const StackEnv env = load_stack_env();
    if (!env.ok())
        std::fprintf(stderr, "%s\nStart the stack first: scripts/local-stack.sh start\n",
                     qPrintable(env.error));
    return env;
}

// A new user with `count` typical clips stored straight into the database, the newest a second
// ago: one to three short lines, every third one with a web address.
inline StackUser seeded_user(const StackEnv& env, int count) {
    StackUser user = create_stack_user(env);
    if (!user.ok() || count == 0)
        return user;
    const StackQueryResult seeded = stack_db_query(
        env,
        QStringLiteral(
            "insert into public.clipboard_history (user_id, content, created_at) "
            "select $1::uuid, 'Copied text number ' || g || "
            "  case g % 3 when 0 then E'\\nsee https://example.com/items/' || g || '?ref=clip' "
            "             when 1 then E'\\nsecond line\\nthird line of the clip' else '' end, "
            "  now() - make_interval(secs => g) "
            "from generate_series(1, $2::int) g"),
        {user.id, QString::number(count)});
    if (!seeded.ok())
        user.error = seeded.error;
    return user;
}

// A session as the program makes it from this process's settings (HOME, then load_settings()),
// against `url`: real SupabaseClients, the sign-in listener on a free port rather than the real
// one, live sync as asked.
inline Session::Options stack_session_options(const QString& url, const QString& anon_key,
                                              bool live_sync) {
    Session::Options options = Session::Options::from_settings();
    options.supabase_url = url;
    options.anon_key = anon_key;
    options.port = 0;
    options.live_sync = live_sync;
    options.make_client = [](const std::optional<QString>& url,
                             const std::optional<QString>& key) -> std::unique_ptr<CloudClient> {
        return std::make_unique<SupabaseClient>(url, key);
    };
    return options;
}

// Drops the offscreen platform's line about size hints, which it prints for every window shown
// and which would break up the figures; every other message passes as usual.
inline void quiet_platform_notes() {
    static const QtMessageHandler previous = qInstallMessageHandler(nullptr);
    qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
            if (!message.startsWith(QLatin1String("This plugin does not support")))
                previous(type, context, message);
        });
}

// Runs the event loop until `done` holds, checking it every millisecond; false after timeout_ms.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 30000) {
    if (done())
        return true;
    QEventLoop loop;
    QTimer poll;
    poll.setTimerType(Qt::PreciseTimer);
    poll.setInterval(1);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    poll.start();
    loop.exec();
    return done();
}

// Runs the event loop for a while. (QTest::qWait sleeps between its passes, which would show as
// the GUI thread blocked.)
inline void run_events_for(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}
