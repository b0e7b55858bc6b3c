// The real program end to end: <build>/bin/vantrel under Xvfb against a local stack of its own,
// used as a person would use it. e2e_browser is the program's xdg-open and plays the user at the
// sign-in page, xclip copies as another program would, and xdotool clicks and types in the
// program's windows; the results are read from the database and from the screen.
//
// The program listens on its real port 9999, so the test runs in a private network namespace: it
// makes one (root only; otherwise the test reports itself skipped with exit status 77), brings its
// loopback interface up and runs itself again inside it under xvfb-run. The stack, the program
// and every request stay in that namespace; the machine's own port 9999 is never touched.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Vantrel.h"
#include "browser_stub.h"
#include "finished_run.h"
#include "history_list.h"
#include "main_window.h"
#include "session_fixture.h"
#include "settings.h"
#include "single_instance.h"
#include "stack_env.h"
#include "xclip_copier.h"

namespace {

const QString program_file = QStringLiteral(VANTREL_PROGRAM);
// Among them one with spaces: a fresh run after log-out must get them unchanged.
const QStringList program_arguments{QStringLiteral("first"),
                                    QStringLiteral("an argument with spaces")};
const int wait_ms = 20000;

QStringList cmdline_of(qint64 pid) {
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList arguments;
    for (const QByteArray& argument : file.readAll().split('\0'))
        arguments << QString::fromLocal8Bit(argument);
    arguments.removeLast(); // after the last terminating NUL
    return arguments;
}

qint64 inode_of(const char* path) {
    struct stat info {};
    return stat(path, &info) == 0 ? qint64(info.st_ino) : -1;
}

// Makes a private network namespace with its loopback interface up, then runs this test again in
// it under xvfb-run. Returns only on failure, with the exit status to end with.
int enter_private_network(char** argv) {
    if (unshare(CLONE_NEWNET) != 0) {
        const int error = errno;
        if (geteuid() != 0) {
            std::fprintf(stderr,
                         "SKIP: this test needs a private network namespace, since the program "
                         "under test listens on the real port 9999, and making one needs root "
                         "(unshare(CLONE_NEWNET): %s)\n",
                         std::strerror(error));
            return 77;
        }
        std::fprintf(stderr, "FAIL: cannot make a private network namespace: %s\n",
                     std::strerror(error));
        return 1;
    }
    // A new namespace has a loopback interface only, and it is down.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    const int error = errno;
    if (fd >= 0)
        close(fd);
    if (!up) {
        std::fprintf(stderr, "FAIL: cannot bring the namespace's loopback interface up: %s\n",
                     std::strerror(error));
        return 1;
    }
    char self[PATH_MAX] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        std::fprintf(stderr, "FAIL: cannot find this test's executable\n");
        return 1;
    }
    setenv("VANTREL_E2E_ISOLATED", "1", 1);
    std::vector<char*> arguments{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"),
                                 const_cast<char*>("-s"),
                                 const_cast<char*>("-screen 0 1280x1024x24"), self};
    for (char** argument = argv + 1; *argument; ++argument)
        arguments.push_back(*argument);
    arguments.push_back(nullptr);
    execvp(arguments[0], arguments.data());
    std::fprintf(stderr, "FAIL: cannot run xvfb-run: %s\n", std::strerror(errno));
    return 1;
}

} // namespace

class EndToEndTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void browser_sign_in_then_copies_reach_database_and_window();
    void log_out_restarts_the_same_process_signed_out();
    void account_deletion_removes_user_and_rows();
    void installed_program_connects_and_signs_in_on_its_first_run();
    void cleanupTestCase();

private:
    // One visit of the browser: what e2e_browser recorded.
    struct SignIn {
        QString address;
        QString email;
        QString user_id;
        QString token;
        int callback_status = 0;
    };

    QTemporaryDir work;
    QString home;        // the program's home directory
    QString token_file;  // its saved sign-in
    QString browser_log; // e2e_browser's records
    QString program_log; // the program's standard output and error
    const QString stack_dir = QStringLiteral(VANTREL_E2E_STACK_DIR);
    StackEnv env;
    bool stack_started = false;
    StackUser other;         // a user made straight through the stack, never signed in
    QStringList other_clips; // and that user's rows
    QProcess program;
    QProcess installed; // the installed program of the first-run step
    qint64 pid = 0;     // of the program whose window the steps look at
    SignIn first, second;
    QStringList first_clips; // newest first
    std::vector<std::unique_ptr<XclipCopier>> copiers;
    bool earlier_step_failed = false;

    // The driver's own window, never shown on screen: laid out like the program's, it tells where
    // the program's controls are and how the program's list must look.
    BrowserStub browser;
    // Its session listens on a free port and makes no request of its own.
    std::optional<SessionFixture> layout_session;
    std::unique_ptr<MainWindow> layout;

    Finished local_stack(const QString& command) {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("VANTREL_STACK_DIR"), stack_dir);
        e.insert(QStringLiteral("VANTREL_BUILD_DIR"), QStringLiteral(VANTREL_BUILD_DIR));
        e.remove(QStringLiteral("VANTREL_STACK_PORT"));
        QStringList arguments{command};
        if (command == QLatin1String("start"))
            arguments << QStringLiteral("--fresh");
        return run_to_end(QStringLiteral(VANTREL_LOCAL_STACK_SCRIPT), arguments, 240000, e);
    }

    QList<QStringList> browser_records() const {
        QFile file(browser_log);
        QList<QStringList> records;
        if (file.open(QIODevice::ReadOnly))
            for (const QByteArray& line : file.readAll().split('\n'))
                if (!line.isEmpty())
                    records << QString::fromUtf8(line).split(QLatin1Char('\t'));
        return records;
    }

    // Waits for the browser's n-th visit to end; `visit` gets what it recorded.
    bool wait_for_browser(int n, SignIn* visit) {
        QList<QStringList> opened, ended;
        const auto read = [&] {
            opened.clear();
            ended.clear();
            for (const QStringList& record : browser_records())
                (record.first() == QLatin1String("open") ? opened : ended) << record;
            return std::min(opened.size(), ended.size()) >= n;
        };
        // One visit per opening of the sign-in page, no more.
        if (!QTest::qWaitFor(read, wait_ms) || opened.size() != n || ended[n - 1].size() != 5 ||
            ended[n - 1][0] != QLatin1String("signed-in")) {
            qWarning("visit %d of the browser; its records:\n%s", n,
                     read_file(browser_log).constData());
            return false;
        }
        const QStringList& result = ended[n - 1];
        *visit = {opened[n - 1][1], result[1], result[2], result[4], result[3].toInt()};
        return true;
    }

    // The sign-in page with the fixed port and a fresh state of 128 bits.
    bool is_login_address(const QString& address) const {
        const QRegularExpression form(QRegularExpression::anchoredPattern(
            QRegularExpression::escape(env.login_page_url) +
            QStringLiteral("\\?redirect_port=9999&state=[A-Za-z0-9_-]{22}")));
        return form.match(address).hasMatch();
    }

    static QByteArray read_file(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QString saved_token() const {
        return QJsonDocument::fromJson(read_file(token_file))
            .object()
            .value(QStringLiteral("access_token"))
            .toString();
    }

    QStringList db_column(const QString& sql, const QString& user_id) {
        const StackQueryResult result = stack_db_query(env, sql, {user_id});
        if (!result.ok())
            qWarning("%s", qPrintable(result.error));
        QStringList values;
        for (const QStringList& row : result.rows)
            values << row.first();
        return values;
    }

    QStringList clips_of(const QString& user_id) {
        return db_column(QStringLiteral("select content from public.clipboard_history where "
                                        "user_id = $1::uuid order by created_at desc, id desc"),
                         user_id);
    }

    // The program's visible top-level window of that exact title, or an empty string.
    QString window_titled(const QString& title) const {
        const Finished found = run_to_end(QStringLiteral("xdotool"),
                                          {QStringLiteral("search"), QStringLiteral("--all"),
                                           QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                           QString::number(pid), QStringLiteral("--name"),
                                           QLatin1Char('^') + title + QLatin1Char('$')},
                                          5000);
        const QList<QByteArray> ids = found.output.trimmed().split('\n');
        return found.code == 0 && ids.size() == 1 ? QString::fromLatin1(ids.first()) : QString();
    }

    QString wait_for_window(const QString& title) {
        QString id;
        if (!QTest::qWaitFor([&] { return !(id = window_titled(title)).isEmpty(); }, wait_ms))
            qWarning("no window titled \"%s\" appeared", qPrintable(title));
        return id;
    }

    static bool xdotool(const QStringList& arguments) {
        return run_to_end(QStringLiteral("xdotool"), arguments, 10000).code == 0;
    }

    // A left click at `point` of the window.
    static bool click(const QString& window, QPoint point) {
        return xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"),
                        QStringLiteral("--window"), window, QString::number(point.x()),
                        QString::number(point.y()), QStringLiteral("click"), QStringLiteral("1")});
    }

    // Keys typed into the message box titled `title`, once it shows.
    bool answer_box(const QString& title, const QString& keys) {
        const QString box = wait_for_window(title);
        return !box.isEmpty() &&
               xdotool({QStringLiteral("windowfocus"), box, QStringLiteral("key"), keys});
    }

    static QPoint centre_in_window(const QWidget* widget) {
        return widget->mapTo(widget->window(), widget->rect().center());
    }

    // Opens the settings with a click on the program's settings button, then clicks the button
    // of the settings dialog that `button` picks.
    bool press_in_settings(QPushButton* SettingsDialog::*button) {
        const QString main = window_titled(QStringLiteral("Vantrel Cloud"));
        if (main.isEmpty() || !click(main, centre_in_window(layout->btn_settings)))
            return false;
        const QString settings = wait_for_window(QStringLiteral("Settings"));
        if (settings.isEmpty())
            return false;
        SettingsDialog dialog(layout.get());
        dialog.setAttribute(Qt::WA_DontShowOnScreen);
        dialog.show();
        return click(settings, centre_in_window(dialog.*button));
    }

    // Copies `text` with another program, then waits for its row in the database.
    bool copy(const QString& text, const QString& user_id) {
        copiers.push_back(std::make_unique<XclipCopier>(text));
        if (QTest::qWaitFor([&] { return clips_of(user_id).value(0) == text; }, wait_ms))
            return true;
        qWarning("no row \"%s\" was stored", qPrintable(text));
        return false;
    }

    // Waits until the program's window shows exactly the list that `rows` make in the driver's
    // own list of the same size. On a timeout both images stay in the work directory.
    bool window_shows(const QStringList& rows) {
        QImage want, got;
        const auto compare = [&] {
            const QString main = window_titled(QStringLiteral("Vantrel Cloud"));
            // The pointer off the window: a row under it would be drawn highlighted.
            if (main.isEmpty() || !xdotool({QStringLiteral("mousemove"), QStringLiteral("1279"),
                                            QStringLiteral("1023")}))
                return false;
            const QImage shot =
                QGuiApplication::primaryScreen()->grabWindow(WId(main.toULongLong())).toImage();
            layout->resize(shot.size());
            layout->history_list->clear();
            layout->history_list->append_items(rows);
            QApplication::processEvents();
            want = layout->history_list->grab().toImage().convertToFormat(QImage::Format_RGB32);
            got = shot.copy(QRect(layout->history_list->mapTo(layout.get(), QPoint(0, 0)),
                                  layout->history_list->size()))
                      .convertToFormat(QImage::Format_RGB32);
            return got == want;
        };
        if (QTest::qWaitFor(compare, wait_ms))
            return true;
        want.save(work.filePath(QStringLiteral("list-expected.png")));
        got.save(work.filePath(QStringLiteral("list-on-screen.png")));
        qWarning("the window's list differs from the expected one: see list-*.png");
        return false;
    }
};

void EndToEndTest::initTestCase() {
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    // Never on the machine's own network: the namespace must differ from that of process 1.
    QVERIFY2(inode_of("/proc/self/ns/net") != inode_of("/proc/1/ns/net"),
             "not in a private network namespace");
    for (const char* tool : {"xdotool", "xclip"})
        QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(), tool);
    QVERIFY(work.isValid());
    home = work.filePath(QStringLiteral("home"));
    token_file = home + QStringLiteral("/.vantrel_auth_token.json");
    browser_log = work.filePath(QStringLiteral("browser.log"));
    program_log = work.filePath(QStringLiteral("program.log"));
    QVERIFY(QDir().mkpath(home));
    const QString browser_dir = work.filePath(QStringLiteral("browser"));
    QVERIFY(QDir().mkpath(browser_dir));
    QVERIFY(QFile::link(QStringLiteral(VANTREL_E2E_BROWSER), browser_dir + "/xdg-open"));

    const Finished started = local_stack(QStringLiteral("start"));
    stack_started = true;
    QVERIFY2(started.code == 0, started.output.constData());
    env = load_stack_env(stack_dir);
    QVERIFY2(env.ok(), qPrintable(env.error));
    other = create_stack_user(env);
    QVERIFY2(other.ok(), qPrintable(other.error));
    other_clips = {QStringLiteral("newer clip of another user"),
                   QStringLiteral("older clip of another user")};
    for (qsizetype i = other_clips.size() - 1; i >= 0; --i) {
        const StackReply added = stack_request(
            env, "POST", "/rest/v1/clipboard_history",
            {{"apikey", env.anon_key.toStdString()},
             {"Authorization", "Bearer " + other.access_token.toStdString()}},
            QJsonDocument(QJsonObject{{QStringLiteral("content"), other_clips[i]}}).toJson());
        QCOMPARE(added.status, 201);
    }

    // The driver's layout window, in the program's signed-in look. Its sign-in page goes to the
    // browser stub, its listener to a free port.
    qputenv("LOGIN_PAGE_URL", env.login_page_url.toUtf8());
    load_settings();
    layout_session.emplace();
    layout = std::make_unique<MainWindow>(layout_session->session());
    layout->setAttribute(Qt::WA_DontShowOnScreen);
    layout->show_signed_in_look(QStringLiteral("user@example.com"));
    layout->show();

    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("HOME"), home);
    e.insert(QStringLiteral("PATH"),
             browser_dir + QLatin1Char(':') + e.value(QStringLiteral("PATH")));
    e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    e.insert(QStringLiteral("SUPABASE_URL"), env.supabase_url);
    e.insert(QStringLiteral("SUPABASE_ANON_KEY"), env.anon_key);
    e.insert(QStringLiteral("LOGIN_PAGE_URL"), env.login_page_url);
    e.insert(QStringLiteral("VANTREL_E2E_BROWSER_LOG"), browser_log);
    program.setProcessEnvironment(e);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.setStandardOutputFile(program_log);
}

void EndToEndTest::init() {
    // The first run of the installed program stands on its own.
    if (earlier_step_failed &&
        QTest::currentTestFunction() !=
            QLatin1String("installed_program_connects_and_signs_in_on_its_first_run"))
        QSKIP("an earlier step failed, and this one builds on it");
}

void EndToEndTest::cleanup() {
    if (QTest::currentTestFailed()) {
        earlier_step_failed = true;
        // What was on the screen, the browser's records and the program's output stay.
        QGuiApplication::primaryScreen()->grabWindow(0).save(
            work.filePath(QStringLiteral("screen.png")));
        work.setAutoRemove(false);
        qWarning("the program's output:\n%s\nscreen, logs and images in %s",
                 read_file(program_log).constData(), qPrintable(work.path()));
    }
}

void EndToEndTest::browser_sign_in_then_copies_reach_database_and_window() {
    program.start(program_file, program_arguments);
    QVERIFY(program.waitForStarted(10000));
    pid = program.processId();

    // Without a saved sign-in the program opens the sign-in page; the page's redirect reaches
    // its listener on port 9999.
    QVERIFY(wait_for_browser(1, &first));
    QVERIFY2(is_login_address(first.address), qPrintable(first.address));
    QCOMPARE(first.callback_status, 200);
    QTRY_COMPARE_WITH_TIMEOUT(saved_token(), first.token, wait_ms);
    // The signed-in look, whose list is taller than the signed-out one, is painted only after the
    // whole session start has run: from then on the session's monitor watches the clipboard.
    QVERIFY(window_shows({}));

    first_clips = QStringList{QStringLiteral("first copied text"),
                              QStringLiteral("a link: https://example.com/e2e?step=2"),
                              QStringLiteral("third copy\nwith a second line: Gr\u00fc\u00dfe")};
    for (const QString& text : std::as_const(first_clips))
        QVERIFY(copy(text, first.user_id));
    std::reverse(first_clips.begin(), first_clips.end());
    QCOMPARE(clips_of(first.user_id), first_clips);
    QCOMPARE(clips_of(other.id), other_clips);
    QVERIFY(window_shows(first_clips));
}

void EndToEndTest::log_out_restarts_the_same_process_signed_out() {
    const QStringList command_line = QStringList{program_file} + program_arguments;
    QCOMPARE(cmdline_of(pid), command_line);

    QVERIFY(press_in_settings(&SettingsDialog::btn_logout));
    QVERIFY(answer_box(QStringLiteral("Confirm Log Out"), QStringLiteral("alt+y")));
    QVERIFY(!wait_for_window(QStringLiteral("Logged Out")).isEmpty());
    // Before that box the session was signed out on the server and the token file removed.
    QVERIFY(!QFile::exists(token_file));
    QCOMPARE(
        db_column(QStringLiteral("select count(*) from auth.sessions where user_id = $1::uuid"),
                  first.user_id),
        QStringList{QStringLiteral("0")});
    QVERIFY(answer_box(QStringLiteral("Logged Out"), QStringLiteral("Return")));

    // The fresh run, in the same process with the same command line, finds no saved sign-in and
    // opens the sign-in page again; that page's callback reaches its listener on port 9999,
    // which the old run's listener has left free.
    QVERIFY(wait_for_browser(2, &second));
    QVERIFY2(is_login_address(second.address), qPrintable(second.address));
    QVERIFY(second.address != first.address); // a new state
    QCOMPARE(second.callback_status, 200);
    QCOMPARE(program.state(), QProcess::Running);
    QCOMPARE(program.processId(), pid);
    QCOMPARE(cmdline_of(pid), command_line);
    QTRY_COMPARE_WITH_TIMEOUT(saved_token(), second.token, wait_ms);
    QVERIFY(second.user_id != first.user_id);
    // The new session with its empty history, and its clipboard monitor.
    QVERIFY(window_shows({}));

    // The fresh run took the lock over: a second start with the same home ends at once.
    QFile lock(SingleInstance::path_beside(token_file));
    QVERIFY(lock.open(QIODevice::ReadOnly));
    QCOMPARE(lock.readLine().trimmed().toLongLong(), pid);
    QProcess second_start;
    second_start.setProcessEnvironment(program.processEnvironment());
    second_start.start(program_file, program_arguments);
    QVERIFY(second_start.waitForFinished(wait_ms));
    QCOMPARE(second_start.exitCode(), 0);
    QCOMPARE(second_start.readAllStandardOutput(),
             QByteArray("Vantrel Cloud is already running.\n"));
    QCOMPARE(program.state(), QProcess::Running);
}

void EndToEndTest::account_deletion_removes_user_and_rows() {
    const QString clip = QStringLiteral("clip of the second account");
    QVERIFY(copy(clip, second.user_id));
    QVERIFY(window_shows({clip}));

    QVERIFY(press_in_settings(&SettingsDialog::btn_delete_account));
    QVERIFY(answer_box(QStringLiteral("CRITICAL WARNING"), QStringLiteral("alt+y")));
    QVERIFY(answer_box(QStringLiteral("FINAL CONFIRMATION"), QStringLiteral("alt+y")));
    QVERIFY(answer_box(QStringLiteral("Account Deleted"), QStringLiteral("Return")));
    QVERIFY(!wait_for_window(QStringLiteral("Logged Out")).isEmpty());
    QVERIFY(!QFile::exists(token_file));
    QVERIFY(answer_box(QStringLiteral("Logged Out"), QStringLiteral("Return")));

    // The program restarted once more, signed out, and its listener took port 9999 again.
    SignIn third;
    QVERIFY(wait_for_browser(3, &third));
    QCOMPARE(third.callback_status, 200);
    QCOMPARE(program.processId(), pid);
    QTRY_COMPARE_WITH_TIMEOUT(saved_token(), third.token, wait_ms);

    const QString users = QStringLiteral("select id::text from auth.users where id = $1::uuid");
    QCOMPARE(db_column(users, second.user_id), QStringList());
    QCOMPARE(clips_of(second.user_id), QStringList());
    QCOMPARE(db_column(users, first.user_id), QStringList{first.user_id});
    QCOMPARE(clips_of(first.user_id), first_clips);
    QCOMPARE(clips_of(other.id), other_clips);
}

// The program as the package installs it, on a computer where nothing is configured: no .env,
// no project in the environment, a fresh home. The user pastes the project's address and key into
// the connect page, Chromium signs a new user up on the sign-in page the program serves itself,
// and a copy is stored and shown.
void EndToEndTest::installed_program_connects_and_signs_in_on_its_first_run() {
    // Port 9999 is the earlier runs' until they end.
    kill_if_running(program);
    const QString prefix = work.filePath(QStringLiteral("prefix"));
    const Finished installing = run_to_end(
        QStringLiteral("cmake"),
        {QStringLiteral("--install"), QStringLiteral(VANTREL_BUILD_DIR), QStringLiteral("--prefix"),
         prefix, QStringLiteral("--component"), QStringLiteral("vantrel")},
        120000);
    QVERIFY2(installing.code == 0, installing.output.constData());
    QVERIFY(QFile::exists(prefix + QStringLiteral("/share/vantrel/icon.png")));
    QVERIFY(!QFile::exists(prefix + QStringLiteral("/share/vantrel/.env")));

    // Its browser: Chromium, through a stand-in xdg-open.
    const QString fresh_home = work.filePath(QStringLiteral("fresh-home"));
    const QString chromium_dir = work.filePath(QStringLiteral("chromium"));
    const QString log = work.filePath(QStringLiteral("chromium.log"));
    QVERIFY(QDir().mkpath(fresh_home) && QDir().mkpath(chromium_dir));
    QFile opener(chromium_dir + QStringLiteral("/xdg-open"));
    QVERIFY(opener.open(QIODevice::WriteOnly));
    opener.write("#!/bin/sh\nexec node '" VANTREL_FIRST_RUN_BROWSER "' \"$1\"\n");
    opener.close();
    QVERIFY(opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (const char* name :
         {"SUPABASE_URL", "SUPABASE_ANON_KEY", "LOGIN_PAGE_URL", "XDG_CONFIG_HOME"})
        e.remove(QString::fromLatin1(name));
    e.insert(QStringLiteral("HOME"), fresh_home);
    e.insert(QStringLiteral("PATH"),
             chromium_dir + QLatin1Char(':') + e.value(QStringLiteral("PATH")));
    e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    e.insert(QStringLiteral("VANTREL_E2E_BROWSER_LOG"), log);
    e.insert(QStringLiteral("VANTREL_E2E_SCREENSHOT"),
             work.filePath(QStringLiteral("first-run-callback.png")));
    installed.setProcessEnvironment(e);
    installed.setProcessChannelMode(QProcess::MergedChannels);
    installed.setStandardOutputFile(work.filePath(QStringLiteral("installed.log")));
    installed.start(prefix + QStringLiteral("/bin/vantrel"), QStringList());
    QVERIFY(installed.waitForStarted(10000));
    pid = installed.processId();

    // The connect page has the focus in its address field: paste the address, then the key.
    const QString main = wait_for_window(QStringLiteral("Vantrel Cloud"));
    QVERIFY(!main.isEmpty());
    QTest::qWait(300); // the first paint, before keys arrive
    QVERIFY(xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), main,
                     QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("5"),
                     env.supabase_url}));
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Tab"), QStringLiteral("type"),
                     QStringLiteral("--delay"), QStringLiteral("2"), env.anon_key}));
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));

    // The project is kept; Chromium opens the served page and creates an account there.
    const QString project_file = fresh_home + QStringLiteral("/.config/vantrel/project.json");
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(project_file), wait_ms);
    const QJsonObject project = QJsonDocument::fromJson(read_file(project_file)).object();
    QCOMPARE(project.value(QStringLiteral("supabase_url")).toString(), env.supabase_url);
    QCOMPARE(project.value(QStringLiteral("anon_key")).toString(), env.anon_key);
    QCOMPARE(QFileInfo(project_file).permissions() & 0x7077, QFile::ReadOwner | QFile::WriteOwner);
    QStringList opened, signed_in;
    const auto visited = [&] {
        for (const QByteArray& line : read_file(log).split('\n')) {
            const QStringList record = QString::fromUtf8(line).split(QLatin1Char('\t'));
            if (record.first() == QLatin1String("open"))
                opened = record;
            else if (record.first() == QLatin1String("signed-in") ||
                     record.first() == QLatin1String("failed"))
                signed_in = record;
        }
        return !signed_in.isEmpty();
    };
    QVERIFY2(QTest::qWaitFor(visited, 90000), read_file(log).constData());
    QVERIFY2(QRegularExpression(
                 QStringLiteral("^http://127\\.0\\.0\\.1:9999/\\?state=[A-Za-z0-9_-]{22}$"))
                 .match(opened.value(1))
                 .hasMatch(),
             qPrintable(opened.join(QLatin1Char(' '))));
    QVERIFY2(signed_in.first() == QLatin1String("signed-in"), read_file(log).constData());
    QCOMPARE(signed_in.value(2), QStringLiteral("Authentication Successful!"));
    const QStringList user = db_column(
        QStringLiteral("select id::text from auth.users where email = $1"), signed_in.value(1));
    QCOMPARE(user.size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(
        QFile::exists(fresh_home + QStringLiteral("/.vantrel_auth_token.json")), wait_ms);

    // A copy is stored and shown.
    QVERIFY(window_shows({}));
    const QString clip = QStringLiteral("first copy after connecting");
    QVERIFY(copy(clip, user.first()));
    QVERIFY(window_shows({clip}));
}

void EndToEndTest::cleanupTestCase() {
    kill_if_running(installed);
    if (program.state() != QProcess::NotRunning) {
        program.kill();
        program.waitForFinished(10000);
    }
    // Browser visits that are still going.
    for (const QStringList& record : browser_records()) {
        const QString exe = QStringLiteral("/proc/%1/exe").arg(record.value(2));
        if (record.first() == QLatin1String("open") &&
            QFileInfo(exe).canonicalFilePath() ==
                QFileInfo(QStringLiteral(VANTREL_E2E_BROWSER)).canonicalFilePath())
            ::kill(pid_t(record.value(2).toInt()), SIGKILL);
    }
    copiers.clear();
    layout.reset();
    if (stack_started) {
        const Finished stopped = local_stack(QStringLiteral("stop"));
        QVERIFY2(stopped.code == 0, stopped.output.constData());
    }
}

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("VANTREL_E2E_ISOLATED"))
        return enter_private_network(argv);
    // The driver's own home: its layout window looks for a saved sign-in there.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    QApplication app(argc, argv);
    EndToEndTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_end_to_end.moc"
