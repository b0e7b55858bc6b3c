#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include "finished_run.h"

// Another X client that owns the clipboard: `xclip -quiet` stays in the foreground serving its
// text until a later owner takes the selection over or it is ended.
class XclipCopier {
public:
    // `environment` picks the X server by its DISPLAY.
    explicit XclipCopier(const QString& text, const QProcessEnvironment& environment =
                                                  QProcessEnvironment::systemEnvironment()) {
        process.setProcessEnvironment(environment);
        process.setProgram(QStringLiteral("xclip"));
        process.setArguments(
            {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-quiet")});
        process.setStandardErrorFile(QProcess::nullDevice());
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start();
        if (process.waitForStarted(5000)) {
            process.write(text.toUtf8());
            process.closeWriteChannel();
        }
    }
    ~XclipCopier() { kill_if_running(process); }
    XclipCopier(const XclipCopier&) = delete;
    XclipCopier& operator=(const XclipCopier&) = delete;

private:
    QProcess process;
};
