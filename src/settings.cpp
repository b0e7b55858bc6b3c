#include "settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "autostart.h"
#include "global_shortcut.h"
#include "message_box.h"
#include "preferences.h"
#include "private_file.h"

SettingsDialog::SettingsDialog(QWidget* parent, std::function<int()> unsent_clips,
                               bool can_change_project)
    : QDialog(parent), unsent_clips(std::move(unsent_clips)) {
    setWindowTitle(QStringLiteral("Settings"));
    // Wide enough for the paste row, tall enough for the account options, start at login, the
    // project, the global shortcut with three lines of advice, and the paste row.
    resize(380, 350);
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    layout->setContentsMargins(15, 15, 15, 15);

    auto* caption = new QLabel(QStringLiteral("<b>Account Options</b>"), this);
    caption->setTextFormat(Qt::RichText);
    layout->addWidget(caption);

    btn_logout = new QPushButton(QStringLiteral("Log Out of Session"), this);
    btn_logout->setFixedHeight(35);
    connect(btn_logout, &QPushButton::clicked, this, &SettingsDialog::handle_logout);
    layout->addWidget(btn_logout);

    btn_delete_account = new QPushButton(QStringLiteral("Delete Account Permanently"), this);
    btn_delete_account->setFixedHeight(35);
    btn_delete_account->setStyleSheet(
        QStringLiteral("QPushButton { background-color: #D32F2F; color: white; font-weight: bold; "
                       "border: none; border-radius: 4px; } "
                       "QPushButton:hover { background-color: #B71C1C; }"));
    connect(btn_delete_account, &QPushButton::clicked, this,
            &SettingsDialog::handle_account_deletion);
    layout->addWidget(btn_delete_account);

    // The desktop's autostart entry is the setting: the box shows whatever is there now.
    chk_autostart = new QCheckBox(QStringLiteral("Start Vantrel Cloud when I log in"), this);
    chk_autostart->setChecked(Autostart().enabled());
    connect(chk_autostart, &QCheckBox::clicked, this, &SettingsDialog::handle_autostart_toggled);
    layout->addWidget(chk_autostart);

    // Another Supabase project: the log-out, then the connect page at the next start.
    btn_change_project = new QPushButton(QStringLiteral("Change project..."), this);
    btn_change_project->setObjectName(QStringLiteral("btn_change_project"));
    btn_change_project->setEnabled(can_change_project);
    if (!can_change_project)
        btn_change_project->setToolTip(QStringLiteral(
            "The project is set by SUPABASE_URL and SUPABASE_ANON_KEY in the environment."));
    connect(btn_change_project, &QPushButton::clicked, this,
            &SettingsDialog::handle_change_project);
    layout->addWidget(btn_change_project);

    // The key that opens the popup from any program: recorded in the field, applied once the
    // recording ends, with what became of it below.
    auto* shortcut_row = new QWidget(this);
    shortcut_row->setObjectName(QStringLiteral("shortcut_row"));
    auto* shortcut_layout = new QGridLayout(shortcut_row);
    shortcut_layout->setContentsMargins(0, 0, 0, 0);
    shortcut_enabled = new QCheckBox(QStringLiteral("Use a global shortcut"), shortcut_row);
    shortcut_enabled->setObjectName(QStringLiteral("shortcut_enabled"));
    shortcut_edit = new QKeySequenceEdit(shortcut_row);
    shortcut_edit->setObjectName(QStringLiteral("shortcut_edit"));
    shortcut_edit->setToolTip(
        QStringLiteral("Press the keys that open the popup from any program."));
    shortcut_status = new QLabel(shortcut_row);
    shortcut_status->setObjectName(QStringLiteral("shortcut_status"));
    shortcut_status->setWordWrap(true);
    shortcut_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    shortcut_layout->addWidget(shortcut_enabled, 0, 0);
    shortcut_layout->addWidget(shortcut_edit, 0, 1);
    shortcut_layout->addWidget(shortcut_status, 1, 0, 1, 2);
    connect(shortcut_enabled, &QCheckBox::clicked, this, &SettingsDialog::apply_shortcut);
    connect(shortcut_edit, &QKeySequenceEdit::editingFinished, this,
            &SettingsDialog::apply_shortcut);
    layout->addWidget(shortcut_row);
    use_global_shortcut(nullptr);

    // Enter in the popup pastes into the window the user came from, with these keys.
    const Preferences preferences = Preferences::load(Preferences::default_path());
    auto* paste_row = new QHBoxLayout();
    chk_paste_after_choosing = new QCheckBox(QStringLiteral("Paste after choosing"), this);
    chk_paste_after_choosing->setObjectName(QStringLiteral("paste_after_choosing"));
    chk_paste_after_choosing->setChecked(preferences.paste_after_choosing);
    paste_row->addWidget(chk_paste_after_choosing);
    paste_keys = new QComboBox(this);
    paste_keys->setObjectName(QStringLiteral("paste_keys"));
    paste_keys->addItem(QStringLiteral("Ctrl+V"), QStringLiteral("Ctrl+V"));
    paste_keys->addItem(QStringLiteral("Shift+Insert (terminals)"), QStringLiteral("Shift+Insert"));
    paste_keys->setCurrentIndex(std::max(0, paste_keys->findData(preferences.paste_keys)));
    paste_keys->setEnabled(preferences.paste_after_choosing);
    paste_row->addWidget(paste_keys);
    layout->addLayout(paste_row);
    connect(chk_paste_after_choosing, &QCheckBox::toggled, paste_keys, &QWidget::setEnabled);
    connect(chk_paste_after_choosing, &QCheckBox::clicked, this,
            &SettingsDialog::save_paste_choices);
    connect(paste_keys, &QComboBox::activated, this, &SettingsDialog::save_paste_choices);

    layout->addStretch();
}

void SettingsDialog::use_global_shortcut(GlobalShortcut* shortcut) {
    if (global_shortcut)
        disconnect(global_shortcut, nullptr, this, nullptr);
    global_shortcut = shortcut;
    const bool on = shortcut && !shortcut->shortcut().isEmpty();
    shortcut_enabled->setEnabled(shortcut);
    shortcut_enabled->setChecked(on);
    // Turned off, the field offers the default for when it is turned on again.
    shortcut_edit->setKeySequence(
        on ? shortcut->shortcut()
           : QKeySequence::fromString(Preferences().shortcut, QKeySequence::PortableText));
    shortcut_edit->setEnabled(on);
    if (shortcut)
        connect(shortcut, &GlobalShortcut::state_changed, this,
                &SettingsDialog::show_shortcut_state);
    show_shortcut_state();
}

void SettingsDialog::apply_shortcut() {
    if (!global_shortcut)
        return;
    // The field records up to four combinations; a global shortcut is one. A recording of
    // nothing (modifiers alone, or the shortcut itself, which its grab takes first) shows the
    // shortcut again: the box is what turns it off.
    QKeySequence keys = shortcut_edit->keySequence();
    if (keys.isEmpty())
        keys = global_shortcut->shortcut().isEmpty()
                   ? QKeySequence::fromString(Preferences().shortcut, QKeySequence::PortableText)
                   : global_shortcut->shortcut();
    keys = QKeySequence(keys[0]);
    shortcut_edit->setKeySequence(keys);
    const bool on = shortcut_enabled->isChecked();
    shortcut_edit->setEnabled(on);
    const QKeySequence wanted = on ? keys : QKeySequence();
    // Set again, a portal's shortcut would be bound anew, and the desktop might ask again. Off
    // and on again is the way to try once more.
    if (wanted == global_shortcut->shortcut())
        return;
    global_shortcut->set_shortcut(wanted);
    const QString path = Preferences::default_path();
    try {
        Preferences preferences = Preferences::load(path);
        preferences.shortcut = wanted.toString(QKeySequence::PortableText);
        preferences.save(path);
        shortcut_not_saved.clear();
    } catch (const PrivateFileError& error) {
        shortcut_not_saved = QString::fromUtf8(error.what());
    }
    show_shortcut_state();
}

void SettingsDialog::show_shortcut_state() {
    QString text = global_shortcut ? global_shortcut->status_text() : QString();
    if (!shortcut_not_saved.isEmpty())
        text += (text.isEmpty() ? QString() : QStringLiteral("\n")) +
                QStringLiteral("Not saved for the next start: %1").arg(shortcut_not_saved);
    // Advice in grey; a shortcut that does not work in red.
    const bool advice = global_shortcut && shortcut_not_saved.isEmpty() &&
                        (global_shortcut->state() == GlobalShortcut::State::Unavailable ||
                         global_shortcut->state() == GlobalShortcut::State::Pending);
    shortcut_status->setStyleSheet(advice ? QStringLiteral("color: #616161;")
                                          : QStringLiteral("color: #B71C1C;"));
    shortcut_status->setText(text);
    shortcut_status->setVisible(!text.isEmpty());
}

QString SettingsDialog::unsent_note() const {
    const int unsent = unsent_clips ? unsent_clips() : 0;
    if (unsent <= 0)
        return {};
    return unsent == 1 ? QStringLiteral("\n\n1 clip not yet stored in the cloud will be deleted "
                                        "from this computer.")
                       : QStringLiteral("\n\n%1 clips not yet stored in the cloud will be "
                                        "deleted from this computer.")
                             .arg(unsent);
}

void SettingsDialog::handle_logout() {
    const auto answer = ask(this, QMessageBox::Question, QStringLiteral("Confirm Log Out"),
                            QStringLiteral("Are you sure you want to log out?") + unsent_note());
    if (answer != QMessageBox::Yes)
        return;
    accept();
    emit logout_requested();
}

void SettingsDialog::handle_change_project() {
    const auto answer =
        ask(this, QMessageBox::Question, QStringLiteral("Change Project"),
            QStringLiteral("Vantrel Cloud will log you out, then ask for the address and key of "
                           "the Supabase project to use. Are you sure?") +
                unsent_note());
    if (answer != QMessageBox::Yes)
        return;
    accept();
    emit change_project_requested();
}

void SettingsDialog::handle_account_deletion() {
    auto answer = ask(
        this, QMessageBox::Warning, QStringLiteral("CRITICAL WARNING"),
        QStringLiteral("Are you absolutely sure you want to permanently delete your account?\n\n"
                       "This will instantly erase your profile, credentials, and ALL synchronized "
                       "cloud clipboard history data."));
    if (answer != QMessageBox::Yes)
        return;
    answer =
        ask(this, QMessageBox::Critical, QStringLiteral("FINAL CONFIRMATION"),
            QStringLiteral("This action cannot be undone. Final confirmation: Delete account?"));
    if (answer != QMessageBox::Yes)
        return;
    accept();
    emit account_deletion_requested();
}

void SettingsDialog::save_paste_choices() {
    const QString path = Preferences::default_path();
    // The other preferences as the file has them now.
    Preferences preferences = Preferences::load(path);
    preferences.paste_after_choosing = chk_paste_after_choosing->isChecked();
    preferences.paste_keys = paste_keys->currentData().toString();
    try {
        preferences.save(path);
    } catch (const PrivateFileError& error) {
        show_message(this, QMessageBox::Warning, QStringLiteral("Settings"),
                     QStringLiteral("Could not save the paste settings.\n\n%1")
                         .arg(QString::fromUtf8(error.what())));
    }
}

void SettingsDialog::handle_autostart_toggled(bool on) {
    Autostart autostart;
    if (!autostart.set_enabled(on, QCoreApplication::applicationFilePath())) {
        show_message(this, QMessageBox::Warning, QStringLiteral("Start at Login"),
                     QStringLiteral("Could not change whether Vantrel Cloud starts when you log "
                                    "in.\n\n%1")
                         .arg(autostart.error_text()));
    }
    // Whatever happened, show what the desktop will do.
    chk_autostart->setChecked(autostart.enabled());
}
