// The popup as the user opens it, with the real program: build/bin/vantrel, signed in to the local
// stack with a saved sign-in in a home of its own, on the test's X server (Xvfb, no window
// manager). paste_probe is the program the user was typing in, its text field focused. xdotool
// presses the program's shortcut (Ctrl+Alt+V, the default of its preferences), types and chooses
// as the user would; a second start with --popup opens it as a desktop's key binding would. On a
// headless sway, sway's own key binding runs `vantrel --popup` for a program on Xwayland, and the
// chosen clip reaches Wayland programs.
//
// That nothing was uploaded is checked by order, not by waiting: another program copies a new
// text after each gesture, the program uploads in the order copied, and once the stack holds that
// text, it must hold exactly the rows of before beneath it.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRect>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include <pwd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "clipboard_monitor.h"
#include "finished_run.h"
#include "history_cache.h"
#include "paste_probe_client.h"
#include "stack_env.h"
#include "token_file.h"
#include "wayland_compositor.h"
#include "xclip_copier.h"

namespace {

const int wait_ms = 20000;
const QSize popup_size(420, 360);
// Where Xvfb's keyboard map puts NumLock.
constexpr std::uint16_t num_lock_bit = XCB_MOD_MASK_2;

Finished xdotool(const QStringList& arguments) {
    return run_to_end(QStringLiteral("xdotool"), arguments, 10000);
}

// KEY=value lines, as xdotool's --shell output gives them.
QMap<QString, int> shell_values(const QByteArray& output) {
    QMap<QString, int> values;
    for (const QByteArray& line : output.split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq > 0)
            values.insert(QString::fromLatin1(line.left(eq)), line.mid(eq + 1).toInt());
    }
    return values;
}

QString focused_window() {
    const Finished focus = xdotool({QStringLiteral("getwindowfocus")});
    return focus.code == 0 ? QString::fromLatin1(focus.output.trimmed()) : QString();
}

qint64 pid_of_window(const QString& window) {
    return xdotool({QStringLiteral("getwindowpid"), window}).output.trimmed().toLongLong();
}

QRect geometry_of_window(const QString& window) {
    const QMap<QString, int> v = shell_values(
        xdotool({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window}).output);
    return QRect(v.value(QStringLiteral("X")), v.value(QStringLiteral("Y")),
                 v.value(QStringLiteral("WIDTH")), v.value(QStringLiteral("HEIGHT")));
}

bool is_viewable(const QString& window) {
    return run_to_end(QStringLiteral("xwininfo"), {QStringLiteral("-id"), window}, 10000)
        .output.contains("Map State: IsViewable");
}

QPoint pointer_position() {
    const QMap<QString, int> v = shell_values(
        xdotool({QStringLiteral("getmouselocation"), QStringLiteral("--shell")}).output);
    return QPoint(v.value(QStringLiteral("X"), -1), v.value(QStringLiteral("Y"), -1));
}

QSize screen_size() {
    const QList<QByteArray> size =
        xdotool({QStringLiteral("getdisplaygeometry")}).output.trimmed().split(' ');
    return size.size() == 2 ? QSize(size[0].toInt(), size[1].toInt()) : QSize();
}

// The modifier and lock bits that are on now, as another X client sees them.
std::uint16_t modifier_state() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const auto end = qScopeGuard([c] { xcb_disconnect(c); });
    if (xcb_connection_has_error(c))
        return 0;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_query_pointer_reply_t* reply =
        xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr);
    const std::uint16_t mask = reply ? reply->mask & 0xff : 0;
    std::free(reply);
    return mask;
}

QByteArray x_clipboard(const QString& type = {}) {
    QStringList arguments{QStringLiteral("-o"), QStringLiteral("-selection"),
                          QStringLiteral("clipboard")};
    if (!type.isEmpty())
        arguments << QStringLiteral("-t") << type;
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), arguments);
    xclip.waitForFinished(10000);
    return xclip.readAllStandardOutput();
}

// Adds the clips to the user's history in the stack, oldest first, as the program uploads them.
bool add_clips(const StackEnv& env, const StackUser& user, const QStringList& clips) {
    for (const QString& clip : clips) {
        const StackReply added =
            stack_request(env, "POST", "/rest/v1/clipboard_history",
                          {{"apikey", env.anon_key.toStdString()},
                           {"Authorization", "Bearer " + user.access_token.toStdString()}},
                          QJsonDocument(QJsonObject{{QStringLiteral("content"), clip}}).toJson());
        if (added.status != 201) {
            qWarning("adding a clip: %d %s", added.status, added.body.constData());
            return false;
        }
    }
    return true;
}

// Waits until the user's rows in the stack are at least as many as `rows`, then compares.
bool stack_holds(const StackEnv& env, const QString& user_id, const QStringList& rows) {
    QStringList got;
    (void)QTest::qWaitFor(
        [&] {
            got = stack_clips(env, user_id);
            return got.size() >= rows.size();
        },
        wait_ms);
    if (got == rows)
        return true;
    qWarning() << "the stack holds" << got << "instead of" << rows;
    return false;
}

// The rows of the program's local copy, read without writing anything (a copy that seemed
// unreadable to the program itself would be set aside); -1 when it cannot be read yet.
qint64 rows_in_local_copy(const QString& path) {
    if (!QFile::exists(path))
        return -1;
    const QString name = QStringLiteral("popup-end-to-end-local-copy");
    qint64 rows = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=500"));
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(QStringLiteral("select count(*) from clips")) && query.next())
                rows = query.value(0).toLongLong();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return rows;
}

// The home of a program of the test's own: a saved sign-in, and the preferences' defaults.
bool make_home(const QString& home, const QString& access_token) {
    if (!QDir().mkpath(home + QStringLiteral("/config")))
        return false;
    write_token_file(home + QStringLiteral("/.vantrel_auth_token.json"), access_token);
    return QFile::setPermissions(home, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The program's environment beside the test's own (the sanitizers' settings, PATH).
QProcessEnvironment program_environment(const StackEnv& env, const QString& home) {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("HOME"), home);
    e.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    e.insert(QStringLiteral("SUPABASE_URL"), env.supabase_url);
    e.insert(QStringLiteral("SUPABASE_ANON_KEY"), env.anon_key);
    // A saved sign-in: the program opens no sign-in page; one it opened would go nowhere.
    e.insert(QStringLiteral("LOGIN_PAGE_URL"), QStringLiteral("http://127.0.0.1:1/login"));
    // As on a fresh machine: no desktop's session bus, whose tray would take the icon.
    e.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    return e;
}

QString read_log(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Another Wayland program that owns the clipboard until a later copy takes it over.
class WaylandCopier {
public:
    WaylandCopier(const QString& text, const QProcessEnvironment& environment) {
        process.setProcessEnvironment(environment);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start(QStringLiteral("wl-copy"),
                      {QStringLiteral("--foreground"), QStringLiteral("--type"),
                       QStringLiteral("text/plain")});
        if (process.waitForStarted(10000)) {
            process.write(text.toUtf8());
            process.closeWriteChannel();
        }
    }
    ~WaylandCopier() { kill_if_running(process); }
    WaylandCopier(const WaylandCopier&) = delete;
    WaylandCopier& operator=(const WaylandCopier&) = delete;

private:
    QProcess process;
};

// sway's tree of windows, asked over its socket as sway's user; an empty object when it does not
// answer.
QJsonObject sway_tree(const Compositor& sway) {
    const QStringList sockets =
        QDir(sway.runtime_dir()).entryList({QStringLiteral("sway-ipc.*.sock")}, QDir::System);
    if (sockets.size() != 1)
        return {};
    QProcessEnvironment e;
    e.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    e.insert(QStringLiteral("SWAYSOCK"), sway.runtime_dir() + QLatin1Char('/') + sockets.first());
    QProcess swaymsg;
    swaymsg.setProcessEnvironment(e);
    swaymsg.setStandardErrorFile(QProcess::nullDevice());
    const QStringList run = sway.as_user({QStringLiteral("swaymsg"), QStringLiteral("-r"),
                                          QStringLiteral("-t"), QStringLiteral("get_tree")});
    swaymsg.start(run.first(), run.mid(1));
    if (!swaymsg.waitForFinished(10000) || swaymsg.exitCode() != 0)
        return {};
    return QJsonDocument::fromJson(swaymsg.readAllStandardOutput()).object();
}

// The first node of the tree, floating ones included, that `wanted` picks; an empty object when
// none is.
QJsonObject find_node(const QJsonObject& node,
                      const std::function<bool(const QJsonObject&)>& wanted) {
    if (!node.isEmpty() && wanted(node))
        return node;
    for (const char* children : {"nodes", "floating_nodes"})
        for (const QJsonValue child : node.value(QLatin1String(children)).toArray())
            if (const QJsonObject found = find_node(child.toObject(), wanted); !found.isEmpty())
                return found;
    return {};
}

QJsonObject sway_focused_node(const Compositor& sway) {
    return find_node(sway_tree(sway), [](const QJsonObject& node) {
        return node.value(QStringLiteral("focused")).toBool();
    });
}

// Hands the directory and everything in it to the user.
bool give_to(const QString& dir, uid_t uid, gid_t gid) {
    bool ok = ::chown(QFile::encodeName(dir).constData(), uid, gid) == 0;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        ok = ::chown(QFile::encodeName(it.next()).constData(), uid, gid) == 0 && ok;
    return ok;
}

} // namespace

class PopupEndToEndTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();
    void choosing_pastes_into_the_window_the_user_came_from_data();
    void choosing_pastes_into_the_window_the_user_came_from();
    void a_pasted_clip_keeps_its_row();
    void closes_without_a_clip_data();
    void closes_without_a_clip();
    void a_sway_key_binding_opens_it_and_enter_copies_to_wayland();

private:
    // Opens the popup with the pointer at `at`: by the shortcut's keys, or by a second start with
    // --popup. True once a window of the program other than its main window has the focus, at the
    // pointer, moved inside the screen; that window is then popup.
    bool open_popup(const QString& by, QPoint at);
    // Another program copies a new text; once the stack holds it, it must hold the rows of before
    // beneath it.
    bool only_later_copies_uploaded();
    void keep_evidence();

    QTemporaryDir work;
    StackEnv env;
    StackUser user;
    QString home;
    QString log;
    QProcess program;
    QString main_window;
    QString popup;
    std::unique_ptr<PasteProbe> probe;
    // Oldest first; none of the other texts of the test holds "clip".
    const QStringList clips{
        QStringLiteral("first clip: plain words"),
        QStringLiteral("second clip: \u00fc \"quoted\" <b>&amp; https://example.com/?a=1&b=2"),
        QStringLiteral("third clip\nline two\n\tindented line three\n"),
        QStringLiteral("fourth clip, the newest added before the start")};
    QStringList stored; // the user's rows in the stack, newest first
    std::vector<std::unique_ptr<XclipCopier>> copiers;
    int copies = 0;
};

void PopupEndToEndTest::initTestCase() {
    for (const char* tool : {"xdotool", "xclip", "xwininfo"})
        QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(), tool);
    QVERIFY(!qEnvironmentVariableIsEmpty("DISPLAY"));
    QVERIFY(work.isValid());
    env = load_stack_env();
    QVERIFY2(env.ok(), qPrintable(env.error));
    user = create_stack_user(env);
    QVERIFY2(user.ok(), qPrintable(user.error));
    QVERIFY(add_clips(env, user, clips));
    for (const QString& clip : clips)
        stored.prepend(clip);

    home = work.filePath(QStringLiteral("home"));
    QVERIFY(make_home(home, user.access_token));
    log = work.filePath(QStringLiteral("program.log"));
    program.setProcessEnvironment(program_environment(env, home));
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.setStandardOutputFile(log);
    program.start(QStringLiteral(VANTREL_PROGRAM), {});
    QVERIFY(program.waitForStarted(10000));
    // No tray here: its window shows. The popup does not exist yet.
    QVERIFY(QTest::qWaitFor(
        [&] {
            const Finished found =
                xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                         QStringLiteral("--pid"), QString::number(program.processId()),
                         QStringLiteral("--name"), QStringLiteral("^Vantrel Cloud$")});
            main_window = QString::fromLatin1(found.output.trimmed());
            return found.code == 0 && !main_window.contains(QLatin1Char('\n'));
        },
        wait_ms));

    // Signed in, with its history: its local copy holds the rows. Only then is it sure to be
    // watching the clipboard; a text that is there before it watches is not a new copy.
    const QString local_copy =
        HistoryCache::path_for(home + QStringLiteral("/.vantrel_auth_token.json"), user.id);
    const bool history_loaded =
        QTest::qWaitFor([&] { return rows_in_local_copy(local_copy) == clips.size(); }, wait_ms);
    if (!history_loaded)
        keep_evidence();
    QVERIFY2(history_loaded, "the program did not load the history");

    probe = std::make_unique<PasteProbe>(QStringLiteral(VANTREL_PASTE_PROBE));
    QVERIFY2(probe->ready(), "the probe's window got no focus");
    // Capturing, and uploading.
    const bool capturing = only_later_copies_uploaded();
    if (!capturing)
        keep_evidence();
    QVERIFY(capturing);
}

void PopupEndToEndTest::cleanup() {
    if (QTest::currentTestFailed())
        keep_evidence();
}

void PopupEndToEndTest::cleanupTestCase() {
    probe.reset();
    copiers.clear();
    kill_if_running(program);
}

void PopupEndToEndTest::keep_evidence() {
    if (!work.autoRemove())
        return;
    work.setAutoRemove(false);
    run_to_end(QStringLiteral("/usr/bin/import"),
               {QStringLiteral("-window"), QStringLiteral("root"),
                work.filePath(QStringLiteral("screen.png"))},
               10000);
    qWarning("the program's output:\n%s", qPrintable(read_log(log)));
    qWarning("the output and a screenshot stay in %s", qPrintable(work.path()));
}

bool PopupEndToEndTest::open_popup(const QString& by, QPoint at) {
    if (xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())})
                .code != 0 ||
        pointer_position() != at) {
        qWarning() << "the pointer is at" << pointer_position() << "instead of" << at;
        return false;
    }
    const QString before = focused_window();
    if (by == QLatin1String("the shortcut")) {
        if (xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+v")}).code != 0)
            return false;
    } else {
        const Finished second =
            run_to_end(QStringLiteral(VANTREL_PROGRAM), {QStringLiteral("--popup")}, wait_ms,
                       program.processEnvironment());
        if (second.code != 0 || !second.output.isEmpty()) {
            qWarning("vantrel --popup ended with %d:\n%s", second.code, second.output.constData());
            return false;
        }
    }
    if (!QTest::qWaitFor(
            [&] {
                popup = focused_window();
                return popup != before && popup != main_window &&
                       pid_of_window(popup) == program.processId();
            },
            wait_ms)) {
        qWarning("no window of the program took the focus; it is on %s", qPrintable(popup));
        return false;
    }
    // At the pointer, moved inside the screen where it would cross its edge.
    const QSize screen = screen_size();
    const QRect expected(QPoint(qMin(at.x(), screen.width() - popup_size.width()),
                                qMin(at.y(), screen.height() - popup_size.height())),
                         popup_size);
    if (geometry_of_window(popup) != expected) {
        qWarning() << "the popup is at" << geometry_of_window(popup) << "instead of" << expected;
        return false;
    }
    // The probe hears of it too. Until then (Qt gives a window 400 ms before it counts as left,
    // without a window manager) a click on the probe would not make it ask for the focus again.
    if (!QTest::qWaitFor([&] { return !probe->active(); }, wait_ms)) {
        qWarning("the probe still counts itself active");
        return false;
    }
    return true;
}

bool PopupEndToEndTest::only_later_copies_uploaded() {
    const QString text = QStringLiteral("copied in another program, %1").arg(++copies);
    copiers.push_back(std::make_unique<XclipCopier>(text));
    const QStringList rows = QStringList{text} + stored;
    if (!stack_holds(env, user.id, rows))
        return false;
    stored = rows;
    return true;
}

void PopupEndToEndTest::choosing_pastes_into_the_window_the_user_came_from_data() {
    QTest::addColumn<QString>("opened_by");
    QTest::addColumn<QString>("lock"); // on while the popup is used, as xdotool names it
    QTest::addColumn<QPoint>("pointer");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("keys"); // as xdotool names them
    QTest::addColumn<int>("chosen");   // the position in clips

    QTest::newRow("the shortcut, a search and Enter")
        << "the shortcut" << QString() << QPoint(700, 500) << "second"
        << "Return" << 1;
    // The search finds the four clips, newest first.
    QTest::newRow("at the screen's corner; Down, then Enter: several lines, exactly")
        << "the shortcut" << QString() << QPoint(1270, 1015) << "clip"
        << "Down Return" << 2;
    QTest::newRow("Alt+4 picks the fourth row found")
        << "the shortcut" << QString() << QPoint(10, 300) << "clip"
        << "alt+4" << 0;
    QTest::newRow("NumLock on") << "the shortcut"
                                << "Num_Lock" << QPoint(640, 240) << "FIRST"
                                << "Return" << 0;
    QTest::newRow("vantrel --popup from a second process")
        << "vantrel --popup" << QString() << QPoint(500, 600) << "fourth"
        << "Return" << 3;
}

// The whole gesture: the popup opens at the pointer with the focus in its search field, the typed
// text filters, the chosen clip lands in the probe's field exactly, through the clipboard (with
// the program's mark), the focus is back on the probe, the popup is gone, and nothing was
// uploaded.
void PopupEndToEndTest::choosing_pastes_into_the_window_the_user_came_from() {
    QFETCH(QString, opened_by);
    QFETCH(QString, lock);
    QFETCH(QPoint, pointer);
    QFETCH(QString, typed);
    QFETCH(QString, keys);
    QFETCH(int, chosen);

    QVERIFY(probe->clear());
    QVERIFY(probe->active());
    if (!lock.isEmpty()) {
        QCOMPARE(xdotool({QStringLiteral("key"), lock}).code, 0);
        QCOMPARE(modifier_state(), num_lock_bit);
    }
    const auto lock_off = qScopeGuard([&] {
        if (!lock.isEmpty())
            xdotool({QStringLiteral("key"), lock});
    });

    QVERIFY(open_popup(opened_by, pointer));
    if (!typed.isEmpty())
        QCOMPARE(xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"),
                          typed})
                     .code,
                 0);
    QCOMPARE(xdotool(QStringList{QStringLiteral("key")} + keys.split(QLatin1Char(' '))).code, 0);

    QTRY_VERIFY_WITH_TIMEOUT(!is_viewable(popup), wait_ms);
    QTRY_COMPARE_WITH_TIMEOUT(probe->text(), clips[chosen], wait_ms);
    QVERIFY(probe->active());
    QCOMPARE(x_clipboard(), clips[chosen].toUtf8());
    QVERIFY(x_clipboard(QStringLiteral("TARGETS")).split('\n').contains(own_clip_type));
    QVERIFY(only_later_copies_uploaded());
}

// A pasted clip is a copy back: the next opening still has the newest clip first.
void PopupEndToEndTest::a_pasted_clip_keeps_its_row() {
    QVERIFY(probe->clear());
    QVERIFY(open_popup(QStringLiteral("the shortcut"), QPoint(700, 500)));
    QCOMPARE(xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"),
                      QStringLiteral("third")})
                 .code,
             0);
    QCOMPARE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}).code, 0);
    QTRY_COMPARE_WITH_TIMEOUT(probe->text(), clips[2], wait_ms);

    QVERIFY(probe->clear());
    QVERIFY(open_popup(QStringLiteral("the shortcut"), QPoint(700, 500)));
    QCOMPARE(xdotool({QStringLiteral("key"), QStringLiteral("alt+1")}).code, 0);
    QTRY_COMPARE_WITH_TIMEOUT(probe->text(), stored.first(), wait_ms);
    QVERIFY(only_later_copies_uploaded());
}

void PopupEndToEndTest::closes_without_a_clip_data() {
    QTest::addColumn<bool>("reopened_at_once");
    QTest::addColumn<QStringList>("action"); // xdotool's arguments
    const QStringList esc{QStringLiteral("key"), QStringLiteral("Escape")};
    // On the probe's window (400 x 200 at the top left corner), which takes the focus.
    const QStringList click{QStringLiteral("mousemove"), QStringLiteral("100"),
                            QStringLiteral("100"), QStringLiteral("click"), QStringLiteral("1")};
    QTest::newRow("Esc") << false << esc;
    QTest::newRow("a click elsewhere") << false << click;
    QTest::newRow("a click elsewhere, the popup opened again at once") << true << click;
}

// Esc, or a click on another window: the popup goes, the focus is the probe's, no clip moves.
void PopupEndToEndTest::closes_without_a_clip() {
    QFETCH(bool, reopened_at_once);
    QFETCH(QStringList, action);
    QVERIFY(probe->clear());
    const QByteArray clipboard = x_clipboard();
    QVERIFY(open_popup(QStringLiteral("the shortcut"), QPoint(700, 500)));
    if (reopened_at_once) {
        // Esc, then the shortcut 12 ms later (xdotool's pace): before Qt counts the popup's focus
        // as gone.
        QCOMPARE(
            xdotool({QStringLiteral("key"), QStringLiteral("Escape"), QStringLiteral("ctrl+alt+v")})
                .code,
            0);
        QTRY_VERIFY_WITH_TIMEOUT(focused_window() == popup && is_viewable(popup), wait_ms);
        QTRY_VERIFY_WITH_TIMEOUT(!probe->active(), wait_ms);
    }
    QCOMPARE(xdotool(action).code, 0);
    QTRY_VERIFY_WITH_TIMEOUT(!is_viewable(popup), wait_ms);
    QTRY_VERIFY_WITH_TIMEOUT(probe->active(), wait_ms);
    QTest::qWait(300); // keys, were any sent, would have landed by now
    QCOMPARE(probe->text(), QString());
    QCOMPARE(x_clipboard(), clipboard);
    QVERIFY(only_later_copies_uploaded());
}

// A Wayland session without a global shortcut for programs: sway's configuration binds the key to
// `vantrel --popup`, with the program's home in that command's environment. The program runs on
// Xwayland as sway's user, signed in as a user of its own. wtype presses the keys on sway's seat
// as a keyboard would (a virtual keyboard is a keyboard of the seat: sway's bindings see it).
void PopupEndToEndTest::a_sway_key_binding_opens_it_and_enter_copies_to_wayland() {
    const StackUser wayland_user = create_stack_user(env);
    QVERIFY2(wayland_user.ok(), qPrintable(wayland_user.error));
    QVERIFY(add_clips(env, wayland_user, clips));
    QStringList rows;
    for (const QString& clip : clips)
        rows.prepend(clip);

    Compositor sway;
    const QString sway_home = sway.home() + QStringLiteral("/program-home");
    QVERIFY(make_home(sway_home, wayland_user.access_token));
    if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        QVERIFY(nobody);
        QVERIFY(give_to(sway_home, nobody->pw_uid, nobody->pw_gid));
    }
    const QByteArray binding =
        QStringLiteral("bindsym Ctrl+Alt+v exec env HOME='%1' XDG_CONFIG_HOME='%1/config' '%2' "
                       "--popup\n")
            .arg(sway_home, QStringLiteral(VANTREL_PROGRAM))
            .toUtf8();
    // The sanitizers' settings of a sanitizer build reach the command too.
    QProcessEnvironment sanitizers;
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
        if (qEnvironmentVariableIsSet(name))
            sanitizers.insert(QString::fromLatin1(name), qEnvironmentVariable(name));
    QString x_display;
    const QString error = start_headless_sway(sway, binding, &x_display, sanitizers);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    QProcessEnvironment e = program_environment(env, sway_home);
    e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    e.insert(QStringLiteral("DISPLAY"), x_display);
    e.remove(QStringLiteral("XAUTHORITY"));
    e.insert(QStringLiteral("WAYLAND_DISPLAY"), sway.socket);
    e.insert(QStringLiteral("XDG_RUNTIME_DIR"), sway.runtime_dir());
    QProcess wayland_program;
    wayland_program.setProcessEnvironment(e);
    wayland_program.setProcessChannelMode(QProcess::MergedChannels);
    const QString wayland_log = work.filePath(QStringLiteral("wayland-program.log"));
    wayland_program.setStandardOutputFile(wayland_log);
    const QStringList run = sway.as_user({QStringLiteral(VANTREL_PROGRAM)});
    wayland_program.start(run.first(), run.mid(1));
    QVERIFY(wayland_program.waitForStarted(10000));
    QProcessEnvironment wayland_client = QProcessEnvironment::systemEnvironment();
    wayland_client.insert(QStringLiteral("WAYLAND_DISPLAY"), sway.socket);
    std::vector<std::unique_ptr<WaylandCopier>> wayland_copiers;
    const auto end = qScopeGuard([&] {
        if (QTest::currentTestFailed())
            qWarning("the program's output:\n%s\nsway's:\n%s", qPrintable(read_log(wayland_log)),
                     qPrintable(sway.log()));
        wayland_copiers.clear();
        kill_if_running(wayland_program);
        sway.stop();
    });
    const auto wl_paste = [&](const QStringList& arguments) {
        return run_to_end(QStringLiteral("wl-paste"), arguments, 10000, wayland_client).output;
    };

    // Its window comes up with the focus, as sway gives it to a new window; its clipboard
    // monitor is watching by then.
    QJsonObject main;
    QVERIFY(QTest::qWaitFor(
        [&] {
            main = sway_focused_node(sway);
            return main.value(QStringLiteral("name")) == QLatin1String("Vantrel Cloud");
        },
        wait_ms));
    // Signed in, with its history, and capturing through wl-paste.
    const QString before = QStringLiteral("copied in a Wayland program");
    wayland_copiers.push_back(std::make_unique<WaylandCopier>(before, wayland_client));
    rows.prepend(before);
    QVERIFY(stack_holds(env, wayland_user.id, rows));

    QVERIFY(type_keys(sway, {QStringLiteral("-M"), QStringLiteral("ctrl"), QStringLiteral("-M"),
                             QStringLiteral("alt"), QStringLiteral("v"), QStringLiteral("-m"),
                             QStringLiteral("alt"), QStringLiteral("-m"), QStringLiteral("ctrl")}));
    QJsonObject focused;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     focused = sway_focused_node(sway);
                     const QJsonObject rect = focused.value(QStringLiteral("rect")).toObject();
                     return focused.value(QStringLiteral("shell")) == QLatin1String("xwayland") &&
                            focused.value(QStringLiteral("id")) !=
                                main.value(QStringLiteral("id")) &&
                            rect.value(QStringLiteral("width")).toInt() == popup_size.width() &&
                            rect.value(QStringLiteral("height")).toInt() == popup_size.height();
                 },
                 wait_ms),
             QJsonDocument(focused).toJson().constData());
    QCOMPARE(focused.value(QStringLiteral("name")).toString(), QStringLiteral("Vantrel Cloud"));
    QCOMPARE(focused.value(QStringLiteral("pid")).toInteger(), wayland_program.processId());

    // One run: each wtype brings a keymap of its own, which Xwayland takes in while the first keys
    // arrive; a pause first lets it.
    QVERIFY(type_keys(sway, {QStringLiteral("-s"), QStringLiteral("300"), QStringLiteral("second"),
                             QStringLiteral("-k"), QStringLiteral("Return")}));
    QTRY_VERIFY_WITH_TIMEOUT(
        wl_paste({QStringLiteral("--list-types")}).split('\n').contains(own_clip_type), wait_ms);
    QCOMPARE(wl_paste({QStringLiteral("--no-newline"), QStringLiteral("--type"),
                       QStringLiteral("text/plain;charset=utf-8")}),
             clips[1].toUtf8());
    // Gone, and the focus back where it was.
    const QJsonValue popup_id = focused.value(QStringLiteral("id"));
    QTRY_VERIFY_WITH_TIMEOUT(find_node(sway_tree(sway),
                                       [&](const QJsonObject& node) {
                                           return node.value(QStringLiteral("id")) == popup_id;
                                       })
                                 .isEmpty(),
                             wait_ms);
    QCOMPARE(sway_focused_node(sway).value(QStringLiteral("id")), main.value(QStringLiteral("id")));

    const QString after = QStringLiteral("copied in a Wayland program after the popup");
    wayland_copiers.push_back(std::make_unique<WaylandCopier>(after, wayland_client));
    rows.prepend(after);
    QVERIFY(stack_holds(env, wayland_user.id, rows));
}

QTEST_GUILESS_MAIN(PopupEndToEndTest)
#include "test_popup_end_to_end.moc"
