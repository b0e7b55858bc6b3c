// How long the GUI thread is kept from its event loop over a scripted session against the local
// stack, 60 ms and 300 ms away (a proxy holds every answer back that long): a start with a saved
// sign-in and no local copy, the window closed and started again from the copy, copies through
// the clipboard, the first row deleted with the Delete key, "Delete History" answered Yes, "Cloud
// Sync", and a log-out (the restart replaced). Live sync is on, as in the program.
//
//   scripts/local-stack.sh start
//   build/bin/bench_gui_block [stored clips (1000)] [copies (100)] [--interval MS (50)] [--times]
//
// Two watchdogs, both cheap: a 1 ms timer on the GUI thread records the gap between its ticks,
// and a thread of their own posts an event to the GUI thread every 4 ms and records how long
// each waited to be delivered. A gap over 16 ms is a frame the window could not draw. On a busy
// machine part of a gap is not the program's: each gap is split by the scheduler's statistics of
// the GUI thread (/proc/thread-self/schedstat) into its time on a CPU and its wait for one, and
// the posting thread's own late wake-ups show when the whole process was held (its virtual CPUs
// stopped, say). The program's own part of a gap is what is left without the longer of the two;
// it is the figure to hold to 16 ms. Each gap is named by the phase of the script it fell in and
// by the event the GUI thread was delivering then (its receiver, the receiver's parent and the
// event's type; a queued call, such as a cloud call's answer, is a MetaCall). --times prints when
// each of the longest gaps began in CLOCK_MONOTONIC seconds, to find it in
// `perf record -k CLOCK_MONOTONIC`.
//
// Before the first paint of the window nothing is on screen to answer: blocks there (making the
// window, opening the copy) are printed apart and not counted, as are those of the window closed
// between the two starts.
//
// VANTREL_STACK_DIR picks the stack (default: .local-stack in the checkout). Runs on Qt's
// offscreen platform, where the copies reach the window's clipboard monitor at once.

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QMetaEnum>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "Vantrel.h"
#include "bench_stack.h"
#include "cloud_calls.h"
#include "delay_proxy.h"
#include "history_cache.h"
#include "history_list.h"
#include "history_store.h"
#include "main_window.h"
#include "modal_driver.h"
#include "outbox.h"
#include "restart.h"
#include "thread_times.h"
#include "token_file.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The phase of the script; the watchdogs name each block by the phase it fell in. Phases that
// are not counted have nothing on screen.
struct Phase {
    const char* name;
    bool counted;
};
const Phase phases[] = {
    {"making the window", false},
    {"start, no local copy", true},
    {"closing and making the window again", false},
    {"start, local copy", true},
    {"copies", true},
    {"delete", true},
    {"wipe", true},
    {"Cloud Sync", true},
    {"log-out", true},
};
int phase = 0;

// An event delivery to the GUI thread that held it for a while before the event loop ran again
// (the whole delivery, or its part before a nested event loop, a message box's, began).
struct Delivery {
    Clock::time_point begin, end;
    int depth = 0;
    QString what;
};

// The application, noting each event delivery that holds the GUI thread 4 ms or more before the
// watchdog's next tick. A few pointer reads and two reads of the clock per event.
class WatchedApplication : public QApplication {
public:
    using QApplication::QApplication;

    std::vector<Delivery> long_deliveries;
    bool watching = false;

    bool notify(QObject* receiver, QEvent* event) override {
        // Only the GUI thread's deliveries: the worker threads deliver events of their own.
        if (!watching || QThread::currentThread() != thread())
            return QApplication::notify(receiver, event);
        // Noted before the delivery, which may delete the receiver (a single-shot timer does).
        open.push_back({receiver->metaObject(),
                        receiver->parent() ? receiver->parent()->metaObject() : nullptr,
                        receiver->objectName(), event->type(), Clock::now()});
        const bool result = QApplication::notify(receiver, event);
        end_segment(open.size() - 1, Clock::now());
        open.pop_back();
        return result;
    }
    // The watchdog ticked: an event loop runs inside every delivery under way, which holds the
    // GUI thread no longer from here on.
    void ticked(Clock::time_point now) {
        for (size_t i = 0; i < open.size(); ++i)
            end_segment(i, now);
    }

private:
    struct Open {
        const QMetaObject* type;
        const QMetaObject* parent_type;
        QString name;
        QEvent::Type event;
        Clock::time_point begin;
        bool ended = false; // its first segment is done
    };
    void end_segment(size_t i, Clock::time_point now) {
        Open& d = open[i];
        if (d.ended)
            return;
        d.ended = true;
        if (now - d.begin >= std::chrono::milliseconds(4))
            long_deliveries.push_back({d.begin, now, int(i), describe(d)});
    }
    static QString describe(const Open& d) {
        const char* event = QMetaEnum::fromType<QEvent::Type>().valueToKey(d.event);
        QString text =
            event ? QString::fromLatin1(event) : QStringLiteral("event %1").arg(int(d.event));
        text += QStringLiteral(" to ") + QString::fromLatin1(d.type->className());
        if (!d.name.isEmpty())
            text += QStringLiteral(" \"%1\"").arg(d.name);
        if (d.parent_type)
            text += QStringLiteral(" in ") + QString::fromLatin1(d.parent_type->className());
        return text;
    }
    std::vector<Open> open; // the deliveries under way, outermost first
};

WatchedApplication* watched_app() {
    return static_cast<WatchedApplication*>(QCoreApplication::instance());
}

struct Block {
    Clock::time_point begin;
    double length = 0; // ms
    int phase = 0;
    // Of the length, the GUI thread's time on a CPU and waiting for one (the machine's other
    // work); the rest it slept or waited in a system call (a disk's fsync, say).
    double on_cpu = 0;
    double runnable = 0;
    // Of the length, the time the watchdog's own thread was late too: the whole process was kept
    // from running (a busy machine, or its virtual CPUs stopped), which is not the GUI thread's.
    double stalled = 0;
    // The part that is the program's own: less the waits for a CPU or the stalls, whichever is
    // longer (both come from the same busy machine).
    double own() const { return std::max(0.0, length - std::max(runnable, stalled)); }
    size_t tick = 0; // the tick that ended it
};

// The event another thread posted, stamped with the moment it was posted.
class ProbeEvent : public QEvent {
public:
    static QEvent::Type kind() {
        static const auto type = QEvent::Type(QEvent::registerEventType());
        return type;
    }
    explicit ProbeEvent(Clock::time_point posted) : QEvent(kind()), posted(posted) {}
    const Clock::time_point posted;
};

// Both watchdogs: ticks on the GUI thread, events posted from a thread of their own.
class BlockWatch : public QObject {
public:
    struct Tick {
        float gap; // since the tick before, ms
        float own; // the program's own part of it (Block::own)
        int phase;
    };
    std::vector<Tick> ticks;
    std::vector<Block> blocks; // gaps of 8 ms or more
    std::vector<float> waits;  // of posted events, ms, while counted
    // When the posting thread woke 2 ms or more after it was due: [due, woke].
    std::vector<std::pair<Clock::time_point, Clock::time_point>> late;

    void start() {
        tick.setTimerType(Qt::PreciseTimer);
        tick.setInterval(1);
        connect(&tick, &QTimer::timeout, this, &BlockWatch::ticked);
        times = std::make_unique<ThreadTimes>();
        last_times = times->read();
        last_tick = Clock::now();
        tick.start();
        watched_app()->watching = true;
        running = true;
        poster = std::thread([this] {
            for (Clock::time_point next = Clock::now(); running;) {
                next += std::chrono::milliseconds(4);
                std::this_thread::sleep_until(next);
                const Clock::time_point woke = Clock::now();
                if (woke - next >= std::chrono::milliseconds(2)) {
                    const std::lock_guard<std::mutex> lock(late_mutex);
                    late.emplace_back(next, woke);
                    next = woke;
                }
                QCoreApplication::postEvent(this, new ProbeEvent(woke));
            }
        });
    }
    void stop() {
        if (!tick.isActive())
            return;
        running = false;
        if (poster.joinable())
            poster.join();
        tick.stop();
        watched_app()->watching = false;
        QCoreApplication::removePostedEvents(this);
        // Each gap's stall: how much of it the posting thread was late too.
        for (Block& b : blocks) {
            const Clock::time_point end =
                b.begin + std::chrono::microseconds(qint64(b.length * 1000));
            for (const auto& [due, woke] : late)
                if (due < end && woke > b.begin)
                    b.stalled += ms_between(std::max(due, b.begin), std::min(woke, end));
        }
        for (const Block& b : blocks)
            ticks[b.tick].own = float(b.own());
    }
    ~BlockWatch() override { stop(); }

protected:
    bool event(QEvent* event) override {
        if (event->type() != ProbeEvent::kind())
            return QObject::event(event);
        const auto* probe = static_cast<ProbeEvent*>(event);
        const double wait = ms_between(probe->posted, Clock::now());
        if (phases[phase].counted)
            waits.push_back(float(wait));
        return true;
    }

private:
    void ticked() {
        const Clock::time_point now = Clock::now();
        const std::pair<qint64, qint64> now_times = times->read();
        const double gap = ms_between(last_tick, now);
        const double on_cpu = double(now_times.first - last_times.first) / 1e6;
        const double runnable = double(now_times.second - last_times.second) / 1e6;
        ticks.push_back({float(gap), float(std::max(0.0, gap - runnable)), phase});
        if (gap >= 8)
            blocks.push_back({last_tick, gap, phase, on_cpu, runnable, 0, ticks.size() - 1});
        last_tick = now;
        last_times = now_times;
        watched_app()->ticked(now);
    }

    QTimer tick;
    Clock::time_point last_tick;
    std::mutex late_mutex;
    std::unique_ptr<ThreadTimes> times;
    std::pair<qint64, qint64> last_times;
    std::thread poster;
    std::atomic<bool> running{false};
};

// What the GUI thread delivered during the gap: the deliveries that take a fifth of it or more,
// in their order, each with the ones inside it after a ">". Several of them in a row come from
// one pass over the posted events, in which no timer ticks.
QString doing(const Block& block) {
    const Clock::time_point end =
        block.begin + std::chrono::microseconds(qint64(block.length * 1000));
    std::vector<const Delivery*> found;
    for (const Delivery& d : watched_app()->long_deliveries) {
        const std::chrono::duration<double, std::milli> overlap =
            std::min(end, d.end) - std::max(block.begin, d.begin);
        if (overlap.count() >= block.length / 5)
            found.push_back(&d);
    }
    std::sort(found.begin(), found.end(), [](const Delivery* a, const Delivery* b) {
        return a->begin != b->begin ? a->begin < b->begin : a->depth < b->depth;
    });
    QString text;
    Clock::time_point outer_end;
    for (const Delivery* d : found) {
        if (!text.isEmpty())
            text += d->end <= outer_end ? QStringLiteral(" > ") : QStringLiteral("; ");
        if (d->end > outer_end)
            outer_end = d->end;
        text +=
            QStringLiteral("%1 (%2 ms)").arg(d->what).arg(ms_between(d->begin, d->end), 0, 'f', 1);
    }
    return text.isEmpty() ? QStringLiteral("no delivery of 4 ms or more (the event loop itself)")
                          : text;
}

void print_summary(const char* what, const std::vector<float>& values, const char* unit) {
    const std::vector<double> v(values.begin(), values.end());
    const auto over = std::count_if(v.begin(), v.end(), [](double x) { return x > 16; });
    std::printf("  %s: %zu %s; longest %.1f ms, p99 %.2f ms, p99.9 %.1f ms, over 16 ms: %lld\n",
                what, v.size(), unit, v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()),
                percentile(v, 0.99), percentile(v, 0.999), static_cast<long long>(over));
}

struct Script {
    const StackEnv& env;
    int stored;
    int copies;
    int interval_ms;
    bool times;
};

// Sets the phase; the blocks from now on count for it.
void enter(int next) {
    phase = next;
}

// Waits, then lets what trails the step (live sync's echo, a box closing) fall in its phase.
bool step_done(const std::function<bool()>& done, int timeout_ms = 60000) {
    const bool ok = wait_until(done, timeout_ms);
    run_events_for(1000);
    return ok;
}

bool calls_idle(const Session* session) {
    const CloudCalls* calls = session->findChild<CloudCalls*>();
    return calls && calls->in_flight() == 0;
}

// A started window: signed in, every clip in the list and the history current.
bool started(MainWindow* window, int count) {
    return step_done([&] {
        const NumberedListWidget* list = window->history_list;
        return window->session()->state() == Session::State::SignedIn && list->count() == count &&
               list->pending_count() == 0 && calls_idle(window->session());
    });
}

// Makes the window of a start; the phase `start` begins at its first paint.
std::unique_ptr<MainWindow> make_window(const Session::Options& options, int start) {
    auto window = std::make_unique<MainWindow>(new Session(options));
    struct FirstPaint : QObject {
        int start;
        explicit FirstPaint(int start) : start(start) {}
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint && phase < start)
                enter(start);
            return false;
        }
    };
    auto* watch = new FirstPaint(start);
    watch->setParent(window.get());
    window->history_list->viewport()->installEventFilter(watch);
    window->show();
    return window;
}

bool run(const Script& script, int delay_ms) {
    const StackUser user = seeded_user(script.env, script.stored);
    if (!user.ok()) {
        std::fprintf(stderr, "%s\n", qPrintable(user.error));
        return false;
    }
    write_token_file(app_settings().TOKEN_FILE, user.access_token);
    QUrl url(script.env.supabase_url);
    const DelayProxy proxy(quint16(url.port()), std::chrono::milliseconds(delay_ms));
    url.setPort(proxy.port());
    const Session::Options options =
        stack_session_options(url.toString(), script.env.anon_key, true);

    const auto fail = [](const char* what) {
        std::fprintf(stderr, "%s: %s\n", phases[phase].name, what);
        return false;
    };
    BlockWatch watch;
    watch.start();
    const QElapsedTimer since_start = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    const Clock::time_point started_at = Clock::now();

    enter(0);
    std::unique_ptr<MainWindow> window = make_window(options, 1);
    if (!started(window.get(), script.stored))
        return fail("the window did not show the history");

    enter(2);
    window.reset();
    window = make_window(options, 3);
    if (!started(window.get(), script.stored))
        return fail("the window did not show the local copy and catch up");

    enter(4);
    NumberedListWidget* list = window->history_list;
    int stored = 0;
    QObject::connect(window->session()->history(), &HistoryStore::pending_stored,
                     [&stored] { ++stored; });
    QTimer copier;
    int copied = 0;
    const QString run_id = QUuid::createUuid().toString(QUuid::Id128).left(8);
    QObject::connect(&copier, &QTimer::timeout, [&] {
        QApplication::clipboard()->setText(
            QStringLiteral("Copied text %1 of run %2\nsecond line").arg(copied).arg(run_id));
        if (++copied == script.copies)
            copier.stop();
    });
    copier.start(script.interval_ms);
    if (!step_done([&] { return stored == script.copies && calls_idle(window->session()); }))
        return fail("not every copy was stored");
    const int rows = list->count();

    enter(5);
    bool deleted = false;
    QObject::connect(window->session(), &Session::delete_finished, [&deleted] { deleted = true; });
    list->setFocus();
    list->setCurrentRow(0);
    QTest::keyClick(list, Qt::Key_Delete);
    if (!step_done([&] { return deleted && list->count() == rows - 1; }))
        return fail("the first row was not deleted");

    enter(6);
    {
        ModalDriver boxes({QMessageBox::Yes, QMessageBox::Ok});
        bool wiped = false;
        QObject::connect(window->session(), &Session::wipe_finished, [&wiped] { wiped = true; });
        window->btn_delete->click();
        if (!step_done([&] { return wiped && list->count() == 0; }))
            return fail("the history was not wiped");
    }

    enter(7);
    bool synced = false;
    QObject::connect(window->session(), &Session::sync_finished, [&synced] { synced = true; });
    window->btn_sync->click();
    if (!step_done([&] { return synced; }))
        return fail("the sync did not finish");

    enter(8);
    {
        ModalDriver boxes({QMessageBox::Ok});
        bool replaced = false;
        set_process_replacer([&replaced](const QStringList&) { replaced = true; });
        window->execute_logout_routine();
        const bool restarted = step_done(
            [&] { return replaced && window->session()->state() == Session::State::SignedOut; });
        set_process_replacer({});
        if (!restarted)
            return fail("the log-out did not end in a restart");
    }
    watch.stop();
    const double total_s = since_start.elapsed() / 1000.0;
    window.reset();

    std::printf("%d ms round trip: %d stored clips, %d copies every %d ms; script %.1f s\n",
                delay_ms, script.stored, script.copies, script.interval_ms, total_s);
    std::vector<float> gaps, own;
    for (const BlockWatch::Tick& t : watch.ticks)
        if (phases[t.phase].counted) {
            gaps.push_back(t.gap);
            own.push_back(t.own);
        }
    print_summary("GUI thread, gaps between 1 ms ticks", gaps, "gaps");
    print_summary("the same, the program's own part", own, "gaps");
    print_summary("events posted every 4 ms from another thread, wait", watch.waits, "events");
    std::printf("  per phase, the longest gap and how many over 16 ms, then the same of the "
                "program's\n  own parts (* not counted: nothing on screen):\n");
    for (int p = 0; p < int(std::size(phases)); ++p) {
        double longest = 0, longest_own = 0;
        int over = 0, over_own = 0;
        for (const BlockWatch::Tick& t : watch.ticks)
            if (t.phase == p) {
                longest = std::max(longest, double(t.gap));
                longest_own = std::max(longest_own, double(t.own));
                over += t.gap > 16;
                over_own += t.own > 16;
            }
        std::printf("    %-36s %7.1f ms %3d   %7.1f ms %3d%s\n", phases[p].name, longest, over,
                    longest_own, over_own, phases[p].counted ? "" : " *");
    }
    std::vector<Block> longest = watch.blocks;
    std::sort(longest.begin(), longest.end(),
              [](const Block& a, const Block& b) { return a.own() > b.own(); });
    std::printf("  the gaps with the longest own parts:\n");
    for (size_t i = 0; i < std::min<size_t>(8, longest.size()); ++i) {
        const Block& b = longest[i];
        std::printf("    %6.1f ms (own %.1f; CPU %.1f, waiting for one %.1f, stalled %.1f) at "
                    "%.0f ms, %s%s: %s",
                    b.length, b.own(), b.on_cpu, b.runnable, b.stalled,
                    ms_between(started_at, b.begin), phases[b.phase].name,
                    phases[b.phase].counted ? "" : " *", qPrintable(doing(b)));
        if (script.times)
            std::printf(" [from %.6f s]",
                        std::chrono::duration<double>(b.begin.time_since_epoch()).count());
        std::printf("\n");
    }
    std::fflush(stdout);
    watched_app()->long_deliveries.clear();
    // The next round trip starts without this user's files (log-out took the token and copy).
    QFile::remove(app_settings().TOKEN_FILE);
    HistoryCache::remove_file(HistoryCache::path_for(app_settings().TOKEN_FILE, user.id));
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QList<int> numbers;
    int interval_ms = 50;
    bool times = false;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--interval" && i + 1 < argc)
            interval_ms = std::max(1, QByteArray(argv[++i]).toInt());
        else if (arg == "--times")
            times = true;
        else
            numbers << std::max(0, arg.toInt());
    }
    const int stored = numbers.value(0, 1000);
    const int copies = std::max(1, numbers.value(1, 100));

    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qunsetenv("WAYLAND_DISPLAY");
    const StackEnv env = bench_stack_env();
    if (!env.ok())
        return 2;
    // A home of its own for the users' saved sign-ins, copies and outbox.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qunsetenv("LOGIN_PAGE_URL");
    load_settings();
    quiet_platform_notes();

    WatchedApplication app(argc, argv);
    std::printf("local stack at %s; blocks of the GUI thread over a scripted session\n",
                qPrintable(env.supabase_url));
    const Script script{env, stored, copies, interval_ms, times};
    for (const int delay : {60, 300})
        if (!run(script, delay))
            return 1;
    return 0;
}
