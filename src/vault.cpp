#include "vault.h"

#include <QJsonValue>
#include <QSet>
#include <QStringEncoder>
#include <algorithm>
#include <array>
#include <cstring>
#include <sodium.h>
#include <type_traits>
#include <utility>

static_assert(!std::is_copy_constructible_v<vault::DataKey>);
static_assert(std::is_nothrow_move_constructible_v<vault::DataKey>);
static_assert(vault::DataKey::size == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(vault::KeyRow::salt_size == crypto_pwhash_SALTBYTES);
static_assert(vault::KeyRow::wrapped_key_size == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES +
                                                     vault::DataKey::size +
                                                     crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(vault::sealed_overhead == 1 + 16 + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES +
                                            crypto_aead_xchacha20poly1305_ietf_ABYTES);

namespace vault {

namespace {

constexpr char clip_version = 1;
constexpr qsizetype key_id_offset = 1;
constexpr qsizetype nonce_offset = key_id_offset + 16;
constexpr qsizetype cipher_offset = nonce_offset + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr QByteArrayView clip_context("vantrel-clip-v1");
constexpr QByteArrayView key_context("vantrel-key-v1");

// Bounds on a row's Argon2id cost (see KdfParams::acceptable).
constexpr qint64 max_mem_limit = qint64(1) << 30;
constexpr qint64 max_ops_limit = 32;
constexpr qint64 max_work = 4 * max_mem_limit;

const unsigned char* bytes_of(QByteArrayView view) {
    return reinterpret_cast<const unsigned char*>(view.data());
}
unsigned char* bytes_of(QByteArray& array) {
    return reinterpret_cast<unsigned char*>(array.data());
}

// Zeroes what our own copy of a secret held before it goes back to the heap.
void wipe(QByteArray& array) {
    if (!array.isEmpty() && array.isDetached())
        sodium_memzero(array.data(), size_t(array.size()));
    array.clear();
}

// The user id as the associated data holds it (lower case UUID text without braces); nothing when
// it is no UUID.
std::optional<QByteArray> user_id_text(const QString& user_id) {
    const QUuid uuid = QUuid::fromString(user_id);
    if (uuid.isNull())
        return std::nullopt;
    return uuid.toByteArray(QUuid::WithoutBraces);
}

QByteArray associated_data(QByteArrayView context, const QByteArray& user, const QUuid& key_id) {
    QByteArray data;
    data.reserve(context.size() + user.size() + 16);
    data.append(context).append(user).append(key_id.toRfc4122());
    return data;
}

// The passphrase as UTF-8 in guarded memory, composed (NFC) so that the same text typed
// elsewhere gives the same bytes. The composed copy we made is wiped; the caller's string is
// theirs to keep.
struct PassphraseBytes {
    SecretBytes buffer;
    qsizetype length = 0;
};
PassphraseBytes passphrase_bytes(const QString& passphrase) {
    QString composed = passphrase.normalized(QString::NormalizationForm_C);
    QStringEncoder encoder(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
    PassphraseBytes out;
    out.buffer = SecretBytes(std::max<qsizetype>(1, encoder.requiredSpace(composed.size())));
    if (!out.buffer.is_null()) {
        char* start = reinterpret_cast<char*>(out.buffer.data());
        out.length = encoder.appendToBuffer(start, composed) - start;
    }
    if (composed.constData() != passphrase.constData() && composed.isDetached())
        sodium_memzero(composed.data(), size_t(composed.size()) * sizeof(QChar));
    return out;
}

qsizetype code_points(QStringView text) {
    qsizetype count = 0;
    for (const QChar c : text)
        count += c.isLowSurrogate() ? 0 : 1;
    return count;
}

// The key that wraps the data key, from the passphrase and the row's salt and limits. The limits
// have been checked.
KeyStatus derive_wrapping_key(const QString& passphrase, QByteArrayView salt,
                              const KdfParams& params, SecretBytes& derived) {
    const PassphraseBytes secret = passphrase_bytes(passphrase);
    derived = SecretBytes(crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
    if (secret.buffer.is_null() || derived.is_null())
        return KeyStatus::OutOfMemory;
    if (crypto_pwhash(derived.data(), size_t(derived.size()),
                      reinterpret_cast<const char*>(secret.buffer.data()),
                      (unsigned long long)secret.length, bytes_of(salt),
                      (unsigned long long)params.ops_limit, size_t(params.mem_limit),
                      crypto_pwhash_ALG_ARGON2ID13) != 0)
        return KeyStatus::OutOfMemory; // the limits are in range: only the memory can fail
    return KeyStatus::Ok;
}

// A hex digit's value, -1 for anything else; a table, since a start may decode 100,000 rows.
constexpr auto hex_values = [] {
    std::array<signed char, 128> values{};
    for (auto& v : values)
        v = -1;
    for (int c = 0; c < 10; ++c)
        values['0' + c] = static_cast<signed char>(c);
    for (int c = 0; c < 6; ++c) {
        values['a' + c] = static_cast<signed char>(10 + c);
        values['A' + c] = static_cast<signed char>(10 + c);
    }
    return values;
}();
int hex_value(char16_t c) {
    return c < 128 ? hex_values[c] : -1;
}

std::optional<QByteArray> bytea_member(const QJsonObject& json, QLatin1StringView name) {
    const QJsonValue value = json.value(name);
    if (!value.isString())
        return std::nullopt;
    return from_bytea_text(value.toString());
}

// A JSON number that is a whole number a qint64 holds exactly (bigint through PostgREST).
std::optional<qint64> whole_member(const QJsonObject& json, QLatin1StringView name) {
    const QJsonValue value = json.value(name);
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    constexpr double limit = 9007199254740992.0; // 2^53
    if (!(number >= -limit && number <= limit) || number != double(qint64(number)))
        return std::nullopt;
    return qint64(number);
}

} // namespace

// DataKey's private constructor, for the functions below.
struct KeyAccess {
    static DataKey make(const QUuid& id, SecretBytes bytes) {
        return DataKey(id, std::move(bytes));
    }
};

bool init() {
    static const bool started = sodium_init() >= 0;
    return started;
}

SecretBytes::SecretBytes(qsizetype size) {
    if (size <= 0 || !init())
        return;
    bytes = static_cast<unsigned char*>(sodium_malloc(size_t(size)));
    if (!bytes)
        return;
    sodium_memzero(bytes, size_t(size));
    length = size;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : bytes(std::exchange(other.bytes, nullptr)), length(std::exchange(other.length, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        SecretBytes old(std::move(*this));
        bytes = std::exchange(other.bytes, nullptr);
        length = std::exchange(other.length, 0);
    }
    return *this;
}

SecretBytes::~SecretBytes() {
    if (bytes)
        sodium_free(bytes); // makes it writable again, zeroes, unlocks and unmaps it
}

void SecretBytes::make_read_only() {
    if (bytes)
        sodium_mprotect_readonly(bytes);
}

DataKey::DataKey(const QUuid& id, SecretBytes bytes) : key_id(id), secret(std::move(bytes)) {
    secret.make_read_only();
}

DataKey DataKey::generate() {
    SecretBytes bytes(size);
    if (bytes.is_null())
        return {};
    crypto_aead_xchacha20poly1305_ietf_keygen(bytes.data());
    // A version 4 UUID from libsodium's generator rather than QUuid's.
    unsigned char id[16];
    randombytes_buf(id, sizeof id);
    id[6] = (id[6] & 0x0f) | 0x40;
    id[8] = (id[8] & 0x3f) | 0x80;
    return DataKey(QUuid::fromRfc4122(QByteArrayView(id, sizeof id)), std::move(bytes));
}

DataKey DataKey::from_bytes(const QUuid& id, QByteArrayView raw) {
    if (id.isNull() || raw.size() != size)
        return {};
    SecretBytes bytes(size);
    if (bytes.is_null())
        return {};
    std::memcpy(bytes.data(), raw.data(), size_t(size));
    return DataKey(id, std::move(bytes));
}

KdfParams KdfParams::defaults() {
    return {qint64(crypto_pwhash_OPSLIMIT_MODERATE), qint64(crypto_pwhash_MEMLIMIT_MODERATE)};
}

bool KdfParams::acceptable() const {
    return ops_limit >= qint64(crypto_pwhash_OPSLIMIT_MIN) && ops_limit <= max_ops_limit &&
           mem_limit >= qint64(crypto_pwhash_MEMLIMIT_MIN) && mem_limit <= max_mem_limit &&
           ops_limit * mem_limit <= max_work;
}

QJsonObject KeyRow::to_json() const {
    return {{QStringLiteral("key_id"), key_id.toString(QUuid::WithoutBraces)},
            {QStringLiteral("wrapped_key"), to_bytea_text(wrapped_key)},
            {QStringLiteral("salt"), to_bytea_text(salt)},
            {QStringLiteral("ops_limit"), ops_limit},
            {QStringLiteral("mem_limit"), mem_limit},
            {QStringLiteral("algorithm"), algorithm}};
}

std::optional<KeyRow> KeyRow::from_json(const QJsonObject& json) {
    const QJsonValue id = json.value(QLatin1StringView("key_id"));
    const QJsonValue algorithm = json.value(QLatin1StringView("algorithm"));
    const auto wrapped = bytea_member(json, QLatin1StringView("wrapped_key"));
    const auto salt = bytea_member(json, QLatin1StringView("salt"));
    const auto ops = whole_member(json, QLatin1StringView("ops_limit"));
    const auto mem = whole_member(json, QLatin1StringView("mem_limit"));
    if (!id.isString() || !algorithm.isString() || !wrapped || !salt || !ops || !mem)
        return std::nullopt;
    KeyRow row;
    row.key_id = QUuid::fromString(id.toString());
    if (row.key_id.isNull())
        return std::nullopt;
    row.wrapped_key = *wrapped;
    row.salt = *salt;
    row.ops_limit = *ops;
    row.mem_limit = *mem;
    row.algorithm = algorithm.toString();
    return row;
}

WrappedKey wrap_key(const DataKey& key, const QString& passphrase, const QString& user_id,
                    const KdfParams& params) {
    if (!init())
        return {KeyStatus::Unavailable, {}};
    const auto user = user_id_text(user_id);
    if (key.is_null() || !user || !params.acceptable() ||
        code_points(passphrase) < min_passphrase_length)
        return {KeyStatus::BadArgument, {}};

    KeyRow row;
    row.key_id = key.id();
    row.ops_limit = params.ops_limit;
    row.mem_limit = params.mem_limit;
    row.salt = QByteArray(KeyRow::salt_size, Qt::Uninitialized);
    randombytes_buf(row.salt.data(), size_t(row.salt.size()));

    SecretBytes wrapping;
    if (const KeyStatus status = derive_wrapping_key(passphrase, row.salt, params, wrapping);
        status != KeyStatus::Ok)
        return {status, {}};
    row.wrapped_key = QByteArray(KeyRow::wrapped_key_size, Qt::Uninitialized);
    unsigned char* nonce = bytes_of(row.wrapped_key);
    randombytes_buf(nonce, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
    const QByteArray associated = associated_data(key_context, *user, key.id());
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        nonce + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, nullptr, bytes_of(key.bytes()),
        size_t(DataKey::size), bytes_of(associated), size_t(associated.size()), nullptr, nonce,
        wrapping.data());
    return {KeyStatus::Ok, std::move(row)};
}

NewKey create_key(const QString& passphrase, const QString& user_id, const KdfParams& params) {
    if (!init())
        return {KeyStatus::Unavailable, {}, {}};
    DataKey key = DataKey::generate();
    WrappedKey wrapped = wrap_key(key, passphrase, user_id, params);
    if (wrapped.status != KeyStatus::Ok)
        return {wrapped.status, {}, {}};
    return {KeyStatus::Ok, std::move(key), std::move(wrapped.row)};
}

UnwrappedKey unwrap_key(const KeyRow& row, const QString& passphrase, const QString& user_id) {
    if (!init())
        return {KeyStatus::Unavailable, {}};
    const auto user = user_id_text(user_id);
    if (!user)
        return {KeyStatus::BadArgument, {}};
    const KdfParams params{row.ops_limit, row.mem_limit};
    if (row.algorithm != KeyRow::algorithm_argon2id_xchacha || row.key_id.isNull() ||
        row.salt.size() != KeyRow::salt_size ||
        row.wrapped_key.size() != KeyRow::wrapped_key_size || !params.acceptable())
        return {KeyStatus::RefusedRow, {}};

    SecretBytes wrapping;
    if (const KeyStatus status = derive_wrapping_key(passphrase, row.salt, params, wrapping);
        status != KeyStatus::Ok)
        return {status, {}};
    SecretBytes key(DataKey::size);
    if (key.is_null())
        return {KeyStatus::OutOfMemory, {}};
    const QByteArray associated = associated_data(key_context, *user, row.key_id);
    const unsigned char* nonce = bytes_of(row.wrapped_key);
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            key.data(), nullptr, nullptr, nonce + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
            size_t(KeyRow::wrapped_key_size - crypto_aead_xchacha20poly1305_ietf_NPUBBYTES),
            bytes_of(associated), size_t(associated.size()), nonce, wrapping.data()) != 0)
        return {KeyStatus::WrongPassphrase, {}};
    return {KeyStatus::Ok, KeyAccess::make(row.key_id, std::move(key))};
}

ClipSealer::ClipSealer(std::shared_ptr<const DataKey> data_key, const QString& user_id) {
    const auto user = user_id_text(user_id);
    if (!data_key || data_key->is_null() || !user || !init())
        return;
    associated = associated_data(clip_context, *user, data_key->id());
    key = std::move(data_key);
}

QByteArray ClipSealer::seal(QStringView clip) const {
    if (!key)
        return {};
    QByteArray plain = clip.toUtf8();
    QByteArray sealed(sealed_overhead + plain.size(), Qt::Uninitialized);
    unsigned char* out = bytes_of(sealed);
    out[0] = clip_version;
    std::memcpy(out + key_id_offset, associated.constData() + associated.size() - 16, 16);
    randombytes_buf(out + nonce_offset, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        out + cipher_offset, nullptr, bytes_of(plain), size_t(plain.size()), bytes_of(associated),
        size_t(associated.size()), nullptr, out + nonce_offset, bytes_of(key->bytes()));
    wipe(plain);
    return sealed;
}

OpenedClip ClipSealer::open(QByteArrayView sealed) const {
    OpenedClip opened;
    if (!key || sealed.size() < sealed_overhead || sealed[0] != clip_version)
        return opened;
    const unsigned char* in = bytes_of(sealed);
    if (std::memcmp(in + key_id_offset, associated.constData() + associated.size() - 16, 16) != 0) {
        opened.status = OpenStatus::OtherKey;
        opened.key_id = QUuid::fromRfc4122(sealed.sliced(key_id_offset, 16));
        return opened;
    }
    const qsizetype text_size = sealed.size() - sealed_overhead;
    // Small clips (most of them) are opened on the stack; every buffer is wiped after.
    unsigned char small[1024];
    QByteArray large;
    unsigned char* plain = small;
    if (text_size > qsizetype(sizeof small)) {
        large = QByteArray(text_size, Qt::Uninitialized);
        plain = bytes_of(large);
    }
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            plain, nullptr, nullptr, in + cipher_offset, size_t(sealed.size() - cipher_offset),
            bytes_of(associated), size_t(associated.size()), in + nonce_offset,
            bytes_of(key->bytes())) == 0) {
        opened.status = OpenStatus::Opened;
        opened.text = QString::fromUtf8(reinterpret_cast<const char*>(plain), text_size);
    }
    sodium_memzero(plain, size_t(text_size));
    return opened;
}

QString to_bytea_text(QByteArrayView bytes) {
    static constexpr char16_t digits[] = u"0123456789abcdef";
    QString text(2 + 2 * bytes.size(), Qt::Uninitialized);
    QChar* out = text.data();
    *out++ = u'\\';
    *out++ = u'x';
    for (const char byte : bytes) {
        const auto b = static_cast<unsigned char>(byte);
        *out++ = QChar(digits[b >> 4]);
        *out++ = QChar(digits[b & 0x0f]);
    }
    return text;
}

std::optional<QByteArray> from_bytea_text(QStringView text) {
    if (text.size() < 2 || text[0] != u'\\' || text[1] != u'x' || text.size() % 2 != 0)
        return std::nullopt;
    QByteArray bytes((text.size() - 2) / 2, Qt::Uninitialized);
    char* out = bytes.data();
    for (qsizetype i = 2; i < text.size(); i += 2) {
        const int high = hex_value(text[i].unicode());
        const int low = hex_value(text[i + 1].unicode());
        if ((high | low) < 0)
            return std::nullopt;
        *out++ = char(high << 4 | low);
    }
    return bytes;
}

PassphraseStrength passphrase_strength(QStringView passphrase) {
    const qsizetype length = code_points(passphrase);
    if (length < min_passphrase_length)
        return PassphraseStrength::TooShort;
    bool lower = false, upper = false, digit = false, other = false;
    for (const QChar c : passphrase) {
        if (c.isLower())
            lower = true;
        else if (c.isUpper())
            upper = true;
        else if (c.isDigit())
            digit = true;
        else
            other = true;
    }
    const int kinds = int(lower) + int(upper) + int(digit) + int(other);
    // The same few characters over and over ("aaaaaaaaaaaa", "abababab...") are weak at any length.
    QSet<char32_t> distinct;
    for (const char32_t c : passphrase.toUcs4())
        distinct.insert(c);
    if (distinct.size() < 5)
        return PassphraseStrength::Weak;
    if (length >= 20 || (length >= 14 && kinds >= 3))
        return PassphraseStrength::Strong;
    if (length >= 14 || kinds >= 3)
        return PassphraseStrength::Fair;
    return PassphraseStrength::Weak;
}

QString strength_hint(PassphraseStrength strength) {
    switch (strength) {
    case PassphraseStrength::TooShort:
        return QStringLiteral("too short (at least %1 characters)").arg(min_passphrase_length);
    case PassphraseStrength::Weak:
        return QStringLiteral("weak");
    case PassphraseStrength::Fair:
        return QStringLiteral("fair");
    case PassphraseStrength::Strong:
        return QStringLiteral("strong");
    }
    return {};
}

} // namespace vault
