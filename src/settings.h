#pragma once

#include <QDialog>

class MainWindow;
class QPushButton;

// The account options: log out, or delete the account for good. The dialog only asks; the main
// window's routines act.
class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    explicit SettingsDialog(MainWindow* main_window);

    void handle_logout();
    void handle_account_deletion();

    MainWindow* main_window;
    QPushButton* btn_logout;
    QPushButton* btn_delete_account;
};
