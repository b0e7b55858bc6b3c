// The tray's menu, pause capture and the icon's look, on Qt's offscreen platform. There is no tray
// there: the menu's actions are used directly (test_tray_x11 has a real tray).

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <memory>

#include "Vantrel.h"
#include "browser_stub.h"
#include "clipboard_monitor.h"
#include "fake_cloud_client.h"
#include "fake_realtime.h"
#include "history_list.h"
#include "list_rows.h"
#include "main_window.h"
#include "outbox.h"
#include "session_fixture.h"
#include "tray.h"

using namespace std::chrono_literals;

namespace {

const QString signed_in_text = QStringLiteral("Status: Authenticated (ada@example.com)");
const QString ellipsis = QString(QChar(0x2026));

// The clip entries of the menu as it opens: the actions above its first separator.
QList<QAction*> clip_entries(QMenu* menu) {
    menu->popup(QPoint(0, 0));
    QList<QAction*> entries;
    for (QAction* action : menu->actions()) {
        if (action->isSeparator())
            break;
        entries << action;
    }
    menu->hide();
    return entries;
}

QStringList texts(const QList<QAction*>& actions) {
    QStringList out;
    for (const QAction* action : actions)
        out << action->text();
    return out;
}

// A pixel of the icon drawn 64 pixels square.
QColor pixel(const QIcon& icon, QPoint where) {
    return icon.pixmap(64, 64).toImage().scaled(64, 64).pixelColor(where);
}

} // namespace

class TrayTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void menu_lists_the_newest_clips_data();
    void menu_lists_the_newest_clips();
    void a_menu_entry_copies_its_clip_back();
    void pause_capture();
    void look_tells_pause_and_live_sync();
    void left_click_and_show();

private:
    // A shown window signed in as user-1 whose backend holds these clips, newest first, with its
    // tray.
    bool sign_in(const QStringList& clips);
    QStringList inserts() const { return fixture.calls().filter("insert_clips"); }
    QAction* action(const char* name) const {
        return tray->menu()->findChild<QAction*>(QLatin1String(name));
    }

    QTemporaryDir home;
    BrowserStub browser;
    SessionFixture fixture;
    std::unique_ptr<FakeRealtime> server;
    MainWindow* window = nullptr;
    Tray* tray = nullptr;
    std::atomic<bool> inserts_fail{false};
};

void TrayTest::initTestCase() {
    QVERIFY(home.isValid());
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
    load_settings();
    QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
}

void TrayTest::init() {
    fixture.reset();
    inserts_fail = false;
    QApplication::clipboard()->setText(QStringLiteral("before"));
}

void TrayTest::cleanup() {
    delete window; // and its tray
    window = nullptr;
    tray = nullptr;
    server.reset();
    for (const QString& name : QDir(home.path()).entryList(QDir::Files | QDir::Hidden))
        QFile::remove(home.filePath(name));
}

bool TrayTest::sign_in(const QStringList& clips) {
    QList<HistoryRecord> history;
    const QDateTime newest = QDateTime::currentDateTimeUtc();
    for (qsizetype i = 0; i < clips.size(); ++i)
        history.append({clips[i], newest.addSecs(-i).toString(Qt::ISODateWithMs), 100 - i});
    fixture.prepare = [this, history](FakeCloudClient& client) {
        client.history = history;
        client.next_id = 200;
        client.on_call = [this](const QString& call) {
            if (call.startsWith(QLatin1String("insert_clips")) && inserts_fail)
                throw CloudError(QStringLiteral("HTTP 503"), CloudFailure::Server);
        };
    };
    fixture.save_token(QStringLiteral("token-1"));
    window = fixture.window();
    tray = new Tray(window);
    window->show();
    if (!QTest::qWaitForWindowExposed(window) ||
        !reaches(window->session(), Session::State::SignedIn) ||
        !QTest::qWaitFor([&] { return rows(window->history_list) == clips; }) || !window->monitor)
        return false;
    fixture.take_calls();
    return true;
}

void TrayTest::menu_lists_the_newest_clips_data() {
    QTest::addColumn<QStringList>("clips"); // newest first
    QTest::addColumn<QStringList>("entries");
    QTest::newRow("none") << QStringList() << QStringList{"No clips yet"};
    QTest::newRow("three") << QStringList{"c", "b", "a"} << QStringList{"1. c", "2. b", "3. a"};
    QStringList twelve;
    QStringList ten;
    for (int i = 12; i >= 1; --i) {
        twelve << QStringLiteral("clip %1").arg(i);
        if (i > 2)
            ten << QStringLiteral("%1. clip %2").arg(13 - i).arg(i);
    }
    QTest::newRow("twelve: the ten newest") << twelve << ten;
    QTest::newRow("lines and tabs on one line")
        << QStringList{"\n\n  first line\r\n\n   second\tthird  \n"}
        << QStringList{"1. first line second third"};
    QTest::newRow("fifty characters: whole")
        << QStringList{QString(50, u'y')} << QStringList{"1. " + QString(50, u'y')};
    QTest::newRow("more: cut at fifty")
        << QStringList{QString(50, u'x') + "z" + QString(50000, u'x')}
        << QStringList{"1. " + QString(50, u'x') + ellipsis};
    QTest::newRow("no space left before the ellipsis")
        << QStringList{QString(49, u'x') + "   tail"}
        << QStringList{"1. " + QString(49, u'x') + ellipsis};
    // U+1F600 takes two UTF-16 units: it is one character, never halved.
    const QString grin = QStringLiteral("\U0001F600");
    QTest::newRow("a character of two units at the cut")
        << QStringList{QString(49, u'x') + grin + grin}
        << QStringList{"1. " + QString(49, u'x') + grin + ellipsis};
    // An entry's text takes "&&" for one "&" (a single one would underline the next letter).
    QTest::newRow("ampersand") << QStringList{"Tom & Jerry"} << QStringList{"1. Tom && Jerry"};
}

void TrayTest::menu_lists_the_newest_clips() {
    QFETCH(QStringList, clips);
    QFETCH(QStringList, entries);
    QVERIFY(sign_in(clips));
    const QList<QAction*> shown = clip_entries(tray->menu());
    QCOMPARE(texts(shown), entries);
    for (const QAction* entry : shown)
        QCOMPARE(entry->isEnabled(), !clips.isEmpty());
    // Opened again: listed afresh, not twice.
    QCOMPARE(texts(clip_entries(tray->menu())), entries);
}

// A click on an entry copies its clip back as the list does: the whole clip, marked as the
// program's own, not uploaded, and no row moves. Clips waiting for the backend are listed on top.
void TrayTest::a_menu_entry_copies_its_clip_back() {
    const QString rich = QStringLiteral("see www.example.com & <b>this</b>\n\n  indented");
    QVERIFY(sign_in({QStringLiteral("top clip"), rich, QStringLiteral("bottom clip")}));
    NumberedListWidget* list = window->history_list;
    inserts_fail = true;
    QApplication::clipboard()->setText(QStringLiteral("waiting clip"));
    QTRY_COMPARE(rows(list).value(0), QStringLiteral("waiting clip"));
    QVERIFY(list->id_at(0) < 0);

    const QList<QAction*> entries = clip_entries(tray->menu());
    QCOMPARE(texts(entries),
             (QStringList{"1. waiting clip", "2. top clip",
                          "3. see www.example.com && <b>this</b> indented", "4. bottom clip"}));
    // A clip copied while the menu is open goes on top: each entry keeps its own clip.
    QApplication::clipboard()->setText(QStringLiteral("newer clip"));
    QTRY_COMPARE(rows(list).value(0), QStringLiteral("newer clip"));
    const QStringList rows_before = rows(list);
    const QStringList inserts_before = inserts();

    entries.at(2)->trigger();
    QCoreApplication::processEvents();
    const QMimeData* data = QApplication::clipboard()->mimeData();
    QCOMPARE(data->text(), rich);
    QVERIFY(is_own_clip(data));
    QCOMPARE(window->status_label->text(), QStringLiteral("Copied"));
    QTest::qWait(50);
    QCOMPARE(rows(list), rows_before);
    QCOMPARE(inserts(), inserts_before);
    QCOMPARE(Outbox(Outbox::path_beside(app_settings().TOKEN_FILE)).entries("user-1").size(), 2);
}

// While paused, a copy is neither shown nor kept nor uploaded, and it is not taken when the pause
// lifts either; the next copy is. The status says so meanwhile.
void TrayTest::pause_capture() {
    QVERIFY(sign_in({QStringLiteral("old")}));
    QAction* pause = action("tray_pause");
    QVERIFY(pause && pause->isCheckable() && !pause->isChecked());
    pause->trigger();
    QVERIFY(window->session()->capture_paused());
    QCOMPARE(window->status_label->text(), QStringLiteral("Status: Capture paused"));
    const QString paused_style = window->status_label->styleSheet();
    QVERIFY(!paused_style.contains(QLatin1String("green")));

    QApplication::clipboard()->setText(QStringLiteral("copied while paused"));
    QTest::qWait(100);
    QCOMPARE(rows(window->history_list), QStringList{"old"});
    QVERIFY(!Outbox(Outbox::path_beside(app_settings().TOKEN_FILE)).holds("user-1"));

    // A sync meanwhile shows its own status, then gives the pause's back.
    QSignalSpy synced(window->session(), &Session::sync_finished);
    window->handle_sync_action();
    QCOMPARE(window->status_label->text(), QStringLiteral("Status: Syncing ..."));
    QTRY_COMPARE(synced.size(), 1);
    QCOMPARE(window->status_label->text(), QStringLiteral("Status: Capture paused"));

    // Lifted from the session's side: the menu's box follows.
    window->session()->set_capture_paused(false);
    QVERIFY(!pause->isChecked());
    QCOMPARE(window->status_label->text(), signed_in_text);
    QCOMPARE(window->status_label->styleSheet(),
             QStringLiteral("color: green; font-weight: bold;"));
    QTest::qWait(100);
    QCOMPARE(rows(window->history_list), QStringList{"old"});

    QApplication::clipboard()->setText(QStringLiteral("copied after the pause"));
    QTRY_COMPARE(rows(window->history_list), (QStringList{"copied after the pause", "old"}));
    QTRY_VERIFY(window->history_list->id_at(0) > 0);
    QCOMPARE(inserts(), QStringList{"insert_clips user-1 1"});
}

// The icon's overlays and tool tip: a pause sign (bottom left) while capture is paused, a grey
// dot (bottom right) while live sync is off.
void TrayTest::look_tells_pause_and_live_sync() {
    server = std::make_unique<FakeRealtime>();
    fixture.options.live_sync = true;
    fixture.options.supabase_url = server->base_url();
    fixture.options.anon_key = QStringLiteral("anon");
    fixture.options.live_sync_options.retry_delays = {100ms, 200ms};
    QVERIFY(sign_in({QStringLiteral("old")}));
    QTRY_VERIFY(!server->received_events("phx_join").isEmpty());
    QSystemTrayIcon* icon = tray->icon();
    QCOMPARE(icon->toolTip(), QStringLiteral("Vantrel Cloud"));
    const QIcon plain = icon->icon();
    QVERIFY(!plain.isNull());
    const QPoint pause_sign(14, 50); // the dark disc between the two bars
    const QPoint pause_bar(8, 50);
    const QPoint dot(50, 50);
    const QColor grey(0x9E, 0x9E, 0x9E);
    const QColor dark(0x42, 0x42, 0x42);
    QVERIFY(pixel(plain, dot) != grey && pixel(plain, pause_sign) != dark);

    action("tray_pause")->trigger();
    QCOMPARE(icon->toolTip(),
             QStringLiteral("Vantrel Cloud\nCapture paused: nothing copied is taken"));
    QCOMPARE(pixel(icon->icon(), pause_sign), dark);
    QCOMPARE(pixel(icon->icon(), pause_bar), QColor(Qt::white));
    QVERIFY(pixel(icon->icon(), dot) != grey);

    server->on_join = QStringLiteral("refuse");
    server->last()->close();
    QTRY_VERIFY(icon->toolTip().contains(QLatin1String("Live sync is off")));
    QVERIFY(icon->toolTip().contains(QLatin1String("Capture paused")));
    QCOMPARE(pixel(icon->icon(), dot), grey);
    QCOMPARE(pixel(icon->icon(), pause_sign), dark);

    action("tray_pause")->trigger();
    QCOMPARE(pixel(icon->icon(), dot), grey);
    QVERIFY(pixel(icon->icon(), pause_sign) != dark);
    QVERIFY(!icon->toolTip().contains(QLatin1String("Capture paused")));

    server->on_join = QStringLiteral("ok");
    QTRY_COMPARE_WITH_TIMEOUT(icon->toolTip(), QStringLiteral("Vantrel Cloud"), 5000);
    QCOMPARE(icon->icon().cacheKey(), plain.cacheKey());
}

void TrayTest::left_click_and_show() {
    QVERIFY(sign_in({QStringLiteral("old")}));
    tray->toggle_window();
    QVERIFY(!window->isVisible());
    tray->toggle_window();
    QVERIFY(window->isVisible());
    window->showMinimized();
    tray->toggle_window();
    QVERIFY(window->isVisible() && !window->isMinimized());
    window->hide();
    action("tray_show")->trigger();
    QVERIFY(window->isVisible());
    // Without a tray closing the window is not caught: it closes, and the session shuts down.
    QVERIFY(!tray->in_tray());
    QVERIFY(QGuiApplication::quitOnLastWindowClosed());
    QVERIFY(window->close());
    QApplication::clipboard()->setText(QStringLiteral("copied after closing"));
    QTest::qWait(50);
    QCOMPARE(rows(window->history_list), QStringList{"old"});
}

QTEST_MAIN(TrayTest)
#include "test_tray.moc"
