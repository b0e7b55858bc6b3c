#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QString>
#include <QStringView>
#include <QUuid>
#include <memory>
#include <optional>

class QDebug;

// End-to-end encryption of the history with libsodium: a random data key seals each clip
// (XChaCha20-Poly1305-IETF); a key derived from the user's passphrase (Argon2id) wraps the data
// key, and the wrapped form is what the backend's clipboard_keys row holds. No widgets, no network;
// every function may be called from any thread. Deriving a key from a passphrase takes about a
// second and hundreds of MiB: never on the GUI thread.
namespace vault {

// Starts libsodium, once, whichever thread asks first. False when it cannot (the system gives no
// randomness): every function below then fails instead of sealing with weak randomness.
bool init();

// Bytes in memory of their own (sodium_malloc: guard pages on either side, locked in RAM where the
// system allows it, so never swapped out), zeroed when freed. Move only: a secret is never copied
// by accident.
class SecretBytes {
public:
    SecretBytes() = default;
    // Zero-filled; null when the memory cannot be had.
    explicit SecretBytes(qsizetype size);
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes();

    bool is_null() const { return bytes == nullptr; }
    qsizetype size() const { return length; }
    unsigned char* data() { return bytes; }
    const unsigned char* data() const { return bytes; }
    QByteArrayView view() const { return QByteArrayView(bytes, length); }
    // From now on a write is a crash, not a silent change of the secret.
    void make_read_only();

private:
    unsigned char* bytes = nullptr;
    qsizetype length = 0;
};

// The 256-bit key that seals the clips, with its id. Null until made, unwrapped or restored.
class DataKey {
public:
    static constexpr qsizetype size = 32;

    DataKey() = default;
    // A new random key with a new random id; null only when libsodium cannot start.
    static DataKey generate();
    // A key kept elsewhere (the desktop's secret store): null unless bytes holds exactly size
    // bytes and id is not null.
    static DataKey from_bytes(const QUuid& id, QByteArrayView bytes);

    bool is_null() const { return secret.is_null(); }
    const QUuid& id() const { return key_id; }
    // The secret itself: copy it only into memory that is wiped after use.
    QByteArrayView bytes() const { return secret.view(); }

private:
    DataKey(const QUuid& id, SecretBytes bytes);
    friend struct KeyAccess;

    QUuid key_id;
    SecretBytes secret;
};
// A key is never printed, in a log or elsewhere.
QDebug operator<<(QDebug, const DataKey&) = delete;

// Argon2id's cost, stored with each wrapped key so that it can rise later.
struct KdfParams {
    qint64 ops_limit = 0; // passes over the memory
    qint64 mem_limit = 0; // bytes

    // What new keys and new passphrases get: libsodium's "moderate" level, 3 passes over 256 MiB
    // (0.5 to 1 s on a desktop).
    static KdfParams defaults();
    // Within what the program will spend on a row from the backend: at most 1 GiB, 32 passes, and
    // 4 GiB of passes in all (libsodium's "sensitive" level), so that a hostile row can neither
    // make it allocate without end nor keep it busy for hours; at least libsodium's minimums.
    bool acceptable() const;
};

// A user's row of the backend's clipboard_keys table: the data key wrapped for the passphrase, and
// what unwraps it. Holds nothing secret.
struct KeyRow {
    static constexpr QLatin1StringView algorithm_argon2id_xchacha{"argon2id13-xchacha20poly1305"};
    static constexpr qsizetype salt_size = 16;
    // The wrapping's nonce (24 bytes), then the wrapped key with its tag (32 + 16 bytes).
    static constexpr qsizetype wrapped_key_size = 24 + DataKey::size + 16;

    QUuid key_id;
    QByteArray wrapped_key;
    QByteArray salt;
    qint64 ops_limit = 0;
    qint64 mem_limit = 0;
    QString algorithm = algorithm_argon2id_xchacha;

    // The row as PostgREST reads and writes it: bytea as "\x<hex>", the limits as numbers.
    // user_id and updated_at are the database's.
    QJsonObject to_json() const;
    // Nothing when a member is missing or of another type, a bytea is no "\x<hex>" text or a limit
    // no whole number; the values themselves are checked by unwrap_key.
    static std::optional<KeyRow> from_json(const QJsonObject& json);
    bool operator==(const KeyRow&) const = default;
};

enum class KeyStatus {
    Ok,
    // The passphrase does not open the key; an altered wrapped key, salt or limit says the same.
    WrongPassphrase,
    // The row is malformed, of another algorithm, or asks for limits out of bounds; nothing tried.
    RefusedRow,
    // Argon2id could not have its memory.
    OutOfMemory,
    // A user id that is no UUID, a null key, limits out of bounds, or a new passphrase that is too
    // short.
    BadArgument,
    // libsodium cannot start.
    Unavailable,
};

struct NewKey {
    KeyStatus status = KeyStatus::BadArgument;
    DataKey key;
    KeyRow row;
};
struct WrappedKey {
    KeyStatus status = KeyStatus::BadArgument;
    KeyRow row;
};
struct UnwrappedKey {
    KeyStatus status = KeyStatus::BadArgument;
    DataKey key;
};

// A new data key and its row, wrapped for passphrase (at least min_passphrase_length characters)
// and user_id (the auth user's UUID).
NewKey create_key(const QString& passphrase, const QString& user_id,
                  const KdfParams& params = KdfParams::defaults());
// key wrapped for passphrase under a new salt: changing the passphrase re-wraps the same key (same
// key id), and every clip sealed before still opens.
WrappedKey wrap_key(const DataKey& key, const QString& passphrase, const QString& user_id,
                    const KdfParams& params = KdfParams::defaults());
// The data key from its row. A passphrase is compared in Unicode's composed form (NFC), so that the
// same text typed on another system opens it.
UnwrappedKey unwrap_key(const KeyRow& row, const QString& passphrase, const QString& user_id);

// A sealed clip: version (1), key id (16 bytes, RFC 4122 order), nonce (24), then the UTF-8 text
// encrypted with its 16-byte tag. The associated data, "vantrel-clip-v1" + the user id (lower case
// UUID text) + the key id, ties it to its user and key.
constexpr qsizetype sealed_overhead = 1 + 16 + 24 + 16;
// The longest clip the program stores (50,015 code points of up to 4 UTF-8 bytes), sealed.
constexpr qsizetype max_sealed_size = 50015 * 4 + sealed_overhead;

enum class OpenStatus {
    Opened,
    // Sealed under another key id (key_id says which).
    OtherKey,
    // Malformed, of an unknown version, tampered with, or sealed for another user.
    Damaged,
};
struct OpenedClip {
    OpenStatus status = OpenStatus::Damaged;
    QString text;
    QUuid key_id;
};

// Seals and opens one user's clips with one data key, which it shares.
class ClipSealer {
public:
    ClipSealer() = default;
    // Invalid when the key is null or user_id no UUID.
    ClipSealer(std::shared_ptr<const DataKey> key, const QString& user_id);

    bool is_valid() const { return key != nullptr; }
    QUuid key_id() const { return key ? key->id() : QUuid(); }
    // The sealed form, sealed_overhead bytes longer than the clip's UTF-8; empty when invalid.
    QByteArray seal(QStringView clip) const;
    OpenedClip open(QByteArrayView sealed) const;

private:
    std::shared_ptr<const DataKey> key;
    // "vantrel-clip-v1", the user id's text, the key id's bytes (the last 16).
    QByteArray associated;
};

// bytea in PostgREST's and Realtime's text form, "\x" and lower case hex.
QString to_bytea_text(QByteArrayView bytes);
// Upper case hex too; nothing unless it is "\x" and an even number of hex digits.
std::optional<QByteArray> from_bytea_text(QStringView text);

// A new passphrase needs at least this many characters (code points).
constexpr qsizetype min_passphrase_length = 10;
enum class PassphraseStrength { TooShort, Weak, Fair, Strong };
// A rough hint from the length and the kinds of characters (lower case, upper case, digits,
// others), not an estimate of how long a guess takes: it cannot tell a dictionary word or a
// pattern. Long wins: a phrase of several words is strong.
PassphraseStrength passphrase_strength(QStringView passphrase);
// "too short (at least 10 characters)", "weak", "fair", "strong".
QString strength_hint(PassphraseStrength strength);

} // namespace vault
