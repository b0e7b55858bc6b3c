#include "wayland_clipboard.h"

#include <QGuiApplication>
#include <QMimeData>
#include <algorithm>
#include <stdexcept>
#include <string>

namespace {

const QString wl_paste = QStringLiteral("wl-paste");

// The watch command gets the new content on its standard input: draining it keeps the copying
// program from writing into a closed pipe. Each line it prints is one change. When nobody reads
// the lines any more (this process was replaced by a fresh run, or died), it ends wl-paste.
const QStringList watch_arguments{
    QStringLiteral("--watch"), QStringLiteral("sh"), QStringLiteral("-c"),
    QStringLiteral("trap '' PIPE; cat >/dev/null; echo || kill $PPID")};

// Markers whose value (not only their presence) decides whether the content is concealed; every
// other offered type is passed on without its data. The Windows markers never come from a
// Wayland compositor.
const QString kde_password_hint = QStringLiteral("x-kde-passwordManagerHint");

// A watcher that ran this long before it died starts again after the shortest delay.
constexpr qint64 settled_run_ms = 10000;

const QString missed =
    QStringLiteral("so only copies made while this window has the focus are seen");

QString first_line(const QByteArray& text) {
    return QString::fromUtf8(text).trimmed().section(QLatin1Char('\n'), 0, 0).trimmed();
}

struct PasteRun {
    QByteArray out;
    QByteArray err;
    int exit_code;
};

[[noreturn]] void fail_hung(QProcess& paste) {
    paste.kill();
    paste.waitForFinished(WaylandClipboard::read_timeout_ms);
    throw std::runtime_error("wl-paste did not answer within " +
                             std::to_string(WaylandClipboard::read_timeout_ms) + " ms");
}

// Runs wl-paste and collects its output. With max_out, reading stops once more than that many
// bytes have arrived: wl-paste is then killed and the output so far counts as its answer.
PasteRun run_wl_paste(const QStringList& arguments, qsizetype max_out = -1) {
    QProcess paste;
    paste.setStandardInputFile(QProcess::nullDevice());
    paste.start(wl_paste, arguments, QIODevice::ReadOnly);
    if (!paste.waitForStarted(WaylandClipboard::read_timeout_ms))
        throw std::runtime_error("wl-paste could not be started: " +
                                 paste.errorString().toStdString());
    QElapsedTimer waited;
    waited.start();
    QByteArray out;
    while (paste.state() != QProcess::NotRunning) {
        const qint64 left = WaylandClipboard::read_timeout_ms - waited.elapsed();
        if (left <= 0)
            fail_hung(paste);
        paste.waitForReadyRead(int(left));
        out += paste.readAllStandardOutput();
        if (max_out >= 0 && out.size() > max_out) {
            paste.kill();
            paste.waitForFinished(WaylandClipboard::read_timeout_ms);
            return {out, {}, 0};
        }
    }
    if (paste.exitStatus() != QProcess::NormalExit)
        throw std::runtime_error("wl-paste crashed");
    out += paste.readAllStandardOutput();
    return {out, paste.readAllStandardError(), paste.exitCode()};
}

// wl-paste's answers for an empty clipboard and for content without the asked-for type.
bool has_nothing(const PasteRun& run) {
    return run.err.contains("No selection") || run.err.contains("No suitable type");
}

[[noreturn]] void fail(const char* what, const PasteRun& run) {
    const QString detail = first_line(run.err);
    throw std::runtime_error(
        std::string(what) + " failed: " +
        (detail.isEmpty() ? "exit status " + std::to_string(run.exit_code) : detail.toStdString()));
}

} // namespace

bool WaylandClipboard::in_session() {
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
    return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
#else
    return false;
#endif
}

WaylandClipboard::WaylandClipboard(QObject* parent) : QObject(parent), watcher(new QProcess(this)) {
    watcher->setProgram(wl_paste);
    watcher->setArguments(watch_arguments);
    watcher->setStandardInputFile(QProcess::nullDevice());
    restart_timer.setSingleShot(true);
    connect(&restart_timer, &QTimer::timeout, this, &WaylandClipboard::launch);
}

WaylandClipboard::~WaylandClipboard() {
    stop();
}

bool WaylandClipboard::start() {
    launch();
    if (!watcher->waitForStarted(read_timeout_ms)) {
        diagnose();
        return false;
    }
    // wl-paste runs its command at once for a selection that is already there; an unusable
    // compositor makes it exit at once. A watcher that stays silent is watching an empty
    // clipboard.
    if (!watcher->waitForReadyRead(start_probe_ms) && watcher->state() == QProcess::NotRunning) {
        diagnose();
        return false;
    }
    watcher->readAllStandardOutput();
    connect(watcher, &QProcess::readyReadStandardOutput, this, &WaylandClipboard::read_changes);
    connect(watcher, &QProcess::finished, this, &WaylandClipboard::on_exit);
    connect(watcher, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // A watcher that ran reports its end through finished().
        if (error == QProcess::FailedToStart)
            on_exit();
    });
    return true;
}

void WaylandClipboard::stop() {
    stopped = true;
    restart_timer.stop();
    if (watcher->state() != QProcess::NotRunning) {
        watcher->kill();
        watcher->waitForFinished(read_timeout_ms);
    }
}

std::unique_ptr<QMimeData> WaylandClipboard::offer() const {
    auto data = std::make_unique<QMimeData>();
    const PasteRun types = run_wl_paste({QStringLiteral("--list-types")});
    if (types.exit_code != 0) {
        if (has_nothing(types))
            return data;
        fail("wl-paste --list-types", types);
    }
    for (const QByteArray& line : types.out.split('\n')) {
        const QString type = QString::fromUtf8(line.trimmed());
        if (type.isEmpty())
            continue;
        QByteArray value;
        if (type == kde_password_hint) {
            const PasteRun marker =
                run_wl_paste({QStringLiteral("--no-newline"), QStringLiteral("--type"), type});
            if (marker.exit_code == 0)
                value = marker.out;
            else if (!has_nothing(marker))
                fail("wl-paste --type x-kde-passwordManagerHint", marker);
        }
        data->setData(type, value);
    }
    return data;
}

QString WaylandClipboard::text() const {
    // wl-paste picks the offer's best text type itself.
    const PasteRun text = run_wl_paste(
        {QStringLiteral("--no-newline"), QStringLiteral("--type"), QStringLiteral("text")},
        max_text_bytes);
    if (text.exit_code != 0) {
        if (has_nothing(text))
            return {};
        fail("wl-paste --type text", text);
    }
    return QString::fromUtf8(text.out);
}

void WaylandClipboard::launch() {
    if (stopped)
        return;
    watcher->start(QIODevice::ReadOnly);
    running_for.start();
}

void WaylandClipboard::read_changes() {
    while (!stopped && watcher->canReadLine()) {
        watcher->readLine();
        emit changed();
    }
}

void WaylandClipboard::on_exit() {
    if (stopped)
        return;
    if (diagnose()) {
        stopped = true;
        emit failed();
        return;
    }
    if (running_for.elapsed() >= settled_run_ms)
        restart_delay_ms = first_restart_delay_ms;
    restart_timer.start(restart_delay_ms);
    restart_delay_ms = std::min(restart_delay_ms * 2, max_restart_delay_ms);
}

bool WaylandClipboard::diagnose() {
    if (watcher->error() == QProcess::FailedToStart) {
        problem = QStringLiteral("Clipboard: wl-paste was not found, %1; install wl-clipboard "
                                 "(sudo apt install wl-clipboard) and start Vantrel Cloud again.")
                      .arg(missed);
        return true;
    }
    const QByteArray err = watcher->readAllStandardError();
    if (err.contains("data-control")) {
        // On X11's clipboard (Qt's xcb platform) GNOME's Xwayland passes on every copy, focused
        // or not: nothing is missed there, so there is nothing to say.
        if (QGuiApplication::platformName() == QLatin1String("xcb"))
            problem.clear();
        else
            problem = QStringLiteral("Clipboard: this Wayland compositor does not offer "
                                     "data-control (GNOME's does not), %1; on GNOME, start "
                                     "Vantrel Cloud with QT_QPA_PLATFORM=xcb to see every copy.")
                          .arg(missed);
        return true;
    }
    if (err.contains("Failed to connect")) {
        problem = QStringLiteral("Clipboard: wl-paste cannot reach the Wayland compositor "
                                 "(WAYLAND_DISPLAY=%1), %2.")
                      .arg(qEnvironmentVariable("WAYLAND_DISPLAY"), missed);
        return true;
    }
    QString detail = first_line(err);
    if (detail.isEmpty())
        detail = watcher->exitStatus() == QProcess::CrashExit
                     ? QStringLiteral("killed")
                     : QStringLiteral("exit status %1").arg(watcher->exitCode());
    problem = QStringLiteral("Clipboard: wl-paste stopped watching (%1), %2.").arg(detail, missed);
    return false;
}
