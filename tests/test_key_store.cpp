// The data key in the desktop's secret store: a real Secret Service (gnome-keyring's) on a
// private session bus, and the same bus before any store answers there. The test's home and data
// directories are temporary; nothing of the user's keyring is touched.

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "key_store.h"
#include "private_session_bus.h"

namespace {

constexpr int wait_ms = 20000;

const QString user_a = QStringLiteral("6f1f0c3e-5d4b-4c1a-9a57-2f0a1b3c4d5e");
const QString user_b = QStringLiteral("0b7e3a8e-1111-4a2b-8c3d-9e8f7a6b5c4d");
const QString key_id = QStringLiteral("3f2b8c1d-7e6a-4b5c-9d8e-1a2b3c4d5e6f");

QByteArray test_key(char fill) {
    QByteArray key(32, fill);
    key[0] = '\x01'; // not a text: the store must keep bytes as they are
    key[5] = '\0';
    return key;
}

struct Read {
    KeyStore::Outcome outcome;
    QString key_id;
    QByteArray key;
};

} // namespace

class KeyStoreTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void entry_bytes_data();
    void entry_bytes();
    void without_a_store_it_says_so_and_writes_nothing();
    void keeps_reads_and_removes_each_users_key();

private:
    std::optional<Read> read(KeyStore& store, const QString& user);
    KeyStore::Outcome write(KeyStore& store, const QString& user, const QByteArray& key);
    KeyStore::Outcome remove(KeyStore& store, const QString& user);
    // Whether any file below the test's home holds these bytes.
    bool on_disk(const QByteArray& bytes) const;

    QTemporaryDir home;
    std::unique_ptr<PrivateSessionBus> bus;
    QProcess keyring;
};

void KeyStoreTest::initTestCase() {
    QVERIFY(home.isValid());
    // Before anything in this process speaks D-Bus: libsecret and QtDBus take the session bus
    // from the environment once.
    bus = std::make_unique<PrivateSessionBus>();
    QVERIFY2(!bus->address().isEmpty(), qPrintable(bus->log()));
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus->address().toUtf8());
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_CACHE_HOME", home.filePath(QStringLiteral("cache")).toUtf8());
    QDir(home.path()).mkpath(QStringLiteral("runtime"));
    QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", home.filePath(QStringLiteral("runtime")).toUtf8());
}

void KeyStoreTest::cleanupTestCase() {
    if (keyring.state() != QProcess::NotRunning) {
        keyring.terminate();
        if (!keyring.waitForFinished(10000))
            keyring.kill();
        keyring.waitForFinished();
    }
    bus.reset();
}

std::optional<Read> KeyStoreTest::read(KeyStore& store, const QString& user) {
    QSignalSpy done(&store, &KeyStore::read_done);
    store.read(user);
    if (!done.wait(wait_ms))
        return std::nullopt;
    return Read{done.first().at(0).value<KeyStore::Outcome>(), done.first().at(1).toString(),
                done.first().at(2).toByteArray()};
}

KeyStore::Outcome KeyStoreTest::write(KeyStore& store, const QString& user, const QByteArray& key) {
    QSignalSpy done(&store, &KeyStore::write_done);
    store.write(user, key_id, key);
    return done.wait(wait_ms) ? done.first().at(0).value<KeyStore::Outcome>()
                              : KeyStore::Outcome::NoStore;
}

KeyStore::Outcome KeyStoreTest::remove(KeyStore& store, const QString& user) {
    QSignalSpy done(&store, &KeyStore::remove_done);
    store.remove(user);
    return done.wait(wait_ms) ? done.first().at(0).value<KeyStore::Outcome>()
                              : KeyStore::Outcome::NoStore;
}

bool KeyStoreTest::on_disk(const QByteArray& bytes) const {
    QDirIterator files(home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(bytes))
            return true;
    }
    return false;
}

void KeyStoreTest::entry_bytes_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("parsed");
    const QByteArray good = KeyStore::entry_bytes(key_id, test_key('k'));
    QTest::newRow("as written") << good << true;
    QTest::newRow("another version") << (QByteArray(1, '\x02') + good.mid(1)) << false;
    QTest::newRow("no key after the id") << good.left(17) << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("a password some other program keeps") << QByteArray("hunter2") << false;
}

void KeyStoreTest::entry_bytes() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, parsed);
    QString id;
    QByteArray key;
    QCOMPARE(KeyStore::parse_entry(bytes, &id, &key), parsed);
    if (parsed) {
        QCOMPARE(id, key_id);
        QCOMPARE(key, test_key('k'));
    }
}

// A desktop with no secret store (a fresh machine, a minimal window manager): every call answers
// at once that there is none, so that the program asks for the passphrase. QtKeychain's plain
// file fallback stays off.
void KeyStoreTest::without_a_store_it_says_so_and_writes_nothing() {
    KeyStore store(QStringLiteral("http://127.0.0.1:54321"));
    const std::optional<Read> got = read(store, user_a);
    QVERIFY(got);
    QCOMPARE(got->outcome, KeyStore::Outcome::NoStore);
    QVERIFY(got->key.isEmpty());
    QCOMPARE(write(store, user_a, test_key('n')), KeyStore::Outcome::NoStore);
    QVERIFY(!on_disk(test_key('n')));
}

// gnome-keyring's Secret Service, its login keyring made and unlocked with a password on its
// standard input as a desktop's login does.
void KeyStoreTest::keeps_reads_and_removes_each_users_key() {
    keyring.setProcessChannelMode(QProcess::MergedChannels);
    keyring.start(QStringLiteral("gnome-keyring-daemon"),
                  {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                   QStringLiteral("--components=secrets")});
    QVERIFY(keyring.waitForStarted());
    keyring.write("test keyring password\n");
    keyring.closeWriteChannel();

    KeyStore store(QStringLiteral("http://127.0.0.1:54321"));
    // The daemon takes its name on the bus a moment after it starts.
    KeyStore::Outcome written = KeyStore::Outcome::NoStore;
    for (int attempt = 0; attempt < 50 && written == KeyStore::Outcome::NoStore; ++attempt) {
        written = write(store, user_a, test_key('a'));
        if (written == KeyStore::Outcome::NoStore)
            QTest::qWait(200);
    }
    QVERIFY2(written == KeyStore::Outcome::Done, keyring.readAll().constData());

    std::optional<Read> got = read(store, user_a);
    QVERIFY(got);
    QCOMPARE(got->outcome, KeyStore::Outcome::Done);
    QCOMPARE(got->key_id, key_id);
    QCOMPARE(got->key, test_key('a'));
    // The keyring on disk is sealed with its password.
    QVERIFY(!on_disk(test_key('a')));

    // Another user, or the same user id on another project, has no key here.
    got = read(store, user_b);
    QVERIFY(got);
    QCOMPARE(got->outcome, KeyStore::Outcome::NotFound);
    KeyStore other_project(QStringLiteral("https://other.example"));
    got = read(other_project, user_a);
    QVERIFY(got);
    QCOMPARE(got->outcome, KeyStore::Outcome::NotFound);

    // A new key replaces the old one.
    QCOMPARE(write(store, user_a, test_key('c')), KeyStore::Outcome::Done);
    got = read(store, user_a);
    QVERIFY(got);
    QCOMPARE(got->key, test_key('c'));

    // Log-out: gone, and removing it again is no failure.
    QCOMPARE(remove(store, user_a), KeyStore::Outcome::Done);
    got = read(store, user_a);
    QVERIFY(got);
    QCOMPARE(got->outcome, KeyStore::Outcome::NotFound);
    QCOMPARE(remove(store, user_a), KeyStore::Outcome::Done);
}

QTEST_GUILESS_MAIN(KeyStoreTest)
#include "test_key_store.moc"
