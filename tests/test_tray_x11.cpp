// The tray icon in a real tray: under Xvfb with Debian's trayer as the XEmbed tray host. The icon
// is embedded and answers clicks; closing the window keeps the program running (live sync goes
// on) with a note the first time only; "Quit" ends it; without a tray closing ends it. The real
// program started with --hidden shows no window with a tray, and its window without one.

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <memory>

#include "Vantrel.h"
#include "browser_stub.h"
#include "fake_cloud_client.h"
#include "fake_realtime.h"
#include "history_list.h"
#include "list_rows.h"
#include "main_window.h"
#include "preferences.h"
#include "session_fixture.h"
#include "token_file.h"
#include "tray.h"

using namespace std::chrono_literals;

namespace {

const QString user = QStringLiteral("user-1");

// What a tool prints; it needs nothing from this process, which may wait for it.
QString output_of(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

// The X windows of a process (by _NET_WM_PID), as decimal ids; `filter`: more of xdotool's search
// options, its pattern last.
QStringList windows_of(qint64 pid, const QStringList& filter = {}) {
    return output_of(QStringLiteral("xdotool"),
                     QStringList{QStringLiteral("search"), QStringLiteral("--pid"),
                                 QString::number(pid)} +
                         filter)
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Whether a window sits inside another client's window (the tray host's) rather than on the root.
bool embedded(const QString& window) {
    const QString tree = output_of(QStringLiteral("xwininfo"),
                                   {QStringLiteral("-tree"), QStringLiteral("-id"), window});
    static const QRegularExpression root(QStringLiteral("Root window id: (0x[0-9a-f]+)"));
    static const QRegularExpression parent(QStringLiteral("Parent window id: (0x[0-9a-f]+)"));
    const QString root_id = root.match(tree).captured(1);
    const QString parent_id = parent.match(tree).captured(1);
    return !root_id.isEmpty() && !parent_id.isEmpty() && parent_id != root_id;
}

// The window of the process that a tray host holds, if any.
QString tray_window_of(qint64 pid) {
    for (const QString& window : windows_of(pid))
        if (embedded(window))
            return window;
    return {};
}

// The note's balloon, when Qt shows it itself (an XEmbed tray has no notifications).
QWidget* shown_note() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->inherits("QBalloonTip") && widget->isVisible())
            return widget;
    return nullptr;
}

QJsonObject row(qint64 id, const QString& content, const QString& created_at) {
    return {{"id", id}, {"user_id", user}, {"content", content}, {"created_at", created_at}};
}

} // namespace

class TrayX11Test : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void icon_sits_in_the_tray_and_answers_clicks();
    void closing_keeps_the_program_running_with_a_note_once();
    void quit_ends_the_program();
    void closing_without_a_tray_ends_the_program();
    void start_at_login_data();
    void start_at_login();

private:
    // Starts or ends the tray host; true once Qt sees the tray come or go.
    bool set_tray_host(bool on);
    // A shown window signed in as user-1, live, showing the backend's one row, with its tray.
    bool sign_in();
    // Runs the application's event loop as the program does, `action` first; ends it after
    // `limit` with `code_at_limit` if nothing else did.
    int run_event_loop(const std::function<void()>& action, std::chrono::milliseconds limit,
                       int code_at_limit);

    QTemporaryDir home;
    BrowserStub browser;
    SessionFixture fixture;
    std::unique_ptr<FakeRealtime> server;
    std::unique_ptr<QProcess> tray_host;
    MainWindow* window = nullptr;
    Tray* tray = nullptr;
};

void TrayX11Test::initTestCase() {
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QVERIFY(home.isValid());
    qputenv("HOME", home.path().toUtf8());
    // The note's mark goes to preferences of the test's own.
    qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
    load_settings();
    QVERIFY(set_tray_host(true));
}

void TrayX11Test::cleanupTestCase() {
    set_tray_host(false);
}

bool TrayX11Test::set_tray_host(bool on) {
    if (on && !tray_host) {
        tray_host = std::make_unique<QProcess>();
        tray_host->start(
            QStringLiteral("trayer"),
            {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
             QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
             QStringLiteral("--height"), QStringLiteral("24"), QStringLiteral("--SetDockType"),
             QStringLiteral("false"), QStringLiteral("--transparent"), QStringLiteral("false")});
        if (!tray_host->waitForStarted())
            return false;
    } else if (!on && tray_host) {
        tray_host->terminate();
        tray_host->waitForFinished();
        tray_host.reset();
    }
    return QTest::qWaitFor([on] { return QSystemTrayIcon::isSystemTrayAvailable() == on; }, 10000);
}

void TrayX11Test::init() {
    fixture.reset();
    server = std::make_unique<FakeRealtime>();
    fixture.options.live_sync = true;
    fixture.options.supabase_url = server->base_url();
    fixture.options.anon_key = QStringLiteral("anon");
    fixture.options.live_sync_options.retry_delays = {100ms, 200ms};
    fixture.prepare = [](FakeCloudClient& client) {
        client.history = {{"old", "2026-12-17T09:00:00.000+00:00", 1}};
        client.next_id = 20;
    };
    QFile::remove(Preferences::default_path());
}

void TrayX11Test::cleanup() {
    if (QWidget* note = shown_note())
        note->hide();
    delete window;
    window = nullptr;
    tray = nullptr;
    server.reset();
    for (const QString& name : QDir(home.path()).entryList(QDir::Files | QDir::Hidden))
        QFile::remove(home.filePath(name));
}

bool TrayX11Test::sign_in() {
    fixture.save_token(QStringLiteral("token-1"));
    window = fixture.window();
    tray = new Tray(window);
    window->show();
    return QTest::qWaitForWindowExposed(window) &&
           reaches(window->session(), Session::State::SignedIn) &&
           QTest::qWaitFor([this] { return !server->received_events("phx_join").isEmpty(); }) &&
           QTest::qWaitFor([this] { return rows(window->history_list) == QStringList{"old"}; });
}

int TrayX11Test::run_event_loop(const std::function<void()>& action,
                                std::chrono::milliseconds limit, int code_at_limit) {
    QTimer::singleShot(0, window, action);
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, this,
            [code_at_limit] { QCoreApplication::exit(code_at_limit); });
    guard.start(limit);
    return QApplication::exec();
}

// The tray host embeds the icon's window; a left click shows the window, another hides it; a
// right click opens the menu with the newest clips.
void TrayX11Test::icon_sits_in_the_tray_and_answers_clicks() {
    QVERIFY(sign_in());
    QVERIFY(tray->in_tray());
    QVERIFY(tray->icon()->isVisible());
    QVERIFY(!QGuiApplication::quitOnLastWindowClosed());
    QString icon_window;
    QVERIFY(QTest::qWaitFor(
        [&] {
            return !(icon_window = tray_window_of(QCoreApplication::applicationPid())).isEmpty();
        },
        10000));

    const auto click = [&icon_window](const char* button) {
        QProcess::execute(QStringLiteral("xdotool"),
                          {QStringLiteral("mousemove"), QStringLiteral("--window"), icon_window,
                           QStringLiteral("8"), QStringLiteral("8"), QStringLiteral("click"),
                           QLatin1String(button)});
    };
    // Clicks further apart than a double click, which is not a second click.
    const int apart_ms = QApplication::doubleClickInterval() + 100;
    window->hide();
    click("1");
    QTRY_VERIFY(window->isVisible());
    QTest::qWait(apart_ms);
    click("1");
    QTRY_VERIFY(!window->isVisible());
    QTest::qWait(apart_ms);

    click("3");
    QTRY_VERIFY(tray->menu()->isVisible());
    QCOMPARE(tray->menu()->actions().value(0)->text(), QStringLiteral("1. old"));
    tray->menu()->hide();
}

// Closing hides the window: the event loop goes on, live sync still adds rows; the first close
// shows the note and marks it shown, a second close and a later start do not show it again.
void TrayX11Test::closing_keeps_the_program_running_with_a_note_once() {
    QVERIFY(sign_in());
    bool pushed = false;
    QTimer poll;
    connect(&poll, &QTimer::timeout, this, [&] {
        if (!window->isVisible() && !pushed) {
            server->push("INSERT", row(2, "while hidden", "2026-12-17T10:00:00.000+00:00"));
            pushed = true;
        }
        if (rows(window->history_list) == QStringList{"while hidden", "old"})
            QCoreApplication::exit(77);
    });
    poll.start(20);
    // 77 once the row shows; 1 if it did not come within 10 s.
    QCOMPARE(run_event_loop([this] { window->close(); }, 10s, 1), 77);
    poll.stop();
    QVERIFY(!window->isVisible());
    QCOMPARE(window->session()->state(), Session::State::SignedIn);

    QTRY_VERIFY(shown_note());
    const QStringList note_texts = [] {
        QStringList out;
        for (const QLabel* label : shown_note()->findChildren<QLabel*>())
            out << label->text();
        return out;
    }();
    QVERIFY2(note_texts.join(' ').contains(QLatin1String("still running")),
             qPrintable(note_texts.join(' ')));
    QVERIFY2(note_texts.join(' ').contains(QLatin1String("Quit")),
             qPrintable(note_texts.join(' ')));
    QVERIFY(Preferences::load(Preferences::default_path()).tray_note_shown);
    shown_note()->hide();

    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QVERIFY(!window->close());
    QVERIFY(!window->isVisible());
    QTest::qWait(300);
    QVERIFY(!shown_note());

    // A later start reads the mark.
    delete window;
    window = fixture.window();
    tray = new Tray(window);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QVERIFY(!window->close());
    QTest::qWait(300);
    QVERIFY(!shown_note());
}

// "Quit" with a tray: the window closes as without one (the session shuts down: a copy is no
// longer taken) and the event loop ends.
void TrayX11Test::quit_ends_the_program() {
    QVERIFY(sign_in());
    QAction* quit = tray->menu()->findChild<QAction*>(QStringLiteral("tray_quit"));
    QVERIFY(quit);
    QCOMPARE(run_event_loop([quit] { quit->trigger(); }, 5s, 77), 0);
    QVERIFY(!window->isVisible());
    QApplication::clipboard()->setText(QStringLiteral("copied after quitting"));
    QTest::qWait(100);
    QCOMPARE(rows(window->history_list), QStringList{"old"});
    QVERIFY(fixture.calls().filter("insert_clips").isEmpty());
}

void TrayX11Test::closing_without_a_tray_ends_the_program() {
    QVERIFY(set_tray_host(false));
    QVERIFY(sign_in());
    QVERIFY(!tray->in_tray());
    QVERIFY(QGuiApplication::quitOnLastWindowClosed());
    QCOMPARE(run_event_loop([this] { window->close(); }, 5s, 77), 0);
    QVERIFY(!window->isVisible());
    QVERIFY(!shown_note());
    QVERIFY(!Preferences::load(Preferences::default_path()).tray_note_shown);
    QApplication::clipboard()->setText(QStringLiteral("copied after closing"));
    QTest::qWait(100);
    QCOMPARE(rows(window->history_list), QStringList{"old"});
}

void TrayX11Test::start_at_login_data() {
    QTest::addColumn<bool>("with_tray");
    QTest::addColumn<bool>("with_project");
    QTest::newRow("with a tray: hidden") << true << true;
    QTest::newRow("without a tray: the window shows") << false << true;
    QTest::newRow("with a tray, but no project: the connect page shows") << true << false;
}

// The real program as the autostart entry starts it, in a home of its own: signed in to a project
// whose backend takes the connection and never answers (the start waits, with no box and no
// sign-in page), or with no project at all (the connect page, which must show).
void TrayX11Test::start_at_login() {
    QFETCH(bool, with_tray);
    QFETCH(bool, with_project);
    QTcpServer silent_backend;
    QVERIFY(silent_backend.listen(QHostAddress::LocalHost));
    QVERIFY(set_tray_host(with_tray));
    QTemporaryDir program_home;
    QVERIFY(QDir(program_home.path()).mkpath("run"));
    QFile::setPermissions(program_home.filePath("run"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", program_home.path());
    env.insert("XDG_CONFIG_HOME", program_home.filePath("config"));
    env.insert("XDG_RUNTIME_DIR", program_home.filePath("run"));
    env.insert("QT_QPA_PLATFORM", "xcb");
    for (const char* name : {"SUPABASE_URL", "SUPABASE_ANON_KEY", "LOGIN_PAGE_URL"})
        env.insert(QLatin1String(name), QString());
    if (with_project) {
        env.insert("SUPABASE_URL",
                   QStringLiteral("http://127.0.0.1:%1").arg(silent_backend.serverPort()));
        env.insert("SUPABASE_ANON_KEY", "anon-key");
        write_token_file(program_home.filePath(".vantrel_auth_token.json"), "saved-token");
    }
    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(QStringLiteral(VANTREL_PROGRAM), {QStringLiteral("--hidden")});
    QVERIFY(program.waitForStarted());
    // The window on the screen, not the icon in the tray (which takes the same name).
    const auto shown_windows = [&program] {
        QStringList shown;
        for (const QString& window : windows_of(
                 program.processId(), {QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                       QStringLiteral("^Vantrel Cloud$")}))
            if (!embedded(window))
                shown << window;
        return shown;
    };
    if (with_tray && with_project) {
        QVERIFY(
            QTest::qWaitFor([&] { return !tray_window_of(program.processId()).isEmpty(); }, 20000));
        // Given the time its window would take to show.
        QTest::qWait(1000);
        QCOMPARE(shown_windows(), QStringList());
    } else {
        QVERIFY(QTest::qWaitFor([&] { return !shown_windows().isEmpty(); }, 20000));
        if (!with_tray)
            QCOMPARE(tray_window_of(program.processId()), QString());
    }
    QCOMPARE(program.state(), QProcess::Running);
    program.terminate();
    QVERIFY(program.waitForFinished(10000));
}

QTEST_MAIN(TrayX11Test)
#include "test_tray_x11.moc"
