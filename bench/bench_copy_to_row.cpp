// A signed-in window against the local stack on a real X server: the start-up with a saved
// sign-in and a stored history (window made, history loaded, window shown and exposed), then the
// time from a copy in another program (xclip) until the clip's row is stored in PostgreSQL and is
// row 1 of the window's list.
//
//   scripts/local-stack.sh start
//   xvfb-run -a build/bin/bench_copy_to_row [copies (50)] [stored clips (1000)]
//
// VANTREL_STACK_DIR picks the stack (default: .local-stack in the checkout). Each run signs up a
// fresh user, stores its history straight into the database and saves its token in a temporary
// home directory, so the window signs in as it is made.

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "Vantrel.h"
#include "history_list.h"
#include "main_window.h"
#include "stack_env.h"
#include "token_file.h"
#include "xclip_copier.h"

namespace {

double ms(const QElapsedTimer& t) {
    return double(t.nsecsElapsed()) / 1e6;
}

void print_figures(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%s over %zu runs: median %.1f ms, min %.1f ms, p90 %.1f ms, max %.1f ms\n", what,
                v.size(), v[v.size() / 2], v.front(), v[v.size() * 9 / 10], v.back());
}

// The clip of the list's row 1.
QString top_row(NumberedListWidget* list) {
    const NumberedRowWidget* row = list->row_widget(0);
    return row && row->num_label->text() == QLatin1String("1") ? row->raw_text : QString();
}

} // namespace

int main(int argc, char** argv) {
    const int copies = argc > 1 ? std::max(1, atoi(argv[1])) : 50;
    const int stored = argc > 2 ? std::max(0, atoi(argv[2])) : 1000;
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "Needs an X server: xvfb-run -a %s\n", argv[0]);
        return 2;
    }
    // Other programs' copies reach only a real clipboard.
    qputenv("QT_QPA_PLATFORM", "xcb");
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
    const StackQueryResult seeded = stack_db_query(
        env,
        QStringLiteral("insert into public.clipboard_history (user_id, content, created_at) "
                       "select $1::uuid, 'Stored clip number ' || g || "
                       "  case g % 3 when 0 then E'\\nsee https://example.com/items/' || g "
                       "             when 1 then E'\\nsecond line' else '' end, "
                       "  now() - make_interval(secs => g) "
                       "from generate_series(1, $2::int) g"),
        {user.id, QString::number(stored)});
    if (!seeded.ok()) {
        std::fprintf(stderr, "%s\n", qPrintable(seeded.error));
        return 2;
    }

    // A home of its own holding the user's saved sign-in.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("SUPABASE_URL", env.supabase_url.toUtf8());
    qputenv("SUPABASE_ANON_KEY", env.anon_key.toUtf8());
    qunsetenv("LOGIN_PAGE_URL");
    load_settings();
    write_token_file(app_settings().TOKEN_FILE, user.access_token);

    QApplication app(argc, argv);
    // Never the real port, should the window ever fall back to the browser route.
    MainWindow::initial_port = 0;

    std::unique_ptr<MainWindow> window;
    std::vector<double> startups;
    for (int i = 0; i < 5; ++i) {
        window.reset();
        QApplication::processEvents();
        QElapsedTimer t;
        t.start();
        window = std::make_unique<MainWindow>();
        window->show();
        const bool exposed = QTest::qWaitForWindowExposed(window.get(), 10000);
        startups.push_back(ms(t));
        if (!exposed || window->history_list->count() != stored) {
            std::fprintf(stderr, "the window was not shown with %d rows (it has %d)\n", stored,
                         window->history_list->count());
            return 1;
        }
    }

    // Copies into the last window, which shows the stored history.
    std::vector<double> latencies;
    std::unique_ptr<XclipCopier> copier;
    QTimer poll;
    poll.setInterval(1);
    for (int i = 0; i < copies; ++i) {
        const QString text = QStringLiteral("Copied text %1 of run %2")
                                 .arg(i)
                                 .arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
        QEventLoop loop;
        const auto connection = QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (top_row(window->history_list) == text)
                loop.quit();
        });
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        QElapsedTimer t;
        t.start();
        copier = std::make_unique<XclipCopier>(text);
        poll.start();
        loop.exec();
        poll.stop();
        const double elapsed = ms(t);
        QObject::disconnect(connection);
        if (top_row(window->history_list) != text) {
            std::fprintf(stderr, "copy %d: not shown at the top of the list within 10 s\n", i);
            return 1;
        }
        // The row is on screen only after the backend has stored it; checked, not timed.
        const StackQueryResult newest =
            stack_db_query(env,
                           QStringLiteral("select content from public.clipboard_history where "
                                          "user_id = $1::uuid order by created_at desc limit 1"),
                           {user.id});
        if (!newest.ok() || newest.rows.value(0).value(0) != text) {
            std::fprintf(stderr, "copy %d: the newest stored row is not the copied text %s\n", i,
                         qPrintable(newest.error));
            return 1;
        }
        latencies.push_back(elapsed);
    }

    std::printf("local stack at %s, a history of %d stored clips\n", qPrintable(env.supabase_url),
                stored);
    print_figures("start-up with a saved sign-in to the window exposed", startups);
    print_figures("copy in xclip -> row stored and shown as row 1 (xclip start included)",
                  latencies);
    return 0;
}
