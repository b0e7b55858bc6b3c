#pragma once

// The test's side of paste_probe (see paste_probe.cpp): the program the user came from when the
// popup opened, a window whose text field has the focus, asked over its standard input and
// output. Its answers are awaited with the event loop running: a paste in the probe may ask the
// test's own process for the clipboard.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>

class PasteProbe {
public:
    static constexpr int wait_ms = 5000;

    explicit PasteProbe(const QString& program) {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(program, QStringList());
    }
    PasteProbe(const PasteProbe&) = delete;
    PasteProbe& operator=(const PasteProbe&) = delete;
    ~PasteProbe() {
        process.closeWriteChannel();
        if (!process.waitForFinished(wait_ms))
            process.kill();
        process.waitForFinished(wait_ms);
    }

    // Whether its window came up with the focus.
    bool ready() { return line_starting("ready") == "ready"; }
    // The field's text; "(no answer)" when the probe gives none.
    QString text() {
        ask("text");
        const QByteArray line = line_starting("text ");
        return line.isEmpty() ? QStringLiteral("(no answer)")
                              : QString::fromUtf8(QByteArray::fromBase64(line.mid(5)));
    }
    // Whether its window has the focus.
    bool active() {
        ask("active");
        return line_starting("active ") == "active 1";
    }
    bool clear() {
        ask("clear");
        return line_starting("cleared") == "cleared";
    }

private:
    void ask(const char* command) {
        process.write(command);
        process.write("\n");
    }
    QByteArray line_starting(const QByteArray& prefix) {
        QByteArray line;
        (void)QTest::qWaitFor(
            [&] {
                while (process.canReadLine()) {
                    line = process.readLine();
                    line.chop(1); // the line break only: an empty text answers "text "
                    if (line.startsWith(prefix))
                        return true;
                }
                return false;
            },
            wait_ms);
        return line.startsWith(prefix) ? line : QByteArray();
    }

    QProcess process;
};
