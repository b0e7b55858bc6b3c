// A window against the local stack whose backend answers one kind of request late (a proxy in
// front of the stack holds those answers back): while the call waits, keys typed into the search
// field show at once and the event loop keeps turning; a copied clip shows at once as waiting and
// becomes stored when the answer comes; the busy texts show, and a second press of their button
// does nothing.
//
// The insert is held 8 s, a stall users have met; the other requests 2 s, to keep the test short.
// That is enough: the window never waits for a call, whatever its length, so a call that blocked
// the event loop would show as a stall of the whole delay, 20 times the 100 ms allowed; and no
// timer of the window or the session runs out between 2 and 8 s while live sync is off.
// VANTREL_TEST_STALL_MS sets one delay for every row.
//
// The machine the tests run on is shared and may be a virtual one whose CPUs stop now and then:
// each stall is printed whole, and the 100 ms bound holds for the program's own part of it (see
// LoopWatch).
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "Vantrel.h"
#include "browser_stub.h"
#include "delay_proxy.h"
#include "history_list.h"
#include "history_store.h"
#include "list_rows.h"
#include "main_window.h"
#include "modal_driver.h"
#include "session.h"
#include "stack_env.h"
#include "thread_times.h"
#include "token_file.h"

namespace {

constexpr qint64 allowed_ms = 100;

// How long this thread has waited for a CPU so far while it could have run (the kernel's
// run-queue time), in microseconds; 0 where the kernel does not tell.
class CpuWait {
public:
    qint64 us() const { return times.read().second / 1000; }

private:
    ThreadTimes times;
};

// A thread on each CPU that does nothing but sleep 1 ms at a time. The times one did not wake
// are its CPU's stalls, which no program escapes: other work on it, or the virtual machine's host
// stopping that CPU for a while. (Measured on a test machine of 2 virtual CPUs under load: a
// plain C loop of 1 ms sleeps pinned to one CPU missed 100 to 160 ms every few seconds, neither
// running nor waiting for that CPU, while the loop on the other CPU went on.)
class ReferenceTickers {
public:
    explicit ReferenceTickers(const QElapsedTimer& clock) : clock(clock) {
        const int cpus = std::max(1, int(::sysconf(_SC_NPROCESSORS_ONLN)));
        for (int cpu = 0; cpu < cpus; ++cpu)
            tickers.push_back(std::make_unique<Ticker>());
        for (int cpu = 0; cpu < cpus; ++cpu)
            tickers[cpu]->thread = std::thread([this, cpu] { run(*tickers[cpu], cpu); });
    }
    ~ReferenceTickers() {
        stop = true;
        for (const auto& ticker : tickers)
            ticker->thread.join();
    }
    ReferenceTickers(const ReferenceTickers&) = delete;
    ReferenceTickers& operator=(const ReferenceTickers&) = delete;

    // How much of the time from `from_us` to `to_us` (on the clock) the ticker of that CPU did not
    // wake in; every CPU's longest, for a CPU without a ticker of its own.
    qint64 stalled_us(int cpu, qint64 from_us, qint64 to_us) const {
        qint64 longest = 0;
        for (int i = 0; i < int(tickers.size()); ++i) {
            if (i != cpu && cpu >= 0 && cpu < int(tickers.size()) && tickers[cpu]->pinned)
                continue;
            const std::lock_guard lock(mutex);
            qint64 total = 0;
            for (const auto& [begin, end] : tickers[i]->gaps)
                total += std::max<qint64>(0, std::min(end, to_us) - std::max(begin, from_us));
            longest = std::max(longest, total);
        }
        return longest;
    }

private:
    struct Ticker {
        std::thread thread;
        std::atomic<bool> pinned{false};
        std::vector<std::pair<qint64, qint64>> gaps;
    };

    void run(Ticker& ticker, int cpu) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        ticker.pinned = ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) == 0;
        qint64 last = clock.nsecsElapsed() / 1000;
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const qint64 now = clock.nsecsElapsed() / 1000;
            if (now - last > 3000) {
                const std::lock_guard lock(mutex);
                ticker.gaps.emplace_back(last, now);
            }
            last = now;
        }
    }

    const QElapsedTimer& clock;
    mutable std::mutex mutex;
    std::vector<std::unique_ptr<Ticker>> tickers;
    std::atomic<bool> stop{false};
};

// A time the event loop of the test's thread did not turn, or that keys took to show.
struct Stall {
    qint64 from_us = 0;
    qint64 to_us = 0;
    qint64 cpu_wait_us = 0; // of the thread, meanwhile
    int cpu_before = -1;    // where the thread ran before and after
    int cpu_after = -1;
    qint64 ms() const { return (to_us - from_us) / 1000; }
};

// Watches the event loop of this thread turn, with a 1 ms timer, and tells its stalls apart from
// the machine's: a stall's own part is what is left once the time the thread waited for a CPU or
// the time the reference ticker of its CPU missed (whichever is longer) is taken out.
class LoopWatch {
public:
    explicit LoopWatch(const QElapsedTimer& clock) : clock(clock), reference(clock) { turned(); }

    struct Run {
        bool done = false;
        qint64 waited_ms = 0; // until it happened
        QList<Stall> stalls;  // longer than 2 ms
    };

    // Runs the loop until `done` holds or `timeout_ms` have passed since the clock started.
    Run run_until(const std::function<bool()>& done, int timeout_ms) {
        Run run;
        QEventLoop loop;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        tick.setInterval(1);
        const auto note_stall = [&] {
            const Stall stall = since_turn();
            if (stall.ms() > 2)
                run.stalls.append(stall);
        };
        QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
            note_stall();
            turned();
            if (done()) {
                run.done = true;
                loop.quit();
            } else if (clock.elapsed() > timeout_ms) {
                loop.quit();
            }
        });
        turned();
        tick.start();
        loop.exec();
        note_stall();
        run.waited_ms = clock.elapsed();
        // The ticker notes a stall once it wakes after it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return run;
    }
    // From `due_ms` on the clock until now, and the time the thread waited for a CPU meanwhile
    // (counted from the loop's last turn, as the thread cannot run a late event before that).
    Stall since(qint64 due_ms) const {
        Stall stall = since_turn();
        stall.from_us = due_ms * 1000;
        return stall;
    }
    qint64 own_ms(const Stall& stall) const {
        const qint64 machine = std::max(stall.cpu_wait_us, reference_ms(stall) * 1000);
        return std::max<qint64>(0, stall.to_us - stall.from_us - machine) / 1000;
    }
    qint64 reference_ms(const Stall& stall) const {
        return std::max(reference.stalled_us(stall.cpu_before, stall.from_us, stall.to_us),
                        reference.stalled_us(stall.cpu_after, stall.from_us, stall.to_us)) /
               1000;
    }

private:
    qint64 now_us() const { return clock.nsecsElapsed() / 1000; }
    Stall since_turn() const {
        return {last_turn_us, now_us(), cpu.us() - last_wait_us, last_cpu, ::sched_getcpu()};
    }
    void turned() {
        last_turn_us = now_us();
        last_wait_us = cpu.us();
        last_cpu = ::sched_getcpu();
    }

    const QElapsedTimer& clock;
    CpuWait cpu;
    ReferenceTickers reference;
    qint64 last_turn_us = 0;
    qint64 last_wait_us = 0;
    int last_cpu = -1;
};

int stall_ms(int row_ms) {
    return qEnvironmentVariableIsSet("VANTREL_TEST_STALL_MS")
               ? qEnvironmentVariableIntValue("VANTREL_TEST_STALL_MS")
               : row_ms;
}

} // namespace

class StalledBackendTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void the_window_never_waits_for_a_stalled_backend_data();
    void the_window_never_waits_for_a_stalled_backend();

private:
    // A window with a session of its own through the proxy; it starts at once.
    MainWindow* open_window();
    QStringList db_history(const StackUser& user);

    StackEnv env;
    std::unique_ptr<DelayProxy> proxy;
    QString proxy_url;
    BrowserStub browser;
    std::unique_ptr<QTemporaryDir> home;
    MainWindow* window = nullptr;
};

void StalledBackendTest::initTestCase() {
    env = load_stack_env();
    QVERIFY2(env.ok(), qPrintable(env.error));
    QUrl url(env.supabase_url);
    proxy = std::make_unique<DelayProxy>(quint16(url.port()), DelayProxy::passing());
    QVERIFY(proxy->port() != 0);
    url.setPort(proxy->port());
    proxy_url = url.toString();
    qputenv("SUPABASE_URL", proxy_url.toUtf8());
    qputenv("SUPABASE_ANON_KEY", env.anon_key.toUtf8());
    qputenv("LOGIN_PAGE_URL", "http://127.0.0.1:1/login");
}

void StalledBackendTest::init() {
    home = std::make_unique<QTemporaryDir>();
    QVERIFY(home->isValid());
    qputenv("HOME", home->path().toUtf8());
    load_settings();
    proxy->set_rule(DelayProxy::passing());
}

void StalledBackendTest::cleanup() {
    delete window;
    window = nullptr;
    proxy->set_rule(DelayProxy::passing());
}

MainWindow* StalledBackendTest::open_window() {
    Session::Options options = Session::Options::from_settings();
    options.port = 0;
    options.live_sync = false;
    options.make_client = [](const std::optional<QString>& url,
                             const std::optional<QString>& key) -> std::unique_ptr<CloudClient> {
        return std::make_unique<SupabaseClient>(url, key);
    };
    delete window;
    window = new MainWindow(new Session(options));
    window->show();
    return window;
}

QStringList StalledBackendTest::db_history(const StackUser& user) {
    return stack_clips(env, user.id);
}

void StalledBackendTest::the_window_never_waits_for_a_stalled_backend_data() {
    QTest::addColumn<QString>("action");
    // The requests whose answers are held back: the starts of their first lines.
    QTest::addColumn<QStringList>("held");
    QTest::addColumn<int>("delay_ms");
    const QStringList select{"GET /rest/v1/clipboard_history"};
    const QStringList remove{"DELETE /rest/v1/clipboard_history"};
    QTest::newRow("insert (a copy)")
        << "copy" << QStringList{"POST /rest/v1/clipboard_history"} << stall_ms(8000);
    QTest::newRow("select (Cloud Sync)") << "sync" << select << stall_ms(2000);
    QTest::newRow("select (the start)") << "start" << select << stall_ms(2000);
    QTest::newRow("delete (one clip)") << "delete" << remove << stall_ms(2000);
    QTest::newRow("delete (the wipe)") << "wipe" << remove << stall_ms(2000);
    QTest::newRow("user (the start)")
        << "start with a copy" << QStringList{"GET /auth/v1/user"} << stall_ms(2000);
}

void StalledBackendTest::the_window_never_waits_for_a_stalled_backend() {
    QFETCH(QString, action);
    QFETCH(QStringList, held);
    QFETCH(int, delay_ms);

    const StackUser user = create_stack_user(env);
    QVERIFY2(user.ok(), qPrintable(user.error));
    const StackQueryResult filled = stack_db_query(
        env,
        QStringLiteral("insert into public.clipboard_history (user_id, content, created_at) "
                       "select $1::uuid, 'older clip ' || g, now() - make_interval(secs => 10 - g) "
                       "from generate_series(1, 3) g"),
        {user.id});
    QVERIFY2(filled.ok(), qPrintable(filled.error));
    const QStringList before = db_history(user);
    write_token_file(app_settings().TOKEN_FILE, user.access_token);
    const QString signed_in = QStringLiteral("Status: Authenticated (%1)").arg(user.email);
    // Answers Yes to the wipe's question and closes any other box, noting each.
    ModalDriver boxes({QMessageBox::Yes});

    const bool at_start = action.startsWith(QLatin1String("start"));
    if (action == QLatin1String("start with a copy")) {
        // A first session leaves the local copy that the start under test shows.
        open_window();
        QTRY_COMPARE(rows(window->history_list), before);
        QTRY_VERIFY(window->session()->history()->copy_has_rows());
        delete window;
        window = nullptr;
    }
    if (!at_start) {
        open_window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QTRY_COMPARE(window->session()->state(), Session::State::SignedIn);
        QTRY_COMPARE(rows(window->history_list), before);
    }

    std::vector<std::string> prefixes;
    for (const QString& prefix : held)
        prefixes.push_back(prefix.toStdString());
    proxy->set_rule(DelayProxy::holding(prefixes, std::chrono::milliseconds(delay_ms)));
    const auto held_requests = [&] {
        int n = 0;
        for (const std::string& prefix : prefixes)
            n += proxy->count_requests(prefix);
        return n;
    };
    const int held_before = held_requests();

    // The action; then what the window shows while the call waits, whether it has answered, and
    // a second press of the same button.
    std::function<QString()> waiting_looks_wrong;
    std::function<bool()> answered;
    std::function<void()> press_again = [] {
    };
    const QString copied = QStringLiteral("copied clip %1").arg(QUuid::createUuid().toString());
    qint64 deleted_id = 0;
    std::unique_ptr<QSignalSpy> finished;
    QElapsedTimer since_action;
    since_action.start();
    if (at_start) {
        open_window();
        qInfo("window made in %lld ms", since_action.elapsed());
    }
    NumberedListWidget* list = window->history_list;
    QLabel* status = window->status_label;
    Session* session = window->session();
    if (action == QLatin1String("copy")) {
        QApplication::clipboard()->setText(copied);
        waiting_looks_wrong = [=]() -> QString {
            const QList<std::pair<qint64, QString>> marked = list->marked_rows();
            if (list->text_at(0) != copied || list->id_at(0) >= 0 || marked.size() != 1 ||
                marked[0] != std::pair(list->id_at(0), copied))
                return QStringLiteral("the copy is not on top as waiting: id %1, %2 marked")
                    .arg(list->id_at(0))
                    .arg(marked.size());
            return {};
        };
        // At once, before the event loop has turned.
        QCOMPARE(waiting_looks_wrong(), QString());
        answered = [=] {
            return list->id_at(0) > 0;
        };
    } else if (action == QLatin1String("sync")) {
        finished = std::make_unique<QSignalSpy>(session, &Session::sync_finished);
        window->btn_sync->click();
        waiting_looks_wrong = [=]() -> QString {
            return status->text() == QLatin1String("Status: Syncing ...") ? QString()
                                                                          : status->text();
        };
        press_again = [sync = window->btn_sync] {
            sync->click();
        };
        answered = [&] {
            return !finished->isEmpty();
        };
    } else if (action == QLatin1String("delete")) {
        deleted_id = list->id_at(0);
        list->setCurrentRow(0);
        QTest::keyClick(list, Qt::Key_Delete);
        waiting_looks_wrong = [=]() -> QString {
            return list->holds_id(deleted_id) ? QString()
                                              : QStringLiteral("the row went before the answer");
        };
        press_again = [=] {
            list->setCurrentRow(0);
            QTest::keyClick(list, Qt::Key_Delete);
        };
        answered = [=] {
            return !list->holds_id(deleted_id);
        };
    } else if (action == QLatin1String("wipe")) {
        finished = std::make_unique<QSignalSpy>(session, &Session::wipe_finished);
        window->btn_delete->click();
        waiting_looks_wrong = [=]() -> QString {
            return status->text() == QLatin1String("Status: Clearing ...") ? QString()
                                                                           : status->text();
        };
        press_again = [wipe = window->btn_delete] {
            wipe->click();
        };
        answered = [&] {
            return !finished->isEmpty();
        };
    } else if (action == QLatin1String("start")) {
        // Signed in (the user's request passes), no copy: the rows come with the held select.
        waiting_looks_wrong = [=]() -> QString {
            if (session->state() == Session::State::SignedIn && status->text() == signed_in &&
                list->count() == 0)
                return {};
            return QStringLiteral("%1, %2 rows").arg(status->text()).arg(list->count());
        };
        answered = [=] {
            return list->count() == before.size();
        };
    } else {
        // The copy shown while the user's request waits.
        waiting_looks_wrong = [=]() -> QString {
            if (session->state() == Session::State::Connecting &&
                status->text() == QLatin1String("Status: Connecting ...") &&
                list->count() == before.size())
                return {};
            return QStringLiteral("%1, %2 rows").arg(status->text()).arg(list->count());
        };
        answered = [=] {
            return session->state() == Session::State::SignedIn;
        };
    }

    // Keys typed into the search field twice while the call waits, each time from the event loop
    // at a set moment: how late they show is how late the loop took them.
    auto* field = window->findChild<QLineEdit*>(QStringLiteral("history_search_field"));
    QVERIFY(field);
    field->setFocus();
    LoopWatch watch(since_action);
    QStringList problems;
    QList<Stall> keys;
    std::vector<std::unique_ptr<QTimer>> key_timers;
    const auto type_at = [&](int in_ms, bool again) {
        auto& timer = key_timers.emplace_back(std::make_unique<QTimer>());
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        const qint64 due = since_action.elapsed() + in_ms;
        connect(timer.get(), &QTimer::timeout, window, [&, due, again] {
            if (answered())
                problems << QStringLiteral("answered before the keys at %1 ms").arg(due);
            if (const QString wrong = waiting_looks_wrong(); !wrong.isEmpty())
                problems << QStringLiteral("at %1 ms: %2").arg(due).arg(wrong);
            field->clear();
            QTest::keyClicks(field, QStringLiteral("clip"));
            if (field->text() != QLatin1String("clip"))
                problems << QStringLiteral("the field shows \"%1\"").arg(field->text());
            keys << watch.since(due);
            if (again) {
                press_again();
                if (const QString wrong = waiting_looks_wrong(); !wrong.isEmpty())
                    problems << QStringLiteral("after a second press: %1").arg(wrong);
            }
        });
        timer->start(in_ms);
    };
    type_at(delay_ms / 4, true);
    type_at(delay_ms * 3 / 5, false);
    const LoopWatch::Run run = watch.run_until(answered, delay_ms + 20000);
    // The bounds hold for the program's own part of each stall; the rest is the machine's.
    Stall longest;
    qint64 longest_own_ms = 0;
    for (const Stall& stall : run.stalls) {
        if (stall.ms() > longest.ms())
            longest = stall;
        longest_own_ms = std::max(longest_own_ms, watch.own_ms(stall));
    }
    qint64 keys_ms = 0;
    qint64 keys_own_ms = 0;
    for (const Stall& typed : keys) {
        keys_ms = std::max(keys_ms, typed.ms());
        keys_own_ms = std::max(keys_own_ms, watch.own_ms(typed));
    }
    qInfo("%s: held %d ms, answered after %lld ms; longest stall %lld ms (ending %lld ms after "
          "the action; %lld ms of it waiting for a CPU, %lld ms a stall of the machine), longest "
          "own stall %lld ms; keys shown %lld ms after typing (%lld ms own)",
          QTest::currentDataTag(), delay_ms, run.waited_ms, longest.ms(), longest.to_us / 1000,
          longest.cpu_wait_us / 1000, watch.reference_ms(longest), longest_own_ms, keys_ms,
          keys_own_ms);
    QVERIFY2(run.done, "no answer");
    QCOMPARE(keys.size(), 2);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1String("; "))));
    QVERIFY2(longest_own_ms <= allowed_ms,
             qPrintable(QStringLiteral("the event loop stalled %1 ms").arg(longest_own_ms)));
    QVERIFY(keys_own_ms <= allowed_ms);
    // The answer waited for the proxy: the call really was held back all along.
    QVERIFY(run.waited_ms >= delay_ms);
    field->clear();

    // What the answer brought; a second press would have asked again by now.
    QTest::qWait(300);
    QCOMPARE(held_requests() - held_before, 1);
    if (action == QLatin1String("copy")) {
        QVERIFY(list->marked_rows().isEmpty());
        QCOMPARE(list->text_at(0), copied);
        const StackQueryResult stored = stack_db_query(
            env,
            QStringLiteral("select id from public.clipboard_history where user_id = $1 and "
                           "content = $2"),
            {user.id, copied});
        QVERIFY2(stored.ok(), qPrintable(stored.error));
        QCOMPARE(stored.rows.size(), 1);
        QCOMPARE(stored.rows[0][0], QString::number(list->id_at(0)));
        QCOMPARE(rows(list), QStringList{copied} + before);
    } else if (action == QLatin1String("sync")) {
        QCOMPARE(finished->size(), 1);
        QCOMPARE(status->text(), signed_in);
        QCOMPARE(rows(list), before);
    } else if (action == QLatin1String("delete")) {
        QCOMPARE(rows(list), before.mid(1));
        QCOMPARE(db_history(user), before.mid(1));
    } else if (action == QLatin1String("wipe")) {
        QCOMPARE(finished->size(), 1);
        QCOMPARE(status->text(), signed_in);
        QCOMPARE(list->count(), 0);
        QCOMPARE(db_history(user), QStringList());
    } else {
        QCOMPARE(status->text(), signed_in);
        QCOMPARE(rows(list), before);
    }
    // The wipe's question and its success; nothing else, a second question above all.
    QStringList titles;
    for (const SeenBox& box : boxes.seen)
        titles << box.title;
    const QStringList expected_boxes = action == QLatin1String("wipe")
                                           ? QStringList{"Wipe Entire History?", "Success"}
                                           : QStringList();
    QCOMPARE(titles, expected_boxes);
}

QTEST_MAIN(StalledBackendTest)
#include "test_stalled_backend.moc"
