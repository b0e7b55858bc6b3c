// Fetching and showing a long history from the local stack: the time of the select alone, of the
// window's whole load (select and list fill), of a reload over a full list, and the peak memory.
//
//   scripts/local-stack.sh start
//   QT_QPA_PLATFORM=offscreen build/bin/bench_history_fetch 1000
//   QT_QPA_PLATFORM=offscreen build/bin/bench_history_fetch 10000
//
// VANTREL_STACK_DIR picks the stack (default: .local-stack in the checkout). Each run signs up a
// fresh user and stores its clips straight into the database.

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>

#include "Vantrel.h"
#include "cloud_backend.h"
#include "history_list.h"
#include "main_window.h"
#include "stack_env.h"

namespace {

double peak_mb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

double ms(const QElapsedTimer& t) {
    return double(t.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 1000;
    if (qEnvironmentVariableIsEmpty("VANTREL_STACK_DIR"))
        qputenv("VANTREL_STACK_DIR", VANTREL_SOURCE_DIR "/.local-stack");
    const StackEnv env = load_stack_env();
    if (!env.ok()) {
        std::fprintf(stderr, "%s\nStart the stack first: scripts/local-stack.sh start\n",
                     qPrintable(env.error));
        return 2;
    }
    const StackUser user = create_stack_user(env);
    if (!user.ok()) {
        std::fprintf(stderr, "%s\n", qPrintable(user.error));
        return 2;
    }
    // Typical clips: one to three short lines, every third one with a web address.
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
    if (!seeded.ok()) {
        std::fprintf(stderr, "%s\n", qPrintable(seeded.error));
        return 2;
    }

    // A home of its own, so that no saved sign-in of the user's is touched.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qunsetenv("LOGIN_PAGE_URL");
    load_settings();

    QApplication app(argc, argv);
    // The signed-out window starts a sign-in listener: keep it off the real port.
    MainWindow::initial_port = 0;
    MainWindow window;
    window.show();
    QApplication::processEvents();

    window.supabase = make_client(env.supabase_url, env.anon_key);
    const std::optional<CloudUser> me = window.supabase->get_user(user.access_token);
    if (!me) {
        std::fprintf(stderr, "the stack did not accept the new user's token\n");
        return 2;
    }
    window.user_id = me->id;
    window.access_token = user.access_token;
    window.supabase->authorize_requests(user.access_token);
    window.show_signed_in_look(me->email);
    QApplication::processEvents();

    const double before_mb = peak_mb();
    std::vector<double> selects;
    for (int i = 0; i < 3; ++i) {
        QElapsedTimer t;
        t.start();
        const QList<HistoryRecord> records = window.supabase->select_history();
        selects.push_back(ms(t));
        if (records.size() != count) {
            std::fprintf(stderr, "expected %d records, got %lld\n", count,
                         static_cast<long long>(records.size()));
            return 1;
        }
    }
    std::sort(selects.begin(), selects.end());

    QElapsedTimer t;
    t.start();
    window.fetch_history();
    const double load = ms(t);
    t.restart();
    QApplication::processEvents();
    const double paint = ms(t);
    if (window.history_list->count() != count) {
        std::fprintf(stderr, "the list shows %d rows, not %d\n", window.history_list->count(),
                     count);
        return 1;
    }
    t.restart();
    window.handle_sync_action();
    QApplication::processEvents();
    const double reload = ms(t);

    std::printf("history of %d clips from the local stack\n", count);
    std::printf("  select alone (median of 3)      %9.1f ms\n", selects[1]);
    std::printf("  load: select + fill of the list %9.1f ms (fill about %.1f ms)\n", load,
                load - selects[1]);
    std::printf("  first paint afterwards          %9.1f ms\n", paint);
    std::printf("  manual sync over the full list  %9.1f ms\n", reload);
    std::printf("  peak memory                     %9.1f MB (%.1f MB before the loads)\n",
                peak_mb(), before_mb);
    return 0;
}
