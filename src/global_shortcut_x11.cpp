#include "global_shortcut_x11.h"

#include <QGuiApplication>
#include <QTimer>
#include <cstdlib>
#include <memory>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

namespace {

template <typename T> struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter<T>>;

struct KeySymbols {
    explicit KeySymbols(xcb_connection_t* c) : symbols(xcb_key_symbols_alloc(c)) {}
    ~KeySymbols() {
        if (symbols)
            xcb_key_symbols_free(symbols);
    }
    KeySymbols(const KeySymbols&) = delete;
    KeySymbols& operator=(const KeySymbols&) = delete;

    // The first key that yields keysym, 0 when none does.
    xcb_keycode_t keycode(xcb_keysym_t keysym) const {
        if (!symbols)
            return 0;
        const Reply<xcb_keycode_t> codes(xcb_key_symbols_get_keycode(symbols, keysym));
        return codes ? codes.get()[0] : 0;
    }

    xcb_key_symbols_t* symbols;
};

// The X keysym of a Qt key, 0 when it has none here.
xcb_keysym_t keysym_for(Qt::Key key) {
    // Latin-1 keys are their own keysyms; letters as the lower case the key shows unshifted.
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return xcb_keysym_t(key - Qt::Key_A + 'a');
    if (key >= Qt::Key_Space && key <= Qt::Key_ydiaeresis)
        return xcb_keysym_t(key);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35)
        return xcb_keysym_t(XK_F1 + (key - Qt::Key_F1));
    switch (key) {
    case Qt::Key_Escape:
        return XK_Escape;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return XK_Tab;
    case Qt::Key_Backspace:
        return XK_BackSpace;
    case Qt::Key_Return:
        return XK_Return;
    case Qt::Key_Enter:
        return XK_KP_Enter;
    case Qt::Key_Insert:
        return XK_Insert;
    case Qt::Key_Delete:
        return XK_Delete;
    case Qt::Key_Pause:
        return XK_Pause;
    case Qt::Key_Print:
        return XK_Print;
    case Qt::Key_SysReq:
        return XK_Sys_Req;
    case Qt::Key_Home:
        return XK_Home;
    case Qt::Key_End:
        return XK_End;
    case Qt::Key_Left:
        return XK_Left;
    case Qt::Key_Up:
        return XK_Up;
    case Qt::Key_Right:
        return XK_Right;
    case Qt::Key_Down:
        return XK_Down;
    case Qt::Key_PageUp:
        return XK_Page_Up;
    case Qt::Key_PageDown:
        return XK_Page_Down;
    case Qt::Key_Menu:
        return XK_Menu;
    default:
        return 0;
    }
}

// Which modifier bit each of these keys sets on this server. Alt, Super and NumLock are usually
// Mod1, Mod4 and Mod2, but the keyboard map decides.
struct ModifierBits {
    std::uint16_t alt = XCB_MOD_MASK_1;
    std::uint16_t super = XCB_MOD_MASK_4;
    std::uint16_t num_lock = XCB_MOD_MASK_2;
};

ModifierBits modifier_bits(xcb_connection_t* c, const KeySymbols& symbols) {
    ModifierBits bits;
    const Reply<xcb_get_modifier_mapping_reply_t> mapping(
        xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
    if (!mapping)
        return bits;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mapping.get());
    const int per_modifier = mapping->keycodes_per_modifier;
    const auto bit_of = [&](xcb_keysym_t keysym, std::uint16_t fallback) -> std::uint16_t {
        const xcb_keycode_t code = symbols.keycode(keysym);
        if (code == 0)
            return fallback;
        for (int modifier = 0; modifier < 8; ++modifier)
            for (int i = 0; i < per_modifier; ++i)
                if (codes[modifier * per_modifier + i] == code)
                    return std::uint16_t(1u << modifier);
        return fallback;
    };
    bits.alt = bit_of(XK_Alt_L, bits.alt);
    bits.super = bit_of(XK_Super_L, bits.super);
    bits.num_lock = bit_of(XK_Num_Lock, bits.num_lock);
    return bits;
}

} // namespace

X11GlobalShortcut::X11GlobalShortcut(QObject* parent) : GlobalShortcut(parent) {
    if (auto* x11 =
            qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr)
        connection = x11->connection();
    if (!connection)
        return;
    // The first screen's root window: Qt's own windows live there too.
    const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    if (screens.rem > 0)
        root = screens.data->root;
    QCoreApplication::instance()->installNativeEventFilter(this);
}

X11GlobalShortcut::~X11GlobalShortcut() {
    release();
    if (connection && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

void X11GlobalShortcut::apply(const QKeySequence& keys) {
    release();
    if (!connection || !root) {
        set_state(State::Failed, QStringLiteral("no connection to the X server"));
        return;
    }
    const QKeyCombination combination = keys[0];
    const xcb_keysym_t keysym = keysym_for(combination.key());
    const KeySymbols symbols(connection);
    const xcb_keycode_t code = keysym ? symbols.keycode(keysym) : 0;
    if (code == 0) {
        set_state(State::Failed, QStringLiteral("the keyboard has no such key"));
        return;
    }
    const ModifierBits bits = modifier_bits(connection, symbols);
    std::uint16_t wanted = 0;
    const Qt::KeyboardModifiers qt_modifiers = combination.keyboardModifiers();
    if (qt_modifiers & Qt::ShiftModifier)
        wanted |= XCB_MOD_MASK_SHIFT;
    if (qt_modifiers & Qt::ControlModifier)
        wanted |= XCB_MOD_MASK_CONTROL;
    if (qt_modifiers & Qt::AltModifier)
        wanted |= bits.alt;
    if (qt_modifiers & Qt::MetaModifier)
        wanted |= bits.super;

    const std::uint16_t locks[] = {0, XCB_MOD_MASK_LOCK, bits.num_lock,
                                   std::uint16_t(XCB_MOD_MASK_LOCK | bits.num_lock)};
    // All four requests go out before the first answer is awaited: one round trip in all.
    xcb_void_cookie_t cookies[std::size(locks)];
    for (std::size_t i = 0; i < std::size(locks); ++i)
        // Not owner_events: the press comes on the root window even while a window of this
        // program has the focus, and never reaches that window as well.
        cookies[i] = xcb_grab_key_checked(connection, 0, root, wanted | locks[i], code,
                                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    int refused_code = 0;
    for (std::size_t i = 0; i < std::size(locks); ++i) {
        const Reply<xcb_generic_error_t> error(xcb_request_check(connection, cookies[i]));
        if (!error)
            grabbed.append(wanted | locks[i]);
        else if (refused_code == 0 || error->error_code == XCB_ACCESS)
            refused_code = error->error_code;
    }
    keycode = code;
    modifiers = wanted;
    lock_bits = XCB_MOD_MASK_LOCK | bits.num_lock;
    if (refused_code != 0) {
        // Half a shortcut would work only with some locks on: none at all is clearer.
        release();
        if (refused_code == XCB_ACCESS)
            set_state(State::HeldByOther);
        else
            set_state(State::Failed,
                      QStringLiteral("the X server refused the grab (error %1)").arg(refused_code));
        return;
    }
    set_state(State::Active);
}

void X11GlobalShortcut::release() {
    if (!connection || grabbed.isEmpty())
        return;
    for (const std::uint16_t set : std::as_const(grabbed))
        xcb_ungrab_key(connection, keycode, root, set);
    grabbed.clear();
    xcb_flush(connection);
}

bool X11GlobalShortcut::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
    if (type != "xcb_generic_event_t")
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const std::uint8_t kind = event->response_type & 0x7f;
    if (kind == XCB_MAPPING_NOTIFY) {
        // Another keyboard map may put the key on another keycode: grab it again once Qt has
        // read the new map too.
        if (!grabbed.isEmpty())
            QTimer::singleShot(0, this, [this] {
                if (!grabbed.isEmpty())
                    apply(shortcut());
            });
        return false;
    }
    if (kind != XCB_KEY_PRESS || grabbed.isEmpty())
        return false;
    const auto* press = static_cast<const xcb_key_press_event_t*>(message);
    // Only the eight modifier bits count (the rest are mouse buttons), without the locks.
    const std::uint16_t down = press->state & 0xff & ~lock_bits;
    if (press->event != root || press->detail != keycode || down != modifiers)
        return false;
    emit activated();
    return true;
}
