#pragma once
// A session bus of the test's own (a dbus-daemon that it starts and ends), which starts no
// services: a portal or secret store installed on this computer must not answer in place of the
// test's own.

#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

class PrivateSessionBus {
public:
    // Empty address() when the daemon did not start; log() then says why.
    PrivateSessionBus() {
        QFile config(dir.filePath(QStringLiteral("session.conf")));
        if (!config.open(QIODevice::WriteOnly))
            return;
        config.write(QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
                         .arg(dir.path())
                         .toUtf8());
        config.close();
        daemon.start(QStringLiteral("dbus-daemon"),
                     {QStringLiteral("--config-file=") + config.fileName(),
                      QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        if (!daemon.waitForStarted())
            return;
        while (!daemon.canReadLine() && daemon.waitForReadyRead(10000)) {
        }
        if (!daemon.canReadLine())
            return;
        bus_address = QString::fromUtf8(daemon.readLine().trimmed());
    }
    ~PrivateSessionBus() {
        daemon.terminate();
        if (!daemon.waitForFinished(10000))
            daemon.kill();
        daemon.waitForFinished();
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    const QString& address() const { return bus_address; }
    QString log() { return QString::fromUtf8(daemon.readAllStandardError()); }

private:
    QTemporaryDir dir;
    QProcess daemon;
    QString bus_address;
};
