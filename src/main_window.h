#pragma once

#include <QMainWindow>
#include <QString>
#include <atomic>
#include <memory>
#include <optional>

#include "cloud_backend.h"

class ClipboardMonitor;
class QCloseEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QSvgWidget;
class NumberedListWidget;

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
    void save_token(const QString& token);
    void check_or_route_auth();
    void route_to_login();
    // Runs on the background thread that route_to_login starts.
    void await_browser_callback();
    // Runs the callback listener once on the calling thread (never the GUI thread).
    std::optional<QString> start_local_auth_server();
    void handle_manual_token_submit();
    void paste_from_clipboard();
    void init_supabase_with_token(const QString& token);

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
    // Emitted on the listener's thread; delivered on the GUI thread.
    void browser_token_signal(const QString& token);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void init_ui();
    void receive_browser_token(const QString& token);
    // The client of the signed-in session; throws CloudError while signed out.
    CloudClient& session_client();

    // Whether a session start has switched the window to the signed-in state.
    bool signed_in = false;
    // Whether a callback listener still waits; a second browser route then reuses it.
    std::atomic<bool> listener_waiting{false};
};
