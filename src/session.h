#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <memory>
#include <optional>

#include "browser_sign_in.h"
#include "cloud_backend.h"
#include "cloud_calls.h"
#include "live_sync.h"
#include "session_renewal.h"

class HistoryStore;
class Outbox;
class OutboxSyncer;
struct OutboxEntry;

// The session with the backend, without a widget: who is signed in (one state), the cloud client
// and its worker thread, the token file, the outbox, live sync, the renewal, the browser sign-in
// and the history's truth (HistoryStore). It takes requests and answers with signals; no request
// waits for the network.
//
// A clip's road: store_clip puts it in the outbox first (on disk), then shows it as waiting, then
// sends the outbox in order; the backend's row makes it stored. A crash at any point loses no clip,
// and its client id keeps a clip sent twice from being stored twice.
class Session : public QObject {
    Q_OBJECT
public:
    enum class State {
        NoProject,  // no project to sign in to: the window asks for its address and key
        SignedOut,  // nobody is signed in
        SigningIn,  // a token is being checked, no history shown yet
        Connecting, // a saved session's local copy is shown while the backend is asked
        Offline,    // the backend did not answer: the copy is shown, clips wait in the outbox
        SignedIn,
        Refused, // the backend ended the session: clips wait for a new sign-in
    };
    Q_ENUM(State)

    // What a reported failure came from: each is told in its own words.
    enum class Request { SignIn, Fetch, Upload, Delete, Wipe, LogOut, DeleteAccount };
    Q_ENUM(Request)

    struct Options {
        QString token_file;
        QString project_file; // where the project connected to in the window is kept
        // The project comes from the environment, which the window cannot change.
        bool project_from_environment = false;
        // The user asked for another project: the window asks for one before any sign-in.
        bool change_project = false;
        std::optional<QString> supabase_url;
        std::optional<QString> anon_key;
        std::optional<QString> login_page;
        int port = 9999; // of the sign-in callback listener; 0 picks a free one
        CloudClientFactory make_client;
        Clock clock = system_clock();
        std::chrono::milliseconds offline_retry{std::chrono::seconds(15)};
        // Log-out and account deletion wait this long for a call under way, then cancel it.
        std::chrono::milliseconds call_deadline{std::chrono::seconds(3)};
        bool live_sync = true;
        LiveSync::Options live_sync_options;
        // From the settings and TOKEN_FILE of this process.
        static Options from_settings();
    };

    explicit Session(Options options, QObject* parent = nullptr);
    ~Session() override;

    State state() const { return current; }
    // The signed-in user's e-mail address (the id when it has none); while a saved session's copy
    // is shown, the one its token states.
    QString email() const;
    QString user_id() const { return user; }
    HistoryStore* history() const { return store; }
    const Options& settings() const { return options; }

    // The saved session, if there is one: its copy at once, then the backend. False without one,
    // and without a project.
    bool start();
    // The connect page: checks a project's address and key (a later check replaces one under
    // way) and answers with project_checked. A project found ready becomes the session's and the
    // user's (saved for the next start), and the session is then signed out.
    void check_project(const QString& supabase_url, const QString& anon_key);
    // Logs out, and has the next start ask for a project again with this one filled in. Empty
    // when the log-out goes on, else why it cannot.
    QString change_project();
    // The browser route: the page opened with a waiting listener.
    BrowserSignIn::Outcome open_sign_in_page();
    int callback_port() const;
    // A pasted token, saved first.
    void sign_in_with_token(const QString& token);

    // A new clip: kept, shown as waiting, sent. False when nobody is signed in (a line says so),
    // and while capture is paused.
    bool store_clip(const QString& text);
    // Pause capture: while paused, no copy is taken (nor later, when the pause lifts); clips taken
    // before still go to the backend. A new session starts unpaused.
    void set_capture_paused(bool paused);
    bool capture_paused() const { return paused; }
    // False when that request runs already (or cannot run now, for sync).
    bool delete_clip(qint64 id);
    bool wipe();
    bool sync();
    // Log-out first sends the clips still waiting; whatever cannot be sent is deleted from this
    // computer with the rest of the user's files, whether or not the backend answers.
    bool log_out();
    bool delete_account();
    // This user's clips on this computer that the backend has not stored yet.
    int unsent_clips() const;
    // The list holds the whole local copy: compare it with the backend now.
    void copy_shown();
    // A view shows the copy (and calls copy_shown): the first comparison waits for it.
    void set_view_shows_copy(bool shows) { view_shows_copy = shows; }
    // The window closes: no more live sync; calls under way are cancelled.
    void shut_down();

signals:
    void state_changed(Session::State state);
    void project_checked(const ProjectCheck& check);
    void failed(Session::Request request, CloudFailure kind, const QString& description);
    // Live sync on or off (off once it has not come within a few seconds of the sign-in).
    void live_changed(bool live);
    void capture_paused_changed(bool paused);
    void sync_finished();
    void wiped();
    void wipe_finished();
    void delete_finished(qint64 id);
    // Log-out is done here (tokens, copy, state gone): the program restarts signed out.
    void logged_out();
    // The account is gone: log-out follows when asked for.
    void account_deleted();

private:
    struct Started;
    void set_state(State next);
    void begin(const QString& token, const QString& refresh_token, bool renew_at_once, bool save);
    void started(const Started& result, const QString& refresh_token);
    void start_failed(const CloudError& error, const QString& token, const QString& refresh_token);
    void go_offline(const QString& token, const QString& refresh_token, const QString& description);
    void retry_offline();
    void refuse(const QString& description);
    void receive_browser_tokens(const QString& token, const QString& refresh_token);
    SessionRenewed renewed_here();
    void renewed(const QString& access_token);
    void renew_idle_session();

    Outbox outbox() const;
    void show_waiting_clips();
    void send_outbox();
    void sent(const QList<OutboxEntry>& batch, const CallOutcome<QList<HistoryRecord>>& outcome);
    void send_unsaved(const QString& client_id, const QString& text);
    void report_upload_failure(const CloudError& error);

    void load_history_when_ready();
    template <typename Then> void refresh_history(Then then);
    void show_page(int load, const QList<HistoryRecord>& page, bool first);
    void catch_up();
    void start_live_sync();
    void stop_live_sync();
    void hurry_calls(bool on);
    void finish_log_out();
    void remove_local_history();
    template <typename Then> void fail_soon(Request request, const CloudError& error, Then then);

    Options options;
    CloudCalls* calls;
    HistoryStore* store;
    BrowserSignIn* browser;
    SessionRenewal* renewal;
    std::unique_ptr<OutboxSyncer> box_syncer; // puts each copy's outbox line on disk
    LiveSync* live = nullptr;
    QTimer offline_timer;
    QTimer live_check;
    QTimer deadline;

    State current = State::SignedOut;
    int attempt = 0; // of the sign-in under way; answers to earlier ones are dropped
    QString user;
    QString user_email;
    QString access_token;
    // The saved session whose copy is shown before the backend has confirmed it.
    QString copy_user;
    QString copy_email;
    QString offline_token;
    QString offline_refresh_token;

    int checks = 0;          // of a project; answers to earlier ones are dropped
    int loads = 0;           // of the whole history; pages of an earlier one are not shown
    QStringList early_clips; // copied while a token is checked for a user not known yet
    bool view_shows_copy = false;
    bool paused = false;
    bool copy_in_view = false;
    bool refresh_waiting = false;
    bool sending = false;
    qsizetype singles = 0; // clips to send one at a time after a batch was refused for good
    bool box_due = false;  // a failed look-up of the host name for the first clip of an outage
    bool syncing = false;
    bool wiping = false;
    QList<qint64> deleting;
    bool logging_out = false;
    bool deleting_account = false;
};
