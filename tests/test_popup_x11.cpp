// The popup on a real X server (Xvfb, no window manager): paste_probe is the program the user
// came from, a window whose text field has the focus. The popup opens as the global shortcut
// opens it (MainWindow::open_popup); xdotool types into it as the user would. A chosen clip lands
// in the probe's field through the clipboard and XTEST's paste keys, with the focus back on the
// probe, and nothing is uploaded.
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLineEdit>
#include <QMimeData>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include "Vantrel.h"
#include "browser_stub.h"
#include "clipboard_monitor.h"
#include "history_list.h"
#include "list_rows.h"
#include "paste_probe_client.h"
#include "popup.h"
#include "preferences.h"
#include "session_fixture.h"

namespace {

const int wait_ms = 5000;

bool xdotool(const QStringList& arguments) {
    return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
}

} // namespace

class PopupX11Test : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void chooses_and_pastes_data();
    void chooses_and_pastes();
    void closes_without_a_clip_data();
    void closes_without_a_clip();

private:
    // Opens the popup with the pointer at `pointer`, as the shortcut does; false unless it shows
    // there with the focus in its search field.
    bool open_popup(QPoint pointer);
    QStringList list_texts() const { return clip_texts(window->history_list); }

    QTemporaryDir home;
    BrowserStub browser;
    SessionFixture fixture;
    MainWindow* window = nullptr;
    Popup* popup = nullptr;
    std::unique_ptr<PasteProbe> probe;
    const QStringList clips{
        QStringLiteral("first clip"),
        QStringLiteral("second: \u00fc \"quoted\" <b>&amp; https://example.com/?a=1&b=2"),
        QStringLiteral("third\nline two\n\tindented line three\n")};
};

void PopupX11Test::initTestCase() {
    QVERIFY(home.isValid());
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    load_settings();
    fixture.reset();
    fixture.prepare = [this](FakeCloudClient& client) {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (qsizetype i = 0; i < clips.size(); ++i)
            client.history.append(
                {clips[i], now.addSecs(-i).toString(Qt::ISODateWithMs), qint64(clips.size() - i)});
    };
    fixture.save_token(QStringLiteral("token-1"));
    window = fixture.window();
    QVERIFY(reaches(window->session(), Session::State::SignedIn));
    QTRY_COMPARE_WITH_TIMEOUT(list_texts(), clips, wait_ms);
    QVERIFY(window->monitor);

    probe = std::make_unique<PasteProbe>(QStringLiteral(VANTREL_PASTE_PROBE));
    QVERIFY2(probe->ready(), "the probe's window got no focus");
}

void PopupX11Test::cleanupTestCase() {
    probe.reset();
    delete window;
}

void PopupX11Test::init() {
    QVERIFY(probe->clear());
    QVERIFY(probe->active());
    QVERIFY(Preferences::load(Preferences::default_path()).paste_after_choosing);
    fixture.take_calls();
}

bool PopupX11Test::open_popup(QPoint pointer) {
    if (!xdotool({QStringLiteral("mousemove"), QString::number(pointer.x()),
                  QString::number(pointer.y())}) ||
        !QTest::qWaitFor([&] { return QCursor::pos() == pointer; }, wait_ms))
        return false;
    window->open_popup();
    popup = window->findChild<Popup*>();
    if (!popup || !QTest::qWaitFor([&] { return popup->isActiveWindow(); }, wait_ms)) {
        qWarning("the popup did not get the focus");
        return false;
    }
    auto* field = popup->findChild<QLineEdit*>(QStringLiteral("popup_search_field"));
    if (popup->geometry() != QRect(pointer, Popup::fixed_size) || !field->hasFocus()) {
        qWarning() << "popup at" << popup->geometry() << "field focused:" << field->hasFocus();
        return false;
    }
    // The probe hears of it too (Qt gives a window 400 ms before it counts as left): a click on
    // it makes it ask for the focus again.
    if (!QTest::qWaitFor([&] { return !probe->active(); }, wait_ms)) {
        qWarning("the probe kept the focus");
        return false;
    }
    return true;
}

void PopupX11Test::chooses_and_pastes_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("keys"); // as xdotool names them
    QTest::addColumn<bool>("paste_after_choosing");
    QTest::addColumn<QString>("paste_keys");
    QTest::addColumn<int>("chosen"); // the clip's position
    QTest::addColumn<bool>("pasted");

    QTest::newRow("Enter pastes the clip found") << "SECOND"
                                                 << "Return" << true << "Ctrl+V" << 1 << true;
    QTest::newRow("several lines, exactly") << "line two"
                                            << "Return" << true << "Ctrl+V" << 2 << true;
    QTest::newRow("Shift+Insert") << "first"
                                  << "Return" << true << "Shift+Insert" << 0 << true;
    QTest::newRow("Alt+2 picks the second row") << ""
                                                << "alt+2" << true << "Ctrl+V" << 1 << true;
    QTest::newRow("paste after choosing off: the clipboard only")
        << "first"
        << "Return" << false << "Ctrl+V" << 0 << false;
    QTest::newRow("Shift+Enter: the clipboard only")
        << "third"
        << "shift+Return" << true << "Ctrl+V" << 2 << false;
}

void PopupX11Test::chooses_and_pastes() {
    QFETCH(QString, typed);
    QFETCH(QString, keys);
    QFETCH(bool, paste_after_choosing);
    QFETCH(QString, paste_keys);
    QFETCH(int, chosen);
    QFETCH(bool, pasted);

    Preferences preferences;
    preferences.paste_after_choosing = paste_after_choosing;
    preferences.paste_keys = paste_keys;
    preferences.save(Preferences::default_path());
    const auto restore = qScopeGuard([] { Preferences().save(Preferences::default_path()); });

    QVERIFY(open_popup(QPoint(700, 500)));
    auto* field = popup->findChild<QLineEdit*>(QStringLiteral("popup_search_field"));
    if (!typed.isEmpty()) {
        QVERIFY(xdotool(
            {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("10"), typed}));
        QTRY_COMPARE_WITH_TIMEOUT(field->text(), typed, wait_ms);
    }
    QVERIFY(xdotool({QStringLiteral("key"), keys}));

    QTRY_VERIFY_WITH_TIMEOUT(!popup->isVisible(), wait_ms);
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::clipboard()->text(), clips[chosen], wait_ms);
    QVERIFY(is_own_clip(QApplication::clipboard()->mimeData()));
    QTRY_VERIFY_WITH_TIMEOUT(probe->active(), wait_ms);
    if (pasted) {
        QTRY_COMPARE_WITH_TIMEOUT(probe->text(), clips[chosen], wait_ms);
    } else {
        QTest::qWait(300); // the keys, were they sent, would have landed by now
        QCOMPARE(probe->text(), QString());
    }
    // A copy back: no upload, and the row stays where it was.
    QTest::qWait(100);
    QCOMPARE(fixture.calls().filter(QStringLiteral("insert_clips")), QStringList());
    QCOMPARE(list_texts(), clips);
}

void PopupX11Test::closes_without_a_clip_data() {
    QTest::addColumn<bool>("click");
    QTest::newRow("Esc") << false;
    QTest::newRow("a click elsewhere") << true;
}

void PopupX11Test::closes_without_a_clip() {
    QFETCH(bool, click);
    put_own_clip_on(QApplication::clipboard(), QStringLiteral("before"));
    QVERIFY(open_popup(QPoint(600, 400)));
    if (click) {
        // On the probe's window, which takes the focus.
        QVERIFY(xdotool({QStringLiteral("mousemove"), QStringLiteral("100"), QStringLiteral("100"),
                         QStringLiteral("click"), QStringLiteral("1")}));
    } else {
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));
    }
    QTRY_VERIFY_WITH_TIMEOUT(!popup->isVisible(), wait_ms);
    QTRY_VERIFY_WITH_TIMEOUT(probe->active(), wait_ms);
    QTest::qWait(300);
    QCOMPARE(probe->text(), QString());
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
}

QTEST_MAIN(PopupX11Test)
#include "test_popup_x11.moc"
