#include "main_window.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSvgWidget>
#include <QVBoxLayout>
#include <exception>
#include <iostream>

#include "clipboard_monitor.h"
#include "connect_page.h"
#include "global_shortcut.h"
#include "history_fill.h"
#include "history_list.h"
#include "history_search.h"
#include "history_store.h"
#include "message_box.h"
#include "popup.h"
#include "restart.h"
#include "settings.h"
#include "status_note.h"
#include "window_icons.h"

namespace {

const char signed_out_style[] = "color: red; font-weight: bold;";
const char signed_in_style[] = "color: green; font-weight: bold;";
const char busy_style[] = "color: #2196F3; font-weight: bold;";
const QString busy_css = QString::fromLatin1(busy_style);
const char offline_style[] = "color: #E65100; font-weight: bold;";
const char paused_style[] = "color: #757575; font-weight: bold; font-style: italic;";

// Each request's box for a failure other than a failed look-up of the host. Failures of an upload
// or of the sign-out have none: a line on standard output tells of them.
struct FailureBox {
    Session::Request request;
    const char* title;
    const char* text;
};
const FailureBox failure_boxes[] = {
    {Session::Request::SignIn, "Auth Error",
     "Failed to authenticate. Please verify auth token: %1"},
    {Session::Request::Fetch, "Fetch Error", "Could not load history: %1"},
    {Session::Request::Delete, "Cloud Sync Error", "Failed to delete the clip from Vantrel:\n%1"},
    {Session::Request::Wipe, "Cloud Sync Error",
     "Failed to clear clipboard history from Vantrel:\n%1"},
    {Session::Request::DeleteAccount, "Account Deletion Failed",
     "Could not complete acount deletion flow:\n%1\n\n"},
};

} // namespace

MainWindow::MainWindow(Session* session) : QMainWindow(nullptr), cloud(session) {
    if (!cloud->parent())
        cloud->setParent(this);
    setWindowTitle(QStringLiteral("Vantrel Cloud"));
    resize(480, 550);
    init_ui();
    connect_history();
    connect(cloud, &Session::state_changed, this, &MainWindow::show_state);
    connect(cloud, &Session::project_checked, this, &MainWindow::project_checked);
    connect(cloud, &Session::failed, this, &MainWindow::report_failure);
    connect(cloud, &Session::live_changed, this, [this](bool live) {
        live_sync_indicator->setVisible(!live && cloud->state() == Session::State::SignedIn);
    });
    connect(cloud, &Session::capture_paused_changed, this, &MainWindow::show_capture_paused);
    connect(cloud, &Session::sync_finished, this, [this] { sync_busy.reset(); });
    connect(cloud, &Session::wiped, this, [this] {
        show_message(this, QMessageBox::Information, QStringLiteral("Success"),
                     QStringLiteral("Clipboard history has been completely cleared."));
    });
    connect(cloud, &Session::wipe_finished, this, [this] { wipe_busy.reset(); });
    connect(cloud, &Session::logged_out, this, &MainWindow::restart_signed_out);
    connect(cloud, &Session::account_deleted, this, [this] {
        show_message(this, QMessageBox::Information, QStringLiteral("Account Deleted"),
                     QStringLiteral("Your account and data have been permanently removed."));
        execute_logout_routine();
    });
    check_or_route_auth();
}

MainWindow::~MainWindow() = default;

void MainWindow::init_ui() {
    auto* central_widget = new QWidget(this);
    setCentralWidget(central_widget);
    auto* layout = new QVBoxLayout(central_widget);

    auto* status_controls_layout = new QHBoxLayout();
    status_label = new QLabel(central_widget);
    set_status(QStringLiteral("Status: Not Authenticated"), signed_out_style);
    status_controls_layout->addWidget(status_label);
    // Shown only while live sync is off; nothing while it works.
    live_sync_indicator = new QLabel(QStringLiteral("\u25CF"), central_widget);
    live_sync_indicator->setObjectName(QStringLiteral("live_sync_indicator"));
    live_sync_indicator->setStyleSheet(QStringLiteral("color: #9E9E9E;"));
    live_sync_indicator->setToolTip(
        QStringLiteral("Live sync is off: clips copied on other computers show after "
                       "\"Cloud Sync\". Reconnecting..."));
    live_sync_indicator->hide();
    status_controls_layout->addWidget(live_sync_indicator);
    status_controls_layout->addStretch();

    // The icon buttons: no text, a fixed 30 x 30 size, hidden until a session starts.
    const auto icon_button = [central_widget](const char* svg, const QString& tool_tip) {
        auto* button = new QPushButton(central_widget);
        button->setIcon(svg_icon(svg));
        button->setToolTip(tool_tip);
        button->setFixedSize(30, 30);
        button->hide();
        return button;
    };
    btn_sync = icon_button(sync_svg, QStringLiteral("Cloud Sync"));
    connect(btn_sync, &QPushButton::clicked, this, &MainWindow::handle_sync_action);
    status_controls_layout->addWidget(btn_sync);

    btn_delete = icon_button(red_trash_svg, QStringLiteral("Clear all synced history"));
    btn_delete->setStyleSheet(QStringLiteral("color: red;"));
    connect(btn_delete, &QPushButton::clicked, this, &MainWindow::handle_delete_action);
    status_controls_layout->addWidget(btn_delete);

    btn_settings = icon_button(settings_svg, QStringLiteral("Open settings panel"));
    connect(btn_settings, &QPushButton::clicked, this, &MainWindow::handle_settings_action);
    status_controls_layout->addWidget(btn_settings);
    layout->addLayout(status_controls_layout);

    connect_page = new ConnectPage(central_widget);
    connect_page->hide();
    connect(connect_page, &ConnectPage::connect_requested, cloud, &Session::check_project);
    layout->addWidget(connect_page);

    auto* header_layout = new QHBoxLayout();
    clipboard_svg_widget = new QSvgWidget(central_widget);
    clipboard_svg_widget->load(QByteArray(clipboard_svg));
    clipboard_svg_widget->setFixedSize(18, 18);
    header_layout->addWidget(clipboard_svg_widget);
    title_text_label = new QLabel(QStringLiteral("Clipboard Sync History:"), central_widget);
    header_layout->addWidget(title_text_label);
    layout->addLayout(header_layout);

    history_list = new NumberedListWidget(central_widget);
    history_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    history_list->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    connect(history_list, &NumberedListWidget::copy_requested, this, &MainWindow::copy_clip_back);
    connect(history_list, &NumberedListWidget::delete_requested, this,
            &MainWindow::delete_one_clip);
    history_fill = new HistoryFill(history_list, this);
    row_feed = new RowFeed(history_list, this);
    history_search = new HistorySearch(history_list, central_widget);
    history_search->hide();
    layout->addWidget(history_search);
    layout->addWidget(history_list);
    status_note = new StatusNote(status_label, this);

    auto* token_input_layout = new QHBoxLayout();
    token_input = new QLineEdit(central_widget);
    token_input->setPlaceholderText(QStringLiteral("Paste Access Token here..."));
    token_input_layout->addWidget(token_input);
    btn_submit_token = new QPushButton(QStringLiteral("Submit Token"), central_widget);
    connect(btn_submit_token, &QPushButton::clicked, this, &MainWindow::handle_manual_token_submit);
    token_input_layout->addWidget(btn_submit_token);
    layout->addLayout(token_input_layout);

    auto* button_layout = new QHBoxLayout();
    btn_paste_clipboard = new QPushButton(QStringLiteral("Paste from Clipboard"), central_widget);
    connect(btn_paste_clipboard, &QPushButton::clicked, this, &MainWindow::paste_from_clipboard);
    button_layout->addWidget(btn_paste_clipboard);
    btn_open_portal = new QPushButton(QStringLiteral("Open Login Page"), central_widget);
    connect(btn_open_portal, &QPushButton::clicked, this, &MainWindow::route_to_login);
    button_layout->addWidget(btn_open_portal);
    layout->addLayout(button_layout);
}

void MainWindow::connect_history() {
    HistoryStore* store = cloud->history();
    cloud->set_view_shows_copy(true);
    // The local copy goes in a slice at a time; what changed at the backend is asked once all of
    // it is in the list.
    connect(store, &HistoryStore::copy_opened, this, [this, store] {
        history_fill->start(*store->copy());
        history_fill->resume();
        show_waiting();
    });
    connect(history_fill, &HistoryFill::finished, cloud, &Session::copy_shown);
    connect(store, &HistoryStore::copy_closing, history_fill, &HistoryFill::stop);
    connect(store, &HistoryStore::replaced, this, &MainWindow::show_rows);
    connect(store, &HistoryStore::rows_added, this, &MainWindow::put_on_top);
    connect(store, &HistoryStore::rows_appended, row_feed, &RowFeed::add);
    connect(store, &HistoryStore::rows_removed, this, [this](const QList<qint64>& ids) {
        row_feed->drop(ids);
        history_list->remove_ids(ids);
    });
    connect(store, &HistoryStore::pending_added, this, [this](qint64 key, const QString& text) {
        history_list->prepend_item(text, key);
        history_list->set_row_mark(key, NumberedListWidget::RowMark::Unsent);
    });
    connect(store, &HistoryStore::pending_stored, history_list, &NumberedListWidget::replace_id);
    connect(store, &HistoryStore::pending_failed, this, [this](qint64 key, const QString& why) {
        history_list->set_row_mark(key, NumberedListWidget::RowMark::Failed, why);
    });
}

void MainWindow::show_rows(const QList<HistoryRecord>& records) {
    history_fill->stop();
    history_list->clear();
    append_records(history_list, records);
    show_waiting();
}

void MainWindow::show_waiting() {
    // The clips of this computer that wait for the backend stay on top.
    for (const auto& [key, text] : cloud->history()->waiting()) {
        history_list->prepend_item(text, key);
        history_list->set_row_mark(key, NumberedListWidget::RowMark::Unsent);
    }
}

void MainWindow::put_on_top(const QList<HistoryRecord>& records) {
    int below = 0;
    while (below < history_list->count() && history_list->id_at(below) < 0)
        ++below;
    insert_records(history_list, below, records);
}

void MainWindow::set_status(const QString& text, const char* style) {
    usual_status = text;
    usual_style = QString::fromLatin1(style);
    if (cloud->capture_paused())
        return;
    status_label->setText(usual_status);
    status_label->setStyleSheet(usual_style);
}

void MainWindow::show_capture_paused(bool paused) {
    // A busy status or a note shown meanwhile gives back what it covered: the pause while it
    // lasts. Once it has lifted, the usual status replaces whatever shows.
    status_label->setText(paused ? QStringLiteral("Status: Capture paused") : usual_status);
    status_label->setStyleSheet(paused ? QString::fromLatin1(paused_style) : usual_style);
}

void MainWindow::show_signed_out_look() {
    set_status(QStringLiteral("Status: Not Authenticated"), signed_out_style);
    history_search->clear();
    history_search->hide();
}

void MainWindow::show_signed_in_look(const QString& email) {
    set_status(QStringLiteral("Status: Authenticated (%1)").arg(email), signed_in_style);
    token_input->hide();
    btn_open_portal->hide();
    btn_paste_clipboard->hide();
    btn_submit_token->hide();
    btn_sync->show();
    btn_delete->show();
    btn_settings->show();
    history_search->show();
}

void MainWindow::show_sign_in_controls() {
    btn_sync->hide();
    btn_delete->hide();
    btn_settings->hide();
    history_search->clear();
    history_search->hide();
    live_sync_indicator->hide();
    token_input->show();
    btn_open_portal->show();
    btn_paste_clipboard->show();
    btn_submit_token->show();
}

void MainWindow::show_connect_page(bool shown) {
    for (QWidget* widget : std::initializer_list<QWidget*>{
             clipboard_svg_widget, title_text_label, history_list, token_input, btn_submit_token,
             btn_paste_clipboard, btn_open_portal})
        widget->setVisible(!shown);
    connect_page->setVisible(shown);
    if (shown) {
        set_status(QStringLiteral("Status: Not Connected"), signed_out_style);
        connect_page->set_project(cloud->settings().supabase_url.value_or(QString()),
                                  cloud->settings().anon_key.value_or(QString()));
    }
}

void MainWindow::project_checked(const ProjectCheck& check) {
    connect_page->show_check(check);
    if (check.result != ProjectCheck::Result::Ready)
        return;
    show_connect_page(false);
    show_signed_out_look();
    if (!check.detail.isEmpty())
        show_message(this, QMessageBox::Warning, QStringLiteral("Project Not Saved"),
                     project_check_text(check, cloud->settings().supabase_url.value_or(QString())));
    // As a start with this project would: a saved sign-in, else the sign-in page.
    check_or_route_auth();
}

void MainWindow::show_state(Session::State state) {
    switch (state) {
    case Session::State::NoProject:
        show_connect_page(true);
        break;
    case Session::State::SignedOut:
        show_sign_in_controls();
        stop_monitoring();
        break;
    case Session::State::SigningIn:
        // Shown while the backend checks the token; its answer sets the status. Clips copied
        // meanwhile are the session's to keep.
        set_status(QStringLiteral("Status: Connecting ..."), busy_style);
        if (!monitor)
            start_monitoring();
        break;
    case Session::State::Connecting:
        show_signed_in_look(cloud->email());
        set_status(QStringLiteral("Status: Connecting ..."), busy_style);
        if (!monitor)
            start_monitoring();
        break;
    case Session::State::Offline:
        show_signed_in_look(cloud->email());
        set_status(QStringLiteral("Status: Offline (%1)").arg(cloud->email()), offline_style);
        // Clips copied while offline wait in the outbox.
        if (!monitor)
            start_monitoring();
        break;
    case Session::State::SignedIn:
        show_signed_in_look(cloud->email());
        // Clips copied while offline were watched already; a new monitor would take the
        // clipboard's text for a new copy.
        if (!monitor)
            start_monitoring();
        break;
    case Session::State::Refused:
        set_status(QStringLiteral("Status: Authentication Failed"), signed_out_style);
        show_sign_in_controls();
        break;
    }
}

void MainWindow::report_failure(Session::Request request, CloudFailure kind,
                                const QString& description) {
    if (request == Session::Request::SignIn)
        set_status(QStringLiteral("Status: Authentication Failed"), signed_out_style);
    // A failed look-up of the backend's host name gets the one "Network Error" box.
    if (kind == CloudFailure::UnknownHost) {
        show_message(this, QMessageBox::Critical, QStringLiteral("Network Error"),
                     QStringLiteral("Please check your Internet connection and try again."));
        return;
    }
    for (const FailureBox& box : failure_boxes)
        if (box.request == request)
            show_message(this, QMessageBox::Critical, QString::fromLatin1(box.title),
                         QString::fromLatin1(box.text).arg(description));
}

void MainWindow::check_or_route_auth() {
    if (cloud->state() == Session::State::NoProject) {
        show_connect_page(true);
        return;
    }
    if (!cloud->start())
        route_to_login();
}

void MainWindow::route_to_login() {
    if (cloud->open_sign_in_page() == BrowserSignIn::Outcome::PortInUse) {
        // The page must not be opened: the tokens would go to the port's holder.
        show_message(this, QMessageBox::Warning, QStringLiteral("Sign-in Port in Use"),
                     QStringLiteral("Port %1 on this computer is held by another program, so "
                                    "the sign-in page cannot return to Vantrel Cloud. Close "
                                    "that program, then press \"Open Login Page\" again.")
                         .arg(cloud->callback_port()));
        return;
    }
    status_label->setText(QStringLiteral("Redirecting to login portal in browser..."));
}

void MainWindow::handle_manual_token_submit() {
    const QString token = token_input->text().trimmed();
    if (token.isEmpty()) {
        show_message(this, QMessageBox::Warning, QStringLiteral("Input Error"),
                     QStringLiteral("Token field is empty."));
        return;
    }
    cloud->sign_in_with_token(token);
}

void MainWindow::paste_from_clipboard() {
    try {
        const QString text = QApplication::clipboard()->text();
        if (text.isEmpty()) {
            show_message(this, QMessageBox::Information, QStringLiteral("Clipboard Empty"),
                         QStringLiteral("No text found in clipboard."));
            return;
        }
        token_input->setText(text);
    } catch (const std::exception& error) {
        show_message(this, QMessageBox::Warning, QStringLiteral("Clipboard Error"),
                     QStringLiteral("Failed to read clipboard: %1").arg(error.what()));
    }
}

void MainWindow::bring_to_front() {
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void MainWindow::open_popup() {
    // Without a history to choose from, the window, where the user signs in.
    const Session::State state = cloud->state();
    if (state != Session::State::SignedIn && state != Session::State::Offline &&
        state != Session::State::Connecting) {
        bring_to_front();
        return;
    }
    if (!popup)
        popup = new Popup(
            history_list, [this](int row) { copy_clip_back(row); }, this);
    popup->open();
}

void MainWindow::set_global_shortcut(GlobalShortcut* shortcut) {
    global_shortcut = shortcut;
}

void MainWindow::handle_settings_action() {
    SettingsDialog dialog(
        this, [this] { return cloud->unsent_clips(); },
        !cloud->settings().project_from_environment);
    connect(&dialog, &SettingsDialog::logout_requested, this, &MainWindow::execute_logout_routine);
    connect(&dialog, &SettingsDialog::change_project_requested, this, &MainWindow::change_project);
    connect(&dialog, &SettingsDialog::account_deletion_requested, this,
            &MainWindow::execute_account_deletion_routine);
    dialog.use_global_shortcut(global_shortcut);
    dialog.exec();
}

void MainWindow::change_project() {
    if (const QString error = cloud->change_project(); !error.isEmpty())
        show_message(this, QMessageBox::Warning, QStringLiteral("Change Project"), error);
}

void MainWindow::restart_signed_out() {
    history_fill->stop();
    history_list->clear();
    token_input->clear();
    show_signed_out_look();
    show_message(this, QMessageBox::Information, QStringLiteral("Logged Out"),
                 QStringLiteral("You have been successfully logged out."));
    try {
        restart_program();
#ifdef Q_OS_WIN
        // The new run was started beside this one.
        QApplication::quit();
#endif
    } catch (const std::exception& error) {
        std::cout << "Failed to auto-restart process: " << error.what() << std::endl;
        QApplication::quit();
    }
}

void MainWindow::handle_sync_action() {
    if (sync_busy || !cloud->sync())
        return;
    sync_busy =
        std::make_unique<BusyStatus>(status_label, busy_css, QStringLiteral("Status: Syncing ..."));
}

void MainWindow::handle_delete_action() {
    if (wipe_busy || history_list->count() == 0)
        return;
    const auto answer = ask(
        this, QMessageBox::Question, QStringLiteral("Wipe Entire History?"),
        QStringLiteral("Are you sure you want to permanently delete ALL items from your clipboard "
                       "sync history? This cannot be undone."));
    if (answer != QMessageBox::Yes || !cloud->wipe())
        return;
    wipe_busy = std::make_unique<BusyStatus>(status_label, busy_css,
                                             QStringLiteral("Status: Clearing ..."));
}

void MainWindow::copy_clip_back(int row) {
    copy_back(history_list->text_at(row));
}

void MainWindow::copy_back(const QString& text) {
    if (text.isEmpty())
        return;
    if (monitor)
        monitor->put_own_clip(text);
    else
        put_own_clip_on(QApplication::clipboard(), text);
    status_note->show(QStringLiteral("Copied"), busy_css, 2000);
}

void MainWindow::delete_one_clip(int row) {
    cloud->delete_clip(history_list->id_at(row));
}

void MainWindow::stop_monitoring() {
    if (!monitor)
        return;
    monitor->stop();
    // A monitor being replaced goes once its events are done.
    monitor->deleteLater();
    monitor = nullptr;
}

void MainWindow::start_monitoring() {
    // One clipboard change must never upload twice: a monitor already running is replaced.
    stop_monitoring();
    monitor = new ClipboardMonitor(this);
    connect(monitor, &ClipboardMonitor::new_clip_signal, this, &MainWindow::upload_clip);
    connect(monitor, &ClipboardMonitor::error_signal, this, &MainWindow::show_clipboard_error);
}

void MainWindow::show_clipboard_error(const QString& title, const QString& message) {
    show_message(this, QMessageBox::Critical, title, message);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (monitor)
        monitor->stop();
    cloud->shut_down();
    event->accept();
}
