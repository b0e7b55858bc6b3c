#include "main_window.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDateTime>
#include <QDesktopServices>
#include <QFile>
#include <QHBoxLayout>
#include <QIcon>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QSvgWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>
#include <exception>
#include <iostream>

#include "Vantrel.h"
#include "clipboard_monitor.h"
#include "history_cache.h"
#include "history_fill.h"
#include "history_list.h"
#include "history_refresh.h"
#include "history_search.h"
#include "live_sync.h"
#include "message_box.h"
#include "restart.h"
#include "session_renewal.h"
#include "settings.h"
#include "status_note.h"
#include "token_callback_handler.h"
#include "token_file.h"

namespace {

// Icons, drawn in a 24-unit square.
const char sync_svg[] =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="#2196F3"><path d="M12 4A8 8 0 0 1 18.93 16L17.2 15A6 6 0 0 0 12 6ZM12 1V9L8 5Z"/><path d="M12 20A8 8 0 0 1 5.07 8L6.8 9A6 6 0 0 0 12 18ZM12 15V23L16 19Z"/></svg>)";
const char red_trash_svg[] =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="#E53935"><path d="M6 7H18V19A2 2 0 0 1 16 21H8A2 2 0 0 1 6 19Z"/><path d="M5 4H19V6H5ZM8.5 4L9.5 3H14.5L15.5 4Z"/></svg>)";
const char settings_svg[] =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="#333333"><path fill-rule="evenodd" d="M9.6 5.21L10.08 2.4H13.92L14.4 5.21A7.2 7.2 0 0 1 16.68 6.53L19.35 5.54L21.27 8.86L19.08 10.68A7.2 7.2 0 0 1 19.08 13.32L21.27 15.14L19.35 18.46L16.68 17.47A7.2 7.2 0 0 1 14.4 18.79L13.92 21.6H10.08L9.6 18.79A7.2 7.2 0 0 1 7.32 17.47L4.65 18.46L2.73 15.14L4.92 13.32A7.2 7.2 0 0 1 4.92 10.68L2.73 8.86L4.65 5.54L7.32 6.53A7.2 7.2 0 0 1 9.6 5.21ZM15.6 12A3.6 3.6 0 1 0 8.4 12A3.6 3.6 0 1 0 15.6 12Z"/></svg>)";
const char clipboard_svg[] =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#2196F3" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><path d="M16 4H18A2 2 0 0 1 20 6V20A2 2 0 0 1 18 22H6A2 2 0 0 1 4 20V6A2 2 0 0 1 6 4H8"/><rect x="8" y="2" width="8" height="4" rx="1" ry="1" fill="#2196F3"/></svg>)";

QIcon svg_icon(const char* document) {
    QPixmap pixmap;
    pixmap.loadFromData(QByteArray(document), "SVG");
    return QIcon(pixmap);
}

const char signed_out_style[] = "color: red; font-weight: bold;";
const char signed_in_style[] = "color: green; font-weight: bold;";
const char busy_style[] = "color: #2196F3; font-weight: bold;";
const char offline_style[] = "color: #E65100; font-weight: bold;";

// How long a start without the backend waits before it asks again.
constexpr int offline_retry_ms = 15000;

QString describe(const std::exception& error) {
    return QString::fromUtf8(error.what());
}

// The backend id of a stored row in an insert's answer; 0 when it names none.
qint64 stored_id(const QJsonObject& row) {
    const QJsonValue id = row.value(QStringLiteral("id"));
    return id.isDouble() ? id.toInteger() : id.toString().toLongLong();
}

// The network failure test: a failed look-up of the backend's host name gets the one
// "Network Error" box. Returns whether it did, so that the caller skips its own report.
bool report_network_failure(QWidget* parent, const QString& description) {
    if (!description.contains(QLatin1String("[Errno -2]")))
        return false;
    show_message(parent, QMessageBox::Critical, QStringLiteral("Network Error"),
                 QStringLiteral("Please check your Internet connection and try again."));
    return true;
}

// Shows a busy text while a blocking cloud operation runs (its message boxes included) and then
// puts the previous text and style back, on every path.
class BusyStatus {
public:
    BusyStatus(QLabel* label, const QString& busy_text)
        : label(label), previous_text(label->text()), previous_style(label->styleSheet()) {
        label->setText(busy_text);
        label->setStyleSheet(QString::fromLatin1(busy_style));
        // Paint the busy text once before the window blocks.
        QApplication::processEvents();
    }
    ~BusyStatus() {
        label->setText(previous_text);
        label->setStyleSheet(previous_style);
    }
    BusyStatus(const BusyStatus&) = delete;
    BusyStatus& operator=(const BusyStatus&) = delete;

private:
    QLabel* label;
    QString previous_text;
    QString previous_style;
};

} // namespace

MainWindow::MainWindow() : QMainWindow(nullptr), port(initial_port) {
    setWindowTitle(QStringLiteral("Vantrel Cloud"));
    resize(480, 550);
    // Queued: the session start runs once the listener has finished its answer.
    connect(this, &MainWindow::browser_token_signal, this, &MainWindow::receive_browser_token,
            Qt::QueuedConnection);
    session_renewal = new SessionRenewal(this);
    connect(session_renewal, &SessionRenewal::due, this, &MainWindow::renew_idle_session);
    offline_retry = new QTimer(this);
    offline_retry->setObjectName(QStringLiteral("offline_retry"));
    offline_retry->setSingleShot(true);
    offline_retry->setInterval(offline_retry_ms);
    connect(offline_retry, &QTimer::timeout, this, &MainWindow::retry_offline_start);
    init_ui();
    check_or_route_auth();
}

MainWindow::~MainWindow() = default;

void MainWindow::init_ui() {
    auto* central_widget = new QWidget(this);
    setCentralWidget(central_widget);
    auto* layout = new QVBoxLayout(central_widget);

    auto* status_controls_layout = new QHBoxLayout();
    status_label = new QLabel(QStringLiteral("Status: Not Authenticated"), central_widget);
    status_label->setStyleSheet(QString::fromLatin1(signed_out_style));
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
    // What changed at the backend is asked once the whole copy is in the list.
    connect(history_fill, &HistoryFill::finished, this, [this] {
        if (!signed_in || session_refused)
            return;
        // The whole copy on screen before the backend is asked.
        if (isVisible())
            repaint();
        load_history();
    });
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

void MainWindow::show_signed_out_look() {
    status_label->setText(QStringLiteral("Status: Not Authenticated"));
    status_label->setStyleSheet(QString::fromLatin1(signed_out_style));
    history_search->clear();
    history_search->hide();
}

void MainWindow::show_signed_in_look(const QString& email) {
    status_label->setText(QStringLiteral("Status: Authenticated (%1)").arg(email));
    status_label->setStyleSheet(QString::fromLatin1(signed_in_style));
    token_input->hide();
    btn_open_portal->hide();
    btn_paste_clipboard->hide();
    btn_submit_token->hide();
    btn_sync->show();
    btn_delete->show();
    btn_settings->show();
    history_search->show();
}

std::optional<QString> MainWindow::load_saved_token() {
    return read_token_file(app_settings().TOKEN_FILE);
}

void MainWindow::save_token(const QString& token, const QString& refresh_token) {
    try {
        write_token_file(app_settings().TOKEN_FILE, token, refresh_token);
    } catch (const std::exception& error) {
        // The session goes on; the next start simply asks for a sign-in again.
        std::cout << "Could not save the access token: " << error.what() << std::endl;
    }
}

void MainWindow::check_or_route_auth() {
    const std::optional<QString> token = load_saved_token();
    if (!token || token->isEmpty()) {
        route_to_login();
        return;
    }
    const QString refresh_token = read_refresh_token(app_settings().TOKEN_FILE);
    // A saved session shows its user's local copy before the backend answers, and without one.
    if (show_copy_of_token(*token)) {
        // Asked once the window is up: the start builds the window before showing it.
        QTimer::singleShot(0, this, [this, token = *token, refresh_token] {
            after_exposed(50, [this, token, refresh_token] {
                init_supabase_with_token(token, refresh_token);
            });
        });
        return;
    }
    init_supabase_with_token(*token, refresh_token);
}

bool MainWindow::show_copy_of_token(const QString& token) {
    const QJsonObject claims = token_claims(token);
    const QString subject = claims.value(QStringLiteral("sub")).toString();
    // Only a copy that exists: a user id nobody has confirmed yet makes no file.
    if (subject.isEmpty() ||
        !QFile::exists(HistoryCache::path_for(app_settings().TOKEN_FILE, subject)))
        return false;
    open_history_cache(subject);
    if (!history_cache || history_cache->count() == 0) {
        history_cache.reset();
        return false;
    }
    copy_shown_for = subject;
    copy_shown_email = claims.value(QStringLiteral("email")).toString();
    show_signed_in_look(copy_shown_email);
    status_label->setText(QStringLiteral("Status: Connecting ..."));
    status_label->setStyleSheet(QString::fromLatin1(busy_style));
    show_copy();
    return true;
}

void MainWindow::show_copy() {
    history_fill->start(*history_cache);
    if (const std::optional<HistoryRecord> newest = history_cache->newest())
        note_stored_at(newest->created_at);
}

void MainWindow::after_exposed(int waits, const std::function<void()>& then) {
    // A window being shown paints what it holds first: what follows may block for as long as the
    // backend takes to answer. It paints once the platform has exposed it.
    if (isVisible() && windowHandle() && !windowHandle()->isExposed() && waits > 0) {
        QTimer::singleShot(10, this, [this, waits, then] { after_exposed(waits - 1, then); });
        return;
    }
    if (isVisible())
        repaint();
    then();
}

void MainWindow::route_to_login() {
    if (!start_local_auth_server())
        return;
    status_label->setText(QStringLiteral("Redirecting to login portal in browser..."));
    const QUrl page(app_settings().LOGIN_PAGE_URL.value_or(QString()) +
                    QStringLiteral("?redirect_port=9999&state=") +
                    QString::fromLatin1(callback_listener->state()));
    // Without a browser to open, the user can still sign in by opening the address by hand.
    if (!QDesktopServices::openUrl(page))
        std::cout << "To sign in, open this address in a browser on this computer: "
                  << page.toString(QUrl::FullyEncoded).toStdString() << std::endl;
}

bool MainWindow::start_local_auth_server() {
    // A listener that waits serves this route too, with the state the page already has.
    if (callback_listener)
        return true;
    auto* listener = new TokenCallbackListener(make_sign_in_state(), {}, this);
    if (!listener->listen(quint16(port))) {
        std::cout << "Sign-in callback listener failed: Could not listen on 127.0.0.1:" << port
                  << ": " << listener->error_string().toStdString() << std::endl;
        delete listener;
        show_message(this, QMessageBox::Warning, QStringLiteral("Sign-in Port in Use"),
                     QStringLiteral("Port %1 on this computer is held by another program, so "
                                    "the sign-in page cannot return to Vantrel Cloud. Close "
                                    "that program, then press \"Open Login Page\" again.")
                         .arg(port));
        return false;
    }
    connect(listener, &TokenCallbackListener::token_received, this,
            [this, listener](const QString& token, const QString& refresh_token) {
                // Done: a later route listens afresh, with a new state.
                callback_listener = nullptr;
                listener->deleteLater();
                emit browser_token_signal(token, refresh_token);
            });
    callback_listener = listener;
    return true;
}

void MainWindow::receive_browser_token(const QString& token, const QString& refresh_token) {
    // A session started meanwhile (a pasted token, say) is kept.
    if (signed_in)
        return;
    save_token(token, refresh_token);
    init_supabase_with_token(token, refresh_token, true);
}

void MainWindow::handle_manual_token_submit() {
    const QString token = token_input->text().trimmed();
    if (token.isEmpty()) {
        show_message(this, QMessageBox::Warning, QStringLiteral("Input Error"),
                     QStringLiteral("Token field is empty."));
        return;
    }
    save_token(token);
    init_supabase_with_token(token);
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
                     QStringLiteral("Failed to read clipboard: %1").arg(describe(error)));
    }
}

void MainWindow::init_supabase_with_token(const QString& token, const QString& refresh_token,
                                          bool renew_at_once) {
    offline_retry->stop();
    try {
        const AppSettings& settings = app_settings();
        supabase = make_client(settings.SUPABASE_URL, settings.SUPABASE_ANON_KEY);
        session_refused = false;
        QString token_in_use = token;
        if (!refresh_token.isEmpty()) {
            supabase->set_refresh_token(refresh_token, [this](const SessionTokens& tokens) {
                access_token = tokens.access_token;
                save_token(tokens.access_token, tokens.refresh_token);
                if (live_sync)
                    live_sync->set_access_token(tokens.access_token);
                session_renewal->schedule(tokens.access_token);
            });
            // A saved token may have expired long ago; Get user would refuse it.
            const std::optional<qint64> expiry = token_expiry(token);
            const qint64 now = QDateTime::currentSecsSinceEpoch();
            if (renew_at_once || (expiry && *expiry - 60 <= now)) {
                try {
                    token_in_use = supabase->renew_session().access_token;
                } catch (const CloudError& error) {
                    // A renewal that may pass (5xx, 429, no answer): a token that still holds
                    // starts the session, and the client renews before a later call.
                    if (!error.is_transient() || (expiry && *expiry <= now))
                        throw;
                }
            }
        }
        const std::optional<CloudUser> user = supabase->get_user(token_in_use);
        if (!user)
            throw CloudError(QStringLiteral("Invalid token response"));
        const bool was_offline = offline;
        offline = false;
        user_id = user->id;
        access_token = token_in_use;
        supabase->authorize_requests(token_in_use);
        show_signed_in_look(user->email);
        signed_in = true;
        if (copy_shown_for == user->id) {
            // The copy shown already is this user's: what changed comes once it is all in.
            if (history_fill->running())
                history_fill->resume();
            else
                load_history();
        } else {
            if (!copy_shown_for.isEmpty())
                forget_shown_copy();
            open_history_cache(user->id);
            if (history_cache && history_cache->count() > 0) {
                // The copy at once; what changed at the backend once the window is up.
                show_copy();
                QTimer::singleShot(
                    0, this, [this] { after_exposed(50, [this] { history_fill->resume(); }); });
            } else {
                load_history();
            }
        }
        copy_shown_for.clear();
        // Clips kept from an earlier session go on top of the history, in the order copied.
        send_outbox();
        // Clips copied while offline were watched already; a new monitor would take the
        // clipboard's text for a new copy.
        if (!was_offline || !monitor)
            start_monitoring();
        start_live_sync();
        if (!refresh_token.isEmpty())
            session_renewal->schedule(token_in_use);
    } catch (const std::exception& error) {
        const QString description = describe(error);
        const auto* cloud_error = dynamic_cast<const CloudError*>(&error);
        // Only a backend out of reach passes by itself; an expired or refused token does not.
        if (!copy_shown_for.isEmpty() && cloud_error &&
            (cloud_error->kind() == CloudFailure::Network ||
             cloud_error->kind() == CloudFailure::Server)) {
            go_offline(token, refresh_token, description);
            return;
        }
        if (!copy_shown_for.isEmpty()) {
            forget_shown_copy();
            offline = false;
            stop_monitoring();
            supabase.reset();
            user_id.reset();
            access_token.reset();
            show_sign_in_controls();
        }
        status_label->setText(QStringLiteral("Status: Authentication Failed"));
        status_label->setStyleSheet(QString::fromLatin1(signed_out_style));
        if (!report_network_failure(this, description))
            show_message(this, QMessageBox::Critical, QStringLiteral("Auth Error"),
                         QStringLiteral("Failed to authenticate. Please verify auth token: %1")
                             .arg(description));
    }
}

void MainWindow::go_offline(const QString& token, const QString& refresh_token,
                            const QString& description) {
    if (!offline)
        std::cout << "Working offline, the backend did not answer: " << description.toStdString()
                  << std::endl;
    offline = true;
    // The copy's user until the backend confirms it: clips copied meanwhile wait in that user's
    // outbox, which only a session of that user sends.
    user_id = copy_shown_for;
    status_label->setText(QStringLiteral("Status: Offline (%1)")
                              .arg(copy_shown_email.isEmpty() ? copy_shown_for : copy_shown_email));
    status_label->setStyleSheet(QString::fromLatin1(offline_style));
    if (history_fill->running())
        history_fill->resume();
    if (!monitor)
        start_monitoring();
    offline_token = token;
    offline_refresh_token = refresh_token;
    offline_retry->start();
}

void MainWindow::retry_offline_start() {
    if (!offline)
        return;
    // Shown while the backend is asked; the answer sets the status.
    status_label->setText(QStringLiteral("Status: Connecting ..."));
    status_label->setStyleSheet(QString::fromLatin1(busy_style));
    status_label->repaint();
    init_supabase_with_token(offline_token, offline_refresh_token);
}

void MainWindow::forget_shown_copy() {
    history_list->clear();
    history_cache.reset();
    newest_stored_at = QDateTime();
    copy_shown_for.clear();
    copy_shown_email.clear();
}

void MainWindow::handle_settings_action() {
    SettingsDialog dialog(this);
    dialog.exec();
}

void MainWindow::execute_logout_routine() {
    try {
        session_client().sign_out();
    } catch (const std::exception& error) {
        const QString description = describe(error);
        if (report_network_failure(this, description))
            return;
        std::cout << "Cloud sign out failed: " << description.toStdString() << std::endl;
    }
    stop_live_sync();
    // An offline start must not come back signed in with the token forgotten here.
    offline_retry->stop();
    offline = false;
    supabase.reset();
    user_id.reset();
    access_token.reset();
    signed_in = false;
    remove_history_cache();
    try {
        remove_token_file(app_settings().TOKEN_FILE);
    } catch (const std::exception& error) {
        std::cout << "Could not delete local file index target: " << error.what() << std::endl;
    }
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

void MainWindow::execute_account_deletion_routine() {
    try {
        CloudClient& client = session_client();
        client.delete_user_rows(*user_id);
        client.remove_account();
        try {
            outbox().remove_all(*user_id);
        } catch (const OutboxError& error) {
            std::cout << "Could not empty the outbox: " << error.what() << std::endl;
        }
        remove_history_cache();
        show_message(this, QMessageBox::Information, QStringLiteral("Account Deleted"),
                     QStringLiteral("Your account and data have been permanently "
                                    "removed."));
    } catch (const std::exception& error) {
        const QString description = describe(error);
        if (!report_network_failure(this, description))
            show_message(this, QMessageBox::Critical, QStringLiteral("Account Deletion Failed"),
                         QStringLiteral("Could not complete acount deletion flow:\n%1\n\n")
                             .arg(description));
        return;
    }
    execute_logout_routine();
}

void MainWindow::stop_monitoring() {
    if (!monitor)
        return;
    monitor->stop();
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
    stop_live_sync();
    event->accept();
}

CloudClient& MainWindow::session_client() {
    if (!supabase || !user_id)
        throw CloudError(QStringLiteral("Not signed in: there is no cloud session"));
    // The session is not confirmed yet: nothing goes to the backend under an unchecked token.
    if (offline)
        throw CloudError(QStringLiteral("Offline: the backend has not answered yet"),
                         CloudFailure::Network);
    return *supabase;
}

void MainWindow::fetch_history() {
    try {
        show_history(session_client().select_history());
    } catch (const std::exception& error) {
        const QString description = describe(error);
        if (!report_network_failure(this, description))
            show_message(this, QMessageBox::Critical, QStringLiteral("Fetch Error"),
                         QStringLiteral("Could not load history: %1").arg(description));
    }
}

void MainWindow::show_history(const QList<HistoryRecord>& records) {
    if (history_list->count() > 0)
        history_list->clear();
    append_records(history_list, records);
    if (!records.isEmpty())
        note_stored_at(records.first().created_at);
}

void MainWindow::open_history_cache(const QString& user) {
    history_fill->stop();
    history_cache = std::make_unique<HistoryCache>(
        HistoryCache::path_for(app_settings().TOKEN_FILE, user), user);
    if (!history_cache->usable())
        history_cache.reset();
}

void MainWindow::remove_history_cache() {
    if (!history_cache)
        return;
    const QString path = history_cache->path();
    history_fill->stop();
    history_cache.reset();
    if (!HistoryCache::remove_file(path))
        std::cout << "Could not delete the local history copy " << path.toStdString() << std::endl;
}

void MainWindow::load_history() {
    if (!history_cache) {
        fetch_history();
        return;
    }
    // Compared with the copy, the list must hold all of it.
    history_fill->finish_now();
    try {
        const HistoryChanges changes = refresh_local_copy(session_client(), *history_cache);
        show_changes(changes);
        // A clip whose insert answer named no id is shown without one, and comes again from the
        // backend with its id: the copy, up to date now, is what the list must show.
        if (!changes.replaced && history_cache->usable() &&
            history_list->count() != history_cache->count())
            show_history(history_cache->records());
    } catch (const std::exception& error) {
        const QString description = describe(error);
        if (!report_network_failure(this, description))
            show_message(this, QMessageBox::Critical, QStringLiteral("Fetch Error"),
                         QStringLiteral("Could not load history: %1").arg(description));
    }
    if (history_cache && !history_cache->usable()) {
        history_fill->stop();
        history_cache.reset();
    }
}

void MainWindow::show_changes(const HistoryChanges& changes) {
    if (changes.replaced) {
        show_history(changes.all);
        return;
    }
    history_list->remove_ids(changes.removed);
    // Oldest first, so that the newest ends on top.
    for (auto record = changes.added.crbegin(); record != changes.added.crend(); ++record) {
        if (history_list->holds_id(record->id))
            continue;
        note_stored_at(record->created_at);
        history_list->prepend_item(record->content, record->id);
    }
}

void MainWindow::keep_rows(const QList<HistoryRecord>& records) {
    if (history_cache)
        history_cache->put(records);
}

void MainWindow::handle_sync_action() {
    if (offline) {
        retry_offline_start();
        return;
    }
    BusyStatus busy(status_label, QStringLiteral("Status: Syncing ..."));
    // A failure of the outbox shows in the fetch that follows; its clips stay for the next try.
    if (!session_refused)
        send_outbox();
    load_history();
}

void MainWindow::handle_delete_action() {
    if (history_list->count() == 0)
        return;
    const auto answer = ask(
        this, QMessageBox::Question, QStringLiteral("Wipe Entire History?"),
        QStringLiteral("Are you sure you want to permanently delete ALL items from your clipboard "
                       "sync history? This cannot be undone."));
    if (answer != QMessageBox::Yes)
        return;

    BusyStatus busy(status_label, QStringLiteral("Status: Clearing ..."));
    try {
        session_client().delete_user_rows(*user_id);
        history_list->clear();
        if (history_cache)
            history_cache->clear();
        show_message(this, QMessageBox::Information, QStringLiteral("Success"),
                     QStringLiteral("Clipboard history has been completely cleared."));
    } catch (const std::exception& error) {
        const QString description = describe(error);
        if (!report_network_failure(this, description))
            show_message(this, QMessageBox::Critical, QStringLiteral("Cloud Sync Error"),
                         QStringLiteral("Failed to clear clipboard history from Vantrel:\n%1")
                             .arg(description));
    }
}

void MainWindow::upload_clip(const QString& text) {
    if (offline) {
        keep_in_outbox(text);
        return;
    }
    if (supabase && user_id) {
        if (session_refused) {
            // Waiting for a new sign-in; the failure has been reported once.
            keep_in_outbox(text);
            return;
        }
        // Older clips first, so that the history keeps the order of copying. When they cannot
        // be sent, this one waits behind them: the same outage, which has had its box.
        if (outbox().holds(*user_id)) {
            if (const std::optional<CloudError> failure = send_outbox()) {
                keep_in_outbox(text);
                const QString description = failure->description();
                if (failure->kind() != CloudFailure::SessionRefused &&
                    !description.contains(QLatin1String("[Errno -2]")))
                    std::cout << "Error pushing clipboard entry: " << description.toStdString()
                              << std::endl;
                return;
            }
        }
    }
    try {
        const QJsonArray stored = session_client().insert_clip(*user_id, text);
        if (!stored.isEmpty()) {
            const QJsonObject row = stored.first().toObject();
            const QString created_at = row.value(QStringLiteral("created_at")).toString();
            note_stored_at(created_at);
            history_list->prepend_item(text, stored_id(row));
            keep_rows({{text, created_at, stored_id(row)}});
        }
    } catch (const CloudError& error) {
        // Kept before the failure is reported: a crash meanwhile does not lose the clip.
        if (error.is_transient() || error.kind() == CloudFailure::SessionRefused)
            keep_in_outbox(text);
        if (error.kind() == CloudFailure::SessionRefused) {
            end_refused_session(error.description());
            return;
        }
        if (!report_network_failure(this, error.description()))
            std::cout << "Error pushing clipboard entry: " << error.description().toStdString()
                      << std::endl;
    } catch (const std::exception& error) {
        const QString description = describe(error);
        if (!report_network_failure(this, description))
            std::cout << "Error pushing clipboard entry: " << description.toStdString()
                      << std::endl;
    }
}

void MainWindow::copy_clip_back(int row) {
    const QString text = history_list->text_at(row);
    if (text.isEmpty())
        return;
    if (monitor)
        monitor->put_own_clip(text);
    else
        put_own_clip_on(QApplication::clipboard(), text);
    status_note->show(QStringLiteral("Copied"), QString::fromLatin1(busy_style), 2000);
}

void MainWindow::delete_one_clip(int row) {
    const qint64 id = history_list->id_at(row);
    try {
        // A clip whose insert answer named no id is found at the backend after a sync.
        if (id <= 0)
            throw CloudError(QStringLiteral("This clip has no id at the backend yet; press "
                                            "\"Cloud Sync\" and try again."));
        session_client().delete_clip(id);
    } catch (const CloudError& error) {
        if (error.kind() == CloudFailure::SessionRefused) {
            end_refused_session(error.description());
            return;
        }
        if (!report_network_failure(this, error.description()))
            show_message(this, QMessageBox::Critical, QStringLiteral("Cloud Sync Error"),
                         QStringLiteral("Failed to delete the clip from Vantrel:\n%1")
                             .arg(error.description()));
        return;
    }
    // The call let no event in, so the row is where it was.
    if (history_list->id_at(row) == id)
        history_list->remove_item_at(row);
    else
        history_list->remove_ids({id});
    if (history_cache)
        history_cache->remove({id});
}

Outbox MainWindow::outbox() const {
    return Outbox(Outbox::path_beside(app_settings().TOKEN_FILE));
}

bool MainWindow::keep_in_outbox(const QString& text) {
    try {
        outbox().append(*user_id, text);
        return true;
    } catch (const OutboxError& error) {
        std::cout << "Could not keep the clip for later: " << error.what() << std::endl;
        return false;
    }
}

namespace {

// One insert holds at most this many clips, and no more text than a backend takes in one request
// body (the first clip always goes, whatever its size).
constexpr qsizetype outbox_batch_rows = 100;
constexpr qsizetype outbox_batch_bytes = 512 * 1024;

QList<OutboxEntry> next_batch(const QList<OutboxEntry>& waiting, qsizetype rows) {
    QList<OutboxEntry> batch;
    qsizetype bytes = 0;
    for (const OutboxEntry& entry : waiting) {
        bytes += entry.content.size() * 3; // UTF-8 bytes, about, with escapes
        if (batch.size() == rows || (!batch.isEmpty() && bytes > outbox_batch_bytes))
            break;
        batch.append(entry);
    }
    return batch;
}

} // namespace

std::optional<CloudError> MainWindow::send_outbox() {
    if (!supabase || !user_id || offline)
        return std::nullopt;
    Outbox box = outbox();
    // Clips to send one at a time: a batch that the backend refused for good holds a clip it will
    // never take, and only that clip is dropped, as an upload refused so would be.
    qsizetype singles = 0;
    for (;;) {
        const QList<OutboxEntry> waiting = box.entries(*user_id);
        if (waiting.isEmpty())
            return std::nullopt;
        const QList<OutboxEntry> batch = next_batch(waiting, singles > 0 ? 1 : outbox_batch_rows);
        QStringList contents;
        for (const OutboxEntry& entry : batch)
            contents.append(entry.content);
        try {
            QJsonArray stored;
            try {
                stored = supabase->insert_clips(*user_id, contents);
            } catch (const CloudError& error) {
                if (error.kind() == CloudFailure::SessionRefused) {
                    end_refused_session(error.description());
                    return error;
                }
                if (error.is_transient())
                    return error;
                if (batch.size() > 1) {
                    singles = batch.size();
                    continue;
                }
                std::cout << "Error pushing clipboard entry: " << error.what() << std::endl;
            }
            if (singles > 0)
                --singles;
            // Only now, once per batch: a crash before this line stores the batch twice at worst.
            box.remove_sent(*user_id, batch);
            // The answer's rows come in the batch's order.
            if (!stored.isEmpty()) {
                QList<HistoryRecord> rows;
                for (qsizetype i = 0; i < contents.size(); ++i) {
                    const QJsonObject row = stored.at(i).toObject();
                    const QString created_at = row.value(QStringLiteral("created_at")).toString();
                    note_stored_at(created_at);
                    history_list->prepend_item(contents[i], stored_id(row));
                    rows.append({contents[i], created_at, stored_id(row)});
                }
                keep_rows(rows);
            }
        } catch (const OutboxError& error) {
            // The lines cannot leave the file; stop rather than store them again and again.
            std::cout << "Could not update the outbox: " << error.what() << std::endl;
            return CloudError(describe(error));
        }
    }
}

void MainWindow::show_sign_in_controls() {
    btn_sync->hide();
    btn_delete->hide();
    btn_settings->hide();
    history_search->clear();
    history_search->hide();
    token_input->show();
    btn_open_portal->show();
    btn_paste_clipboard->show();
    btn_submit_token->show();
}

void MainWindow::end_refused_session(const QString& description) {
    stop_live_sync();
    session_refused = true;
    signed_in = false;
    status_label->setText(QStringLiteral("Status: Authentication Failed"));
    status_label->setStyleSheet(QString::fromLatin1(signed_out_style));
    show_sign_in_controls();
    if (!report_network_failure(this, description))
        show_message(this, QMessageBox::Critical, QStringLiteral("Auth Error"),
                     QStringLiteral("Failed to authenticate. Please verify auth token: %1")
                         .arg(description));
}

void MainWindow::start_live_sync() {
    if (!user_id || !access_token)
        return;
    if (!live_sync) {
        const AppSettings& settings = app_settings();
        live_sync = new LiveSync(settings.SUPABASE_URL.value_or(QString()),
                                 settings.SUPABASE_ANON_KEY.value_or(QString()), this);
        connect(live_sync, &LiveSync::clip_arrived, this, &MainWindow::show_arrived_clip);
        connect(live_sync, &LiveSync::clips_removed, this, [this](const QList<qint64>& ids) {
            history_list->remove_ids(ids);
            if (history_cache)
                history_cache->remove(ids);
        });
        connect(live_sync, &LiveSync::catch_up_requested, this, &MainWindow::catch_up);
        connect(live_sync, &LiveSync::state_changed, this, &MainWindow::show_live_state);
    }
    live_sync->start(*user_id, *access_token);
    // A first join takes a moment: the indicator shows only if it does not come at all.
    QTimer::singleShot(std::chrono::seconds(5), live_sync, [this] {
        if (signed_in && live_sync && !live_sync->is_live())
            show_live_state(false);
    });
}

void MainWindow::stop_live_sync() {
    if (live_sync)
        live_sync->stop();
    // Every end of a session passes here.
    session_renewal->stop();
    live_sync_indicator->hide();
}

void MainWindow::renew_idle_session() {
    if (!signed_in || session_refused || !supabase)
        return;
    try {
        // The new pair reaches the token file, live sync and the next schedule by on_renewed.
        supabase->renew_session();
    } catch (const CloudError& error) {
        // A refused refresh token is for the next call of the session to report, as before.
        if (error.is_transient())
            session_renewal->retry();
    } catch (const std::exception& error) {
        std::cout << "Session renewal failed: " << error.what() << std::endl;
    }
}

void MainWindow::show_live_state(bool live) {
    live_sync_indicator->setVisible(!live && signed_in);
}

void MainWindow::show_arrived_clip(qint64 id, const QString& text, const QString& created_at) {
    // This program's own inserts come back too: they are shown already.
    if (!signed_in || history_list->holds_id(id))
        return;
    note_stored_at(created_at);
    history_list->prepend_item(text, id);
    keep_rows({{text, created_at, id}});
}

void MainWindow::note_stored_at(const QString& created_at) {
    const QDateTime at = QDateTime::fromString(created_at, Qt::ISODateWithMs);
    if (at.isValid() && (!newest_stored_at.isValid() || at > newest_stored_at))
        newest_stored_at = at;
}

void MainWindow::catch_up() {
    if (!signed_in || session_refused || !supabase)
        return;
    // A copy still going into the list is compared with the backend once it is all in.
    if (history_fill->running())
        return;
    try {
        // Nothing stored yet: every row is newer. Times are kept to the millisecond, rounded from
        // the backend's microseconds: one millisecond earlier never misses a row of that instant
        // (the rows shown already come again and are skipped by id).
        const QDateTime since = newest_stored_at.isValid() ? newest_stored_at.addMSecs(-1)
                                                           : QDateTime::fromSecsSinceEpoch(0);
        const std::optional<QList<HistoryRecord>> newer =
            supabase->select_history_since(since, 1000);
        if (!newer) {
            const QList<HistoryRecord> all = supabase->select_history();
            show_history(all);
            if (history_cache)
                history_cache->replace(all);
            return;
        }
        // Oldest first, so that the newest ends on top.
        for (auto record = newer->crbegin(); record != newer->crend(); ++record)
            show_arrived_clip(record->id, record->content, record->created_at);
    } catch (const std::exception& error) {
        // Live sync comes on top of the rest: a failure here is a line, never a box.
        std::cout << "Live sync could not catch up: " << error.what() << std::endl;
    }
}
