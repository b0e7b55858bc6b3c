// Fetching and showing a long history from the local stack, with 1,000, 10,000 and 50,000 clips:
// the main window's list beside a plain QListWidget of the same texts (the floor).
//
//   scripts/local-stack.sh start
//   QT_QPA_PLATFORM=offscreen build/bin/bench_history_fetch              every case
//   QT_QPA_PLATFORM=offscreen build/bin/bench_history_fetch N window|plain   one case
//
// VANTREL_STACK_DIR picks the stack (default: .local-stack in the checkout). Each case runs in a
// process of its own (for its peak memory), signs up a fresh user and stores its clips straight
// into the database. The stack answers at most its row cap per request (1,000 by default), so the
// history comes in pages.
//
// Figures, in ms, each with the layout and paint that follow: select: Select history alone
// (median of 3); load: the window's fetch (select and fill) at sign-in; reload: the manual sync
// over the full list; on top: one clip stored and put on top; end: a jump to the end of the list;
// memory: the process's peak in MiB.
//
//   QT_QPA_PLATFORM=offscreen build/bin/bench_history_fetch starts [N...]
//
// Starts with a saved sign-in, as a user starts the program: for 1,000, 10,000 and 100,000 clips
// (and 25,000 and 50,000 without a local copy, to show how the cold start grows), cold (no local
// copy) and with a local copy, each on the stack directly and through a proxy that holds every
// answer back by 60 ms, as a hosted project far away would. Times from the first line of main:
// newest: to the first paint of the window with the newest clips in its list (a copy's older
// clips follow in slices); rows: to the first paint with a row for every clip, so that the whole
// history can be scrolled (a row scrolled to before its clip came gets all the clips at once);
// whole: to the first paint with every clip in the list;
// current: until the history is brought up to the backend (the copy's catch-up runs once the
// copy is all in); memory: the process's peak.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QListWidget>
#include <QProcess>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QUrl>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "Vantrel.h"
#include "cloud_backend.h"
#include "history_list.h"
#include "main_window.h"
#include "delay_proxy.h"
#include "stack_env.h"
#include "token_file.h"

namespace {

double peak_mib() {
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

// The layout and paint that an operation leaves pending, as the event loop runs them next.
void settle() {
    QApplication::processEvents();
    QApplication::sendPostedEvents();
}

struct Figures {
    double select = 0;
    double load = 0;
    double reload = 0;
    double on_top = 0;
    double end = 0;
};

QStringList texts_of(const QList<HistoryRecord>& records) {
    QStringList texts;
    texts.reserve(records.size());
    for (const HistoryRecord& record : records)
        texts << record.content;
    return texts;
}

// The stack the benchmark runs against (VANTREL_STACK_DIR, else the checkout's own); says what
// to do when it is not running.
StackEnv bench_stack_env() {
    if (qEnvironmentVariableIsEmpty("VANTREL_STACK_DIR"))
        qputenv("VANTREL_STACK_DIR", VANTREL_SOURCE_DIR "/.local-stack");
    const StackEnv env = load_stack_env();
    if (!env.ok())
        std::fprintf(stderr, "%s\nStart the stack first: scripts/local-stack.sh start\n",
                     qPrintable(env.error));
    return env;
}

// A user with `count` typical clips: one to three short lines, every third one with a web
// address.
StackUser seeded_user(const StackEnv& env, int count) {
    StackUser user = create_stack_user(env);
    if (!user.ok())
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

// The program's own window, signed in as the user: its fetch, sync and upload.
bool bench_window(const StackEnv& env, const StackUser& user, int count, Figures& f) {
    MainWindow window;
    window.show();
    QApplication::processEvents();
    window.supabase = make_client(env.supabase_url, env.anon_key);
    const std::optional<CloudUser> me = window.supabase->get_user(user.access_token);
    if (!me) {
        std::fprintf(stderr, "the stack did not accept the new user's token\n");
        return false;
    }
    window.user_id = me->id;
    window.access_token = user.access_token;
    window.supabase->authorize_requests(user.access_token);
    window.show_signed_in_look(me->email);
    settle();

    QElapsedTimer t;
    t.start();
    window.fetch_history();
    settle();
    f.load = ms(t);
    if (window.history_list->count() != count) {
        std::fprintf(stderr, "the list shows %d rows, not %d\n", window.history_list->count(),
                     count);
        return false;
    }
    t.restart();
    window.handle_sync_action();
    settle();
    f.reload = ms(t);
    t.restart();
    window.upload_clip(QStringLiteral("A new clip with https://example.com/new"));
    settle();
    f.on_top = ms(t);
    t.restart();
    window.history_list->scrollToBottom();
    settle();
    f.end = ms(t);
    return window.history_list->count() == count + 1;
}

// The floor: the same select into a plain QListWidget of the texts.
bool bench_plain(const StackEnv& env, const StackUser& user, int count, Figures& f) {
    QListWidget list;
    list.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list.setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    list.resize(480, 640);
    list.show();
    settle();
    const std::unique_ptr<CloudClient> client = make_client(env.supabase_url, env.anon_key);
    client->authorize_requests(user.access_token);

    QElapsedTimer t;
    t.start();
    list.addItems(texts_of(client->select_history()));
    settle();
    f.load = ms(t);
    t.restart();
    const QStringList again = texts_of(client->select_history());
    list.clear();
    list.addItems(again);
    settle();
    f.reload = ms(t);
    t.restart();
    const QString clip = QStringLiteral("A new clip with https://example.com/new");
    if (client->insert_clip(user.id, clip).isEmpty())
        return false;
    list.insertItem(0, clip);
    list.scrollToTop();
    settle();
    f.on_top = ms(t);
    t.restart();
    list.scrollToBottom();
    settle();
    f.end = ms(t);
    return list.count() == count + 1;
}

int bench_case(int count, bool window) {
    const StackEnv env = bench_stack_env();
    if (!env.ok())
        return 2;
    const StackUser user = seeded_user(env, count);
    if (!user.ok()) {
        std::fprintf(stderr, "%s\n", qPrintable(user.error));
        return 2;
    }

    Figures f;
    {
        const std::unique_ptr<CloudClient> client = make_client(env.supabase_url, env.anon_key);
        client->authorize_requests(user.access_token);
        std::vector<double> selects;
        for (int i = 0; i < 3; ++i) {
            QElapsedTimer t;
            t.start();
            const qsizetype got = client->select_history().size();
            selects.push_back(ms(t));
            if (got != count) {
                std::fprintf(stderr, "expected %d records, got %lld\n", count,
                             static_cast<long long>(got));
                return 1;
            }
        }
        std::sort(selects.begin(), selects.end());
        f.select = selects[1];
    }
    const bool ok = window ? bench_window(env, user, count, f) : bench_plain(env, user, count, f);
    if (!ok)
        return 1;
    std::printf("%6d  %-20s %8.1f %8.1f %8.1f %7.1f %7.1f %8.1f\n", count,
                window ? "window's list" : "QListWidget (floor)", f.select, f.load, f.reload,
                f.on_top, f.end, peak_mib());
    return 0;
}

// Marks the first paint of the list with rows in it, the first with `count` rows (some of them
// may still wait for their clips), and the first with `count` clips.
class PaintWatch : public QObject {
public:
    PaintWatch(NumberedListWidget* list, int count, const QElapsedTimer& clock)
        : list(list), count(count), clock(clock) {
        list->viewport()->installEventFilter(this);
    }
    std::optional<double> first_at;
    std::optional<double> rows_at;
    std::optional<double> painted_at;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !first_at && list->count() > 0)
            first_at = ms(clock);
        if (event->type() == QEvent::Paint && !rows_at && list->count() == count)
            rows_at = ms(clock);
        if (event->type() == QEvent::Paint && !painted_at && list->count() == count &&
            list->pending_count() == 0)
            painted_at = ms(clock);
        return QObject::eventFilter(watched, event);
    }

private:
    NumberedListWidget* list;
    int count;
    const QElapsedTimer& clock;
};

// One start in this process, with the saved sign-in and whatever local copy the home holds.
int bench_start(int count, const QString& label, const QElapsedTimer& since_main) {
    MainWindow window;
    PaintWatch watch(window.history_list, count, since_main);
    window.show();
    QElapsedTimer guard;
    guard.start();
    while (!watch.painted_at && guard.elapsed() < 120000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!watch.painted_at) {
        std::fprintf(stderr, "the window never showed %d rows (it shows %d)\n", count,
                     window.history_list->count());
        return 1;
    }
    // The copy's catch-up, queued for once the window is up.
    settle();
    settle();
    const double current = ms(since_main);
    if (window.history_list->count() != count) {
        std::fprintf(stderr, "the window shows %d rows, not %d\n", window.history_list->count(),
                     count);
        return 1;
    }
    std::printf("%7d  %-22s %9.1f %9.1f %9.1f %9.1f %8.1f\n", count, qPrintable(label),
                watch.first_at.value_or(*watch.painted_at),
                watch.rows_at.value_or(*watch.painted_at), *watch.painted_at, current, peak_mib());
    return 0;
}

int run_starts(const QString& self, const QList<int>& counts) {
    const StackEnv env = bench_stack_env();
    if (!env.ok())
        return 2;
    std::printf(
        "Starts with a saved sign-in; times in ms from the first line of main, memory in "
        "MiB.\n"
        "  clips  start                      newest      rows     whole   current   memory\n");
    int failures = 0;
    const auto child = [&](const QString& home, int count, int delay, bool copy) {
        std::fflush(stdout);
        QProcess process;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("VANTREL_BENCH_HOME"), home);
        process.setProcessEnvironment(e);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(self,
                      {QStringLiteral("start"), QString::number(count), QString::number(delay),
                       copy ? QStringLiteral("copy") : QStringLiteral("cold")});
        if (!process.waitForFinished(-1) || process.exitCode() != 0)
            ++failures;
    };
    for (const int count : counts) {
        const StackUser user = seeded_user(env, count);
        if (!user.ok()) {
            std::fprintf(stderr, "%s\n", qPrintable(user.error));
            return 2;
        }
        QTemporaryDir home;
        write_token_file(QDir(home.path()).filePath(QStringLiteral(".vantrel_auth_token.json")),
                         user.access_token);
        const bool with_copy = count != 25000 && count != 50000;
        for (const int delay : {0, 60}) {
            // No copy: read from the backend, which leaves a current copy for the next start.
            for (const QString& name :
                 QDir(home.path())
                     .entryList({QStringLiteral(".vantrel_history_*")}, QDir::Files | QDir::Hidden))
                QFile::remove(QDir(home.path()).filePath(name));
            child(home.path(), count, delay, false);
            if (with_copy)
                child(home.path(), count, delay, true);
        }
    }
    return failures == 0 ? 0 : 1;
}

int run_all(const QString& self) {
    std::printf("History from the local stack; times in ms with the layout and paint that follow, "
                "memory in MiB.\n"
                " clips  list                   select     load   reload  on top     end   "
                "memory\n");
    int failures = 0;
    for (const char* count : {"1000", "10000", "50000"}) {
        for (const char* kind : {"window", "plain"}) {
            std::fflush(stdout);
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedChannels);
            child.start(self, {QString::fromLatin1(count), QString::fromLatin1(kind)});
            if (!child.waitForFinished(-1) || child.exitCode() != 0)
                ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    QElapsedTimer since_main;
    since_main.start();
    // A home of its own, so that no saved sign-in of the user's is touched; a start shares the
    // one its parent prepared.
    QTemporaryDir own_home;
    const QString home = qEnvironmentVariableIsSet("VANTREL_BENCH_HOME")
                             ? qEnvironmentVariable("VANTREL_BENCH_HOME")
                             : own_home.path();
    qputenv("HOME", home.toUtf8());
    qunsetenv("LOGIN_PAGE_URL");
    // A start: the stack's address, or the proxy's in front of it.
    std::unique_ptr<DelayProxy> proxy;
    const bool start = argc == 5 && std::string_view(argv[1]) == "start";
    if (start) {
        const StackEnv env = bench_stack_env();
        QUrl url(env.supabase_url);
        if (const int delay = std::atoi(argv[3]); delay > 0) {
            proxy =
                std::make_unique<DelayProxy>(quint16(url.port()), std::chrono::milliseconds(delay));
            url.setPort(proxy->port());
        }
        qputenv("SUPABASE_URL", url.toString().toUtf8());
        qputenv("SUPABASE_ANON_KEY", env.anon_key.toUtf8());
    }
    load_settings();

    QApplication app(argc, argv);
    // The signed-out window starts a sign-in listener: keep it off the real port.
    MainWindow::initial_port = 0;
    const QStringList args = QApplication::arguments().mid(1);
    if (start)
        return bench_start(std::max(1, args[1].toInt()),
                           QStringLiteral("%1, %2 ms away").arg(args[3], args[2]), since_main);
    if (!args.isEmpty() && args[0] == u"starts") {
        // Only the counts named, when some are.
        QList<int> counts;
        for (const QString& count : args.mid(1))
            counts.append(std::max(1, count.toInt()));
        if (counts.isEmpty())
            counts = {1000, 10000, 25000, 50000, 100000};
        return run_starts(QApplication::applicationFilePath(), counts);
    }
    if (args.isEmpty())
        return run_all(QApplication::applicationFilePath());
    if (args.size() == 2 && (args[1] == u"window" || args[1] == u"plain"))
        return bench_case(std::max(1, args[0].toInt()), args[1] == u"window");
    std::fprintf(stderr, "usage: bench_history_fetch [N window|plain | starts [N...]]\n");
    return 2;
}
