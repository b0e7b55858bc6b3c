#pragma once

#include <QDateTime>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "cloud_backend.h"
#include "outbox.h"

class ClipboardMonitor;
class HistoryCache;
class HistoryFill;
struct HistoryChanges;
class HistorySearch;
class LiveSync;
class StatusNote;
class SessionRenewal;
class QCloseEvent;
class QTimer;
class QLabel;
class QLineEdit;
class QPushButton;
class QSvgWidget;
class NumberedListWidget;
class TokenCallbackListener;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow();
    ~MainWindow() override;

    // The two looks of the window.
    void show_signed_out_look();
    void show_signed_in_look(const QString& email);

    // Sign-in.
    std::optional<QString> load_saved_token();
    // Without a refresh token the file holds the access token alone, as it always has.
    void save_token(const QString& token, const QString& refresh_token = {});
    void check_or_route_auth();
    void route_to_login();
    // Opens the callback listener on 127.0.0.1:port with a fresh state, or keeps the one that
    // already waits (and its state). When the port cannot be had it says so in a box and gives
    // false: the page must then not be opened, since the tokens would go to the port's holder.
    bool start_local_auth_server();
    void handle_manual_token_submit();
    void paste_from_clipboard();
    // With a refresh token the client keeps the session alive and saves every new pair; a fresh
    // one (renew_at_once, from the browser) is exchanged before anything else, so that the one
    // left in the browser's history is spent.
    void init_supabase_with_token(const QString& token, const QString& refresh_token = {},
                                  bool renew_at_once = false);

    // Account actions.
    void handle_settings_action();
    void execute_logout_routine();
    void execute_account_deletion_routine();

    // Clipboard watching.
    void start_monitoring();
    void show_clipboard_error(const QString& title, const QString& message);

    // History synchronisation.
    void fetch_history();
    void handle_sync_action();
    void handle_delete_action();
    void upload_clip(const QString& text);
    // Sends the signed-in user's outbox, oldest first, in inserts of up to 100 clips, each clip
    // shown on top once stored. Stops at the first failure that may pass and gives it back; a
    // clip refused for good is dropped.
    std::optional<CloudError> send_outbox();
    // The outbox file beside the token file.
    Outbox outbox() const;

    // Session state: all three absent while signed out.
    std::unique_ptr<CloudClient> supabase;
    std::optional<QString> user_id;
    std::optional<QString> access_token;
    ClipboardMonitor* monitor = nullptr;
    int port;

    // The port that a new window's callback listener uses; tests pick a free one (0) so that no
    // window they build listens on the real port.
    static inline int initial_port = 9999;

    QLabel* status_label = nullptr;
    QPushButton* btn_sync = nullptr;
    QPushButton* btn_delete = nullptr;
    QPushButton* btn_settings = nullptr;
    QSvgWidget* clipboard_svg_widget = nullptr;
    QLabel* title_text_label = nullptr;
    NumberedListWidget* history_list = nullptr;
    QLineEdit* token_input = nullptr;
    QPushButton* btn_submit_token = nullptr;
    QPushButton* btn_paste_clipboard = nullptr;
    QPushButton* btn_open_portal = nullptr;

signals:
    // The browser route's tokens; delivered through the window's event queue.
    void browser_token_signal(const QString& token, const QString& refresh_token);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void init_ui();
    void receive_browser_token(const QString& token, const QString& refresh_token);
    // Keeps a clip that could not be stored for now; false (and a line) if even that failed.
    bool keep_in_outbox(const QString& text);
    // Clipboard watching ends; a monitor being replaced goes once its events are done.
    void stop_monitoring();
    // The session's refresh token was refused: a failed sign-in, and the sign-in controls again.
    void end_refused_session(const QString& description);
    // The signed-in look's controls give way to the sign-in ones.
    void show_sign_in_controls();
    // The client of the signed-in session; throws CloudError while signed out.
    CloudClient& session_client();

    // Whether a session start has switched the window to the signed-in state.
    bool signed_in = false;
    // Whether the backend refused to renew the session: clips go to the outbox until a new
    // sign-in.
    bool session_refused = false;
    // Live sync: another computer's clips on top as they are stored, deletions made there.
    void start_live_sync();
    void stop_live_sync();
    void show_arrived_clip(qint64 id, const QString& text, const QString& created_at);
    // Replaces the list with these rows, newest first.
    void show_history(const QList<HistoryRecord>& records);
    // Reads what was stored while the live connection was down.
    void catch_up();
    void show_live_state(bool live);
    // Remembers the newest row's time, where the next catch-up starts.
    void note_stored_at(const QString& created_at);
    LiveSync* live_sync = nullptr;
    // The signed-in user's history on this computer, when it can be kept; see history_cache.h.
    std::unique_ptr<HistoryCache> history_cache;
    void open_history_cache(const QString& user);
    // Deletes the copy (log-out, account deletion).
    void remove_history_cache();
    // The history at session start and on "Cloud Sync": with a local copy, only what changed.
    void load_history();
    void show_changes(const HistoryChanges& changes);
    // Runs `then` once the window has painted what it holds, waiting up to `waits` times 10 ms
    // for the platform to expose it.
    void after_exposed(int waits, const std::function<void()>& then);
    // Puts the copy in the list: its newest rows now, the rest in slices (history_fill).
    void show_copy();
    HistoryFill* history_fill = nullptr;
    // A start with a saved session shows the copy of the token's user (as the token states it,
    // unchecked) before the backend confirms the session; false when there is none to show.
    bool show_copy_of_token(const QString& token);
    // Drops the copy shown for a session that the backend did not confirm.
    void forget_shown_copy();
    QString copy_shown_for;
    QString copy_shown_email;
    // A start whose backend did not answer shows the copy, keeps new clips in the outbox and
    // asks again every so often and on "Cloud Sync".
    void go_offline(const QString& token, const QString& refresh_token, const QString& description);
    void retry_offline_start();
    bool offline = false;
    QTimer* offline_retry = nullptr;
    QString offline_token;
    QString offline_refresh_token;
    // Rows the backend has stored, kept in the copy.
    void keep_rows(const QList<HistoryRecord>& records);
    // One clip of the history: back on the clipboard, or deleted at the backend and then here.
    void copy_clip_back(int row);
    void delete_one_clip(int row);
    HistorySearch* history_search = nullptr;
    StatusNote* status_note = nullptr;
    // Renews the session before its token expires, while no call of the session does.
    SessionRenewal* session_renewal = nullptr;
    void renew_idle_session();
    QLabel* live_sync_indicator = nullptr;
    QDateTime newest_stored_at;

    // The callback listener that waits for the browser, if any; a child of the window.
    QPointer<TokenCallbackListener> callback_listener;
};
