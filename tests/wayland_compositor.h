#pragma once

// A compositor of a test's own for tests in a Wayland session: a headless sway (as the user nobody
// when the test runs as root, since sway refuses root), or another compositor nested in one; keys
// typed on its seat with wtype; the Xwayland that serves it.

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <optional>
#include <utility>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

inline constexpr int compositor_wait_ms = 10000;

// A compositor of the test's own with a runtime directory of its own (0700, owned by the user it
// runs as). Its socket's absolute path serves as WAYLAND_DISPLAY, so that clients of any user
// that may enter the directory (root, or the same user) reach it.
class Compositor {
public:
    Compositor() {
        // The compositor's user must be able to pass through to its files.
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                              QFile::ExeGroup | QFile::ExeOther);
    }
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;
    ~Compositor() { stop(); }

    // Starts `command` (run as `user` when given) and waits for its socket. Returns why it did
    // not come up, or an empty text.
    QString start(const QStringList& command, const QProcessEnvironment& extra, const char* user) {
        if (!dir.isValid())
            return QStringLiteral("no temporary directory");
        const QString runtime = runtime_dir();
        if (!QDir().mkdir(runtime) || ::chmod(QFile::encodeName(runtime).constData(), 0700) != 0)
            return QStringLiteral("cannot make %1").arg(runtime);
        if (user) {
            const passwd* account = ::getpwnam(user);
            if (!account)
                return QStringLiteral("no user %1").arg(QLatin1String(user));
            if (::chown(QFile::encodeName(runtime).constData(), account->pw_uid, account->pw_gid) !=
                0)
                return QStringLiteral("cannot hand %1 to %2").arg(runtime, QLatin1String(user));
            ids = {account->pw_uid, account->pw_gid};
        }

        QProcessEnvironment environment;
        environment.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
        environment.insert(QStringLiteral("HOME"), home());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        environment.insert(extra);
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setStandardOutputFile(log_path());
        process.setStandardInputFile(QProcess::nullDevice());
        const QStringList run = as_user(command);
        process.start(run.first(), run.mid(1));
        if (!process.waitForStarted(compositor_wait_ms))
            return QStringLiteral("%1 did not start: %2")
                .arg(process.program(), process.errorString());

        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < compositor_wait_ms) {
            for (const QFileInfo& entry :
                 QDir(runtime).entryInfoList({QStringLiteral("wayland-*")}, QDir::System)) {
                struct stat status {};
                if (::stat(QFile::encodeName(entry.filePath()).constData(), &status) == 0 &&
                    S_ISSOCK(status.st_mode)) {
                    socket = entry.filePath();
                    return {};
                }
            }
            if (process.waitForFinished(50))
                return QStringLiteral("%1 ended at once:\n%2").arg(process.program(), log());
        }
        return QStringLiteral("%1 made no socket within %2 ms:\n%3")
            .arg(process.program())
            .arg(compositor_wait_ms)
            .arg(log());
    }

    void stop() {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(compositor_wait_ms)) {
            process.kill();
            process.waitForFinished(compositor_wait_ms);
        }
    }

    // A file beside the runtime directory that any user may read.
    QString write_file(const QString& name, const QByteArray& content) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            return {};
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                            QFile::ReadOther);
        return file.fileName();
    }

    QString log() const {
        QFile file(log_path());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // `command` as setpriv runs it: as the compositor's user, and ended by the kernel when this
    // process ends, even when it dies without stopping what it started.
    QStringList as_user(const QStringList& command) const {
        QStringList run{QStringLiteral("setpriv")};
        if (ids)
            run << QStringLiteral("--reuid=%1").arg(ids->first)
                << QStringLiteral("--regid=%1").arg(ids->second)
                << QStringLiteral("--clear-groups");
        return run << QStringLiteral("--pdeathsig") << QStringLiteral("TERM") << command;
    }

    QString home() const { return dir.path(); }
    QString runtime_dir() const { return dir.filePath(QStringLiteral("runtime")); }

    QString socket;

private:
    QString log_path() const { return dir.filePath(QStringLiteral("compositor.log")); }

    std::optional<std::pair<uid_t, gid_t>> ids; // the user it runs as, when not this process's

    // In /tmp, not $TMPDIR: the compositor's user must be able to reach it.
    QTemporaryDir dir{QStringLiteral("/tmp/vantrel-compositor-XXXXXX")};
    QProcess process;
};

// Starts a headless sway in `compositor`, run as nobody when this process is root, with
// `config` as its configuration and `environment` added to its own, which the programs it starts
// inherit. With `x_display`, sway runs Xwayland as well, and the X display that sway gives the
// programs it starts goes there. Gives why it did not come up, or an empty text.
inline QString start_headless_sway(Compositor& compositor, const QByteArray& config,
                                   QString* x_display = nullptr,
                                   const QProcessEnvironment& environment = {}) {
    QProcessEnvironment headless = environment;
    headless.insert(QStringLiteral("WLR_BACKENDS"), QStringLiteral("headless"));
    headless.insert(QStringLiteral("WLR_LIBINPUT_NO_DEVICES"), QStringLiteral("1"));
    headless.insert(QStringLiteral("WLR_RENDERER"), QStringLiteral("pixman"));
    // sway sets DISPLAY for what it starts; a program of its configuration writes it down.
    const QString display_file = compositor.runtime_dir() + QStringLiteral("/display");
    QByteArray full = x_display ? QByteArrayLiteral("xwayland enable\n") +
                                      QStringLiteral("exec printf %s \"$DISPLAY\" >%1.part && mv "
                                                     "%1.part %1\n")
                                          .arg(display_file)
                                          .toUtf8()
                                : QByteArrayLiteral("xwayland disable\n");
    full += config;
    const QString config_file = compositor.write_file(QStringLiteral("sway.config"), full);
    if (config_file.isEmpty())
        return QStringLiteral("cannot write the configuration");
    const QString error =
        compositor.start({QStringLiteral("sway"), QStringLiteral("-c"), config_file}, headless,
                         ::geteuid() == 0 ? "nobody" : nullptr);
    if (!error.isEmpty() || !x_display)
        return error;
    QElapsedTimer waited;
    waited.start();
    while (!QFile::exists(display_file) && waited.elapsed() < compositor_wait_ms)
        QThread::msleep(20);
    QFile display(display_file);
    if (!display.open(QIODevice::ReadOnly))
        return QStringLiteral("sway gave no X display within %1 ms:\n%2")
            .arg(compositor_wait_ms)
            .arg(compositor.log());
    *x_display = QString::fromUtf8(display.readAll());
    if (!x_display->startsWith(QLatin1Char(':')))
        return QStringLiteral("sway gave the X display \"%1\"").arg(*x_display);
    return {};
}

// Keys typed on the compositor's seat by wtype, as the compositor's user.
inline bool type_keys(Compositor& compositor, const QStringList& arguments) {
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    environment.insert(QStringLiteral("WAYLAND_DISPLAY"), compositor.socket);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), compositor.runtime_dir());
    QProcess wtype;
    wtype.setProcessEnvironment(environment);
    wtype.setStandardInputFile(QProcess::nullDevice());
    const QStringList run = compositor.as_user(QStringList{QStringLiteral("wtype")} + arguments);
    wtype.start(run.first(), run.mid(1));
    return wtype.waitForFinished(compositor_wait_ms) &&
           wtype.exitStatus() == QProcess::NormalExit && wtype.exitCode() == 0;
}

// The Xwayland processes that serve `x_display`. The compositor starts Xwayland detached from
// itself: whether it ended with the compositor is checked on its own.
inline QList<qint64> xwayland_serving(const QString& x_display) {
    QList<qint64> pids;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool is_pid = false;
        const qint64 pid = entry.toLongLong(&is_pid);
        QFile command_line(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (!is_pid || !command_line.open(QIODevice::ReadOnly))
            continue;
        // Empty for a process that has ended and awaits its parent.
        const QList<QByteArray> arguments = command_line.readAll().split('\0');
        if (arguments.size() > 1 && arguments[0].endsWith("Xwayland") &&
            arguments[1] == x_display.toUtf8())
            pids << pid;
    }
    return pids;
}
