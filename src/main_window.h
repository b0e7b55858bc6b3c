#pragma once

#include <QMainWindow>
#include <QString>
#include <memory>
#include <optional>

#include "cloud_backend.h"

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

    // Session start-up decision.
    void check_or_route_auth();

    // History synchronisation.
    void fetch_history();
    void handle_sync_action();
    void handle_delete_action();
    void upload_clip(const QString& text);

    // Sign-in and account actions.
    void handle_settings_action();
    void handle_manual_token_submit();
    void paste_from_clipboard();
    void route_to_login();

    // Session state: all three absent while signed out.
    std::unique_ptr<CloudClient> supabase;
    std::optional<QString> user_id;
    std::optional<QString> access_token;
    int port = 9999;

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

private:
    void init_ui();
    // The client of the signed-in session; throws CloudError while signed out.
    CloudClient& session_client();
};
