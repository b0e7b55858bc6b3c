#pragma once

#include <QDialog>

class MainWindow;
class QCheckBox;
class QPushButton;

// The account options: log out, or delete the account for good. The dialog only asks; the main
// window's routines act. Below them, start at login, applied as soon as it is ticked.
class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    explicit SettingsDialog(MainWindow* main_window);

    void handle_logout();
    void handle_account_deletion();
    void handle_autostart_toggled(bool on);

    MainWindow* main_window;
    QPushButton* btn_logout;
    QPushButton* btn_delete_account;
    QCheckBox* chk_autostart;
};
