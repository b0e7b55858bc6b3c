#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// A program run to its end.
struct Finished {
    int code = -1;     // -1: it did not start, crashed or did not end in time
    QByteArray output; // standard output and error together
};

// Ends a program a test started, if it still runs.
inline void kill_if_running(QProcess& process, int wait_ms = 5000) {
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill();
    process.waitForFinished(wait_ms);
}

// Runs the program and waits for its end; one that outlives timeout_ms is killed.
inline Finished
run_to_end(const QString& program, const QStringList& arguments, int timeout_ms,
           const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    Finished finished;
    if (!process.waitForFinished(timeout_ms)) {
        process.kill();
        process.waitForFinished(5000);
        finished.output = process.readAll();
        return finished;
    }
    finished.output = process.readAll();
    finished.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return finished;
}
