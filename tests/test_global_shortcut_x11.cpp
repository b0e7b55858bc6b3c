// The global shortcut on X11, under Xvfb: keys pressed with xdotool (through XTEST, as a keyboard
// would) reach the grab, with the locks on too; a key another X client holds is reported, in the
// settings dialog as well, without a box; the settings change and save it; the real program
// opens its popup on the key from its preferences.

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>
#include <memory>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include "finished_run.h"
#include "global_shortcut_x11.h"
#include "preferences.h"
#include "settings.h"

namespace {

// A second X client: what another program on the same display can and cannot grab.
class OtherClient {
public:
    OtherClient() : connection(xcb_connect(nullptr, nullptr)) {
        root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        symbols = xcb_key_symbols_alloc(connection);
    }
    ~OtherClient() {
        xcb_key_symbols_free(symbols);
        xcb_disconnect(connection);
    }
    OtherClient(const OtherClient&) = delete;
    OtherClient& operator=(const OtherClient&) = delete;

    // Grabs the key with exactly these modifiers on the root window; false when refused.
    bool grab(xcb_keysym_t keysym, uint16_t modifiers) {
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keysym);
        const xcb_keycode_t code = codes ? codes[0] : 0;
        std::free(codes);
        xcb_generic_error_t* error = xcb_request_check(
            connection, xcb_grab_key_checked(connection, 1, root, modifiers, code,
                                             XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        std::free(error);
        return error == nullptr;
    }
    // The modifier and lock bits that are on now.
    uint16_t modifier_state() {
        xcb_query_pointer_reply_t* reply =
            xcb_query_pointer_reply(connection, xcb_query_pointer(connection, root), nullptr);
        const uint16_t mask = reply ? reply->mask & 0xff : 0;
        std::free(reply);
        return mask;
    }

private:
    xcb_connection_t* connection;
    xcb_window_t root = 0;
    xcb_key_symbols_t* symbols;
};

constexpr uint16_t ctrl_alt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
// Where Xvfb's keyboard map puts NumLock.
constexpr uint16_t num_lock = XCB_MOD_MASK_2;

bool press(const QString& keys) {
    return run_to_end(QStringLiteral("xdotool"), {QStringLiteral("key"), keys}, 10000).code == 0;
}

QLabel* status_of(QWidget* dialog) {
    return dialog->findChild<QLabel*>(QStringLiteral("shortcut_status"));
}

} // namespace

class GlobalShortcutX11Test : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void keys_reach_the_grab_data();
    void keys_reach_the_grab();
    void a_change_takes_the_new_key_and_frees_the_old();
    void a_key_another_client_holds_is_reported();
    void the_settings_record_and_turn_off_the_shortcut();
    void the_program_opens_its_popup_on_the_key_from_its_preferences();

private:
    QTemporaryDir config;
};

void GlobalShortcutX11Test::initTestCase() {
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QVERIFY(config.isValid());
    // The settings save the shortcut into the preferences here.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
}

void GlobalShortcutX11Test::keys_reach_the_grab_data() {
    QTest::addColumn<QString>("locks"); // lock keys turned on first, and off again after
    QTest::addColumn<uint16_t>("lock_bits");
    QTest::addColumn<QString>("other_keys"); // pressed first: they must not count
    QTest::newRow("no lock") << QString() << uint16_t(0) << QStringLiteral("ctrl+shift+alt+v");
    QTest::newRow("NumLock on") << QStringLiteral("Num_Lock") << num_lock
                                << QStringLiteral("ctrl+v");
    QTest::newRow("CapsLock on") << QStringLiteral("Caps_Lock") << uint16_t(XCB_MOD_MASK_LOCK)
                                 << QStringLiteral("alt+v");
    QTest::newRow("both on") << QStringLiteral("Num_Lock Caps_Lock")
                             << uint16_t(num_lock | XCB_MOD_MASK_LOCK)
                             << QStringLiteral("ctrl+alt+b");
}

// Ctrl+Alt+V pressed in another program's stead activates the shortcut, whichever locks are on;
// other combinations of the key do not.
void GlobalShortcutX11Test::keys_reach_the_grab() {
    QFETCH(QString, locks);
    QFETCH(uint16_t, lock_bits);
    QFETCH(QString, other_keys);
    X11GlobalShortcut shortcut;
    QSignalSpy activated(&shortcut, &GlobalShortcut::activated);
    shortcut.set_shortcut(QKeySequence(QStringLiteral("Ctrl+Alt+V")));
    QCOMPARE(shortcut.state(), GlobalShortcut::State::Active);
    QCOMPARE(shortcut.status_text(), QString());

    OtherClient other;
    for (const QString& lock : locks.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        QVERIFY(press(lock));
    QCOMPARE(other.modifier_state(), lock_bits);
    const auto locks_off = qScopeGuard([&] {
        for (const QString& lock : locks.split(QLatin1Char(' '), Qt::SkipEmptyParts))
            press(lock);
    });
    // The X server sends events in order: once the shortcut's own press has come, the other
    // keys, pressed before it, have had their chance.
    QVERIFY(press(other_keys));
    QVERIFY(press(QStringLiteral("ctrl+alt+v")));
    QTRY_COMPARE_WITH_TIMEOUT(activated.size(), 1, 10000);
    QTest::qWait(50);
    QCOMPARE(activated.size(), 1);
}

// A new combination is grabbed and the old one (with its lock variants) released; off releases
// everything.
void GlobalShortcutX11Test::a_change_takes_the_new_key_and_frees_the_old() {
    X11GlobalShortcut shortcut;
    QSignalSpy activated(&shortcut, &GlobalShortcut::activated);
    shortcut.set_shortcut(QKeySequence(QStringLiteral("Ctrl+Alt+V")));
    QCOMPARE(shortcut.state(), GlobalShortcut::State::Active);
    shortcut.set_shortcut(QKeySequence(QStringLiteral("Meta+Shift+F5")));
    QCOMPARE(shortcut.state(), GlobalShortcut::State::Active);
    QCOMPARE(shortcut.shortcut(), QKeySequence(QStringLiteral("Meta+Shift+F5")));

    {
        OtherClient other;
        QVERIFY(other.grab(XK_v, ctrl_alt));
        QVERIFY(other.grab(XK_v, ctrl_alt | num_lock | XCB_MOD_MASK_LOCK));
        QVERIFY(!other.grab(XK_F5, XCB_MOD_MASK_4 | XCB_MOD_MASK_SHIFT));
        QVERIFY(!other.grab(XK_F5, XCB_MOD_MASK_4 | XCB_MOD_MASK_SHIFT | num_lock));
    }
    QVERIFY(press(QStringLiteral("ctrl+alt+v")));
    QVERIFY(press(QStringLiteral("super+shift+F5")));
    QTRY_COMPARE_WITH_TIMEOUT(activated.size(), 1, 10000);

    shortcut.set_shortcut(QKeySequence());
    QCOMPARE(shortcut.state(), GlobalShortcut::State::Off);
    OtherClient other;
    QVERIFY(other.grab(XK_F5, XCB_MOD_MASK_4 | XCB_MOD_MASK_SHIFT));
    QVERIFY(other.grab(XK_F5, XCB_MOD_MASK_4 | XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_LOCK));
}

// Another client holds Ctrl+Alt+V: the shortcut says so, beside the field in the settings too,
// and takes none of its lock variants; no box comes. Once the other client has let go, setting
// it again takes it.
void GlobalShortcutX11Test::a_key_another_client_holds_is_reported() {
    auto holder = std::make_unique<OtherClient>();
    QVERIFY(holder->grab(XK_v, ctrl_alt | num_lock));

    X11GlobalShortcut shortcut;
    QSignalSpy activated(&shortcut, &GlobalShortcut::activated);
    shortcut.set_shortcut(QKeySequence(QStringLiteral("Ctrl+Alt+V")));
    QCOMPARE(shortcut.state(), GlobalShortcut::State::HeldByOther);
    QCOMPARE(shortcut.status_text(), QStringLiteral("Ctrl+Alt+V is held by another program"));
    {
        OtherClient other;
        QVERIFY(other.grab(XK_v, ctrl_alt));
        QVERIFY(other.grab(XK_v, ctrl_alt | XCB_MOD_MASK_LOCK));
    }

    SettingsDialog dialog(nullptr);
    dialog.use_global_shortcut(&shortcut);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QLabel* status = status_of(&dialog);
    QVERIFY(status);
    QCOMPARE(status->text(), QStringLiteral("Ctrl+Alt+V is held by another program"));
    QVERIFY(status->isVisible());
    QTest::qWait(100);
    QCOMPARE(QApplication::activeModalWidget(), &dialog);
    for (QWidget* widget : QApplication::topLevelWidgets())
        QVERIFY2(!qobject_cast<QMessageBox*>(widget) || !widget->isVisible(),
                 qPrintable(widget->windowTitle()));

    holder.reset();
    shortcut.set_shortcut(QKeySequence(QStringLiteral("Ctrl+Alt+V")));
    QCOMPARE(shortcut.state(), GlobalShortcut::State::Active);
    QCOMPARE(status->text(), QString());
    QVERIFY(press(QStringLiteral("ctrl+alt+v")));
    QTRY_COMPARE_WITH_TIMEOUT(activated.size(), 1, 10000);
}

// Keys recorded in the field apply once the recording ends and are saved; the box turns the
// shortcut off (saved as empty) and on again.
void GlobalShortcutX11Test::the_settings_record_and_turn_off_the_shortcut() {
    X11GlobalShortcut shortcut;
    QSignalSpy activated(&shortcut, &GlobalShortcut::activated);
    shortcut.set_shortcut(QKeySequence(QStringLiteral("Ctrl+Alt+V")));
    SettingsDialog dialog(nullptr);
    dialog.use_global_shortcut(&shortcut);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto* edit = dialog.findChild<QKeySequenceEdit*>(QStringLiteral("shortcut_edit"));
    auto* enabled = dialog.findChild<QCheckBox*>(QStringLiteral("shortcut_enabled"));
    QVERIFY(edit && enabled);
    QVERIFY(enabled->isChecked());
    QCOMPARE(edit->keySequence(), QKeySequence(QStringLiteral("Ctrl+Alt+V")));

    // Recorded as a user does: the field ends its recording a second after the last key.
    QSignalSpy finished(edit, &QKeySequenceEdit::editingFinished);
    edit->setFocus();
    edit->clear();
    QTest::keyClick(edit, Qt::Key_B, Qt::ControlModifier | Qt::AltModifier);
    QVERIFY(finished.wait(5000));
    QCOMPARE(shortcut.shortcut(), QKeySequence(QStringLiteral("Ctrl+Alt+B")));
    QCOMPARE(shortcut.state(), GlobalShortcut::State::Active);
    QCOMPARE(Preferences::load(Preferences::default_path()).shortcut, QStringLiteral("Ctrl+Alt+B"));
    // Pressed while the field has the focus, the shortcut is the program's: the field sees only
    // the modifiers (Qt's field then shows nothing until the next key), which changes nothing.
    dialog.activateWindow();
    QTRY_COMPARE(QApplication::focusWidget(), edit);
    QVERIFY(press(QStringLiteral("ctrl+alt+b")));
    QTRY_COMPARE_WITH_TIMEOUT(activated.size(), 1, 10000);
    qInfo("waiting up to 1.5 s for the field to end its recording");
    (void)finished.wait(1500);
    QVERIFY(enabled->isChecked());
    QCOMPARE(shortcut.shortcut(), QKeySequence(QStringLiteral("Ctrl+Alt+B")));
    QCOMPARE(shortcut.state(), GlobalShortcut::State::Active);
    QCOMPARE(Preferences::load(Preferences::default_path()).shortcut, QStringLiteral("Ctrl+Alt+B"));

    enabled->click();
    QVERIFY(!enabled->isChecked());
    QVERIFY(!edit->isEnabled());
    QCOMPARE(shortcut.state(), GlobalShortcut::State::Off);
    QCOMPARE(Preferences::load(Preferences::default_path()).shortcut, QString());
    QVERIFY(OtherClient().grab(XK_b, ctrl_alt));

    enabled->click();
    QCOMPARE(shortcut.shortcut(), QKeySequence(QStringLiteral("Ctrl+Alt+B")));
    QCOMPARE(shortcut.state(), GlobalShortcut::State::Active);
    QCOMPARE(Preferences::load(Preferences::default_path()).shortcut, QStringLiteral("Ctrl+Alt+B"));
}

// The real program takes its shortcut from the preferences at start, and the key brings up its
// popup (for now its window, which takes the focus; a plain start leaves the focus alone).
void GlobalShortcutX11Test::the_program_opens_its_popup_on_the_key_from_its_preferences() {
    QTemporaryDir home;
    const QString program_config = home.filePath(QStringLiteral("config"));
    Preferences preferences;
    preferences.shortcut = QStringLiteral("Ctrl+Alt+K");
    preferences.save(program_config + QStringLiteral("/vantrel/preferences.json"));

    // No project anywhere: the program shows its connect page and talks to nobody.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), program_config);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    for (const char* name : {"SUPABASE_URL", "SUPABASE_ANON_KEY", "LOGIN_PAGE_URL"})
        env.remove(QString::fromLatin1(name));
    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(QStringLiteral(VANTREL_PROGRAM), {});
    QVERIFY(program.waitForStarted());
    const auto end = qScopeGuard([&] { kill_if_running(program); });
    const auto focused_window = [] {
        return run_to_end(QStringLiteral("xdotool"),
                          {QStringLiteral("getwindowfocus"), QStringLiteral("getwindowname")}, 5000)
            .output.trimmed();
    };
    // Its grab is in place once another client cannot have the key.
    QTRY_VERIFY_WITH_TIMEOUT(!OtherClient().grab(XK_k, ctrl_alt), 20000);
    QVERIFY(focused_window() != "Vantrel Cloud");
    QVERIFY(press(QStringLiteral("ctrl+alt+k")));
    QTRY_COMPARE_WITH_TIMEOUT(focused_window(), QByteArray("Vantrel Cloud"), 10000);
    QCOMPARE(program.state(), QProcess::Running);
}

QTEST_MAIN(GlobalShortcutX11Test)
#include "test_global_shortcut_x11.moc"
