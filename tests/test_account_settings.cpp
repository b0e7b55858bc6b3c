// The settings dialog: its layout, log-out and account deletion through the session (each
// confirmed first, each answered by the backend later), and the start-at-login box.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>
#include <unistd.h>

#include "Vantrel.h"
#include "autostart.h"
#include "browser_stub.h"
#include "fake_cloud_client.h"
#include "global_shortcut.h"
#include "history_cache.h"
#include "history_list.h"
#include "history_store.h"
#include "main_window.h"
#include "modal_driver.h"
#include "outbox.h"
#include "preferences.h"
#include "project_file.h"
#include "restart.h"
#include "session_fixture.h"
#include "settings.h"
#include "stdout_capture.h"

namespace {

const QString signed_in_text = QStringLiteral("Status: Authenticated (ada@example.com)");
const QString network_failure =
    QStringLiteral("[Errno -2] Name or service not known: project.invalid");
const QByteArray saved(R"({"access_token": "token-1"})");

QByteArray file_bytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString copy_path() {
    return HistoryCache::path_for(app_settings().TOKEN_FILE, QStringLiteral("user-1"));
}

QStringList outbox_texts() {
    QStringList texts;
    for (const OutboxEntry& entry :
         Outbox(Outbox::path_beside(app_settings().TOKEN_FILE)).entries(QStringLiteral("user-1")))
        texts << entry.content;
    return texts;
}

} // namespace

class AccountSettingsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void dialog_layout();
    void settings_button_opens_the_dialog();
    void settings_button_logs_out();
    void unconfirmed_actions_change_nothing_data();
    void unconfirmed_actions_change_nothing();
    void logout();
    void logout_reports_and_goes_on_data();
    void logout_reports_and_goes_on();
    void logout_cancels_a_stalled_call_at_the_deadline();
    void nothing_of_the_history_stays_in_home_data();
    void nothing_of_the_history_stays_in_home();
    void failed_restart_quits_with_status_0();
    void change_project_data();
    void change_project();
    void account_deletion();
    void account_deletion_fails_data();
    void account_deletion_fails();
    void autostart_box_data();
    void autostart_box();
    void autostart_failure_data();
    void autostart_failure();
    void paste_choices_data();
    void paste_choices();

private:
    // A window signed in from the token file as user-1, as at a start of the program, whose
    // backend holds two clips; `more` scripts the clients further.
    bool sign_in(const std::function<void(FakeCloudClient&)>& more = {}) {
        fixture.prepare = [more](FakeCloudClient& fake) {
            const QDateTime now = QDateTime::currentDateTimeUtc();
            fake.history = {
                {QStringLiteral("two"), now.toString(Qt::ISODateWithMs), 2},
                {QStringLiteral("one"), now.addSecs(-1).toString(Qt::ISODateWithMs), 1}};
            if (more)
                more(fake);
        };
        fixture.save_token(QStringLiteral("token-1"));
        window = fixture.window();
        window->token_input->setText(QStringLiteral("typed"));
        window->show();
        // The first load has answered: the worker is idle.
        if (!reaches(window->session(), Session::State::SignedIn) ||
            !QTest::qWaitFor([this] { return window->history_list->count() == 2; }))
            return false;
        client = fixture.client;
        fixture.take_calls();
        return still_signed_in();
    }
    // Opens the dialog as the settings button does (without its modal run, its requests connected
    // as the window connects them) and clicks a button. The boxes are answered in order; it
    // returns once as many have come as there are answers, and a moment more for any other.
    QList<SeenBox> click_in_dialog(bool logout, QList<QMessageBox::StandardButton> answers) {
        dialog = new SettingsDialog(window, [this] { return window->session()->unsent_clips(); });
        connect(dialog, &SettingsDialog::logout_requested, window,
                &MainWindow::execute_logout_routine);
        connect(dialog, &SettingsDialog::account_deletion_requested, window,
                &MainWindow::execute_account_deletion_routine);
        dialog->show();
        const qsizetype expected = answers.size();
        ModalDriver boxes(std::move(answers), [this] { return state(); });
        (logout ? dialog->btn_logout : dialog->btn_delete_account)->click();
        (void)QTest::qWaitFor([&] { return boxes.seen.size() >= expected; }, 10000);
        QTest::qWait(50);
        return boxes.seen;
    }
    // Status, list rows, token file, whether the dialog is still open.
    QStringList state() const {
        return {window->status_label->text(), QString::number(window->history_list->count()),
                QString::fromLatin1(file_bytes(app_settings().TOKEN_FILE)),
                dialog && dialog->isVisible() ? QStringLiteral("dialog open")
                                              : QStringLiteral("dialog closed")};
    }
    bool still_signed_in() const {
        const Session* session = window->session();
        return session->state() == Session::State::SignedIn &&
               session->user_id() == QStringLiteral("user-1") &&
               window->status_label->text() == signed_in_text &&
               window->history_list->count() == 2 && file_bytes(app_settings().TOKEN_FILE) == saved;
    }
    bool logged_out() const {
        return window->session()->state() == Session::State::SignedOut &&
               window->session()->user_id().isEmpty() &&
               !QFile::exists(app_settings().TOKEN_FILE) && !QFile::exists(copy_path()) &&
               window->history_list->count() == 0;
    }
    // Every file under HOME that holds one of the texts.
    QStringList files_holding(const QStringList& texts) const {
        QStringList found;
        QDirIterator it(home.path(), QDir::Files | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QByteArray bytes = file_bytes(path);
            for (const QString& text : texts)
                if (bytes.contains(text.toUtf8()))
                    found << path;
        }
        return found;
    }
    void clean_home() {
        // The token file (or a directory in its place), the local copy, the outbox.
        QDir(app_settings().TOKEN_FILE).removeRecursively();
        for (const QString& name : QDir(home.path()).entryList(QDir::Files | QDir::Hidden))
            QFile::remove(home.filePath(name));
    }

    QTemporaryDir home;
    BrowserStub browser;
    SessionFixture fixture;
    MainWindow* window = nullptr;
    QPointer<SettingsDialog> dialog;
    // The client of the sign-in; gone once log-out has shut the session's worker down.
    FakeCloudClient* client = nullptr;
    QList<QStringList> restarts;
};

void AccountSettingsTest::initTestCase() {
    QVERIFY(home.isValid());
    qputenv("HOME", home.path().toUtf8());
    // The autostart entry goes to a config directory of the test's own.
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    load_settings();
    // The command line as the program got it, before Qt took its options out.
    const char* argv[] = {"/opt/vantrel/bin/vantrel", "-platform", "offscreen", "two words",
                          "\xc3\xa9"};
    remember_arguments(5, const_cast<char**>(argv));
    set_process_replacer([this](const QStringList& arguments) { restarts << arguments; });
}

void AccountSettingsTest::init() {
    restarts.clear();
    fixture.reset();
    QVERIFY(sign_in());
}

void AccountSettingsTest::cleanup() {
    delete dialog;
    delete window;
    window = nullptr;
    client = nullptr;
    clean_home();
    const QString config = home.filePath(QStringLiteral("config"));
    QFile::setPermissions(config + QStringLiteral("/autostart"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile::remove(config + QStringLiteral("/autostart"));
    QDir(config).removeRecursively();
    // Settings a test read again (with a project file it left) are the first ones again.
    load_settings();
}

void AccountSettingsTest::dialog_layout() {
    SettingsDialog d(window);
    QCOMPARE(d.parentWidget(), window);
    QCOMPARE(d.windowTitle(), QStringLiteral("Settings"));
    QCOMPARE(d.size(), QSize(380, 350));
    QVERIFY(d.isModal());
    auto* layout = qobject_cast<QVBoxLayout*>(d.layout());
    QVERIFY(layout);
    QCOMPARE(layout->spacing(), 12);
    QCOMPARE(layout->contentsMargins(), QMargins(15, 15, 15, 15));
    QCOMPARE(layout->count(), 8);
    auto* caption = qobject_cast<QLabel*>(layout->itemAt(0)->widget());
    QVERIFY(caption);
    QCOMPARE(caption->text(), QStringLiteral("<b>Account Options</b>"));
    QCOMPARE(caption->textFormat(), Qt::RichText);
    QCOMPARE(layout->itemAt(1)->widget(), d.btn_logout);
    QCOMPARE(layout->itemAt(2)->widget(), d.btn_delete_account);
    QCOMPARE(layout->itemAt(3)->widget(), d.chk_autostart);
    QCOMPARE(d.chk_autostart->text(), QStringLiteral("Start Vantrel Cloud when I log in"));
    QCOMPARE(layout->itemAt(4)->widget(), d.btn_change_project);
    QCOMPARE(d.btn_change_project->text(), QStringLiteral("Change project..."));
    auto* shortcut_row = d.findChild<QWidget*>(QStringLiteral("shortcut_row"));
    QVERIFY(shortcut_row);
    QCOMPARE(layout->itemAt(5)->widget(), shortcut_row);
    auto* shortcut_enabled = d.findChild<QCheckBox*>(QStringLiteral("shortcut_enabled"));
    QVERIFY(shortcut_enabled);
    QCOMPARE(shortcut_enabled->text(), QStringLiteral("Use a global shortcut"));
    QVERIFY(d.findChild<QKeySequenceEdit*>(QStringLiteral("shortcut_edit")));
    // The longest state there is, the advice for desktops without global shortcuts, fits too.
    const auto shortcut = GlobalShortcut::create(QStringLiteral("offscreen"));
    shortcut->set_shortcut(QKeySequence(QStringLiteral("Ctrl+Alt+V")));
    d.use_global_shortcut(shortcut.get());
    auto* shortcut_status = d.findChild<QLabel*>(QStringLiteral("shortcut_status"));
    QVERIFY(shortcut_status);
    QCOMPARE(shortcut_status->text(), GlobalShortcut::bind_command_advice());
    QLayout* paste_row = layout->itemAt(6)->layout();
    QVERIFY(paste_row);
    QCOMPARE(paste_row->itemAt(0)->widget(), d.chk_paste_after_choosing);
    QCOMPARE(d.chk_paste_after_choosing->text(), QStringLiteral("Paste after choosing"));
    QCOMPARE(d.chk_paste_after_choosing->objectName(), QStringLiteral("paste_after_choosing"));
    QCOMPARE(paste_row->itemAt(1)->widget(), d.paste_keys);
    QCOMPARE(d.paste_keys->objectName(), QStringLiteral("paste_keys"));
    QCOMPARE(d.paste_keys->count(), 2);
    QCOMPARE(d.paste_keys->itemText(0), QStringLiteral("Ctrl+V"));
    QCOMPARE(d.paste_keys->itemText(1), QStringLiteral("Shift+Insert (terminals)"));
    QVERIFY(layout->itemAt(7)->spacerItem());
    QCOMPARE(d.btn_logout->text(), QStringLiteral("Log Out of Session"));
    QCOMPARE(d.btn_delete_account->text(), QStringLiteral("Delete Account Permanently"));
    for (QPushButton* b : {d.btn_logout, d.btn_delete_account}) {
        QCOMPARE(b->minimumHeight(), 35);
        QCOMPARE(b->maximumHeight(), 35);
    }
    QVERIFY(d.btn_logout->styleSheet().isEmpty());
    const QString style = d.btn_delete_account->styleSheet().simplified();
    QVERIFY2(style.contains(QStringLiteral(
                 "QPushButton { background-color: #D32F2F; color: white; font-weight: bold; "
                 "border: none; border-radius: 4px; }")),
             qPrintable(style));
    QVERIFY(style.contains(QStringLiteral("QPushButton:hover { background-color: #B71C1C; }")));
    // The style takes effect: the button is painted red.
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    // The start-at-login box, the project's button, the shortcut's row and the paste row fit in the
    // dialog's size.
    QCOMPARE(d.size(), QSize(380, 350));
    QVERIFY(shortcut_status->isVisible());
    QVERIFY(shortcut_status->height() >= shortcut_status->heightForWidth(shortcut_status->width()));
    const QRect keys(d.paste_keys->mapTo(&d, QPoint()), d.paste_keys->size());
    QVERIFY2(keys.bottom() < d.height() - 15 && keys.right() < d.width() - 15,
             qPrintable(QStringLiteral("%1,%2 %3x%4")
                            .arg(keys.x())
                            .arg(keys.y())
                            .arg(keys.width())
                            .arg(keys.height())));
    const QImage image = d.btn_delete_account->grab().toImage();
    QCOMPARE(image.pixelColor(3, image.height() / 2).name(), QStringLiteral("#d32f2f"));
}

void AccountSettingsTest::settings_button_opens_the_dialog() {
    QStringList seen;
    QTimer::singleShot(50, this, [&] {
        auto* d = qobject_cast<SettingsDialog*>(QApplication::activeModalWidget());
        seen << (d ? d->windowTitle() : QStringLiteral("none"));
        if (d)
            d->reject();
    });
    window->btn_settings->click();
    QCOMPARE(seen, QStringList{"Settings"});
    QTest::qWait(20);
    QVERIFY(fixture.calls().isEmpty());
    QVERIFY(still_signed_in());
}

// The window's own dialog passes a confirmed log-out on to the session.
void AccountSettingsTest::settings_button_logs_out() {
    ModalDriver boxes({QMessageBox::Yes, QMessageBox::Ok});
    QTimer::singleShot(50, this, [] {
        if (auto* d = qobject_cast<SettingsDialog*>(QApplication::activeModalWidget()))
            d->btn_logout->click();
    });
    window->btn_settings->click();
    QTRY_COMPARE(restarts.size(), 1);
    QStringList titles;
    for (const SeenBox& box : boxes.seen)
        titles << box.title;
    QCOMPARE(titles, (QStringList{"Confirm Log Out", "Logged Out"}));
    QCOMPARE(fixture.calls(), QStringList{"sign_out"});
    QVERIFY(logged_out());
}

void AccountSettingsTest::change_project_data() {
    QTest::addColumn<bool>("confirmed");
    QTest::newRow("confirmed") << true;
    QTest::newRow("declined") << false;
}

// "Change project..." logs out and has the next start ask for a project, with the one left filled
// in; declined, it changes nothing.
void AccountSettingsTest::change_project() {
    QFETCH(bool, confirmed);
    ModalDriver boxes(confirmed ? QList{QMessageBox::Yes, QMessageBox::Ok}
                                : QList{QMessageBox::No});
    QTimer::singleShot(50, this, [] {
        auto* d = qobject_cast<SettingsDialog*>(QApplication::activeModalWidget());
        if (!d)
            return;
        d->btn_change_project->click();
        if (d->isVisible())
            d->reject();
    });
    window->btn_settings->click();
    QStringList titles;
    if (confirmed) {
        QTRY_COMPARE(restarts.size(), 1);
        for (const SeenBox& box : boxes.seen)
            titles << box.title;
        QCOMPARE(titles, (QStringList{"Change Project", "Logged Out"}));
        QVERIFY(boxes.seen[0].text.contains(QStringLiteral("log you out")));
        QVERIFY(logged_out());
    } else {
        QTRY_COMPARE(boxes.seen.size(), 1);
        QVERIFY(still_signed_in());
        QVERIFY(!QFile::exists(app_settings().PROJECT_FILE));
        return;
    }
    const std::optional<SavedProject> saved = read_project_file(app_settings().PROJECT_FILE);
    QVERIFY(saved);
    QCOMPARE(saved->supabase_url, *fixture.options.supabase_url);
    QCOMPARE(saved->anon_key, *fixture.options.anon_key);
    QVERIFY(saved->change_requested);

    // The next start: the connect page, filled in, and no sign-in page.
    load_settings();
    fixture.reset();
    browser.opened.clear();
    std::unique_ptr<MainWindow> next(fixture.window());
    QCOMPARE(next->session()->state(), Session::State::NoProject);
    auto* address = next->findChild<QLineEdit*>(QStringLiteral("connect_address"));
    QVERIFY(address);
    QCOMPARE(address->text(), *fixture.options.supabase_url);
    QVERIFY(browser.opened.isEmpty());
}

void AccountSettingsTest::unconfirmed_actions_change_nothing_data() {
    QTest::addColumn<bool>("logout");
    QTest::addColumn<QList<QMessageBox::StandardButton>>("answers");
    QTest::addColumn<QStringList>("titles");
    using L = QList<QMessageBox::StandardButton>;
    QTest::newRow("log out: No") << true << L{QMessageBox::No} << QStringList{"Confirm Log Out"};
    QTest::newRow("log out: closed")
        << true << L{QMessageBox::NoButton} << QStringList{"Confirm Log Out"};
    QTest::newRow("delete: No") << false << L{QMessageBox::No} << QStringList{"CRITICAL WARNING"};
    QTest::newRow("delete: closed")
        << false << L{QMessageBox::NoButton} << QStringList{"CRITICAL WARNING"};
    QTest::newRow("delete: Yes, then No") << false << L{QMessageBox::Yes, QMessageBox::No}
                                          << QStringList{"CRITICAL WARNING", "FINAL CONFIRMATION"};
    QTest::newRow("delete: Yes, then closed")
        << false << L{QMessageBox::Yes, QMessageBox::NoButton}
        << QStringList{"CRITICAL WARNING", "FINAL CONFIRMATION"};
}

void AccountSettingsTest::unconfirmed_actions_change_nothing() {
    QFETCH(bool, logout);
    QFETCH(QList<QMessageBox::StandardButton>, answers);
    QFETCH(QStringList, titles);
    const QList<SeenBox> seen = click_in_dialog(logout, answers);
    QStringList got;
    for (const SeenBox& box : seen) {
        got << box.title;
        QCOMPARE(box.parent, dialog.data());
        QCOMPARE(box.buttons, QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(box.default_button, QMessageBox::No);
    }
    QCOMPARE(got, titles);
    QVERIFY(dialog->isVisible());
    QVERIFY(fixture.calls().isEmpty());
    QVERIFY(restarts.isEmpty());
    QVERIFY(still_signed_in());
}

void AccountSettingsTest::logout() {
    QVERIFY(QFile::exists(copy_path()));
    StdoutCapture out;
    const QList<SeenBox> seen = click_in_dialog(true, {QMessageBox::Yes, QMessageBox::Ok});

    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen[0].icon, QMessageBox::Question);
    QCOMPARE(seen[0].title, QStringLiteral("Confirm Log Out"));
    QCOMPARE(seen[0].text, QStringLiteral("Are you sure you want to log out?"));
    QCOMPARE(seen[1].icon, QMessageBox::Information);
    QCOMPARE(seen[1].title, QStringLiteral("Logged Out"));
    QCOMPARE(seen[1].text, QStringLiteral("You have been successfully logged out."));
    QCOMPARE(seen[1].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(seen[1].parent, window);
    // By then the dialog is closed, the session cleared, the file gone, the list empty.
    QCOMPARE(seen[1].state, (QStringList{"Status: Not Authenticated", "0", "", "dialog closed"}));
    QCOMPARE(dialog->result(), int(QDialog::Accepted));

    QCOMPARE(fixture.calls(), QStringList{"sign_out"});
    // The token file and the local copy are gone with the session.
    QVERIFY(logged_out());
    QVERIFY(window->token_input->text().isEmpty());
    QCOMPARE(window->status_label->styleSheet(), QStringLiteral("color: red; font-weight: bold;"));
    QCOMPARE(restarts, (QList<QStringList>{{"/opt/vantrel/bin/vantrel", "-platform", "offscreen",
                                            "two words", QString::fromUtf8("\xc3\xa9")}}));
    QCOMPARE(out.text(), QString());
    // The restart returned (a test's replacer does): the window is signed out.
    QVERIFY(window->token_input->isVisible() && !window->btn_settings->isVisible());

    // A clip copied before the restart finds no session: one line, no box.
    ModalDriver boxes({});
    window->upload_clip(QStringLiteral("late clip"));
    QCOMPARE(out.text(),
             QStringLiteral("Error pushing clipboard entry: Not signed in: there is no cloud "
                            "session\n"));
    QTest::qWait(20);
    QCOMPARE(boxes.seen.size(), 0);
}

void AccountSettingsTest::logout_reports_and_goes_on_data() {
    QTest::addColumn<QString>("sign_out_failure");
    QTest::addColumn<bool>("token_file_stuck");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("sign out fails")
        << "HTTP 500: boom" << false << QStringList{"Cloud sign out failed: HTTP 500: boom"};
    QTest::newRow("token file cannot be removed")
        << QString() << true << QStringList{"Could not delete local file index target: "};
    // Nothing here depends on the backend: what signs this computer in goes all the same.
    QTest::newRow("host not found")
        << network_failure << false << QStringList{"Cloud sign out failed: " + network_failure};
}

void AccountSettingsTest::logout_reports_and_goes_on() {
    QFETCH(QString, sign_out_failure);
    QFETCH(bool, token_file_stuck);
    QFETCH(QStringList, lines);
    // The worker is idle: the client may be scripted from here.
    if (!sign_out_failure.isEmpty())
        client->fail_on[QStringLiteral("sign_out")] = sign_out_failure;
    if (token_file_stuck) {
        // A non-empty directory where the file belongs cannot be removed as a file.
        QVERIFY(QFile::remove(app_settings().TOKEN_FILE));
        QVERIFY(QDir().mkpath(app_settings().TOKEN_FILE + QStringLiteral("/inside")));
    }
    StdoutCapture out;
    const QList<SeenBox> seen = click_in_dialog(true, {QMessageBox::Yes, QMessageBox::Ok});
    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen[1].title, QStringLiteral("Logged Out"));
    const QStringList got = out.text().split('\n', Qt::SkipEmptyParts);
    QCOMPARE(got.size(), lines.size());
    for (int i = 0; i < got.size(); ++i)
        QVERIFY2(got[i].startsWith(lines[i]), qPrintable(got[i]));
    QCOMPARE(window->session()->state(), Session::State::SignedOut);
    QVERIFY(!QFile::exists(copy_path()));
    QCOMPARE(restarts.size(), 1);
}

// A call under way that the backend never answers (a stalled insert) holds log-out up only for
// the call deadline, once for it and once for the log-out's own try to send the clip; the clip,
// which the question announced, is deleted.
void AccountSettingsTest::logout_cancels_a_stalled_call_at_the_deadline() {
    delete window;
    window = nullptr;
    clean_home();
    fixture.reset();
    const std::chrono::milliseconds deadline(300);
    fixture.options.call_deadline = deadline;
    QVERIFY(sign_in([](FakeCloudClient& fake) {
        fake.on_call = [&fake](const QString& call) {
            if (call.startsWith(QLatin1String("insert_clips")))
                fake.wait_until_cancelled(30000);
        };
    }));
    window->upload_clip(QStringLiteral("stuck"));
    QTRY_VERIFY(fixture.calls().contains(QStringLiteral("insert_clips user-1 1")));

    StdoutCapture out;
    QElapsedTimer asked;
    qint64 took = -1;
    QObject watch;
    connect(window->session(), &Session::logged_out, &watch, [&] { took = asked.elapsed(); });
    asked.start();
    const QList<SeenBox> seen = click_in_dialog(true, {QMessageBox::Yes, QMessageBox::Ok});
    qInfo() << "logged out" << took << "ms after the click, with a call deadline of"
            << deadline.count() << "ms and a call stalled for up to 30000 ms";
    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen[0].text, QStringLiteral("Are you sure you want to log out?\n\n1 clip not yet "
                                          "stored in the cloud will be deleted from this "
                                          "computer."));
    QCOMPARE(seen[1].title, QStringLiteral("Logged Out"));
    QVERIFY(took >= 0);
    // Each stalled call had its deadline, and no more (a timer may fire up to 5% early).
    QVERIFY2(took >= deadline.count() * 95 / 100, qPrintable(QString::number(took)));
    QVERIFY2(took < 2 * deadline.count() + 2000, qPrintable(QString::number(took)));
    QCOMPARE(fixture.calls(),
             (QStringList{"insert_clips user-1 1", "insert_clips user-1 1", "sign_out"}));
    QVERIFY(logged_out());
    QCOMPARE(restarts.size(), 1);
    QVERIFY(outbox_texts().isEmpty());
}

void AccountSettingsTest::failed_restart_quits_with_status_0() {
    set_process_replacer([](const QStringList&) { throw std::runtime_error("No such file"); });
    StdoutCapture out;
    ModalDriver boxes({QMessageBox::Ok});
    QTimer::singleShot(0, window, [this] { window->execute_logout_routine(); });
    // Should the program not quit at all; gone with this function, so that it ends no later run.
    QTimer not_quitting;
    not_quitting.setSingleShot(true);
    connect(&not_quitting, &QTimer::timeout, [] { QApplication::exit(42); });
    not_quitting.start(10000);
    const int status = QApplication::exec();
    set_process_replacer([this](const QStringList& arguments) { restarts << arguments; });
    QCOMPARE(status, 0);
    QCOMPARE(out.text(), QStringLiteral("Failed to auto-restart process: No such file\n"));
    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].title, QStringLiteral("Logged Out"));
}

void AccountSettingsTest::account_deletion() {
    const QList<SeenBox> seen = click_in_dialog(
        false, {QMessageBox::Yes, QMessageBox::Yes, QMessageBox::Ok, QMessageBox::Ok});
    QStringList titles;
    for (const SeenBox& box : seen)
        titles << box.title;
    QCOMPARE(titles, (QStringList{"CRITICAL WARNING", "FINAL CONFIRMATION", "Account Deleted",
                                  "Logged Out"}));
    QCOMPARE(seen[0].icon, QMessageBox::Warning);
    QCOMPARE(seen[0].text,
             QStringLiteral("Are you absolutely sure you want to permanently delete your "
                            "account?\n\nThis will instantly erase your profile, credentials, and "
                            "ALL synchronized cloud clipboard history data."));
    QCOMPARE(seen[1].icon, QMessageBox::Critical);
    QCOMPARE(seen[1].text,
             QStringLiteral("This action cannot be undone. Final confirmation: Delete account?"));
    QCOMPARE(seen[2].icon, QMessageBox::Information);
    QCOMPARE(seen[2].text, QStringLiteral("Your account and data have been permanently removed."));
    QCOMPARE(seen[2].parent, window);
    QCOMPARE(seen[2].state.last(), QStringLiteral("dialog closed"));
    // Rows first, then the account, then the log-out.
    QCOMPARE(fixture.calls(),
             (QStringList{"delete_user_rows user-1", "remove_account", "sign_out"}));
    QCOMPARE(restarts.size(), 1);
    QVERIFY(logged_out());
}

void AccountSettingsTest::account_deletion_fails_data() {
    QTest::addColumn<QString>("failing_call");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("expected_calls");
    QTest::newRow("rows not deleted")
        << "delete_user_rows"
        << "HTTP 500: boom"
        << "Account Deletion Failed"
        << "Could not complete acount deletion flow:\nHTTP 500: boom\n\n"
        << QStringList{"delete_user_rows user-1"};
    QTest::newRow("account not removed")
        << "remove_account"
        << "permission denied"
        << "Account Deletion Failed"
        << "Could not complete acount deletion flow:\npermission denied\n\n"
        << QStringList{"delete_user_rows user-1", "remove_account"};
    QTest::newRow("network failure") << "delete_user_rows" << network_failure << "Network Error"
                                     << "Please check your Internet connection and try again."
                                     << QStringList{"delete_user_rows user-1"};
}

void AccountSettingsTest::account_deletion_fails() {
    QFETCH(QString, failing_call);
    QFETCH(QString, failure);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(QStringList, expected_calls);
    client->fail_on[failing_call] = failure;
    const QList<SeenBox> seen =
        click_in_dialog(false, {QMessageBox::Yes, QMessageBox::Yes, QMessageBox::Ok});
    QCOMPARE(seen.size(), 3);
    QCOMPARE(seen[2].icon, QMessageBox::Critical);
    QCOMPARE(seen[2].title, title);
    QCOMPARE(seen[2].text, text);
    QCOMPARE(seen[2].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(seen[2].parent, window);
    QCOMPARE(fixture.calls(), expected_calls);
    QVERIFY(still_signed_in());
    QVERIFY(QFile::exists(copy_path()));
    QVERIFY(restarts.isEmpty());
}

void AccountSettingsTest::nothing_of_the_history_stays_in_home_data() {
    QTest::addColumn<bool>("logout");
    QTest::addColumn<QString>("setup");
    for (const bool logout : {true, false}) {
        const char* action = logout ? "log out" : "delete account";
        for (const char* setup :
             {"copy open", "copy closed by a failed write", "copy set aside at the start",
              "clip not sent", "sign-out fails", "host not found"})
            QTest::addRow("%s, %s", action, setup) << logout << QString::fromLatin1(setup);
    }
}

// Whatever state the history's files are in, and whatever the backend answers, no file in HOME
// holds a clip afterwards.
void AccountSettingsTest::nothing_of_the_history_stays_in_home() {
    QFETCH(bool, logout);
    QFETCH(QString, setup);
    const QStringList secrets{"secret row one", "secret row two", "secret copied",
                              "secret set aside"};
    delete window;
    window = nullptr;
    clean_home();
    fixture.reset();
    if (setup == QLatin1String("copy set aside at the start")) {
        QFile damaged(copy_path());
        QVERIFY(damaged.open(QIODevice::WriteOnly));
        damaged.write(QByteArray("not a database: secret set aside\n").repeated(200));
    }
    QVERIFY(sign_in([](FakeCloudClient& fake) {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        fake.history = {
            {QStringLiteral("secret row two"), now.toString(Qt::ISODateWithMs), 2},
            {QStringLiteral("secret row one"), now.addSecs(-1).toString(Qt::ISODateWithMs), 1}};
        fake.next_id = 3;
    }));
    // The rows shown are in the copy.
    QVERIFY(window->session()->history()->copy());
    if (setup == QLatin1String("copy closed by a failed write")) {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "saboteur");
            db.setDatabaseName(copy_path());
            QVERIFY(db.open());
            // The next write fails, as on a full disk; what the copy holds stays in it.
            QVERIFY(QSqlQuery(db).exec(
                QStringLiteral("create trigger full before insert on clips "
                               "begin select raise(abort, 'database or disk is full'); end")));
            db.close();
        }
        QSqlDatabase::removeDatabase("saboteur");
    }
    if (setup == QLatin1String("clip not sent")) {
        client->fail_on[QStringLiteral("insert_clips")] = QStringLiteral("Connection refused");
        client->fail_kind[QStringLiteral("insert_clips")] = CloudFailure::Network;
    }
    if (setup == QLatin1String("sign-out fails"))
        client->fail_on[QStringLiteral("sign_out")] = QStringLiteral("HTTP 500: boom");
    if (setup == QLatin1String("host not found"))
        client->fail_on[QStringLiteral("sign_out")] = network_failure;

    StdoutCapture out;
    window->upload_clip(QStringLiteral("secret copied"));
    QTRY_VERIFY(fixture.calls().contains(QStringLiteral("insert_clips user-1 1")));
    if (setup != QLatin1String("clip not sent"))
        QTRY_VERIFY(outbox_texts().isEmpty());
    if (setup == QLatin1String("copy closed by a failed write"))
        QTRY_VERIFY2(!window->session()->history()->copy(), qPrintable(out.text()));
    QVERIFY(!files_holding(secrets).isEmpty());

    const QList<SeenBox> seen = logout ? click_in_dialog(true, {QMessageBox::Yes, QMessageBox::Ok})
                                       : click_in_dialog(false, {QMessageBox::Yes, QMessageBox::Yes,
                                                                 QMessageBox::Ok, QMessageBox::Ok});
    QStringList titles;
    for (const SeenBox& box : seen)
        titles << box.title;
    const QStringList expected_titles = logout
                                            ? QStringList{"Confirm Log Out", "Logged Out"}
                                            : QStringList{"CRITICAL WARNING", "FINAL CONFIRMATION",
                                                          "Account Deleted", "Logged Out"};
    QCOMPARE(titles, expected_titles);
    if (logout)
        QCOMPARE(seen[0].text.contains(QLatin1String("1 clip not yet stored in the cloud will be "
                                                     "deleted from this computer.")),
                 setup == QLatin1String("clip not sent"));
    QCOMPARE(restarts.size(), 1);
    QVERIFY(logged_out());
    QVERIFY2(files_holding(secrets).isEmpty(), qPrintable(files_holding(secrets).join(' ')));
    // Nothing of the copy is left under its name either.
    const QString copy_name = QFileInfo(copy_path()).fileName();
    for (const QString& name : QDir(home.path()).entryList(QDir::Files | QDir::Hidden))
        QVERIFY2(!name.startsWith(copy_name), qPrintable(name));
}

void AccountSettingsTest::autostart_box_data() {
    const QByteArray hand_made = "[Desktop Entry]\nType=Application\nExec=vantrel\n";
    QTest::addColumn<QByteArray>("before"); // the entry when the dialog opens; null: none
    QTest::addColumn<bool>("shown");        // the box's state on opening
    QTest::newRow("none: tick") << QByteArray() << false;
    QTest::newRow("ours: untick") << Autostart::entry_text(QStringLiteral("/usr/bin/vantrel"))
                                  << true;
    QTest::newRow("by hand, on: untick") << hand_made << true;
    QTest::newRow("by hand, Hidden=true: tick") << hand_made + "Hidden=true\n" << false;
    QTest::newRow("by hand, GNOME switch off: tick")
        << hand_made + "X-GNOME-Autostart-enabled=false\n"
        << false;
}

// The box shows the entry as the dialog opens; a click writes or removes it at once, for this
// program, without a box, and touches nothing else.
void AccountSettingsTest::autostart_box() {
    QFETCH(QByteArray, before);
    QFETCH(bool, shown);
    const QString entry = Autostart::default_entry_path();
    QVERIFY(entry.startsWith(home.path()));
    if (!before.isNull()) {
        QVERIFY(QDir().mkpath(QFileInfo(entry).absolutePath()));
        QFile file(entry);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(before);
    }
    dialog = new SettingsDialog(window);
    dialog->show();
    QCOMPARE(dialog->chk_autostart->isChecked(), shown);

    ModalDriver boxes({});
    dialog->chk_autostart->click();
    QCOMPARE(boxes.seen.size(), 0);
    QCOMPARE(dialog->chk_autostart->isChecked(), !shown);
    QCOMPARE(Autostart(entry).enabled(), !shown);
    if (shown) {
        QVERIFY(!QFile::exists(entry));
    } else {
        QCOMPARE(file_bytes(entry), Autostart::entry_text(QCoreApplication::applicationFilePath()));
    }
    QVERIFY(dialog->isVisible());
    QVERIFY(fixture.calls().isEmpty());
    QVERIFY(restarts.isEmpty());
    QVERIFY(still_signed_in());

    // A fresh dialog shows what the first one left.
    delete dialog;
    dialog = new SettingsDialog(window);
    QCOMPARE(dialog->chk_autostart->isChecked(), !shown);
}

void AccountSettingsTest::autostart_failure_data() {
    QTest::addColumn<bool>("on_before");
    QTest::addColumn<QString>("obstacle");
    QTest::newRow("tick: a file where the autostart folder belongs") << false << "file";
    QTest::newRow("tick: read-only autostart folder") << false << "read-only";
    QTest::newRow("untick: read-only autostart folder") << true << "read-only";
}

// An entry that cannot be written or removed: a clear box over the dialog, the box shows the
// entry as it still is, and nothing else changes.
void AccountSettingsTest::autostart_failure() {
    QFETCH(bool, on_before);
    QFETCH(QString, obstacle);
    const QString entry = Autostart::default_entry_path();
    const QString folder = QFileInfo(entry).absolutePath();
    QVERIFY(QDir().mkpath(QFileInfo(folder).absolutePath()));
    if (obstacle == QLatin1String("file")) {
        QFile file(folder);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else {
        if (geteuid() == 0)
            QSKIP("root writes into a read-only folder");
        QVERIFY(QDir().mkpath(folder));
        if (on_before)
            QVERIFY(Autostart(entry).set_enabled(true, QStringLiteral("/usr/bin/vantrel")));
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    }
    const QByteArray before = file_bytes(entry);
    dialog = new SettingsDialog(window);
    dialog->show();
    QCOMPARE(dialog->chk_autostart->isChecked(), on_before);

    ModalDriver boxes({QMessageBox::Ok}, [this] { return state(); });
    dialog->chk_autostart->click();
    QCOMPARE(boxes.seen.size(), 1);
    const SeenBox& box = boxes.seen[0];
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(box.title, QStringLiteral("Start at Login"));
    QVERIFY2(box.text.startsWith(
                 QStringLiteral("Could not change whether Vantrel Cloud starts when you log in.")),
             qPrintable(box.text));
    QVERIFY2(box.text.contains(obstacle == QLatin1String("file") ? folder : entry),
             qPrintable(box.text));
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box.parent, dialog.data());
    QCOMPARE(dialog->chk_autostart->isChecked(), on_before);
    QCOMPARE(file_bytes(entry), before);
    QVERIFY(dialog->isVisible());
    QVERIFY(fixture.calls().isEmpty());
    QVERIFY(restarts.isEmpty());
    QVERIFY(still_signed_in());
}

void AccountSettingsTest::paste_choices_data() {
    QTest::addColumn<bool>("saved_before"); // else the file holds no preferences yet
    QTest::addColumn<bool>("unwritable");
    QTest::newRow("the defaults") << false << false;
    QTest::newRow("saved: off, Shift+Insert, and other preferences") << true << false;
    QTest::newRow("the file cannot be written") << false << true;
}

// The paste row shows the preferences file and writes each change to it at once, keeping the
// file's other preferences.
void AccountSettingsTest::paste_choices() {
    QFETCH(bool, saved_before);
    QFETCH(bool, unwritable);
    const QString path = Preferences::default_path();
    QVERIFY(path.startsWith(home.path()));
    Preferences before;
    if (saved_before) {
        before.paste_after_choosing = false;
        before.paste_keys = QStringLiteral("Shift+Insert");
        before.shortcut = QStringLiteral("Ctrl+Shift+H");
        before.tray_note_shown = true;
        before.save(path);
    }
    if (unwritable) {
        // A file where the preferences' folder belongs.
        QVERIFY(QDir().mkpath(QFileInfo(QFileInfo(path).absolutePath()).absolutePath()));
        QFile blocker(QFileInfo(path).absolutePath());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    dialog = new SettingsDialog(window);
    dialog->show();
    QCOMPARE(dialog->chk_paste_after_choosing->isChecked(), before.paste_after_choosing);
    QCOMPARE(dialog->paste_keys->currentData().toString(), before.paste_keys);
    QCOMPARE(dialog->paste_keys->isEnabled(), before.paste_after_choosing);

    ModalDriver boxes(unwritable ? QList<QMessageBox::StandardButton>{QMessageBox::Ok}
                                 : QList<QMessageBox::StandardButton>{});
    dialog->chk_paste_after_choosing->click();
    QCOMPARE(dialog->paste_keys->isEnabled(), !before.paste_after_choosing);
    if (unwritable) {
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen[0].title, QStringLiteral("Settings"));
        QVERIFY2(
            boxes.seen[0].text.startsWith(QStringLiteral("Could not save the paste settings.")),
            qPrintable(boxes.seen[0].text));
        QVERIFY(dialog->isVisible());
        return;
    }
    QCOMPARE(boxes.seen.size(), 0);
    Preferences saved = Preferences::load(path);
    QCOMPARE(saved.paste_after_choosing, !before.paste_after_choosing);
    QCOMPARE(saved.paste_keys, before.paste_keys);

    const int other = 1 - dialog->paste_keys->currentIndex();
    dialog->paste_keys->setCurrentIndex(other);
    emit dialog->paste_keys->activated(other);
    saved = Preferences::load(path);
    QCOMPARE(saved.paste_keys, dialog->paste_keys->currentData().toString());
    QVERIFY(saved.paste_keys != before.paste_keys);
    QCOMPARE(saved.shortcut, before.shortcut);
    QCOMPARE(saved.tray_note_shown, before.tray_note_shown);
    QVERIFY(fixture.calls().isEmpty());

    // A fresh dialog shows what this one left.
    delete dialog;
    dialog = new SettingsDialog(window);
    QCOMPARE(dialog->chk_paste_after_choosing->isChecked(), saved.paste_after_choosing);
    QCOMPARE(dialog->paste_keys->currentData().toString(), saved.paste_keys);
}

QTEST_MAIN(AccountSettingsTest)
#include "test_account_settings.moc"
