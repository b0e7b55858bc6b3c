#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "clipboard_monitor.h"
#include "xclip_copier.h"

// Runs under Xvfb with the xcb platform: texts copied by another X client reach the monitor.
class ClipboardX11Test : public QObject {
    Q_OBJECT

private slots:
    void texts_copied_by_another_program_are_passed_on_in_order();
    void own_copy_reaches_other_programs_and_is_not_passed_on();
};

namespace {

// What another X client reads from the clipboard (xclip -o); this process serves the request
// meanwhile, so its event loop must run.
QByteArray read_as_other_program(const QStringList& extra = {}) {
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"),
                QStringList{QStringLiteral("-selection"), QStringLiteral("clipboard")} + extra +
                    QStringList{QStringLiteral("-o")});
    QElapsedTimer waited;
    waited.start();
    while (xclip.state() != QProcess::NotRunning && waited.elapsed() < 10000)
        QTest::qWait(10);
    return xclip.readAllStandardOutput();
}

} // namespace

void ClipboardX11Test::texts_copied_by_another_program_are_passed_on_in_order() {
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    ClipboardMonitor monitor;
    QSignalSpy clips(&monitor, &ClipboardMonitor::new_clip_signal);

    const QStringList texts{QStringLiteral("first copy https://example.com/a"),
                            QStringLiteral("zweite Kopie: \u00e4\u00f6\u00fc \U0001F600")};
    std::vector<std::unique_ptr<XclipCopier>> copiers;
    for (int i = 0; i < texts.size(); ++i) {
        copiers.push_back(std::make_unique<XclipCopier>(texts[i]));
        QTRY_COMPARE_WITH_TIMEOUT(clips.size(), i + 1, 10000);
    }
    QCOMPARE(clips.at(0).at(0).toString(), texts[0]);
    QCOMPARE(clips.at(1).at(0).toString(), texts[1]);
    QCOMPARE(monitor.last_clip, texts[1]);
    // The texts come once each, nothing more after them.
    QTest::qWait(200);
    QCOMPARE(clips.size(), 2);
}

void ClipboardX11Test::own_copy_reaches_other_programs_and_is_not_passed_on() {
    ClipboardMonitor monitor;
    QSignalSpy clips(&monitor, &ClipboardMonitor::new_clip_signal);
    const QString stored = QStringLiteral("stored clip \u00e9 https://example.com/x\nline two");

    monitor.put_own_clip(stored);
    QCOMPARE(QString::fromUtf8(read_as_other_program()), stored);
    const QByteArray targets = read_as_other_program({QStringLiteral("-t"), "TARGETS"});
    QVERIFY2(targets.contains(own_clip_type), targets.constData());
    QTest::qWait(200);
    QCOMPARE(clips.size(), 0);

    // Another program copies the same text (unmarked): held back as the last clip.
    {
        XclipCopier same(stored);
        // A copy reaches the monitor in about 15 ms here.
        qInfo("waiting 500 ms for a copy of the same text to be held back");
        QTest::qWait(500);
        QCOMPARE(clips.size(), 0);
    }
    XclipCopier other(QStringLiteral("a different text"));
    QTRY_COMPARE_WITH_TIMEOUT(clips.size(), 1, 10000);
    QCOMPARE(clips.at(0).at(0).toString(), QStringLiteral("a different text"));
}

QTEST_MAIN(ClipboardX11Test)
#include "test_clipboard_x11.moc"
