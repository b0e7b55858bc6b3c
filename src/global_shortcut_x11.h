#pragma once

#include <QAbstractNativeEventFilter>
#include <QList>
#include <cstdint>

#include "global_shortcut.h"

struct xcb_connection_t;

// The global shortcut on X11: a passive grab of the key on the root window, through the
// application's own xcb connection, whose events a native event filter reads. The key is grabbed
// four times, bare and with NumLock, CapsLock and both, since the X server matches a grab's
// modifiers exactly and a lock that is on would otherwise stop it. A grab that another client
// holds already is refused with BadAccess: that is "held by another program".
class X11GlobalShortcut : public GlobalShortcut, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    explicit X11GlobalShortcut(QObject* parent = nullptr);
    ~X11GlobalShortcut() override;

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

protected:
    void apply(const QKeySequence& keys) override;
    void release() override;

private:
    xcb_connection_t* connection = nullptr;
    std::uint32_t root = 0;
    // What is grabbed now: the key, the modifiers that must be down, the lock bits that may be,
    // and each modifier set the server granted.
    std::uint8_t keycode = 0;
    std::uint16_t modifiers = 0;
    std::uint16_t lock_bits = 0;
    QList<std::uint16_t> grabbed;
};
