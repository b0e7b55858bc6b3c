#pragma once

#include <QDialog>
#include <functional>

class QCheckBox;
class QComboBox;
class QPushButton;

// The account options: log out, or delete the account for good. The dialog only asks, and once
// an action is confirmed it closes and asks for it with a signal. Below them, start at login,
// applied as soon as it is ticked, and how the popup pastes, saved as soon as it is changed.
class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    // unsent_clips tells, when the log-out is asked for, how many clips the backend has not
    // stored yet: the log-out deletes them from this computer. can_change_project: false when
    // the environment sets the project, which the window cannot change.
    explicit SettingsDialog(QWidget* parent, std::function<int()> unsent_clips = {},
                            bool can_change_project = true);

    void handle_logout();
    void handle_change_project();
    void handle_account_deletion();
    void handle_autostart_toggled(bool on);
    // Saves the paste row's choices to the preferences file.
    void save_paste_choices();

    QPushButton* btn_logout;
    QPushButton* btn_delete_account;
    QPushButton* btn_change_project;
    QCheckBox* chk_autostart;
    QCheckBox* chk_paste_after_choosing;
    QComboBox* paste_keys;

signals:
    void logout_requested();
    // Log out, then connect to another project.
    void change_project_requested();
    void account_deletion_requested();

private:
    // The log-out question's sentence about the clips it deletes, or nothing.
    QString unsent_note() const;

    std::function<int()> unsent_clips;
};
