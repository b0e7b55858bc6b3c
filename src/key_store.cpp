#include "key_store.h"

#include <QUuid>
#include <qt6keychain/keychain.h>

namespace {

constexpr char entry_version = 1;
constexpr qsizetype key_id_bytes = 16;

KeyStore::Outcome outcome_of(const QKeychain::Job* job) {
    switch (job->error()) {
    case QKeychain::NoError:
        return KeyStore::Outcome::Done;
    case QKeychain::EntryNotFound:
        return KeyStore::Outcome::NotFound;
    default:
        // No backend, a locked store whose prompt was dismissed, a refusal: in every case the
        // passphrase is the way in. The store's text may name the entry, never the key.
        qInfo("The secret store did not answer: %s", qPrintable(job->errorString()));
        return KeyStore::Outcome::NoStore;
    }
}

// A job of this store's: freed once it has finished, or with the store.
template <typename Job> Job* job_for(KeyStore* store, const QString& entry) {
    auto* job = new Job(KeyStore::service, store);
    job->setAutoDelete(true);
    // Never the plain-text settings file that QtKeychain falls back to when asked.
    job->setInsecureFallback(false);
    job->setKey(entry);
    return job;
}

} // namespace

const QString KeyStore::service = QStringLiteral("Vantrel Cloud");

KeyStore::KeyStore(const QString& project, QObject* parent) : QObject(parent), project(project) {}

QString KeyStore::entry_for(const QString& user_id) const {
    return QStringLiteral("history key of %1 at %2").arg(user_id, project);
}

QByteArray KeyStore::entry_bytes(const QString& key_id, const QByteArray& key) {
    const QUuid id(key_id);
    if (id.isNull() || key.isEmpty())
        return {};
    QByteArray bytes;
    bytes.reserve(1 + key_id_bytes + key.size());
    bytes.append(entry_version);
    bytes.append(id.toRfc4122());
    bytes.append(key);
    return bytes;
}

bool KeyStore::parse_entry(const QByteArray& bytes, QString* key_id, QByteArray* key) {
    if (bytes.size() <= 1 + key_id_bytes || bytes.at(0) != entry_version)
        return false;
    const QUuid id = QUuid::fromRfc4122(QByteArrayView(bytes).sliced(1, key_id_bytes));
    if (id.isNull())
        return false;
    *key_id = id.toString(QUuid::WithoutBraces);
    *key = bytes.sliced(1 + key_id_bytes);
    return true;
}

void KeyStore::read(const QString& user_id) {
    auto* job = job_for<QKeychain::ReadPasswordJob>(this, entry_for(user_id));
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job* done) {
        Outcome outcome = outcome_of(done);
        QString key_id;
        QByteArray key;
        if (outcome == Outcome::Done) {
            // An entry that is not ours (an older form, another program's): as if none.
            if (!parse_entry(static_cast<QKeychain::ReadPasswordJob*>(done)->binaryData(), &key_id,
                             &key))
                outcome = Outcome::NotFound;
        }
        emit read_done(outcome, key_id, key);
        key.fill('\0'); // wipes it unless a receiver kept a copy
    });
    job->start();
}

void KeyStore::write(const QString& user_id, const QString& key_id, const QByteArray& key) {
    auto* job = job_for<QKeychain::WritePasswordJob>(this, entry_for(user_id));
    job->setBinaryData(entry_bytes(key_id, key));
    connect(job, &QKeychain::Job::finished, this,
            [this](QKeychain::Job* done) { emit write_done(outcome_of(done)); });
    job->start();
}

void KeyStore::remove(const QString& user_id) {
    auto* job = job_for<QKeychain::DeletePasswordJob>(this, entry_for(user_id));
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job* done) {
        const Outcome outcome = outcome_of(done);
        emit remove_done(outcome == Outcome::NotFound ? Outcome::Done : outcome);
    });
    job->start();
}
