#pragma once

#include <QDialog>
#include <QPointer>
#include <functional>

class GlobalShortcut;
class QCheckBox;
class QComboBox;
class QKeySequenceEdit;
class QLabel;
class QPushButton;

// The account options: log out, or delete the account for good. The dialog only asks, and once
// an action is confirmed it closes and asks for it with a signal. Below them, start at login,
// applied as soon as it is ticked; the global shortcut, applied as soon as it is recorded or turned
// off (shortcut_enabled, shortcut_edit, with its state in shortcut_status); and how the popup
// pastes, saved as soon as it is changed.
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
    // The shortcut that the global shortcut row shows and changes; a change is also saved in the
    // preferences. Without one the row is off.
    void use_global_shortcut(GlobalShortcut* shortcut);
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
    void apply_shortcut();
    void show_shortcut_state();

    std::function<int()> unsent_clips;
    QPointer<GlobalShortcut> global_shortcut;
    QCheckBox* shortcut_enabled;
    QKeySequenceEdit* shortcut_edit;
    QLabel* shortcut_status;
    QString shortcut_not_saved; // why the last change could not be saved
};
