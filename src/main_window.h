#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <memory>

#include "session.h"

class ClipboardMonitor;
class ConnectPage;
class GlobalShortcut;
class BusyStatus;
class HistoryFill;
class RowFeed;
class HistorySearch;
class Popup;
class StatusNote;
class QCloseEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QSvgWidget;
class NumberedListWidget;

// The main window: builds the widgets, shows the session's state and rows, and turns the user's
// actions into requests to the session (session.h), which does everything that talks to the
// backend or keeps the history. Nothing here waits for the network.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // A session without a parent becomes the window's. The program's own is made from the
    // settings of the process (Session::Options::from_settings()); tests give one of theirs.
    explicit MainWindow(Session* session);
    ~MainWindow() override;

    Session* session() const { return cloud; }

    // The two looks of the window.
    void show_signed_out_look();
    void show_signed_in_look(const QString& email);

    // Sign-in.
    void check_or_route_auth();
    void route_to_login();
    void handle_manual_token_submit();
    void paste_from_clipboard();

    // The window in front, shown and not minimised (a second start, the tray, `vantrel --show`).
    void bring_to_front();
    // The history where the user types: the popup (the global shortcut, `vantrel --popup`).
    void open_popup();
    // A clip back on the clipboard as this program's own: not uploaded again, its row stays where
    // it is, and the status says "Copied" (the list's rows, the tray's menu).
    void copy_back(const QString& text);
    // The program's global shortcut, which the settings show and change; none by default.
    void set_global_shortcut(GlobalShortcut* shortcut);

    // Account actions.
    void handle_settings_action();
    void execute_logout_routine() { cloud->log_out(); }
    void execute_account_deletion_routine() { cloud->delete_account(); }

    // Clipboard watching.
    void start_monitoring();
    void show_clipboard_error(const QString& title, const QString& message);

    // History.
    void handle_sync_action();
    void handle_delete_action();
    void upload_clip(const QString& text) { cloud->store_clip(text); }

    ClipboardMonitor* monitor = nullptr;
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

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void init_ui();
    void set_status(const QString& text, const char* style);
    // While capture is paused the status says so; the usual one comes back when it lifts.
    void show_capture_paused(bool paused);
    void connect_history();
    void show_state(Session::State state);
    void report_failure(Session::Request request, CloudFailure kind, const QString& description);
    void restart_signed_out();
    void stop_monitoring();
    void show_sign_in_controls();
    // The connect page instead of the history and the sign-in controls, or back.
    void show_connect_page(bool shown);
    void project_checked(const ProjectCheck& check);
    void change_project();
    // Rows the backend stored go on top, below the clips of this computer still waiting.
    void put_on_top(const QList<HistoryRecord>& records);
    void show_rows(const QList<HistoryRecord>& records);
    void show_waiting();
    void copy_clip_back(int row);
    void delete_one_clip(int row);

    Session* cloud;
    ConnectPage* connect_page = nullptr;
    HistoryFill* history_fill = nullptr;
    RowFeed* row_feed = nullptr;
    HistorySearch* history_search = nullptr;
    Popup* popup = nullptr; // made at its first opening
    StatusNote* status_note = nullptr;
    QPointer<GlobalShortcut> global_shortcut;
    QLabel* live_sync_indicator = nullptr;
    QString usual_status;
    QString usual_style;
    std::unique_ptr<BusyStatus> sync_busy;
    std::unique_ptr<BusyStatus> wipe_busy;
};
