#pragma once

#include <QKeySequence>
#include <QObject>
#include <QString>
#include <memory>

class QDBusConnection;

// A key combination that reaches the program whichever window has the focus: it opens the popup.
// One interface, one implementation per way the desktop offers it (global_shortcut_x11.h,
// global_shortcut_portal.h), and one for desktops that offer none. It reports its state for the
// settings and never shows a message of its own: a shortcut that cannot be had must not stop a
// start, nor open a box at login.
class GlobalShortcut : public QObject {
    Q_OBJECT
public:
    enum class State {
        Off,         // no shortcut set
        Pending,     // asked for, the answer still to come (the portal)
        Active,      // activated() comes when it is pressed
        HeldByOther, // another program has the same keys
        Unavailable, // this desktop lets no program have one; detail() says what to do instead
        Failed,      // detail() says why
    };

    // By the platform's name: "xcb" grabs the key on the X server; "wayland" asks the desktop's
    // GlobalShortcuts portal on the session bus (whether the desktop offers one is found out
    // without waiting: unavailable when it does not); anything else is unavailable.
    static std::unique_ptr<GlobalShortcut> create(const QString& platform,
                                                  QObject* parent = nullptr);
    // The same with the session bus given (tests use a bus of their own).
    static std::unique_ptr<GlobalShortcut>
    create(const QString& platform, const QDBusConnection& session_bus, QObject* parent = nullptr);

    // Takes the first key combination of keys (a recorded sequence may hold more); empty turns
    // the shortcut off. The previous one is released first.
    void set_shortcut(const QKeySequence& keys);
    QKeySequence shortcut() const { return keys; }
    State state() const { return current; }
    // The reason or advice that goes with the state, empty when there is none.
    QString detail() const { return current_detail; }
    // What the settings show beside the field: nothing while all is well.
    QString status_text() const;

    // What a desktop without a way for programs to have a shortcut lets the user do instead.
    static QString bind_command_advice();

signals:
    void activated();
    void state_changed();

protected:
    explicit GlobalShortcut(QObject* parent) : QObject(parent) {}
    // Releases the previous combination and takes keys (one combination, never empty).
    virtual void apply(const QKeySequence& keys) = 0;
    // Releases the combination it holds, if any.
    virtual void release() = 0;
    void set_state(State state, const QString& detail = {});

private:
    QKeySequence keys;
    State current = State::Off;
    QString current_detail;
};
