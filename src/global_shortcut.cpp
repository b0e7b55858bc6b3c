#include "global_shortcut.h"

#include <QDBusConnection>

#include "global_shortcut_portal.h"
#ifdef VANTREL_X11_SHORTCUT
#include "global_shortcut_x11.h"
#endif

namespace {

// A desktop where no program can have a global shortcut: the settings say what to do instead.
class NoGlobalShortcut : public GlobalShortcut {
public:
    explicit NoGlobalShortcut(QObject* parent) : GlobalShortcut(parent) {}

protected:
    void apply(const QKeySequence&) override {
        set_state(State::Unavailable, bind_command_advice());
    }
    void release() override {}
};

} // namespace

std::unique_ptr<GlobalShortcut> GlobalShortcut::create(const QString& platform, QObject* parent) {
    if (platform == QLatin1String("wayland"))
        return create(platform, QDBusConnection::sessionBus(), parent);
#ifdef VANTREL_X11_SHORTCUT
    if (platform == QLatin1String("xcb"))
        return std::make_unique<X11GlobalShortcut>(parent);
#endif
    return std::make_unique<NoGlobalShortcut>(parent);
}

std::unique_ptr<GlobalShortcut> GlobalShortcut::create(const QString& platform,
                                                       const QDBusConnection& session_bus,
                                                       QObject* parent) {
    if (platform == QLatin1String("wayland") && session_bus.isConnected())
        return std::make_unique<PortalGlobalShortcut>(session_bus, parent);
    if (platform == QLatin1String("wayland"))
        return std::make_unique<NoGlobalShortcut>(parent);
    return create(platform, parent);
}

void GlobalShortcut::set_shortcut(const QKeySequence& sequence) {
    keys = sequence.isEmpty() ? QKeySequence() : QKeySequence(sequence[0]);
    if (keys.isEmpty()) {
        release();
        set_state(State::Off);
        return;
    }
    apply(keys);
}

QString GlobalShortcut::status_text() const {
    switch (current) {
    case State::Off:
    case State::Active:
        return {};
    case State::Pending:
        return QStringLiteral("Waiting for the desktop to set %1.")
            .arg(keys.toString(QKeySequence::NativeText));
    case State::HeldByOther:
        return QStringLiteral("%1 is held by another program")
            .arg(keys.toString(QKeySequence::NativeText));
    case State::Unavailable:
        return current_detail;
    case State::Failed:
        return QStringLiteral("%1 could not be set: %2")
            .arg(keys.toString(QKeySequence::NativeText), current_detail);
    }
    return {};
}

QString GlobalShortcut::bind_command_advice() {
    return QStringLiteral(
        "This desktop lets no program set a global shortcut. Bind the command "
        "\"vantrel --popup\" to a key in the desktop's own keyboard settings instead.");
}

void GlobalShortcut::set_state(State state, const QString& detail) {
    if (state == current && detail == current_detail)
        return;
    current = state;
    current_detail = detail;
    emit state_changed();
}
