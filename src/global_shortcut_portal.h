#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QString>
#include <QVariantMap>

#include "global_shortcut.h"

class QDBusArgument;
class QDBusMessage;
class QDBusPendingCallWatcher;

// One element of the a(sa{sv}) lists that BindShortcuts takes and its Response returns: the
// shortcut's id and its properties (description, preferred_trigger, trigger_description).
struct PortalShortcutEntry {
    QString id;
    QVariantMap properties;
};
Q_DECLARE_METATYPE(PortalShortcutEntry)
QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcutEntry& entry);
const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcutEntry& entry);

// The portal's bus names.
namespace portal {
inline const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
inline const QString path = QStringLiteral("/org/freedesktop/portal/desktop");
inline const QString shortcuts_interface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
} // namespace portal

// The global shortcut on Wayland, through the desktop's GlobalShortcuts portal
// (org.freedesktop.portal.GlobalShortcuts on the session bus). The program registers its app id
// (org.freedesktop.host.portal.Registry, where the portal has it), asks whether the portal offers
// the interface, creates a session and binds one shortcut there with the combination as the
// preferred trigger; the desktop may ask the user and pick another. Activated signals of that
// session emit activated(). A portal binds a session's shortcuts once: a change closes the
// session and binds the new combination in a new one. Every call waits for its answer without
// blocking: a method's reply, then its Request object's Response signal.
class PortalGlobalShortcut : public GlobalShortcut {
    Q_OBJECT
public:
    explicit PortalGlobalShortcut(const QDBusConnection& session_bus, QObject* parent = nullptr);
    ~PortalGlobalShortcut() override;

    // The shortcut's id in the portal's session.
    static constexpr char shortcut_id[] = "popup";
    // The combination as freedesktop.org writes a shortcut trigger ("CTRL+ALT+v"); empty when
    // it has no such form.
    static QString trigger_for(const QKeySequence& keys);

protected:
    void apply(const QKeySequence& keys) override;
    void release() override;

private slots:
    // Every signal of the portal that matters here comes through this one slot.
    void portal_signal(const QDBusMessage& message);

private:
    enum class Step { Probing, Ready, NoPortal };
    void probe();
    void create_session();
    void bind(const QString& session);
    // Calls a portal method whose answer comes as a Response signal on a request object: the
    // object's path is known before the call (sender and token), so the signal is subscribed to
    // first and cannot be missed.
    void request(const QString& method, QVariantList arguments, QVariantMap options,
                 void (PortalGlobalShortcut::*on_response)(uint, const QVariantMap&));
    void session_created(uint response, const QVariantMap& results);
    void shortcuts_bound(uint response, const QVariantMap& results);
    void close_session();
    QString new_token();

    QDBusConnection bus;
    Step step = Step::Probing;
    // Requests waiting for their Response, by the request object's path.
    QHash<QString, void (PortalGlobalShortcut::*)(uint, const QVariantMap&)> waiting;
    QString session; // the session whose Activated signals count
    // A change while a session is being made makes the answers of the older one stale.
    quint64 generation = 0;
    QHash<QString, quint64> generation_of;
    quint64 tokens = 0;
};
