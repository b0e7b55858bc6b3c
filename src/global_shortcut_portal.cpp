#include "global_shortcut_portal.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcutEntry& entry) {
    argument.beginStructure();
    argument << entry.id << entry.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcutEntry& entry) {
    argument.beginStructure();
    argument >> entry.id >> entry.properties;
    argument.endStructure();
    return argument;
}

namespace {

const QString& portal_service = portal::service;
const QString& portal_path = portal::path;
const QString& shortcuts_interface = portal::shortcuts_interface;
const QString request_interface = QStringLiteral("org.freedesktop.portal.Request");
const QString session_interface = QStringLiteral("org.freedesktop.portal.Session");
const QString registry_interface = QStringLiteral("org.freedesktop.host.portal.Registry");

// A path the portal answers with, whether as an object path or, as CreateSession's
// session_handle does, as a string.
QString path_of(const QVariant& value) {
    if (value.metaType() == QMetaType::fromType<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}

// A key as a trigger names it: by its xkbcommon keysym name (letters in lower case); empty for
// the keys left out here.
QString keysym_name(Qt::Key key) {
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return QString(QChar(char16_t(key - Qt::Key_A + 'a')));
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return QString(QChar(char16_t(key)));
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35)
        return QStringLiteral("F%1").arg(int(key - Qt::Key_F1) + 1);
    switch (key) {
    case Qt::Key_Space:
        return QStringLiteral("space");
    case Qt::Key_Escape:
        return QStringLiteral("Escape");
    case Qt::Key_Tab:
        return QStringLiteral("Tab");
    case Qt::Key_Backspace:
        return QStringLiteral("BackSpace");
    case Qt::Key_Return:
        return QStringLiteral("Return");
    case Qt::Key_Insert:
        return QStringLiteral("Insert");
    case Qt::Key_Delete:
        return QStringLiteral("Delete");
    case Qt::Key_Home:
        return QStringLiteral("Home");
    case Qt::Key_End:
        return QStringLiteral("End");
    case Qt::Key_Left:
        return QStringLiteral("Left");
    case Qt::Key_Up:
        return QStringLiteral("Up");
    case Qt::Key_Right:
        return QStringLiteral("Right");
    case Qt::Key_Down:
        return QStringLiteral("Down");
    case Qt::Key_PageUp:
        return QStringLiteral("Page_Up");
    case Qt::Key_PageDown:
        return QStringLiteral("Page_Down");
    case Qt::Key_Print:
        return QStringLiteral("Print");
    case Qt::Key_Pause:
        return QStringLiteral("Pause");
    case Qt::Key_Comma:
        return QStringLiteral("comma");
    case Qt::Key_Period:
        return QStringLiteral("period");
    case Qt::Key_Slash:
        return QStringLiteral("slash");
    case Qt::Key_Semicolon:
        return QStringLiteral("semicolon");
    case Qt::Key_Minus:
        return QStringLiteral("minus");
    case Qt::Key_Equal:
        return QStringLiteral("equal");
    default:
        return {};
    }
}

} // namespace

PortalGlobalShortcut::PortalGlobalShortcut(const QDBusConnection& session_bus, QObject* parent)
    : GlobalShortcut(parent), bus(session_bus) {
    qDBusRegisterMetaType<PortalShortcutEntry>();
    qDBusRegisterMetaType<QList<PortalShortcutEntry>>();
    // QtDBus connects bus signals by name only.
    bus.connect(portal_service, portal_path, shortcuts_interface, QStringLiteral("Activated"), this,
                SLOT(portal_signal(QDBusMessage)));
    probe();
}

PortalGlobalShortcut::~PortalGlobalShortcut() {
    close_session();
}

QString PortalGlobalShortcut::trigger_for(const QKeySequence& keys) {
    if (keys.isEmpty())
        return {};
    const QKeyCombination combination = keys[0];
    const QString key = keysym_name(combination.key());
    if (key.isEmpty())
        return {};
    QStringList parts;
    const Qt::KeyboardModifiers modifiers = combination.keyboardModifiers();
    if (modifiers & Qt::ControlModifier)
        parts << QStringLiteral("CTRL");
    if (modifiers & Qt::AltModifier)
        parts << QStringLiteral("ALT");
    if (modifiers & Qt::ShiftModifier)
        parts << QStringLiteral("SHIFT");
    if (modifiers & Qt::MetaModifier)
        parts << QStringLiteral("LOGO");
    parts << key;
    return parts.join(QLatin1Char('+'));
}

void PortalGlobalShortcut::probe() {
    // Unsandboxed programs name their app id before any other portal call, so that the desktop
    // can tell whose shortcut it is; a portal without the registry (older ones) tells from the
    // process, and its error changes nothing.
    QDBusMessage registration = QDBusMessage::createMethodCall(
        portal_service, portal_path, registry_interface, QStringLiteral("Register"));
    registration.setArguments({QStringLiteral(VANTREL_APP_ID), QVariantMap()});
    auto* registered = new QDBusPendingCallWatcher(bus.asyncCall(registration), this);
    connect(registered, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                QDBusMessage get = QDBusMessage::createMethodCall(
                    portal_service, portal_path, QStringLiteral("org.freedesktop.DBus.Properties"),
                    QStringLiteral("Get"));
                get.setArguments({shortcuts_interface, QStringLiteral("version")});
                auto* version = new QDBusPendingCallWatcher(bus.asyncCall(get), this);
                connect(version, &QDBusPendingCallWatcher::finished, this,
                        [this](QDBusPendingCallWatcher* v) {
                            v->deleteLater();
                            step = v->isError() ? Step::NoPortal : Step::Ready;
                            if (shortcut().isEmpty())
                                return;
                            if (step == Step::NoPortal)
                                set_state(State::Unavailable, bind_command_advice());
                            else
                                create_session();
                        });
            });
}

void PortalGlobalShortcut::apply(const QKeySequence& keys) {
    close_session();
    ++generation;
    if (trigger_for(keys).isEmpty()) {
        set_state(State::Failed, QStringLiteral("the desktop's shortcuts take no such key"));
        return;
    }
    switch (step) {
    case Step::Probing:
        set_state(State::Pending);
        break;
    case Step::NoPortal:
        set_state(State::Unavailable, bind_command_advice());
        break;
    case Step::Ready:
        create_session();
        break;
    }
}

void PortalGlobalShortcut::release() {
    close_session();
    ++generation;
}

void PortalGlobalShortcut::create_session() {
    set_state(State::Pending);
    request(QStringLiteral("CreateSession"), {},
            {{QStringLiteral("session_handle_token"), new_token()}},
            &PortalGlobalShortcut::session_created);
}

void PortalGlobalShortcut::session_created(uint response, const QVariantMap& results) {
    const QString handle = path_of(results.value(QStringLiteral("session_handle")));
    if (response != 0 || handle.isEmpty()) {
        set_state(State::Failed, QStringLiteral("the desktop made no shortcut session"));
        return;
    }
    session = handle;
    bind(session);
}

void PortalGlobalShortcut::bind(const QString& session_path) {
    const PortalShortcutEntry entry{
        QString::fromLatin1(shortcut_id),
        {{QStringLiteral("description"), QStringLiteral("Open the Vantrel Cloud popup")},
         {QStringLiteral("preferred_trigger"), trigger_for(shortcut())}}};
    request(QStringLiteral("BindShortcuts"),
            {QVariant::fromValue(QDBusObjectPath(session_path)),
             QVariant::fromValue(QList<PortalShortcutEntry>{entry}), QString()},
            {}, &PortalGlobalShortcut::shortcuts_bound);
}

void PortalGlobalShortcut::shortcuts_bound(uint response, const QVariantMap& results) {
    if (response == 1) {
        set_state(State::Failed, QStringLiteral("the desktop's dialog was cancelled"));
        return;
    }
    if (response != 0) {
        set_state(State::Failed, QStringLiteral("the desktop refused it"));
        return;
    }
    const auto bound =
        qdbus_cast<QList<PortalShortcutEntry>>(results.value(QStringLiteral("shortcuts")));
    for (const PortalShortcutEntry& entry : bound) {
        if (entry.id == QLatin1String(shortcut_id)) {
            // The desktop may have given it other keys than the ones asked for: it says which.
            set_state(State::Active,
                      entry.properties.value(QStringLiteral("trigger_description")).toString());
            return;
        }
    }
    set_state(State::Failed, QStringLiteral("the desktop bound no key to it"));
}

void PortalGlobalShortcut::request(const QString& method, QVariantList arguments,
                                   QVariantMap options,
                                   void (PortalGlobalShortcut::*on_response)(uint,
                                                                             const QVariantMap&)) {
    const QString token = new_token();
    options.insert(QStringLiteral("handle_token"), token);
    // The request object's path: the caller's unique name without its colon, dots as
    // underscores, then the token.
    QString sender = bus.baseService();
    sender.remove(0, sender.startsWith(QLatin1Char(':')) ? 1 : 0)
        .replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString path = QStringLiteral("%1/request/%2/%3").arg(portal_path, sender, token);
    bus.connect(portal_service, path, request_interface, QStringLiteral("Response"), this,
                SLOT(portal_signal(QDBusMessage)));
    waiting.insert(path, on_response);
    generation_of.insert(path, generation);

    QDBusMessage call =
        QDBusMessage::createMethodCall(portal_service, portal_path, shortcuts_interface, method);
    arguments << options;
    call.setArguments(arguments);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, path](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                const QDBusPendingReply<QDBusObjectPath> reply = *w;
                const bool current = generation_of.value(path) == generation;
                if (reply.isError()) {
                    waiting.remove(path);
                    generation_of.remove(path);
                    bus.disconnect(portal_service, path, request_interface,
                                   QStringLiteral("Response"), this,
                                   SLOT(portal_signal(QDBusMessage)));
                    if (current)
                        set_state(State::Failed, reply.error().message());
                    return;
                }
                // Portals older than the handle_token convention answer on a path of their own.
                const QString answered = reply.value().path();
                if (answered == path || !waiting.contains(path))
                    return;
                waiting.insert(answered, waiting.take(path));
                generation_of.insert(answered, generation_of.take(path));
                bus.connect(portal_service, answered, request_interface, QStringLiteral("Response"),
                            this, SLOT(portal_signal(QDBusMessage)));
            });
}

void PortalGlobalShortcut::portal_signal(const QDBusMessage& message) {
    const QVariantList arguments = message.arguments();
    if (message.interface() == shortcuts_interface &&
        message.member() == QLatin1String("Activated")) {
        if (arguments.size() >= 2 && state() == State::Active && !session.isEmpty() &&
            path_of(arguments.at(0)) == session &&
            arguments.at(1).toString() == QLatin1String(shortcut_id))
            emit activated();
        return;
    }
    if (message.interface() != request_interface || message.member() != QLatin1String("Response") ||
        arguments.size() < 2)
        return;
    const QString path = message.path();
    const auto on_response = waiting.take(path);
    const quint64 asked_in = generation_of.take(path);
    bus.disconnect(portal_service, path, request_interface, QStringLiteral("Response"), this,
                   SLOT(portal_signal(QDBusMessage)));
    if (!on_response)
        return;
    const uint response = arguments.at(0).toUInt();
    const QVariantMap results = qdbus_cast<QVariantMap>(arguments.at(1));
    if (asked_in != generation) {
        // Asked for a combination that has been changed since: a session it made goes again.
        const QString stale = path_of(results.value(QStringLiteral("session_handle")));
        if (response == 0 && !stale.isEmpty() && stale != session)
            bus.send(QDBusMessage::createMethodCall(portal_service, stale, session_interface,
                                                    QStringLiteral("Close")));
        return;
    }
    (this->*on_response)(response, results);
}

void PortalGlobalShortcut::close_session() {
    if (session.isEmpty())
        return;
    bus.send(QDBusMessage::createMethodCall(portal_service, session, session_interface,
                                            QStringLiteral("Close")));
    session.clear();
}

QString PortalGlobalShortcut::new_token() {
    return QStringLiteral("vantrel_%1").arg(++tokens);
}
