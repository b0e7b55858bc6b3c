// The clipboard monitor in a Wayland session, against a real compositor: a headless sway that the
// test starts (as the unprivileged user nobody when the test runs as root, since sway refuses
// root). wl-copy plays the other program; wayland_offer, a small data-control client, plays a
// password manager that offers a text together with KDE's secret hint. This process stays on Qt's
// offscreen platform, so its window never has the compositor's focus: every copy here is made
// while the program is in the background. A weston nested in that sway is a compositor without
// data-control, as GNOME's is. A second sway runs Xwayland: there copy_back_probe copies a clip
// back on Qt's xcb platform, as the program does in a Wayland session without Qt's Wayland plug-in,
// and popup_probe opens the program's popup, which wtype types into as the user would.

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <cerrno>
#include <csignal>
#include <unistd.h>

#include "clipboard_monitor.h"
#include "finished_run.h"
#include "stdout_capture.h"
#include "wayland_clipboard.h"
#include "wayland_compositor.h"

namespace {

const int wait_ms = 10000;

// One piece of content that another program puts on the clipboard.
struct Copy {
    enum Kind { Text, WithHint, Image, Own } kind = Text;
    QString text;
    QByteArray hint; // the value of x-kde-passwordManagerHint
};

Copy text(const QString& t) {
    return {Copy::Text, t, {}};
}
Copy with_hint(const QString& t, const QByteArray& hint) {
    return {Copy::WithHint, t, hint};
}
Copy image() {
    return {Copy::Image, {}, {}};
}
// A text with this program's own mark beside it, as its copy back shows on the compositor.
Copy own(const QString& t) {
    return {Copy::Own, t, {}};
}

// The other program: it owns the selection and serves it until a later copy takes it over.
class Copier {
public:
    explicit Copier(const Copy& copy) {
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        switch (copy.kind) {
        case Copy::Text:
            // Given on standard input without a type, wl-copy guesses one from the content.
            process.start(QStringLiteral("wl-copy"),
                          {QStringLiteral("--foreground"), QStringLiteral("--type"),
                           QStringLiteral("text/plain")});
            process.waitForStarted(wait_ms);
            process.write(copy.text.toUtf8());
            process.closeWriteChannel();
            break;
        case Copy::Image:
            process.start(QStringLiteral("wl-copy"),
                          {QStringLiteral("--foreground"), QStringLiteral("--type"),
                           QStringLiteral("image/png")});
            process.waitForStarted(wait_ms);
            process.write(QByteArray("\x89PNG\r\n\x1a\n", 8));
            process.closeWriteChannel();
            break;
        case Copy::WithHint:
            process.setStandardInputFile(QProcess::nullDevice());
            process.start(QStringLiteral(VANTREL_WAYLAND_OFFER),
                          {QStringLiteral("text/plain;charset=utf-8"), copy.text,
                           QStringLiteral("x-kde-passwordManagerHint"),
                           QString::fromUtf8(copy.hint)});
            process.waitForStarted(wait_ms);
            break;
        case Copy::Own:
            process.setStandardInputFile(QProcess::nullDevice());
            process.start(QStringLiteral(VANTREL_WAYLAND_OFFER),
                          {QStringLiteral("text/plain;charset=utf-8"), copy.text,
                           QString::fromLatin1(own_clip_type), QStringLiteral("1")});
            process.waitForStarted(wait_ms);
            break;
        }
    }
    Copier(const Copier&) = delete;
    Copier& operator=(const Copier&) = delete;
    ~Copier() { kill_if_running(process, wait_ms); }

private:
    QProcess process;
};

QByteArray run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    process.waitForFinished(wait_ms);
    return process.readAllStandardOutput();
}

QString code_points(int n, char32_t c) {
    return QString::fromUcs4(std::u32string(std::size_t(n), c).data(), n);
}

// Sets an environment variable for the scope of one test.
class EnvironmentOverride {
public:
    EnvironmentOverride(const char* name, const QByteArray& value)
        : name(name), had(qEnvironmentVariableIsSet(name)), previous(qgetenv(name)) {
        qputenv(name, value);
    }
    ~EnvironmentOverride() {
        if (had)
            qputenv(name, previous);
        else
            qunsetenv(name);
    }

private:
    const char* name;
    bool had;
    QByteArray previous;
};

QStringList clips_of(const QSignalSpy& spy) {
    QStringList clips;
    for (const QList<QVariant>& arguments : spy)
        clips << arguments.at(0).toString();
    return clips;
}

QProcess* watcher_of(const ClipboardMonitor& monitor) {
    auto* source = monitor.findChild<WaylandClipboard*>();
    return source ? source->findChild<QProcess*>() : nullptr;
}

bool process_exists(qint64 pid) {
    // 0 and -1 would ask about process groups.
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno != ESRCH);
}

// A probe of the program's own in a compositor's Xwayland, on Qt's xcb platform, run as the
// compositor's user as in that user's session, with `path` as its PATH when one is given.
class XwaylandProbe {
public:
    XwaylandProbe(Compositor& compositor, const QString& x_display, const QStringList& command,
                  const QString& path = {}) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("DISPLAY"), x_display);
        environment.remove(QStringLiteral("XAUTHORITY"));
        environment.insert(QStringLiteral("WAYLAND_DISPLAY"), compositor.socket);
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), compositor.runtime_dir());
        environment.insert(QStringLiteral("HOME"), compositor.home());
        if (!path.isEmpty()) {
            // No preferences there: the defaults, paste after choosing with Ctrl+V.
            environment.insert(QStringLiteral("XDG_CONFIG_HOME"), compositor.home());
            environment.insert(QStringLiteral("PATH"), path);
        }
        process.setProcessEnvironment(environment);
        const QStringList run = compositor.as_user(command);
        process.start(run.first(), run.mid(1));
    }
    XwaylandProbe(const XwaylandProbe&) = delete;
    XwaylandProbe& operator=(const XwaylandProbe&) = delete;
    ~XwaylandProbe() { kill_if_running(process, wait_ms); }

    // Whether it prints this line.
    bool says(const QByteArray& line) {
        QElapsedTimer waited;
        waited.start();
        while (!out.split('\n').contains(line) && process.state() != QProcess::NotRunning &&
               waited.elapsed() < wait_ms) {
            process.waitForReadyRead(100);
            out += process.readAllStandardOutput();
        }
        return out.split('\n').contains(line);
    }

    // Closes its standard input and waits for its end. Returns what went wrong, or an empty text.
    QString finish() {
        process.closeWriteChannel();
        if (!process.waitForFinished(wait_ms))
            return QStringLiteral("did not end within %1 ms").arg(wait_ms);
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
            return QStringLiteral("ended with status %1:\n%2").arg(process.exitCode()).arg(log());
        return {};
    }

    // What it printed: standard output, then standard error.
    QString log() {
        out += process.readAllStandardOutput();
        return QString::fromUtf8(out + process.readAllStandardError());
    }

private:
    QProcess process;
    QByteArray out;
};

} // namespace

Q_DECLARE_METATYPE(Copy)
Q_DECLARE_METATYPE(std::optional<Copy>)
Q_DECLARE_METATYPE(QList<Copy>)

class ClipboardWaylandTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void passes_on_copies_made_in_the_background_data();
    void passes_on_copies_made_in_the_background();
    void own_copy_holds_back_the_same_text_copied_elsewhere();
    void reads_a_huge_copy_only_as_far_as_the_cut();
    void drops_a_read_during_which_the_copy_changed();
    void survives_wl_paste_being_killed();
    void stop_and_destruction_end_wl_paste();
    void falls_back_to_qt_clipboard_with_one_line_data();
    void falls_back_to_qt_clipboard_with_one_line();
    void falls_back_when_wl_paste_cannot_be_restarted();
    void copy_back_through_xwayland_reaches_wayland_programs_data();
    void copy_back_through_xwayland_reaches_wayland_programs();
    void popup_enter_puts_the_clip_on_the_wayland_clipboard_data();
    void popup_enter_puts_the_clip_on_the_wayland_clipboard();

private:
    // Puts `copy` on the clipboard (none: clears it) and waits until wl-paste sees it there.
    void put_before_start(const std::optional<Copy>& copy);

    Compositor sway;
    Compositor weston;        // no data-control
    Compositor xwayland_sway; // with Xwayland, started when an X program connects
    QString x_display;        // its Xwayland's, as sway gives it to programs it starts
    std::vector<std::unique_ptr<Copier>> copiers;
};

void ClipboardWaylandTest::initTestCase() {
    const QString sway_error = start_headless_sway(sway, {});
    QVERIFY2(sway_error.isEmpty(), qPrintable(sway_error));
    qputenv("WAYLAND_DISPLAY", QFile::encodeName(sway.socket));

    QProcessEnvironment nested;
    nested.insert(QStringLiteral("WAYLAND_DISPLAY"), sway.socket);
    const QString weston_error =
        weston.start({QStringLiteral("weston"), QStringLiteral("--backend=wayland-backend.so"),
                      QStringLiteral("--use-pixman"), QStringLiteral("--shell=kiosk-shell.so"),
                      QStringLiteral("--idle-time=0"), QStringLiteral("--socket=wayland-weston")},
                     nested, nullptr);
    QVERIFY2(weston_error.isEmpty(), qPrintable(weston_error));

    const QString xwayland_error = start_headless_sway(xwayland_sway, {}, &x_display);
    QVERIFY2(xwayland_error.isEmpty(), qPrintable(xwayland_error));
}

void ClipboardWaylandTest::cleanupTestCase() {
    copiers.clear();
    weston.stop();
    sway.stop();
    xwayland_sway.stop();
    if (x_display.isEmpty())
        return;
    QElapsedTimer waited;
    waited.start();
    while (!xwayland_serving(x_display).isEmpty() && waited.elapsed() < wait_ms)
        QTest::qWait(50);
    const QList<qint64> left = xwayland_serving(x_display);
    for (const qint64 pid : left)
        if (pid > 0)
            ::kill(pid_t(pid), SIGKILL);
    QVERIFY2(left.isEmpty(), "Xwayland outlived its compositor");
}

void ClipboardWaylandTest::cleanup() {
    copiers.clear();
}

void ClipboardWaylandTest::put_before_start(const std::optional<Copy>& copy) {
    copiers.clear();
    if (!copy) {
        run(QStringLiteral("wl-copy"), {QStringLiteral("--clear")});
        QTRY_VERIFY_WITH_TIMEOUT(
            run(QStringLiteral("wl-paste"), {QStringLiteral("--list-types")}).isEmpty(), wait_ms);
        return;
    }
    copiers.push_back(std::make_unique<Copier>(*copy));
    // The hint is the last type the helper offers; a text copy's types end in UTF8_STRING.
    const QByteArray last_type =
        copy->kind == Copy::WithHint ? "x-kde-passwordManagerHint\n" : "UTF8_STRING\n";
    QTRY_VERIFY_WITH_TIMEOUT(
        run(QStringLiteral("wl-paste"), {QStringLiteral("--list-types")}).endsWith(last_type) &&
            run(QStringLiteral("wl-paste"), {QStringLiteral("--no-newline")}) ==
                copy->text.toUtf8(),
        wait_ms);
}

void ClipboardWaylandTest::passes_on_copies_made_in_the_background_data() {
    QTest::addColumn<std::optional<Copy>>("start");
    QTest::addColumn<QList<Copy>>("copies");
    QTest::addColumn<QStringList>("passed_on");

    const QString long_a = code_points(50000, 'a');
    const QString cut_a = long_a + QStringLiteral("... (truncated)");
    const QString international = QStringLiteral("zweite Kopie: \u00e4\u00f6\u00fc \U0001F600");

    QTest::newRow("start text held back, later copies in order")
        << std::optional(text("A")) << QList<Copy>{text("A"), text("B"), text(international)}
        << QStringList{"B", international};
    QTest::newRow("repeats held back")
        << std::optional<Copy>() << QList<Copy>{text("A"), text("A"), text("B"), text("A")}
        << QStringList{"A", "B", "A"};
    QTest::newRow("over-long texts cut, alike when their first 50000 code points are")
        << std::optional<Copy>() << QList<Copy>{text(long_a + "x"), text(long_a + "yz")}
        << QStringList{cut_a};
    // A watcher that passed on what it saw at start would pass this one on, cut.
    QTest::newRow("over-long start text not passed on by itself")
        << std::optional(text(long_a + "x")) << QList<Copy>{text("B")} << QStringList{"B"};
    QTest::newRow("content without text skipped")
        << std::optional<Copy>() << QList<Copy>{text("A"), image(), text("A")} << QStringList{"A"};
    QTest::newRow("secret held back and not remembered")
        << std::optional<Copy>()
        << QList<Copy>{text("A"), with_hint("pw", "secret"), text("A"), text("pw")}
        << QStringList{"A", "pw"};
    // The same helper's text is read when the hint says nothing: the secret rows are not vacuous.
    QTest::newRow("hint other than secret is an ordinary clip")
        << std::optional<Copy>() << QList<Copy>{with_hint("plain", "other")}
        << QStringList{"plain"};
    QTest::newRow("the program's own copy skipped")
        << std::optional<Copy>() << QList<Copy>{text("A"), own("B"), text("C")}
        << QStringList{"A", "C"};
    QTest::newRow("secret at start not remembered")
        << std::optional(with_hint("pw", "secret")) << QList<Copy>{text("pw")} << QStringList{"pw"};
}

void ClipboardWaylandTest::passes_on_copies_made_in_the_background() {
    QFETCH(std::optional<Copy>, start);
    QFETCH(QList<Copy>, copies);
    QFETCH(QStringList, passed_on);

    put_before_start(start);
    StdoutCapture output;
    ClipboardMonitor monitor;
    QCOMPARE(output.text(), QString()); // wl-paste watches: nothing to say
    QSignalSpy clips(&monitor, &ClipboardMonitor::new_clip_signal);
    QSignalSpy errors(&monitor, &ClipboardMonitor::error_signal);
    auto* source = monitor.findChild<WaylandClipboard*>();
    QVERIFY(source);
    // Connected after the monitor: when it fires, the monitor has handled the change.
    QSignalSpy changes(source, &WaylandClipboard::changed);

    for (int i = 0; i < copies.size(); ++i) {
        copiers.push_back(std::make_unique<Copier>(copies[i]));
        QTRY_COMPARE_WITH_TIMEOUT(changes.size(), i + 1, wait_ms);
    }
    const QStringList got = clips_of(clips);
    QCOMPARE(got.size(), passed_on.size());
    for (int i = 0; i < got.size(); ++i)
        QVERIFY2(got[i] == passed_on[i], qPrintable(QStringLiteral("clip %1 differs").arg(i)));
    QCOMPARE(errors.size(), 0);
}

void ClipboardWaylandTest::own_copy_holds_back_the_same_text_copied_elsewhere() {
    put_before_start(std::nullopt);
    ClipboardMonitor monitor;
    QSignalSpy clips(&monitor, &ClipboardMonitor::new_clip_signal);
    auto* source = monitor.findChild<WaylandClipboard*>();
    QVERIFY(source);
    QSignalSpy changes(source, &WaylandClipboard::changed);

    monitor.put_own_clip(QStringLiteral("stored clip"));
    QVERIFY(is_own_clip(QApplication::clipboard()->mimeData()));
    for (const QString& copied : {QStringLiteral("stored clip"), QStringLiteral("other text")}) {
        copiers.push_back(std::make_unique<Copier>(text(copied)));
        QTRY_COMPARE_WITH_TIMEOUT(changes.size(), int(copiers.size()), wait_ms);
    }
    QCOMPARE(clips_of(clips), QStringList{QStringLiteral("other text")});
}

// The other program's answer to each read: "sent TYPE BYTES" lines, in order.
QList<qint64> bytes_sent(QProcess& offer) {
    QList<qint64> sent;
    for (const QByteArray& line : offer.readAllStandardOutput().split('\n'))
        if (line.startsWith("sent "))
            sent << line.mid(line.lastIndexOf(' ') + 1).toLongLong();
    return sent;
}

void ClipboardWaylandTest::reads_a_huge_copy_only_as_far_as_the_cut() {
    put_before_start(std::nullopt);
    ClipboardMonitor monitor;
    QSignalSpy clips(&monitor, &ClipboardMonitor::new_clip_signal);
    auto* source = monitor.findChild<WaylandClipboard*>();
    QVERIFY(source);
    QSignalSpy changes(source, &WaylandClipboard::changed);

    const qint64 size = qint64(64) << 20;
    QProcess offer;
    offer.setStandardInputFile(QProcess::nullDevice());
    offer.start(QStringLiteral(VANTREL_WAYLAND_OFFER), {QStringLiteral("text/plain;charset=utf-8"),
                                                        QStringLiteral("@repeat:%1:a").arg(size)});
    const auto end = qScopeGuard([&] {
        offer.kill();
        offer.waitForFinished(wait_ms);
    });
    QTRY_COMPARE_WITH_TIMEOUT(changes.size(), 1, wait_ms);
    QCOMPARE(clips_of(clips), QStringList{code_points(50000, 'a') + "... (truncated)"});

    // The watcher drains the whole copy; the monitor's own read stops soon after the cut.
    QList<qint64> sent;
    QTRY_VERIFY_WITH_TIMEOUT((sent += bytes_sent(offer)).size() >= 2, wait_ms);
    qInfo() << "bytes taken by each read of a" << size << "byte copy:" << sent;
    QCOMPARE(sent.size(), 2);
    QCOMPARE(sent[0], size);
    QVERIFY(sent[1] > WaylandClipboard::max_text_bytes);
    QVERIFY(sent[1] < size / 8);
}

// A password manager's copy that lands between the check for its secret hint and the read of the
// text: the text read may be the secret, so nothing of that read is passed on.
void ClipboardWaylandTest::drops_a_read_during_which_the_copy_changed() {
    put_before_start(std::nullopt);
    ClipboardMonitor monitor;
    QSignalSpy clips(&monitor, &ClipboardMonitor::new_clip_signal);
    auto* source = monitor.findChild<WaylandClipboard*>();
    QVERIFY(source);
    QSignalSpy changes(source, &WaylandClipboard::changed);

    QProcess offer;
    offer.setStandardInputFile(QProcess::nullDevice());
    // The secret replaces the first copy as soon as the monitor has read the first copy's hint.
    offer.start(QStringLiteral(VANTREL_WAYLAND_OFFER),
                {QStringLiteral("text/plain;charset=utf-8"), QStringLiteral("public"),
                 QStringLiteral("x-kde-passwordManagerHint"), QStringLiteral("no"),
                 QStringLiteral("--then-after"), QStringLiteral("x-kde-passwordManagerHint"),
                 QStringLiteral("text/plain;charset=utf-8"), QStringLiteral("hunter2"),
                 QStringLiteral("x-kde-passwordManagerHint"), QStringLiteral("secret")});
    const auto end = qScopeGuard([&] {
        offer.kill();
        offer.waitForFinished(wait_ms);
    });
    QTRY_COMPARE_WITH_TIMEOUT(changes.size(), 2, wait_ms);
    copiers.push_back(std::make_unique<Copier>(text("C")));
    QTRY_COMPARE_WITH_TIMEOUT(changes.size(), 3, wait_ms);
    QCOMPARE(clips_of(clips), QStringList{"C"});
}

void ClipboardWaylandTest::survives_wl_paste_being_killed() {
    put_before_start(std::nullopt);
    ClipboardMonitor monitor;
    QSignalSpy clips(&monitor, &ClipboardMonitor::new_clip_signal);
    QProcess* watcher = watcher_of(monitor);
    QVERIFY(watcher);
    const qint64 first_pid = watcher->processId();
    QVERIFY(first_pid > 0);

    ::kill(pid_t(first_pid), SIGKILL);
    // Copied while no watcher runs: the next one finds it on the clipboard.
    copiers.push_back(std::make_unique<Copier>(text("while down")));
    QTRY_COMPARE_WITH_TIMEOUT(clips_of(clips), QStringList{"while down"}, wait_ms);
    QVERIFY(watcher->processId() > 0);
    QVERIFY(watcher->processId() != first_pid);

    copiers.push_back(std::make_unique<Copier>(text("after restart")));
    QTRY_COMPARE_WITH_TIMEOUT(clips_of(clips), (QStringList{"while down", "after restart"}),
                              wait_ms);
}

void ClipboardWaylandTest::stop_and_destruction_end_wl_paste() {
    put_before_start(text("start"));
    qint64 destroyed_pid = 0;
    {
        ClipboardMonitor monitor;
        QVERIFY(watcher_of(monitor));
        destroyed_pid = watcher_of(monitor)->processId();
        QVERIFY(process_exists(destroyed_pid));
    }
    QVERIFY(!process_exists(destroyed_pid));

    ClipboardMonitor monitor;
    QSignalSpy clips(&monitor, &ClipboardMonitor::new_clip_signal);
    const qint64 pid = watcher_of(monitor)->processId();
    monitor.stop();
    monitor.stop();
    QVERIFY(!process_exists(pid));
    copiers.push_back(std::make_unique<Copier>(text("after stop")));
    QTest::qWait(1000); // longer than the first restart delay
    QCOMPARE(watcher_of(monitor)->state(), QProcess::NotRunning);
    QCOMPARE(clips.size(), 0);
}

void ClipboardWaylandTest::falls_back_to_qt_clipboard_with_one_line_data() {
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("notice");

    const QString missed =
        QStringLiteral("so only copies made while this window has the focus are seen");
    QTest::newRow("wl-paste missing")
        << QByteArray("PATH") << QByteArray("/nonexistent")
        << QStringLiteral("Clipboard: wl-paste was not found, %1; install wl-clipboard (sudo apt "
                          "install wl-clipboard) and start Vantrel Cloud again.")
               .arg(missed);
    QTest::newRow("no compositor")
        << QByteArray("WAYLAND_DISPLAY") << QByteArray("/nonexistent/wayland-0")
        << QStringLiteral("Clipboard: wl-paste cannot reach the Wayland compositor "
                          "(WAYLAND_DISPLAY=/nonexistent/wayland-0), %1.")
               .arg(missed);
    QTest::newRow("compositor without data-control")
        << QByteArray("WAYLAND_DISPLAY") << QFile::encodeName(weston.socket)
        << QStringLiteral("Clipboard: this Wayland compositor does not offer data-control");
}

void ClipboardWaylandTest::falls_back_to_qt_clipboard_with_one_line() {
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, value);
    QFETCH(QString, notice);

    const EnvironmentOverride environment(variable.constData(), value);
    StdoutCapture output;
    ClipboardMonitor monitor;
    const QStringList lines = output.text().split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 2); // one line, and nothing after its end
    QVERIFY2(lines[0].startsWith(notice), qPrintable(lines[0]));
    QVERIFY(!monitor.findChild<WaylandClipboard*>());

    // Qt's clipboard is the source now (this process's own offscreen one).
    QSignalSpy clips(&monitor, &ClipboardMonitor::new_clip_signal);
    const QString copied = QStringLiteral("through Qt: %1").arg(QTest::currentDataTag());
    QApplication::clipboard()->setText(copied);
    QCOMPARE(clips_of(clips), QStringList{copied});

    ClipboardMonitor second;
    QCOMPARE(output.text(), lines.join(QLatin1Char('\n'))); // said once per process
}

void ClipboardWaylandTest::falls_back_when_wl_paste_cannot_be_restarted() {
    put_before_start(std::nullopt);
    StdoutCapture output;
    ClipboardMonitor monitor;
    QSignalSpy clips(&monitor, &ClipboardMonitor::new_clip_signal);
    QProcess* watcher = watcher_of(monitor);
    QVERIFY(watcher);

    // The compositor is gone for the watcher's next start.
    const EnvironmentOverride environment("WAYLAND_DISPLAY", "/nonexistent/wayland-restart");
    QVERIFY(watcher->processId() > 0);
    ::kill(pid_t(watcher->processId()), SIGKILL);
    QTRY_COMPARE_WITH_TIMEOUT(
        output.text(),
        QStringLiteral("Clipboard: wl-paste cannot reach the Wayland compositor "
                       "(WAYLAND_DISPLAY=/nonexistent/wayland-restart), so only copies made while "
                       "this window has the focus are seen.\n"),
        wait_ms);
    QTRY_VERIFY(!monitor.findChild<WaylandClipboard*>());
    QApplication::clipboard()->setText(QStringLiteral("through Qt after the fall-back"));
    QCOMPARE(clips_of(clips), QStringList{"through Qt after the fall-back"});
}

void ClipboardWaylandTest::copy_back_through_xwayland_reaches_wayland_programs_data() {
    QTest::addColumn<QString>("stored");

    QTest::newRow("one line") << QStringLiteral("stored clip https://example.com/x");
    QTest::newRow("several lines, international")
        << QStringLiteral("stored clip \u00e9\nline two \U0001F600\n\tindented\n");
    // As the history holds a clip that was cut: copied back with its tail.
    QTest::newRow("cut, with its tail")
        << code_points(ClipboardMonitor::max_code_points, U'\u00e9') + "... (truncated)";
}

// The program in a Wayland session runs on xcb through the compositor's Xwayland, which hands its
// X clipboard on to Wayland programs. This process is the program's monitor, on wl-paste there.
void ClipboardWaylandTest::copy_back_through_xwayland_reaches_wayland_programs() {
    QFETCH(QString, stored);
    const EnvironmentOverride session("WAYLAND_DISPLAY", QFile::encodeName(xwayland_sway.socket));
    put_before_start(std::nullopt);
    ClipboardMonitor monitor;
    QSignalSpy clips(&monitor, &ClipboardMonitor::new_clip_signal);
    auto* source = monitor.findChild<WaylandClipboard*>();
    QVERIFY(source);
    QSignalSpy changes(source, &WaylandClipboard::changed);

    XwaylandProbe probe(
        xwayland_sway, x_display,
        {QStringLiteral(VANTREL_COPY_BACK_PROBE),
         xwayland_sway.write_file(QStringLiteral("copy-back.txt"), stored.toUtf8())});
    QVERIFY2(probe.says("copied"),
             qPrintable(QStringLiteral("%1\nsway:\n%2").arg(probe.log(), xwayland_sway.log())));
    // Wayland programs get the copy with its mark once sway has asked Xwayland for its types.
    QTRY_VERIFY_WITH_TIMEOUT(run(QStringLiteral("wl-paste"), {QStringLiteral("--list-types")})
                                 .split('\n')
                                 .contains(own_clip_type),
                             wait_ms);
    QVERIFY(run(QStringLiteral("wl-paste"),
                {QStringLiteral("--no-newline"), QStringLiteral("--type"),
                 QStringLiteral("text/plain;charset=utf-8")}) == stored.toUtf8());
    // The monitor sees the copy and passes nothing on: no insert.
    QTRY_COMPARE_WITH_TIMEOUT(changes.size(), 1, wait_ms);
    QCOMPARE(clips.size(), 0);

    // The window's copy back also remembers the text as the last clip (this write lands on this
    // process's offscreen clipboard; the probe's is the one on the compositor).
    monitor.put_own_clip(stored);
    for (const QString& copied : {stored, QStringLiteral("a different text")}) {
        copiers.push_back(std::make_unique<Copier>(text(copied)));
        QTRY_COMPARE_WITH_TIMEOUT(changes.size(), int(copiers.size()) + 1, wait_ms);
    }
    QCOMPARE(clips_of(clips), QStringList{QStringLiteral("a different text")});
    const QString ended = probe.finish();
    QVERIFY2(ended.isEmpty(), qPrintable(ended));
}

void ClipboardWaylandTest::popup_enter_puts_the_clip_on_the_wayland_clipboard_data() {
    QTest::addColumn<bool>("with_wtype");
    QTest::newRow("wtype sends the paste keys") << true;
    QTest::newRow("without wtype, the note says which keys to press") << false;
}

// The popup in a Wayland session: typed into and chosen with Enter on the compositor's seat, its
// clip reaches Wayland programs with the program's mark (so the monitor never uploads it).
void ClipboardWaylandTest::popup_enter_puts_the_clip_on_the_wayland_clipboard() {
    QFETCH(bool, with_wtype);
    const EnvironmentOverride session("WAYLAND_DISPLAY", QFile::encodeName(xwayland_sway.socket));
    put_before_start(std::nullopt);
    QString path = qEnvironmentVariable("PATH");
    if (!with_wtype) {
        // wl-clipboard alone, for the probe's clipboard monitor.
        path = xwayland_sway.home() + QStringLiteral("/without-wtype");
        QVERIFY(QDir().mkpath(path));
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                QFile::ReadOther | QFile::ExeOther));
        for (const QString& tool : {QStringLiteral("wl-paste"), QStringLiteral("wl-copy")}) {
            const QString link = path + QLatin1Char('/') + tool;
            QVERIFY(QFile::exists(link) || QFile::link(QStandardPaths::findExecutable(tool), link));
        }
    }
    const QStringList clips{QStringLiteral("first clip"),
                            QStringLiteral("second clip \u00e9\nline two \U0001F600\n"),
                            QStringLiteral("third clip")};
    // The program's popup over these clips.
    XwaylandProbe probe(
        xwayland_sway, x_display,
        {QStringLiteral(VANTREL_POPUP_PROBE),
         xwayland_sway.write_file(QStringLiteral("popup-clips"), clips.join(QChar(0)).toUtf8())},
        path);
    QVERIFY2(probe.says("open"),
             qPrintable(QStringLiteral("%1\nsway:\n%2").arg(probe.log(), xwayland_sway.log())));
    // One run: each wtype brings a keymap of its own, which Xwayland takes in while the first
    // keys arrive; a pause first lets it.
    QVERIFY(type_keys(xwayland_sway,
                      {QStringLiteral("-s"), QStringLiteral("300"), QStringLiteral("second"),
                       QStringLiteral("-k"), QStringLiteral("Return")}));
    QVERIFY2(probe.says("chosen 1"), qPrintable(probe.log()));

    QTRY_VERIFY_WITH_TIMEOUT(run(QStringLiteral("wl-paste"), {QStringLiteral("--list-types")})
                                 .split('\n')
                                 .contains(own_clip_type),
                             wait_ms);
    QVERIFY(run(QStringLiteral("wl-paste"),
                {QStringLiteral("--no-newline"), QStringLiteral("--type"),
                 QStringLiteral("text/plain;charset=utf-8")}) == clips[1].toUtf8());
    if (with_wtype) {
        QVERIFY2(probe.says("outcome Pasted"), qPrintable(probe.log()));
    } else {
        QVERIFY2(probe.says("note Copied: press Ctrl+V"), qPrintable(probe.log()));
        QVERIFY2(probe.says("outcome Manual"), qPrintable(probe.log()));
    }
    const QString ended = probe.finish();
    QVERIFY2(ended.isEmpty(), qPrintable(ended));
}

QTEST_MAIN(ClipboardWaylandTest)
#include "test_clipboard_wayland.moc"
