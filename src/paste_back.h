#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>

class QProcess;

// Pastes a chosen clip into the window the user came from. When the popup opens, remember()
// notes the window that has the focus; once the clip is on the clipboard and the popup closed,
// give_back() returns the focus there and sends the paste keys.
//
// X11: the window is the root window's _NET_ACTIVE_WINDOW where a window manager sets it, else
// the input focus. The focus goes back through the window manager (an _NET_ACTIVE_WINDOW
// request) or directly (SetInputFocus); the keys go through XTEST once that window has the
// focus again and the user has let go of Shift, Ctrl, Alt and Super (else Alt+2 would arrive as
// Ctrl+Alt+V), polled on a short timer so that the GUI thread never waits.
//
// Wayland: no program may type into another, and the compositor gives the focus back by itself.
// On wlroots compositors `wtype` sends the keys through the virtual-keyboard protocol when it is
// installed (its command line holds the keys only, never the clip); elsewhere, or when it fails,
// the user presses them.
class PasteBack : public QObject {
    Q_OBJECT
public:
    enum class Keys { None, CtrlV, ShiftInsert };
    Q_ENUM(Keys)
    enum class Outcome {
        Pasted,    // the keys were sent
        FocusOnly, // no keys were asked for
        Manual,    // the keys were asked for but could not be sent: the user presses them
    };
    Q_ENUM(Outcome)

    // How long the focus and the modifiers may take before the keys go anyway (modifiers) or
    // not at all (focus).
    static constexpr int focus_wait_ms = 1000;
    static constexpr int poll_ms = 10;
    // On Wayland the compositor hands the focus back as the popup's window goes.
    static constexpr int wayland_settle_ms = 150;
    // How long a compositor may take to ask for a copy's types.
    static constexpr int copy_taken_wait_ms = 300;

    explicit PasteBack(QObject* parent = nullptr);
    ~PasteBack() override;

    // The preference's text ("Ctrl+V", "Shift+Insert") as keys; anything else is Ctrl+V.
    static Keys keys_from_text(const QString& text);
    static QString text_of(Keys keys);

    // Notes the window that has the focus now (X11 only); forgets the one noted before.
    void remember();
    // Runs `copy`, which puts a clip on the clipboard, then `then` once the desktop has taken
    // it: at once, but in a Wayland session with the program on Xwayland once the compositor
    // has asked for the copy's types (at most copy_taken_wait_ms later). The compositor takes a
    // copy made in Xwayland over to Wayland in steps of its own; wlroots (sway 1.7) that sees the
    // focus go to another X window in between ends up serving the copy to itself, without end,
    // until it runs out of file descriptors and Xwayland dies.
    void copy_then(const std::function<void()>& copy, std::function<void()> then);
    // Gives the focus back to the noted window, then sends the keys (None: only the focus).
    // Ends with finished(), from the event loop or at once.
    void give_back(Keys keys);
    // The noted window; 0 when there is none (or not on X11).
    std::uint32_t target() const { return target_window; }

signals:
    void finished(PasteBack::Outcome outcome);

private:
    bool on_x11() const;
    void poll_x11();
    void send_x11_keys();
    void run_wtype();
    void finish(Outcome outcome);

    std::uint32_t target_window = 0;
    bool through_window_manager = false;
    Keys wanted = Keys::None;
    bool busy = false; // between give_back() and finished()
    QTimer poll;
    QElapsedTimer waited;
    QProcess* wtype = nullptr;
};
