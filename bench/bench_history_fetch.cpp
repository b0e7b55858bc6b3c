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
// (median of 3); in list: from the sign-in's answer until every clip is in the window's list (the
// session's pages, without a paint); load: until the local copy holds them too (its write of
// every clip once the last page came), with the paint; reload: "Cloud Sync", which
// with the local copy asks only what changed (the floor selects everything again); on top: one
// clip from the copy until its row is stored and painted on top; end: a jump to the end of the
// list; memory: the process's peak in MiB.
//
//   QT_QPA_PLATFORM=offscreen build/bin/bench_history_fetch starts [N...]
//
// Starts with a saved sign-in, as a user starts the program: for 1,000, 10,000 and 100,000 clips
// (and 25,000 and 50,000 without a local copy, to show how the cold start grows), cold (no local
// copy) and with a local copy, each on the stack directly and through a proxy that holds every
// answer back by 60 ms, as a hosted project far away would. Each start is a window with a session
// of its own made from the process's settings, as the program makes them, with live sync on.
// Times from the first line of main: painted: the first paint of the window (it must come before
// any answer of the backend); answer: the backend's answer to the sign-in; first rows: the first
// paint with clips in the list (a copy's newest, or the backend's first page); rows: the first
// paint with a row for every clip, so that the whole history can be scrolled (a row scrolled to
// before its clip came gets all the clips at once); whole: the first paint with every clip in the
// list; current: until the history is brought up to the backend and the local copy holds it (the
// copy's catch-up runs once the copy is all in); memory: the process's peak.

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
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>

#include "Vantrel.h"
#include "bench_stack.h"
#include "cloud_backend.h"
#include "cloud_calls.h"
#include "delay_proxy.h"
#include "history_list.h"
#include "history_store.h"
#include "main_window.h"
#include "session.h"
#include "token_file.h"

namespace {

// The layout and paint that an operation leaves pending, as the event loop runs them next.
void settle() {
    QApplication::processEvents();
    QApplication::sendPostedEvents();
}

struct Figures {
    double select = 0;
    double in_list = 0;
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

// Whether the session has no cloud call asked for and not answered yet.
bool calls_idle(const Session* session) {
    const CloudCalls* calls = session->findChild<CloudCalls*>();
    return calls && calls->in_flight() == 0;
}

// The program's own window, signed in as the user with a saved sign-in: its fetch, sync and
// upload.
bool bench_window(const StackEnv& env, const StackUser& user, int count, Figures& f) {
    write_token_file(app_settings().TOKEN_FILE, user.access_token);
    auto* session = new Session(stack_session_options(env.supabase_url, env.anon_key, false));
    QElapsedTimer t;
    QObject::connect(session, &Session::state_changed, [&t](Session::State state) {
        if (state == Session::State::SignedIn)
            t.start();
    });
    MainWindow window(session);
    window.show();
    NumberedListWidget* list = window.history_list;
    // Every clip in the list (noted as the page that completes it goes in, before the copy's
    // write that may come in the same pass of the event loop), then the local copy written too.
    const auto note_in_list = [&] {
        if (f.in_list == 0 && list->count() == count && list->pending_count() == 0)
            f.in_list = ms(t);
    };
    QObject::connect(session->history(), &HistoryStore::replaced, list, note_in_list);
    QObject::connect(session->history(), &HistoryStore::rows_appended, list, note_in_list);
    if (!wait_until([&] { return f.in_list > 0 && calls_idle(session); }, 120000)) {
        std::fprintf(stderr, "the list shows %d rows, not %d\n", list->count(), count);
        return false;
    }
    settle();
    f.load = ms(t);

    bool synced = false;
    QObject::connect(session, &Session::sync_finished, [&synced] { synced = true; });
    t.restart();
    window.handle_sync_action();
    if (!wait_until([&] { return synced; }))
        return false;
    settle();
    f.reload = ms(t);

    const QString clip = QStringLiteral("A new clip with https://example.com/new");
    t.restart();
    window.upload_clip(clip);
    if (!wait_until([&] { return list->id_at(0) > 0 && list->text_at(0) == clip; }))
        return false;
    settle();
    f.on_top = ms(t);

    t.restart();
    list->scrollToBottom();
    settle();
    f.end = ms(t);
    return list->count() == count + 1;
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
    f.load = f.in_list = ms(t);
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
        f.select = percentile(selects, 0.5);
    }
    const bool ok = window ? bench_window(env, user, count, f) : bench_plain(env, user, count, f);
    if (!ok)
        return 1;
    std::printf("%6d  %-20s %8.1f %8.1f %8.1f %8.1f %7.1f %7.1f %8.1f\n", count,
                window ? "window's list" : "QListWidget (floor)", f.select, f.in_list, f.load,
                f.reload, f.on_top, f.end, peak_mib());
    return 0;
}

// A real client that notes, in ms from the first line of main, when the sign-in was answered and
// how many reads of the history (the whole one, or what changed) have ended. Its calls run on the
// session's worker thread.
class TimedClient : public CloudClient {
public:
    TimedClient(std::unique_ptr<CloudClient> real, const QElapsedTimer& clock)
        : real(std::move(real)), clock(clock) {}

    static inline std::atomic<double> answered_at{-1};
    static inline std::atomic<int> reads{0};

    std::optional<CloudUser> get_user(const QString& token) override {
        auto user = real->get_user(token);
        double none = -1;
        answered_at.compare_exchange_strong(none, ms(clock));
        return user;
    }
    void authorize_requests(const QString& token) override { real->authorize_requests(token); }
    QList<HistoryRecord> select_history() override { return read(real->select_history()); }
    QList<HistoryRecord> select_history_pages(const HistoryPage& on_page) override {
        return read(real->select_history_pages(on_page));
    }
    std::optional<QList<HistoryRecord>> select_history_since(const QDateTime& since,
                                                             int limit) override {
        return read(real->select_history_since(since, limit));
    }
    qint64 count_history() override { return real->count_history(); }
    QList<qint64> select_history_ids() override { return real->select_history_ids(); }
    QList<HistoryRecord> insert_clip(const QString& user, const QString& content) override {
        return real->insert_clip(user, content);
    }
    QList<HistoryRecord> insert_clips(const QString& user, const QList<NewClip>& clips) override {
        return real->insert_clips(user, clips);
    }
    void delete_user_rows(const QString& user) override { real->delete_user_rows(user); }
    void delete_clip(qint64 id) override { real->delete_clip(id); }
    void remove_account() override { real->remove_account(); }
    void sign_out() override { real->sign_out(); }
    void set_refresh_token(const QString& token, SessionRenewed on_renewed) override {
        real->set_refresh_token(token, std::move(on_renewed));
    }
    SessionTokens renew_session() override { return real->renew_session(); }
    void cancel_calls() override { real->cancel_calls(); }
    void clear_cancel() override { real->clear_cancel(); }

private:
    template <typename T> T read(T result) {
        ++reads;
        return result;
    }
    std::unique_ptr<CloudClient> real;
    const QElapsedTimer& clock;
};

// Marks the first paint of the list at all, the first with rows in it, the first with `count`
// rows (some of them may still wait for their clips), and the first with `count` clips.
class PaintWatch : public QObject {
public:
    PaintWatch(NumberedListWidget* list, int count, const QElapsedTimer& clock)
        : list(list), count(count), clock(clock) {
        list->viewport()->installEventFilter(this);
    }
    std::optional<double> painted_at;
    std::optional<double> first_at;
    std::optional<double> rows_at;
    std::optional<double> whole_at;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            const double now = ms(clock);
            if (!painted_at)
                painted_at = now;
            if (!first_at && list->count() > 0)
                first_at = now;
            if (!rows_at && list->count() == count)
                rows_at = now;
            if (!whole_at && list->count() == count && list->pending_count() == 0)
                whole_at = now;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    NumberedListWidget* list;
    int count;
    const QElapsedTimer& clock;
};

// One start in this process, with the saved sign-in and whatever local copy the home holds.
int bench_start(int count, const QString& label, const QElapsedTimer& since_main) {
    Session::Options options =
        stack_session_options(app_settings().SUPABASE_URL.value_or(""),
                              app_settings().SUPABASE_ANON_KEY.value_or(""), true);
    options.make_client = [&since_main](const std::optional<QString>& url,
                                        const std::optional<QString>& key) {
        return std::make_unique<TimedClient>(std::make_unique<SupabaseClient>(url, key),
                                             since_main);
    };
    auto* session = new Session(options);
    MainWindow window(session);
    PaintWatch watch(window.history_list, count, since_main);
    window.show();
    std::optional<double> current_at;
    const bool done = wait_until(
        [&] {
            if (!watch.whole_at || session->state() != Session::State::SignedIn ||
                TimedClient::reads == 0 || !calls_idle(session))
                return false;
            current_at = ms(since_main);
            return true;
        },
        120000);
    if (!done) {
        std::fprintf(stderr,
                     "the window never showed %d clips and the history current (it shows "
                     "%d rows)\n",
                     count, window.history_list->count());
        return 1;
    }
    if (window.history_list->count() != count) {
        std::fprintf(stderr, "the window shows %d rows, not %d\n", window.history_list->count(),
                     count);
        return 1;
    }
    const double answered = TimedClient::answered_at;
    std::printf("%7d  %-20s %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %7.1f%s\n", count,
                qPrintable(label), *watch.painted_at, answered, *watch.first_at, *watch.rows_at,
                *watch.whole_at, *current_at, peak_mib(),
                *watch.painted_at < answered ? "" : "  (the answer came first)");
    return 0;
}

int run_starts(const QString& self, const QList<int>& counts) {
    const StackEnv env = bench_stack_env();
    if (!env.ok())
        return 2;
    std::printf("Starts with a saved sign-in; times in ms from the first line of main, memory in "
                "MiB.\n"
                "  clips  start                 painted   answer  1st rows     rows    whole  "
                "current  memory\n");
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
    std::printf(
        "History from the local stack; times in ms with the layout and paint that follow, "
        "memory in MiB.\n"
        " clips  list                   select  in list     load   reload  on top     end   "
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
    quiet_platform_notes();

    QApplication app(argc, argv);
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
