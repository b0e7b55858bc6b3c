#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <atomic>

#include "Vantrel.h"
#include "browser_stub.h"
#include "clipboard_monitor.h"
#include "history_list.h"
#include "list_rows.h"
#include "main_window.h"
#include "modal_driver.h"
#include "session_fixture.h"
#include "stdout_capture.h"

namespace {

// One step of clipboard content: plain text, or text that its owner marked concealed, or content
// without any text.
struct Content {
    QString text;
    QString marker; // a MIME type that marks the content concealed, or empty
    QByteArray marker_value;
    bool has_text = true;
};

Content text(const QString& t) {
    return {t, {}, {}, true};
}
Content concealed(const QString& t, const QString& marker, const QByteArray& value = {}) {
    return {t, marker, value, true};
}
Content no_text() {
    return {{}, {}, {}, false};
}

void put_on_clipboard(const Content& c) {
    auto* data = new QMimeData; // the clipboard takes ownership
    if (c.has_text)
        data->setText(c.text);
    else
        data->setData(QStringLiteral("application/octet-stream"), QByteArray("\x01\x02", 2));
    if (!c.marker.isEmpty())
        data->setData(c.marker, c.marker_value);
    QApplication::clipboard()->setMimeData(data);
}

QString code_points(int n, char32_t c) {
    QString s;
    for (int i = 0; i < n; ++i)
        s.append(QString::fromUcs4(&c, 1));
    return s;
}

const QString marker_suffix = QStringLiteral("... (truncated)");
const QByteArray zero_dword("\0\0\0\0", 4);
QString windows_format(const char* name) {
    return QStringLiteral("application/x-qt-windows-mime;value=\"%1\"").arg(QLatin1String(name));
}

} // namespace

Q_DECLARE_METATYPE(Content)
Q_DECLARE_METATYPE(QList<Content>)

class ClipboardMonitorTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void passes_on_new_clips_data();
    void passes_on_new_clips();
    void truncation_keeps_whole_code_points();
    void stop_twice_is_harmless();
    void window_monitoring_data();
    void window_monitoring();
    void clip_copied_while_the_token_is_checked_data();
    void clip_copied_while_the_token_is_checked();
    void clipboard_error_box();

private:
    QTemporaryDir home;
    BrowserStub browser;
    SessionFixture fixture;
};

void ClipboardMonitorTest::initTestCase() {
    QVERIFY(home.isValid());
    qputenv("HOME", home.path().toUtf8());
    load_settings();
}

void ClipboardMonitorTest::init() {
    fixture.reset();
}

void ClipboardMonitorTest::cleanup() {
    for (const QString& name : QDir(home.path()).entryList(QDir::Files | QDir::Hidden))
        QFile::remove(home.filePath(name));
}

void ClipboardMonitorTest::passes_on_new_clips_data() {
    QTest::addColumn<Content>("start");
    QTest::addColumn<QList<Content>>("copies");
    QTest::addColumn<QStringList>("passed_on");

    const QString long_a = code_points(50000, 'a');
    const QString cut_a = long_a + marker_suffix;
    const QString astral = code_points(50001, U'\U0001F600');

    QTest::newRow("start text is not passed on, a change to it is")
        << text("A") << QList<Content>{text("A"), text("B")} << QStringList{"B"};
    QTest::newRow("A B A three times, A A once")
        << text("") << QList<Content>{text("A"), text("B"), text("A"), text("A")}
        << QStringList{"A", "B", "A"};
    QTest::newRow("content without text is skipped and not remembered")
        << text("") << QList<Content>{text("A"), no_text(), text("A"), text("")}
        << QStringList{"A"};
    QTest::newRow("white space only is a clip")
        << text("") << QList<Content>{text(" \t\n ")} << QStringList{" \t\n "};
    QTest::newRow("exactly 50000 code points unchanged")
        << text("") << QList<Content>{text(long_a)} << QStringList{long_a};
    QTest::newRow("50001 code points cut")
        << text("") << QList<Content>{text(long_a + "b")} << QStringList{cut_a};
    QTest::newRow("50001 astral characters cut after the 50000th")
        << text("") << QList<Content>{text(astral)}
        << QStringList{astral.left(100000) + marker_suffix};
    QTest::newRow("two long texts alike in their first 50000 code points are one clip")
        << text("") << QList<Content>{text(long_a + "x"), text(long_a + "yz")}
        << QStringList{cut_a};
    QTest::newRow("long start text is passed on cut when notified again")
        << text(long_a + "x") << QList<Content>{text(long_a + "x")} << QStringList{cut_a};

    const QString kde = QStringLiteral("x-kde-passwordManagerHint");
    QTest::newRow("concealed: KDE secret hint")
        << text("") << QList<Content>{concealed("pw", kde, "secret"), text("after")}
        << QStringList{"after"};
    QTest::newRow("KDE hint without 'secret' is an ordinary clip")
        << text("") << QList<Content>{concealed("plain", kde, "other")} << QStringList{"plain"};
    QTest::newRow("concealed: macOS concealed type")
        << text("") << QList<Content>{concealed("pw", "application/x-nspasteboard-concealed-type")}
        << QStringList{};
    QTest::newRow("concealed: Windows monitor exclusion")
        << text("")
        << QList<Content>{concealed("pw",
                                    windows_format("ExcludeClipboardContentFromMonitorProcessing"))}
        << QStringList{};
    QTest::newRow("concealed: Windows no clipboard history")
        << text("")
        << QList<Content>{concealed("pw", windows_format("CanIncludeInClipboardHistory"),
                                    zero_dword)}
        << QStringList{};
    QTest::newRow("concealed: Windows no cloud upload")
        << text("")
        << QList<Content>{concealed("pw", windows_format("CanUploadToCloudClipboard"), zero_dword)}
        << QStringList{};
    QTest::newRow("Windows history format allowing it is an ordinary clip")
        << text("")
        << QList<Content>{concealed("ok", windows_format("CanIncludeInClipboardHistory"),
                                    QByteArray("\1\0\0\0", 4))}
        << QStringList{"ok"};
    // A secret between two equal texts is not remembered, so the second one is held back.
    QTest::newRow("a secret is not remembered as the last clip")
        << text("")
        << QList<Content>{text("A"), concealed("pw", kde, "secret"), text("A"), text("pw")}
        << QStringList{"A", "pw"};
    QTest::newRow("concealed start text is not remembered")
        << concealed("pw", kde, "secret") << QList<Content>{text("pw")} << QStringList{"pw"};
}

void ClipboardMonitorTest::passes_on_new_clips() {
    QFETCH(Content, start);
    QFETCH(QList<Content>, copies);
    QFETCH(QStringList, passed_on);

    put_on_clipboard(start);
    ClipboardMonitor monitor;
    QSignalSpy clips(&monitor, &ClipboardMonitor::new_clip_signal);
    QSignalSpy errors(&monitor, &ClipboardMonitor::error_signal);
    for (const Content& c : copies)
        put_on_clipboard(c);

    QStringList got;
    for (const QList<QVariant>& args : clips)
        got << args.at(0).toString();
    QCOMPARE(got.size(), passed_on.size());
    for (int i = 0; i < got.size(); ++i)
        QVERIFY2(got[i] == passed_on[i], qPrintable(QStringLiteral("clip %1 differs").arg(i)));
    QCOMPARE(errors.size(), 0);
    for (const QString& clip : got)
        QVERIFY(clip.toUcs4().size() <= 50015);
}

void ClipboardMonitorTest::truncation_keeps_whole_code_points() {
    // A surrogate pair that straddles the 50000th UTF-16 unit stays whole.
    const QString mixed = code_points(49999, 'a') + code_points(2, U'\U0001F600');
    const QString cut = truncate_clip(mixed);
    QCOMPARE(cut, code_points(49999, 'a') + code_points(1, U'\U0001F600') + marker_suffix);
    QCOMPARE(cut.toUcs4().size(), 50015);
    QCOMPARE(truncate_clip(QString()), QString());
}

void ClipboardMonitorTest::stop_twice_is_harmless() {
    put_on_clipboard(text("start"));
    ClipboardMonitor monitor;
    QSignalSpy clips(&monitor, &ClipboardMonitor::new_clip_signal);
    monitor.stop();
    monitor.stop();
    put_on_clipboard(text("after stop"));
    QCOMPARE(clips.size(), 0);
}

void ClipboardMonitorTest::window_monitoring_data() {
    QTest::addColumn<bool>("signed_in");
    QTest::addColumn<int>("starts"); // more than the one of the sign-in
    QTest::addColumn<bool>("close_first");
    QTest::addColumn<QStringList>("stored");
    QTest::newRow("started by the sign-in") << true << 0 << false << QStringList{"copied"};
    QTest::newRow("a second start replaces the first")
        << true << 1 << false << QStringList{"copied"};
    QTest::newRow("closing the window stops it") << true << 0 << true << QStringList{};
    QTest::newRow("signed out: no monitor") << false << 0 << false << QStringList{};
    QTest::newRow("closing without a monitor") << false << 0 << true << QStringList{};
}

// The monitor runs from the moment a token is checked, and a copied clip reaches the session: on
// top of the list at once, then stored.
void ClipboardMonitorTest::window_monitoring() {
    QFETCH(bool, signed_in);
    QFETCH(int, starts);
    QFETCH(bool, close_first);
    QFETCH(QStringList, stored);

    put_on_clipboard(text("before"));
    if (signed_in)
        fixture.save_token(QStringLiteral("token-1"));
    MainWindow window(fixture.session());
    window.show();
    if (signed_in) {
        // Already while the token is checked: a clip copied then waits for the answer.
        QCOMPARE(window.session()->state(), Session::State::SigningIn);
        QVERIFY(window.monitor);
        QVERIFY(reaches(window.session(), Session::State::SignedIn));
        QTRY_VERIFY(fixture.calls().contains("select_history"));
    }
    QCOMPARE(window.monitor != nullptr, signed_in);
    for (int i = 0; i < starts; ++i)
        window.start_monitoring();
    if (close_first) {
        QVERIFY(window.close());
        QVERIFY(!window.isVisible());
    }
    put_on_clipboard(text("copied"));
    QCOMPARE(rows(window.history_list), stored);
    if (!stored.isEmpty())
        QTRY_VERIFY(window.history_list->id_at(0) > 0);
    else
        QTest::qWait(20);
    QCOMPARE(fixture.calls().filter("insert_clips"),
             stored.isEmpty() ? QStringList() : QStringList{"insert_clips user-1 1"});
}

void ClipboardMonitorTest::clipboard_error_box() {
    MainWindow window(fixture.session());
    window.start_monitoring();
    ModalDriver boxes({QMessageBox::Ok});
    emit window.monitor->error_signal(QStringLiteral("Clipboard Error"),
                                      QStringLiteral("System clipboard error occurred: boom"));
    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].icon, QMessageBox::Critical);
    QCOMPARE(boxes.seen[0].title, QStringLiteral("Clipboard Error"));
    QCOMPARE(boxes.seen[0].text, QStringLiteral("System clipboard error occurred: boom"));
    QCOMPARE(boxes.seen[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(boxes.seen[0].parent, &window);
}

void ClipboardMonitorTest::clip_copied_while_the_token_is_checked_data() {
    QTest::addColumn<bool>("accepted");
    QTest::newRow("the token is accepted") << true;
    QTest::newRow("the token is refused") << false;
}

// A slow sign-in loses no copy: the clip waits for the answer, then goes to the user's history,
// or, when nobody signs in, is dropped with the line an upload without a session writes.
void ClipboardMonitorTest::clip_copied_while_the_token_is_checked() {
    QFETCH(bool, accepted);
    std::atomic<bool> release{false};
    fixture.prepare = [&](FakeCloudClient& client) {
        client.on_call = [&](const QString& call) {
            if (!call.startsWith("get_user"))
                return;
            while (!release)
                QThread::msleep(2);
            if (!accepted)
                throw CloudError(QStringLiteral("HTTP 401: invalid JWT"));
        };
    };
    put_on_clipboard(text("the token"));
    fixture.save_token(QStringLiteral("token-1"));
    MainWindow window(fixture.session());
    window.show();
    QCOMPARE(window.session()->state(), Session::State::SigningIn);
    QTRY_VERIFY(fixture.calls().contains("get_user token-1"));
    put_on_clipboard(text("copied while checking"));
    StdoutCapture out;
    ModalDriver boxes({QMessageBox::Ok});
    release = true;
    if (accepted) {
        QVERIFY(reaches(window.session(), Session::State::SignedIn));
        QTRY_COMPARE(rows(window.history_list), QStringList{"copied while checking"});
        QTRY_VERIFY(window.history_list->id_at(0) > 0);
        QVERIFY(out.text().isEmpty());
    } else {
        QVERIFY(reaches(window.session(), Session::State::SignedOut));
        QTRY_COMPARE(boxes.seen.size(), 1);
        QCOMPARE(out.text(),
                 QStringLiteral("Error pushing clipboard entry: Not signed in: there is "
                                "no cloud session\n"));
        QCOMPARE(window.history_list->count(), 0);
        QVERIFY(!window.monitor);
    }
}

QTEST_MAIN(ClipboardMonitorTest)
#include "test_clipboard_monitor.moc"
