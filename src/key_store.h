#pragma once
#include <QByteArray>
#include <QObject>
#include <QString>

// The history's data key on this computer, kept in the desktop's secret store (the Secret
// Service on GNOME and KDE) so that a start needs no passphrase. One entry per project and
// user. Every call answers later through a signal: the store is another process, and the GUI
// thread never waits for it.
//
// The key never goes to a file, a log or a command line. A caller that gets it should wipe its
// copy once the vault has taken it (sodium_memzero).
class KeyStore : public QObject {
    Q_OBJECT

public:
    enum class Outcome {
        Done,
        NotFound, // the store answers but holds no key for this user
        NoStore,  // no secret store answers, or it refused: ask for the passphrase instead
    };
    Q_ENUM(Outcome)

    // `project` tells apart the same user id on two projects (the project's address).
    KeyStore(const QString& project, QObject* parent = nullptr);

    // The stored key id and key: read_done(outcome, key_id, key).
    virtual void read(const QString& user_id);
    // write_done(outcome).
    virtual void write(const QString& user_id, const QString& key_id, const QByteArray& key);
    // remove_done(outcome): Done also when there was nothing to remove.
    virtual void remove(const QString& user_id);

    // The entry's name in the store: what the user sees in a keyring manager.
    QString entry_for(const QString& user_id) const;

    // The entry's bytes: a version, the key id's 16 bytes, then the key. Empty key_id/key when
    // the bytes are not such an entry.
    static QByteArray entry_bytes(const QString& key_id, const QByteArray& key);
    static bool parse_entry(const QByteArray& bytes, QString* key_id, QByteArray* key);

    static const QString service;

signals:
    void read_done(KeyStore::Outcome outcome, const QString& key_id, const QByteArray& key);
    void write_done(KeyStore::Outcome outcome);
    void remove_done(KeyStore::Outcome outcome);

private:
    QString project;
};
