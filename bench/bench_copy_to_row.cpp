// A signed-in window against the local stack on a real X server: the start-up with a saved
// sign-in and a stored history (window shown and exposed; every clip in the list), then the time
// from a copy in another program (xclip) until the clip is row 1 of the window's list, waiting
// (shown at once from the outbox), and until that row is stored (it holds the backend's id, and
// PostgreSQL's newest row is the clip). Both on the stack directly and through a proxy that holds
// every answer back by 300 ms: the row must show within 50 ms either way.
//
//   scripts/local-stack.sh start
//   xvfb-run -a build/bin/bench_copy_to_row [copies (50)] [stored clips (1000)]
//
// VANTREL_STACK_DIR picks the stack (default: .local-stack in the checkout). Each round trip
// signs up a fresh user, stores its history straight into the database and saves its token in a
// temporary home directory; each window gets a session of its own made from those settings, as
// the program makes it.

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <QWindow>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "Vantrel.h"
#include "bench_stack.h"
#include "delay_proxy.h"
#include "history_cache.h"
#include "history_list.h"
#include "main_window.h"
#include "token_file.h"
#include "xclip_copier.h"

namespace {

void print_figures(const char* what, std::vector<double> v) {
    std::printf("  %s, %zu runs: median %.1f ms, min %.1f ms, p90 %.1f ms, max %.1f ms\n", what,
                v.size(), percentile(v, 0.5), *std::min_element(v.begin(), v.end()),
                percentile(v, 0.9), *std::max_element(v.begin(), v.end()));
}

// The clip of the list's row 1.
QString top_row(NumberedListWidget* list) {
    const NumberedRowWidget* row = list->row_widget(0);
    return row && row->num_label->text() == QLatin1String("1") ? row->raw_text : QString();
}

// One round trip: start-ups, then copies into the last window. False when something went wrong.
bool run(const StackEnv& env, int delay_ms, int copies, int stored) {
    const StackUser user = seeded_user(env, stored);
    if (!user.ok()) {
        std::fprintf(stderr, "%s\n", qPrintable(user.error));
        return false;
    }
    write_token_file(app_settings().TOKEN_FILE, user.access_token);
    QUrl url(env.supabase_url);
    std::unique_ptr<DelayProxy> proxy;
    if (delay_ms > 0) {
        proxy =
            std::make_unique<DelayProxy>(quint16(url.port()), std::chrono::milliseconds(delay_ms));
        url.setPort(proxy->port());
    }

    // The first start reads the history from the backend; the others start from the local copy
    // it left.
    std::unique_ptr<MainWindow> window;
    std::vector<double> exposed_at, whole_at;
    for (int i = 0; i < 5; ++i) {
        window.reset();
        QApplication::processEvents();
        QElapsedTimer t;
        t.start();
        window = std::make_unique<MainWindow>(
            new Session(stack_session_options(url.toString(), env.anon_key, true)));
        window->show();
        const bool exposed = wait_until(
            [&] { return window->windowHandle() && window->windowHandle()->isExposed(); }, 10000);
        exposed_at.push_back(ms(t));
        NumberedListWidget* list = window->history_list;
        const bool whole =
            wait_until([&] { return list->count() == stored && list->pending_count() == 0; });
        whole_at.push_back(ms(t));
        // The clipboard is watched once the backend has confirmed the session.
        const bool signed_in =
            wait_until([&] { return window->session()->state() == Session::State::SignedIn; });
        if (!exposed || !whole || !signed_in) {
            std::fprintf(stderr, "the window was not shown signed in with %d rows (it has %d)\n",
                         stored, list->count());
            return false;
        }
    }

    // Copies into the last window, which shows the stored history.
    NumberedListWidget* list = window->history_list;
    std::vector<double> shown, saved;
    std::unique_ptr<XclipCopier> copier;
    for (int i = 0; i < copies; ++i) {
        const QString text = QStringLiteral("Copied text %1 of run %2")
                                 .arg(i)
                                 .arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
        QElapsedTimer t;
        t.start();
        copier = std::make_unique<XclipCopier>(text);
        if (!wait_until([&] { return top_row(list) == text; }, 10000)) {
            std::fprintf(stderr, "copy %d: not shown at the top of the list within 10 s\n", i);
            return false;
        }
        shown.push_back(ms(t));
        if (!wait_until([&] { return top_row(list) == text && list->id_at(0) > 0; }, 10000)) {
            std::fprintf(stderr, "copy %d: not stored within 10 s\n", i);
            return false;
        }
        saved.push_back(ms(t));
        // Checked, not timed: the backend's newest row is the clip, under the row's id.
        const StackQueryResult newest = stack_db_query(
            env,
            QStringLiteral("select content, id from public.clipboard_history where "
                           "user_id = $1::uuid order by created_at desc, id desc limit 1"),
            {user.id});
        if (!newest.ok() || newest.rows.value(0).value(0) != text ||
            newest.rows.value(0).value(1).toLongLong() != list->id_at(0)) {
            std::fprintf(stderr, "copy %d: the newest stored row is not the copied clip %s\n", i,
                         qPrintable(newest.error));
            return false;
        }
    }
    copier.reset();
    window.reset();
    // The next round trip starts without this user's files.
    QFile::remove(app_settings().TOKEN_FILE);
    HistoryCache::remove_file(HistoryCache::path_for(app_settings().TOKEN_FILE, user.id));

    std::printf("%s, a history of %d stored clips\n",
                delay_ms > 0 ? qPrintable(QStringLiteral("%1 ms round trip (proxy)").arg(delay_ms))
                             : "on the stack",
                stored);
    print_figures("start-up with a saved sign-in -> window exposed (first: no local copy)",
                  exposed_at);
    print_figures("start-up with a saved sign-in -> every clip in the list", whole_at);
    print_figures("copy in xclip -> row 1, waiting (xclip start included)", shown);
    print_figures("copy in xclip -> row 1 stored with the backend's id", saved);
    std::fflush(stdout);
    return true;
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
    const StackEnv env = bench_stack_env();
    if (!env.ok())
        return 2;

    // A home of its own for the users' saved sign-ins.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qunsetenv("LOGIN_PAGE_URL");
    load_settings();

    QApplication app(argc, argv);
    std::printf("local stack at %s\n", qPrintable(env.supabase_url));
    for (const int delay : {0, 300})
        if (!run(env, delay, copies, stored))
            return 1;
    return 0;
}
