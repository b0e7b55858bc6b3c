#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTimer>
#include <memory>

class QMimeData;

// The clipboard of a Wayland session as wl-clipboard's `wl-paste` sees it. Qt's own clipboard hears
// of changes there only while a window of this program has the keyboard focus; wl-paste watches
// through the compositor's data-control protocol, focused or not. A long-running
// `wl-paste --watch` child reports each change (and is started again, after a growing delay, when
// it dies); the content is then read with short-lived wl-paste runs.
class WaylandClipboard : public QObject {
    Q_OBJECT
public:
    // How long start() waits for the watcher to either settle or fail.
    static constexpr int start_probe_ms = 500;
    // How long one reading wl-paste may take before it counts as hung.
    static constexpr int read_timeout_ms = 2000;
    // Restart delays after the watcher died: doubling from the first to the last.
    static constexpr int first_restart_delay_ms = 500;
    static constexpr int max_restart_delay_ms = 30000;
    // text() reads no more than this (and a little over it, to show that more came): 50,000
    // code points, the most a clip keeps, take at most 200,000 bytes of UTF-8.
    static constexpr qsizetype max_text_bytes = 200000;

    // Whether this process runs in a Wayland session (WAYLAND_DISPLAY set and not empty).
    static bool in_session();

    explicit WaylandClipboard(QObject* parent = nullptr);
    ~WaylandClipboard() override;

    // Starts the watcher and waits briefly to see whether it can work. The selection already on
    // the clipboard is not reported as a change. False when watching cannot work here; `problem`
    // then holds the one-line notice for the user.
    bool start();
    // Ends the watcher for good; a second call does nothing.
    void stop();

    // The MIME types of the current selection (none when the clipboard is empty). Only the
    // markers whose value tells whether the content is concealed carry their data.
    // Throws std::runtime_error when wl-paste cannot be run or does not answer.
    std::unique_ptr<QMimeData> offer() const;
    // The current selection's text (UTF-8); empty when it has none. A text over max_text_bytes
    // comes back longer than that but not whole. Throws like offer().
    QString text() const;

    // Why watching does not work, and what to do; one line, set when start() fails or
    // `failed` is emitted. Empty when nothing is missed all the same.
    QString problem;

signals:
    // The selection changed: another program (or this one) copied something.
    void changed();
    // The watcher died and cannot be restarted; `problem` says why.
    void failed();

private:
    void launch();
    void read_changes();
    void on_exit();
    // Sets `problem` from why the watcher could not start or ended by itself. True when starting
    // it again cannot help.
    bool diagnose();

    QProcess* watcher;
    QTimer restart_timer;
    QElapsedTimer running_for;
    int restart_delay_ms = first_restart_delay_ms;
    bool stopped = false;
};
