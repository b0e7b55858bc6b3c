// The global shortcut through the desktop's GlobalShortcuts portal, against a fake portal of the
// test's own on a private session bus (a dbus-daemon the test starts and ends): what the bind
// asks for, Activated signals, a change and turning it off, a refusal, and a bus without a portal.

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMutex>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "global_shortcut_portal.h"
#include "private_session_bus.h"

// The portal side speaks the same a(sa{sv}) entries as the program.
using FakeShortcut = PortalShortcutEntry;

namespace {

const QString& portal_service = portal::service;
const QString& portal_path = portal::path;
const QString& shortcuts_interface = portal::shortcuts_interface;

// The portal's side of CreateSession, BindShortcuts, Session.Close, the registry and the version
// property, as the portal documents them: each method answers with a request path made of the
// caller's name and its handle_token, then a Response signal on that path. QtDBus may call it on
// its own thread, hence the lock.
class FakePortal : public QDBusVirtualObject {
public:
    struct Seen {
        QStringList app_ids;                 // registered through the registry
        QStringList sessions;                // made, in order
        QStringList closed;                  // sessions closed
        QList<QList<FakeShortcut>> bindings; // what each BindShortcuts asked for
        QStringList bound_sessions;          // the session of each binding
    };

    FakePortal(const QString& address, uint bind_response)
        : name(QStringLiteral("fake-portal-%1").arg(++instances)), bind_response(bind_response),
          bus(QDBusConnection::connectToBus(address, name)) {
        bus.registerVirtualObject(portal_path, this, QDBusConnection::SubPath);
        bus.registerService(portal_service);
    }
    ~FakePortal() override {
        bus.unregisterService(portal_service);
        bus.unregisterObject(portal_path, QDBusConnection::UnregisterTree);
        QDBusConnection::disconnectFromBus(name);
    }

    Seen seen() const {
        QMutexLocker locker(&mutex);
        return recorded;
    }

    // The desktop saw the shortcut pressed.
    void activate(const QString& session, const QString& id) {
        QDBusMessage signal = QDBusMessage::createSignal(portal_path, shortcuts_interface,
                                                         QStringLiteral("Activated"));
        signal << QVariant::fromValue(QDBusObjectPath(session)) << id << qulonglong(1234)
               << QVariantMap();
        bus.send(signal);
    }

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QString member = message.member();
        const QVariantList arguments = message.arguments();
        QMutexLocker locker(&mutex);
        if (message.interface() == QLatin1String("org.freedesktop.host.portal.Registry")) {
            recorded.app_ids << arguments.value(0).toString();
            connection.send(message.createReply());
            return true;
        }
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties")) {
            if (arguments.value(0).toString() != shortcuts_interface)
                return false;
            connection.send(
                message.createReply(QVariant::fromValue(QDBusVariant(QVariant(uint(1))))));
            return true;
        }
        if (message.interface() == QLatin1String("org.freedesktop.portal.Session") &&
            member == QLatin1String("Close")) {
            recorded.closed << message.path();
            connection.send(message.createReply());
            return true;
        }
        if (message.interface() != shortcuts_interface || message.path() != portal_path)
            return false;
        const QString sender = message.service().mid(1).replace(QLatin1Char('.'), QLatin1Char('_'));
        const QVariantMap options = qdbus_cast<QVariantMap>(arguments.value(arguments.size() - 1));
        const QString request =
            QStringLiteral("%1/request/%2/%3")
                .arg(portal_path, sender, options.value(QStringLiteral("handle_token")).toString());
        uint response = 0;
        QVariantMap results;
        if (member == QLatin1String("CreateSession")) {
            const QString session =
                QStringLiteral("%1/session/%2/%3")
                    .arg(portal_path, sender,
                         options.value(QStringLiteral("session_handle_token")).toString());
            recorded.sessions << session;
            // A string, as the portal has always sent it.
            results.insert(QStringLiteral("session_handle"), session);
        } else if (member == QLatin1String("BindShortcuts")) {
            const auto asked = qdbus_cast<QList<FakeShortcut>>(arguments.value(1));
            recorded.bindings << asked;
            recorded.bound_sessions << qdbus_cast<QDBusObjectPath>(arguments.value(0)).path();
            response = bind_response;
            QList<FakeShortcut> bound;
            for (const FakeShortcut& shortcut : asked)
                bound << FakeShortcut{
                    shortcut.id,
                    {{QStringLiteral("description"),
                      shortcut.properties.value(QStringLiteral("description"))},
                     {QStringLiteral("trigger_description"), QStringLiteral("Ctrl+Alt+V")}}};
            results.insert(QStringLiteral("shortcuts"), QVariant::fromValue(bound));
        } else {
            return false;
        }
        connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
        QDBusMessage answer = QDBusMessage::createSignal(
            request, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
        answer << response << results;
        connection.send(answer);
        return true;
    }

private:
    static inline int instances = 0;
    const QString name;
    const uint bind_response;
    QDBusConnection bus;
    mutable QMutex mutex;
    Seen recorded;
};

} // namespace

class GlobalShortcutPortalTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void trigger_data();
    void trigger();
    void binds_the_shortcut_and_hears_it();
    void a_change_binds_in_a_new_session_and_off_closes_it();
    void a_refused_bind_is_reported_data();
    void a_refused_bind_is_reported();
    void without_a_portal_it_advises_binding_the_command();

private:
    // A connection of the program's kind to the private bus.
    QDBusConnection client() {
        const QString name = QStringLiteral("client-%1").arg(++clients);
        client_names << name;
        return QDBusConnection::connectToBus(address, name);
    }

    std::unique_ptr<PrivateSessionBus> bus;
    QString address;
    int clients = 0;
    QStringList client_names;
};

void GlobalShortcutPortalTest::initTestCase() {
    qDBusRegisterMetaType<FakeShortcut>();
    qDBusRegisterMetaType<QList<FakeShortcut>>();
    // A session bus of the test's own that starts no services: a portal installed on this
    // computer must not answer in the fake's place.
    bus = std::make_unique<PrivateSessionBus>();
    address = bus->address();
    QVERIFY2(!address.isEmpty(), qPrintable(bus->log()));
    QVERIFY(client().isConnected());
}

void GlobalShortcutPortalTest::cleanupTestCase() {
    for (const QString& name : std::as_const(client_names))
        QDBusConnection::disconnectFromBus(name);
    bus.reset();
}

void GlobalShortcutPortalTest::cleanup() {
    for (const QString& name : std::as_const(client_names))
        QDBusConnection::disconnectFromBus(name);
    client_names.clear();
}

void GlobalShortcutPortalTest::trigger_data() {
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("expected");
    QTest::newRow("default") << QStringLiteral("Ctrl+Alt+V") << QStringLiteral("CTRL+ALT+v");
    QTest::newRow("logo, shift, function key")
        << QStringLiteral("Meta+Shift+F5") << QStringLiteral("SHIFT+LOGO+F5");
    QTest::newRow("digit") << QStringLiteral("Ctrl+Alt+1") << QStringLiteral("CTRL+ALT+1");
    QTest::newRow("named key") << QStringLiteral("Ctrl+Space") << QStringLiteral("CTRL+space");
    QTest::newRow("no such keysym name here") << QStringLiteral("Ctrl+Alt+Ä") << QString();
}

// The combination as freedesktop.org writes a trigger: modifiers, then the keysym's name.
void GlobalShortcutPortalTest::trigger() {
    QFETCH(QString, keys);
    QFETCH(QString, expected);
    QCOMPARE(PortalGlobalShortcut::trigger_for(QKeySequence(keys)), expected);
}

// The program names its app id, binds one shortcut with the combination as preferred trigger,
// and its Activated signals, of its own session and shortcut only, emit activated().
void GlobalShortcutPortalTest::binds_the_shortcut_and_hears_it() {
    FakePortal portal(address, 0);
    PortalGlobalShortcut shortcut(client());
    QSignalSpy activated(&shortcut, &GlobalShortcut::activated);
    shortcut.set_shortcut(QKeySequence(QStringLiteral("Ctrl+Alt+V")));
    QTRY_COMPARE_WITH_TIMEOUT(shortcut.state(), GlobalShortcut::State::Active, 10000);
    QCOMPARE(shortcut.status_text(), QString());
    QCOMPARE(shortcut.detail(), QStringLiteral("Ctrl+Alt+V")); // the desktop's own words

    const FakePortal::Seen seen = portal.seen();
    QCOMPARE(seen.app_ids, QStringList{QStringLiteral(VANTREL_APP_ID)});
    QCOMPARE(seen.sessions.size(), 1);
    QCOMPARE(seen.bindings.size(), 1);
    QCOMPARE(seen.bound_sessions, seen.sessions);
    QCOMPARE(seen.bindings[0].size(), 1);
    const FakeShortcut& asked = seen.bindings[0][0];
    QCOMPARE(asked.id, QStringLiteral("popup"));
    QCOMPARE(asked.properties.value(QStringLiteral("preferred_trigger")).toString(),
             QStringLiteral("CTRL+ALT+v"));
    QVERIFY(!asked.properties.value(QStringLiteral("description")).toString().isEmpty());

    // Signals come in order: once the real one has come, the others had their chance.
    portal.activate(seen.sessions[0] + QStringLiteral("x"), QStringLiteral("popup"));
    portal.activate(seen.sessions[0], QStringLiteral("other"));
    portal.activate(seen.sessions[0], QStringLiteral("popup"));
    QTRY_COMPARE_WITH_TIMEOUT(activated.size(), 1, 10000);
    QTest::qWait(50);
    QCOMPARE(activated.size(), 1);
}

// A portal binds a session's shortcuts once: a new combination goes into a new session, and
// the old one is closed and heard no more. Off closes the session.
void GlobalShortcutPortalTest::a_change_binds_in_a_new_session_and_off_closes_it() {
    FakePortal portal(address, 0);
    PortalGlobalShortcut shortcut(client());
    QSignalSpy activated(&shortcut, &GlobalShortcut::activated);
    shortcut.set_shortcut(QKeySequence(QStringLiteral("Ctrl+Alt+V")));
    QTRY_COMPARE_WITH_TIMEOUT(shortcut.state(), GlobalShortcut::State::Active, 10000);
    shortcut.set_shortcut(QKeySequence(QStringLiteral("Meta+Shift+F5")));
    QCOMPARE(shortcut.state(), GlobalShortcut::State::Pending);
    QTRY_COMPARE_WITH_TIMEOUT(shortcut.state(), GlobalShortcut::State::Active, 10000);

    FakePortal::Seen seen = portal.seen();
    QCOMPARE(seen.sessions.size(), 2);
    QCOMPARE(seen.bound_sessions, seen.sessions);
    QCOMPARE(seen.closed, QStringList{seen.sessions[0]});
    QCOMPARE(seen.bindings[1][0].properties.value(QStringLiteral("preferred_trigger")).toString(),
             QStringLiteral("SHIFT+LOGO+F5"));
    portal.activate(seen.sessions[0], QStringLiteral("popup"));
    portal.activate(seen.sessions[1], QStringLiteral("popup"));
    QTRY_COMPARE_WITH_TIMEOUT(activated.size(), 1, 10000);
    QTest::qWait(50);
    QCOMPARE(activated.size(), 1);

    shortcut.set_shortcut(QKeySequence());
    QCOMPARE(shortcut.state(), GlobalShortcut::State::Off);
    QTRY_COMPARE_WITH_TIMEOUT(portal.seen().closed.size(), 2, 10000);
    QCOMPARE(portal.seen().closed[1], seen.sessions[1]);
    portal.activate(seen.sessions[1], QStringLiteral("popup"));
    QTest::qWait(100);
    QCOMPARE(activated.size(), 1);
}

void GlobalShortcutPortalTest::a_refused_bind_is_reported_data() {
    QTest::addColumn<uint>("response");
    QTest::addColumn<QString>("status");
    QTest::newRow("cancelled") << 1u
                               << QStringLiteral(
                                      "Ctrl+Alt+V could not be set: the desktop's dialog was "
                                      "cancelled");
    QTest::newRow("other") << 2u
                           << QStringLiteral("Ctrl+Alt+V could not be set: the desktop refused it");
}

void GlobalShortcutPortalTest::a_refused_bind_is_reported() {
    QFETCH(uint, response);
    QFETCH(QString, status);
    FakePortal portal(address, response);
    PortalGlobalShortcut shortcut(client());
    shortcut.set_shortcut(QKeySequence(QStringLiteral("Ctrl+Alt+V")));
    QTRY_COMPARE_WITH_TIMEOUT(shortcut.state(), GlobalShortcut::State::Failed, 10000);
    QCOMPARE(shortcut.status_text(), status);
}

// A bus where nobody offers the portal: unavailable, with the advice to bind the command; the
// factory says the same for a Wayland session without a bus, and on other platforms.
void GlobalShortcutPortalTest::without_a_portal_it_advises_binding_the_command() {
    const auto wayland = GlobalShortcut::create(QStringLiteral("wayland"), client());
    QVERIFY(qobject_cast<PortalGlobalShortcut*>(wayland.get()));
    QSignalSpy changed(wayland.get(), &GlobalShortcut::state_changed);
    wayland->set_shortcut(QKeySequence(QStringLiteral("Ctrl+Alt+V")));
    QTRY_COMPARE_WITH_TIMEOUT(wayland->state(), GlobalShortcut::State::Unavailable, 10000);
    QVERIFY(changed.size() >= 1);
    QCOMPARE(wayland->status_text(), GlobalShortcut::bind_command_advice());
    QVERIFY(wayland->status_text().contains(QStringLiteral("vantrel --popup")));

    const auto check = [](const std::unique_ptr<GlobalShortcut>& other) {
        QVERIFY(!qobject_cast<PortalGlobalShortcut*>(other.get()));
        other->set_shortcut(QKeySequence(QStringLiteral("Ctrl+Alt+V")));
        QCOMPARE(other->state(), GlobalShortcut::State::Unavailable);
        QCOMPARE(other->status_text(), GlobalShortcut::bind_command_advice());
        other->set_shortcut(QKeySequence());
        QCOMPARE(other->state(), GlobalShortcut::State::Off);
    };
    check(GlobalShortcut::create(
        QStringLiteral("wayland"),
        QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent"),
                                      QStringLiteral("nowhere"))));
    check(GlobalShortcut::create(QStringLiteral("offscreen")));
    QDBusConnection::disconnectFromBus(QStringLiteral("nowhere"));
}

QTEST_GUILESS_MAIN(GlobalShortcutPortalTest)
#include "test_global_shortcut_portal.moc"
