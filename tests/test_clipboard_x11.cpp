#include <QApplication>
#include <QClipboard>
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
};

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

QTEST_MAIN(ClipboardX11Test)
#include "test_clipboard_x11.moc"
