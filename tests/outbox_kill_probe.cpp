// A program that sends its outbox through a Session against the local stack and ends itself with
// SIGKILL at a point its test names: the outbox's road, cut where a power cut or a killed process
// would cut it.
//
// Environment: HOME (the token file and the outbox, written by the test), SUPABASE_URL and
// SUPABASE_ANON_KEY; KILL_PROBE_POINT: "before" (the insert request has not left), "during" (the
// backend has stored the rows, the answer has not been used), "after" (the answer has been used,
// the outbox not updated), or unset for a run without a kill; KILL_PROBE_INSERT: which insert call
// (1 for the first) ends the program.
//
// Exits 0 once the signed-in user's outbox is empty, 2 when the session fails, 3 when the outbox
// is still not empty after a minute.
#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>

#include "Vantrel.h"
#include "cloud_backend.h"
#include "history_store.h"
#include "outbox.h"
#include "session.h"

namespace {

std::atomic<int> inserts_started{0};
std::atomic<int> inserts_answered{0};
int kill_insert = 0;
QByteArray kill_point;

[[noreturn]] void die(const char* where) {
    std::printf("killed %s insert %d\n", where, kill_insert);
    std::fflush(stdout);
    std::raise(SIGKILL);
    std::abort(); // never reached
}

// The stack's client, with the kill in front of and behind the insert the test names.
class KillingClient : public CloudClient {
public:
    explicit KillingClient(std::unique_ptr<CloudClient> inner) : inner(std::move(inner)) {}

    std::optional<CloudUser> get_user(const QString& token) override {
        return inner->get_user(token);
    }
    void authorize_requests(const QString& token) override { inner->authorize_requests(token); }
    QList<HistoryRecord> select_history() override { return inner->select_history(); }
    QList<HistoryRecord> select_history_pages(const HistoryPage& on_page) override {
        return inner->select_history_pages(on_page);
    }
    std::optional<QList<HistoryRecord>> select_history_since(const QDateTime& since,
                                                             int limit) override {
        return inner->select_history_since(since, limit);
    }
    qint64 count_history() override { return inner->count_history(); }
    QList<qint64> select_history_ids() override { return inner->select_history_ids(); }
    QList<HistoryRecord> insert_clip(const QString& user, const QString& content) override {
        return inner->insert_clip(user, content);
    }
    QList<HistoryRecord> insert_clips(const QString& user, const QList<NewClip>& clips) override {
        const int number = ++inserts_started;
        std::printf("insert %d: %lld clips\n", number, qlonglong(clips.size()));
        std::fflush(stdout);
        if (number == kill_insert && kill_point == "before")
            die("before");
        QList<HistoryRecord> rows = inner->insert_clips(user, clips);
        if (number == kill_insert && kill_point == "during")
            die("during");
        inserts_answered = number;
        return rows;
    }
    void delete_user_rows(const QString& user) override { inner->delete_user_rows(user); }
    void delete_clip(qint64 id) override { inner->delete_clip(id); }
    void remove_account() override { inner->remove_account(); }
    void sign_out() override { inner->sign_out(); }
    void set_refresh_token(const QString& token, SessionRenewed on_renewed) override {
        inner->set_refresh_token(token, std::move(on_renewed));
    }
    SessionTokens renew_session() override { return inner->renew_session(); }
    void cancel_calls() override { inner->cancel_calls(); }
    void clear_cancel() override { inner->clear_cancel(); }

private:
    std::unique_ptr<CloudClient> inner;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    load_settings();
    kill_point = qgetenv("KILL_PROBE_POINT");
    kill_insert = qEnvironmentVariableIntValue("KILL_PROBE_INSERT");
    if (kill_point == "after")
        // The session rewrites the outbox once per insert answered, right after using it.
        set_outbox_rewrite_hook([](const QString&) {
            if (inserts_answered == kill_insert)
                die("after");
        });

    Session::Options options = Session::Options::from_settings();
    options.port = 0;
    options.live_sync = false;
    options.make_client = [](const std::optional<QString>& url,
                             const std::optional<QString>& key) -> std::unique_ptr<CloudClient> {
        return std::make_unique<KillingClient>(std::make_unique<SupabaseClient>(url, key));
    };
    Session session(options);
    const Outbox outbox(Outbox::path_beside(options.token_file));
    QObject::connect(&session, &Session::failed,
                     [](Session::Request, CloudFailure, const QString& description) {
                         std::printf("failed: %s\n", qPrintable(description));
                         QCoreApplication::exit(2);
                     });
    QObject::connect(&session, &Session::state_changed, [](Session::State state) {
        if (state == Session::State::SignedOut || state == Session::State::Refused) {
            std::printf("signed out\n");
            QCoreApplication::exit(2);
        }
    });
    // The outbox is rewritten in the slot that takes an answer: empty here, all of it is used.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (session.state() == Session::State::SignedIn && !outbox.holds(session.user_id())) {
            std::printf("outbox empty after %d inserts\n", inserts_started.load());
            QCoreApplication::exit(0);
        }
    });
    poll.start(20);
    QTimer::singleShot(60000, [] {
        std::printf("outbox not empty after a minute\n");
        QCoreApplication::exit(3);
    });
    if (!session.start()) {
        std::printf("no saved session\n");
        return 2;
    }
    const int code = QCoreApplication::exec();
    std::fflush(stdout);
    return code;
}
