#include "paste_back.h"

#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <utility>

#include "wayland_clipboard.h"

#ifdef VANTREL_X11_PASTE
#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <xcb/xcb.h>
#include <xcb/xtest.h>
#endif

namespace {

const QString wtype_program = QStringLiteral("wtype");
// How long wtype may take before its keys count as not sent.
constexpr int wtype_timeout_ms = 2000;

} // namespace

#ifdef VANTREL_X11_PASTE
namespace {

constexpr xcb_keysym_t keysym_control_l = 0xffe3;
constexpr xcb_keysym_t keysym_shift_l = 0xffe1;
constexpr xcb_keysym_t keysym_insert = 0xff63;
constexpr xcb_keysym_t keysym_v = 0x0076;

// The modifiers that would change what the paste keys mean to the target.
constexpr std::uint16_t chord_modifiers =
    XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

template <typename Reply> using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;
template <typename Reply> ReplyPtr<Reply> owned(Reply* reply) {
    return ReplyPtr<Reply>(reply, &std::free);
}

xcb_connection_t* x11_connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_window_t root_of(xcb_connection_t* c) {
    return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

xcb_atom_t atom_named(xcb_connection_t* c, const char* name) {
    const auto reply = owned(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

xcb_atom_t net_active_window(xcb_connection_t* c) {
    return atom_named(c, "_NET_ACTIVE_WINDOW");
}

// Runs a function once another X client asks this program for the clipboard's types (TARGETS),
// once Qt has answered; or when the wait is over. Ends itself then.
class TypesAsked : public QObject, public QAbstractNativeEventFilter {
public:
    TypesAsked(xcb_connection_t* c, std::function<void()> then, int wait_ms, QObject* parent)
        : QObject(parent), then(std::move(then)), clipboard(atom_named(c, "CLIPBOARD")),
          targets(atom_named(c, "TARGETS")) {
        QCoreApplication::instance()->installNativeEventFilter(this);
        QTimer::singleShot(wait_ms, this, &TypesAsked::finish);
    }
    ~TypesAsked() override { QCoreApplication::instance()->removeNativeEventFilter(this); }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t" || !then)
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST)
            return false;
        const auto* request = static_cast<const xcb_selection_request_event_t*>(message);
        if (request->selection == clipboard && request->target == targets)
            // Qt answers the request once this returns; the answer goes out first.
            QTimer::singleShot(0, this, &TypesAsked::finish);
        return false;
    }

private:
    void finish() {
        if (!then)
            return;
        const std::function<void()> run = std::exchange(then, nullptr);
        deleteLater();
        run();
    }

    std::function<void()> then;
    xcb_atom_t clipboard;
    xcb_atom_t targets;
};

// The root window's _NET_ACTIVE_WINDOW; none when no window manager sets it.
std::optional<xcb_window_t> active_window(xcb_connection_t* c) {
    const auto reply = owned(xcb_get_property_reply(
        c, xcb_get_property(c, 0, root_of(c), net_active_window(c), XCB_ATOM_WINDOW, 0, 1),
        nullptr));
    if (!reply || reply->type != XCB_ATOM_WINDOW || reply->format != 32 ||
        xcb_get_property_value_length(reply.get()) != sizeof(xcb_window_t))
        return std::nullopt;
    return *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
}

xcb_window_t input_focus(xcb_connection_t* c) {
    const auto reply = owned(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return reply ? reply->focus : xcb_window_t(XCB_NONE);
}

std::uint16_t held_modifiers(xcb_connection_t* c) {
    const auto reply = owned(xcb_query_pointer_reply(c, xcb_query_pointer(c, root_of(c)), nullptr));
    return reply ? reply->mask & chord_modifiers : 0;
}

// The first key that gives the keysym, at the lowest shift level that has it; 0 for none.
xcb_keycode_t keycode_of(xcb_connection_t* c, xcb_keysym_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    const auto reply = owned(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, std::uint8_t(count)), nullptr));
    if (!reply || reply->keysyms_per_keycode == 0)
        return 0;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get());
    const int per_key = reply->keysyms_per_keycode;
    const int keys = xcb_get_keyboard_mapping_keysyms_length(reply.get()) / per_key;
    for (int level = 0; level < per_key; ++level) {
        for (int key = 0; key < keys; ++key) {
            if (keysyms[key * per_key + level] == keysym)
                return xcb_keycode_t(setup->min_keycode + key);
        }
    }
    return 0;
}

void fake_key(xcb_connection_t* c, std::uint8_t type, xcb_keycode_t key) {
    xcb_test_fake_input(c, type, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
}

// Lets go of the Shift, Ctrl, Alt and Super keys that are down, so that the paste keys arrive
// alone.
void release_chord_modifiers(xcb_connection_t* c) {
    const auto keymap = owned(xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr));
    const auto mapping =
        owned(xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
    if (!keymap || !mapping)
        return;
    const xcb_keycode_t* keycodes = xcb_get_modifier_mapping_keycodes(mapping.get());
    const int per_modifier = mapping->keycodes_per_modifier;
    for (int modifier = 0; modifier < 8; ++modifier) {
        if (!(chord_modifiers & (1 << modifier)))
            continue;
        for (int k = 0; k < per_modifier; ++k) {
            const xcb_keycode_t key = keycodes[modifier * per_modifier + k];
            if (key != 0 && (keymap->keys[key / 8] >> (key % 8)) & 1)
                fake_key(c, XCB_KEY_RELEASE, key);
        }
    }
}

} // namespace
#endif

PasteBack::PasteBack(QObject* parent) : QObject(parent) {
    poll.setInterval(poll_ms);
    connect(&poll, &QTimer::timeout, this, &PasteBack::poll_x11);
}

PasteBack::~PasteBack() = default;

PasteBack::Keys PasteBack::keys_from_text(const QString& text) {
    return text.compare(QLatin1String("Shift+Insert"), Qt::CaseInsensitive) == 0 ? Keys::ShiftInsert
                                                                                 : Keys::CtrlV;
}

QString PasteBack::text_of(Keys keys) {
    return keys == Keys::ShiftInsert ? QStringLiteral("Shift+Insert") : QStringLiteral("Ctrl+V");
}

bool PasteBack::on_x11() const {
#ifdef VANTREL_X11_PASTE
    return x11_connection() != nullptr;
#else
    return false;
#endif
}

void PasteBack::remember() {
    target_window = 0;
    through_window_manager = false;
    // In a Wayland session the program's windows live in Xwayland, whose focus knows nothing of
    // Wayland programs.
    if (WaylandClipboard::in_session() || !on_x11())
        return;
#ifdef VANTREL_X11_PASTE
    xcb_connection_t* c = x11_connection();
    if (const std::optional<xcb_window_t> active = active_window(c)) {
        target_window = *active;
        through_window_manager = true;
        return;
    }
    const xcb_window_t focus = input_focus(c);
    // None, PointerRoot and the root itself name no window to go back to.
    if (focus != XCB_NONE && focus != XCB_INPUT_FOCUS_POINTER_ROOT && focus != root_of(c))
        target_window = focus;
#endif
}

void PasteBack::copy_then(const std::function<void()>& copy, std::function<void()> then) {
#ifdef VANTREL_X11_PASTE
    if (WaylandClipboard::in_session() && on_x11()) {
        // Watching before the copy: the compositor may ask as soon as the clipboard is ours.
        new TypesAsked(x11_connection(), std::move(then), copy_taken_wait_ms, this);
        copy();
        return;
    }
#endif
    copy();
    then();
}

void PasteBack::give_back(Keys keys) {
    poll.stop();
    if (wtype) {
        wtype->disconnect(this);
        wtype->kill();
        wtype->deleteLater();
        wtype = nullptr;
    }
    wanted = keys;
    busy = true;
    if (WaylandClipboard::in_session()) {
        if (keys == Keys::None)
            finish(Outcome::FocusOnly);
        else if (QStandardPaths::findExecutable(wtype_program).isEmpty())
            finish(Outcome::Manual);
        else
            QTimer::singleShot(wayland_settle_ms, this, [this] {
                if (busy && !wtype)
                    run_wtype();
            });
        return;
    }
    if (!on_x11() || target_window == 0) {
        finish(keys == Keys::None ? Outcome::FocusOnly : Outcome::Manual);
        return;
    }
#ifdef VANTREL_X11_PASTE
    xcb_connection_t* c = x11_connection();
    xcb_void_cookie_t asked;
    if (through_window_manager) {
        // As a pager asks: window managers grant it without their focus-stealing checks.
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = target_window;
        event.type = net_active_window(c);
        event.data.data32[0] = 2;
        event.data.data32[1] = XCB_CURRENT_TIME;
        asked = xcb_send_event_checked(c, 0, root_of(c),
                                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT |
                                           XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                                       reinterpret_cast<const char*>(&event));
    } else {
        asked =
            xcb_set_input_focus_checked(c, XCB_INPUT_FOCUS_PARENT, target_window, XCB_CURRENT_TIME);
    }
    // Checked: a window that has gone since answers with an error of its own, not one in Qt's
    // event queue.
    if (xcb_generic_error_t* error = xcb_request_check(c, asked)) {
        std::free(error);
        finish(keys == Keys::None ? Outcome::FocusOnly : Outcome::Manual);
        return;
    }
    if (keys == Keys::None) {
        finish(Outcome::FocusOnly);
        return;
    }
    waited.start();
    poll.start();
#endif
}

void PasteBack::poll_x11() {
#ifdef VANTREL_X11_PASTE
    xcb_connection_t* c = x11_connection();
    if (!c) {
        finish(Outcome::Manual);
        return;
    }
    const bool focused = through_window_manager ? active_window(c) == target_window
                                                : input_focus(c) == target_window;
    const bool late = waited.elapsed() >= focus_wait_ms;
    if (!focused) {
        // Keys sent now would land in another window.
        if (late)
            finish(Outcome::Manual);
        return;
    }
    if (held_modifiers(c) != 0 && !late)
        return;
    poll.stop();
    send_x11_keys();
#endif
}

void PasteBack::send_x11_keys() {
#ifdef VANTREL_X11_PASTE
    xcb_connection_t* c = x11_connection();
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xcb_test_id);
    const bool shift_insert = wanted == Keys::ShiftInsert;
    const xcb_keycode_t modifier = keycode_of(c, shift_insert ? keysym_shift_l : keysym_control_l);
    const xcb_keycode_t key = keycode_of(c, shift_insert ? keysym_insert : keysym_v);
    if (!xtest || !xtest->present || modifier == 0 || key == 0) {
        finish(Outcome::Manual);
        return;
    }
    release_chord_modifiers(c);
    fake_key(c, XCB_KEY_PRESS, modifier);
    fake_key(c, XCB_KEY_PRESS, key);
    fake_key(c, XCB_KEY_RELEASE, key);
    fake_key(c, XCB_KEY_RELEASE, modifier);
    xcb_flush(c);
    finish(Outcome::Pasted);
#endif
}

void PasteBack::run_wtype() {
    wtype = new QProcess(this);
    wtype->setStandardInputFile(QProcess::nullDevice());
    wtype->setStandardOutputFile(QProcess::nullDevice());
    wtype->setStandardErrorFile(QProcess::nullDevice());
    // The keys only: a command line is public to every user of the computer.
    const QStringList arguments =
        wanted == Keys::ShiftInsert
            ? QStringList{QStringLiteral("-M"), QStringLiteral("shift"),
                          QStringLiteral("-k"), QStringLiteral("Insert"),
                          QStringLiteral("-m"), QStringLiteral("shift")}
            : QStringList{QStringLiteral("-M"), QStringLiteral("ctrl"), QStringLiteral("v"),
                          QStringLiteral("-m"), QStringLiteral("ctrl")};
    QProcess* process = wtype;
    // A compositor without the virtual-keyboard protocol makes it fail at once.
    connect(
        process, &QProcess::finished, this, [this, process](int code, QProcess::ExitStatus how) {
            if (process != wtype)
                return;
            wtype = nullptr;
            process->deleteLater();
            finish(how == QProcess::NormalExit && code == 0 ? Outcome::Pasted : Outcome::Manual);
        });
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        if (process != wtype || error != QProcess::FailedToStart)
            return;
        wtype = nullptr;
        process->deleteLater();
        finish(Outcome::Manual);
    });
    QTimer::singleShot(wtype_timeout_ms, process, [process] { process->kill(); });
    process->start(wtype_program, arguments);
}

void PasteBack::finish(Outcome outcome) {
    if (!busy)
        return;
    busy = false;
    poll.stop();
    emit finished(outcome);
}
