// The vault: a data key wrapped for a passphrase comes back only with that passphrase and user,
// clips sealed with it open only for their user and key, and anything altered, malformed or
// hostile fails cleanly. Argon2id runs with tiny limits here, but once with the program's own.

#include <QJsonDocument>
#include <QTest>
#include <limits>

#include "vault.h"

using vault::KeyStatus;
using vault::OpenStatus;

Q_DECLARE_METATYPE(vault::KeyRow)
Q_DECLARE_METATYPE(vault::KeyStatus)
Q_DECLARE_METATYPE(vault::PassphraseStrength)

namespace {

const QString user_a = QStringLiteral("6f1c3b4e-0d6a-4b8e-9a51-2c7f0e9d1a23");
const QString user_b = QStringLiteral("0b7e8f21-54c3-4d19-8e2a-93f1c6d04b57");
// Composed "è" and "û" (NFC), as most keyboards type them.
const QString passphrase = QStringLiteral("Cr\u00e8me br\u00fbl\u00e9e at 9");
// Argon2id's smallest cost: the tests check the logic, not the cost.
const vault::KdfParams fast{1, 8192};

std::shared_ptr<const vault::DataKey> shared(vault::DataKey key) {
    return std::make_shared<const vault::DataKey>(std::move(key));
}

QByteArray flipped(QByteArray bytes, qsizetype index) {
    bytes[index] = char(bytes[index] ^ 0x01);
    return bytes;
}

} // namespace

class VaultTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void new_key_unwraps_with_its_passphrase();
    void unwrapping_data();
    void unwrapping();
    void new_passphrase_keeps_the_key();
    void altered_key_row_never_unwraps();
    void cost_limits_data();
    void cost_limits();
    void malformed_rows_are_refused_data();
    void malformed_rows_are_refused();
    void bad_arguments();
    void key_row_from_the_database_data();
    void key_row_from_the_database();
    void program_cost();
    void key_restored_from_its_bytes();
    void clip_round_trip_data();
    void clip_round_trip();
    void altered_clip_never_opens();
    void malformed_clips_data();
    void malformed_clips();
    void clip_of_another_user_or_key();
    void bytea_text_data();
    void bytea_text();
    void bad_bytea_text_data();
    void bad_bytea_text();
    void passphrase_strength_data();
    void passphrase_strength();

private:
    vault::KeyRow row;                         // user_a's key wrapped for passphrase, cheaply
    std::shared_ptr<const vault::DataKey> key; // the same key
    vault::ClipSealer sealer;                  // user_a's sealer with it
};

void VaultTest::initTestCase() {
    QVERIFY(vault::init());
    vault::NewKey made = vault::create_key(passphrase, user_a, fast);
    QCOMPARE(made.status, KeyStatus::Ok);
    row = made.row;
    key = shared(std::move(made.key));
    sealer = vault::ClipSealer(key, user_a);
    QVERIFY(sealer.is_valid());
}

void VaultTest::new_key_unwraps_with_its_passphrase() {
    QCOMPARE(row.key_id, key->id());
    QVERIFY(!row.key_id.isNull());
    QCOMPARE(row.key_id.version(), QUuid::Random);
    QCOMPARE(row.salt.size(), 16);
    QCOMPARE(row.wrapped_key.size(), 24 + 32 + 16);
    QCOMPARE(row.ops_limit, fast.ops_limit);
    QCOMPARE(row.mem_limit, fast.mem_limit);
    QCOMPARE(row.algorithm, QStringLiteral("argon2id13-xchacha20poly1305"));
    QVERIFY(!row.wrapped_key.contains(key->bytes().toByteArray()));

    // Through the database's JSON and back, then unwrapped: the same key.
    const auto back = vault::KeyRow::from_json(row.to_json());
    QVERIFY(back);
    QCOMPARE(*back, row);
    vault::UnwrappedKey unwrapped = vault::unwrap_key(*back, passphrase, user_a);
    QCOMPARE(unwrapped.status, KeyStatus::Ok);
    QCOMPARE(unwrapped.key.id(), key->id());
    QVERIFY(unwrapped.key.bytes() == key->bytes());
    const vault::ClipSealer other_computer(shared(std::move(unwrapped.key)), user_a);
    QCOMPARE(other_computer.open(sealer.seal(u"a clip")).text, QStringLiteral("a clip"));

    // Another new key shares nothing with this one.
    const vault::NewKey second = vault::create_key(passphrase, user_a, fast);
    QCOMPARE(second.status, KeyStatus::Ok);
    QVERIFY(second.key.id() != key->id());
    QVERIFY(second.key.bytes() != key->bytes());
    QVERIFY(second.row.salt != row.salt);
}

void VaultTest::unwrapping_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("user");
    QTest::addColumn<KeyStatus>("status");
    QTest::newRow("its passphrase") << passphrase << user_a << KeyStatus::Ok;
    QTest::newRow("the same text decomposed (NFD)")
        << passphrase.normalized(QString::NormalizationForm_D) << user_a << KeyStatus::Ok;
    QTest::newRow("the user id in upper case and braces")
        << passphrase << "{" + user_a.toUpper() + "}" << KeyStatus::Ok;
    QTest::newRow("one character off")
        << QString(passphrase).replace(u'9', u'8') << user_a << KeyStatus::WrongPassphrase;
    QTest::newRow("another case") << passphrase.toLower() << user_a << KeyStatus::WrongPassphrase;
    QTest::newRow("a space after it") << passphrase + " " << user_a << KeyStatus::WrongPassphrase;
    QTest::newRow("empty") << QString() << user_a << KeyStatus::WrongPassphrase;
    QTest::newRow("another user") << passphrase << user_b << KeyStatus::WrongPassphrase;
    QTest::newRow("a user id that is no UUID")
        << passphrase << QStringLiteral("user-a") << KeyStatus::BadArgument;
}

void VaultTest::unwrapping() {
    QFETCH(QString, typed);
    QFETCH(QString, user);
    QFETCH(KeyStatus, status);
    const vault::UnwrappedKey unwrapped = vault::unwrap_key(row, typed, user);
    QCOMPARE(unwrapped.status, status);
    QCOMPARE(unwrapped.key.is_null(), status != KeyStatus::Ok);
    if (status == KeyStatus::Ok)
        QVERIFY(unwrapped.key.bytes() == key->bytes());
}

void VaultTest::new_passphrase_keeps_the_key() {
    const QByteArray old_clip = sealer.seal(u"sealed before the change");
    const QString changed = QStringLiteral("a new passphrase, longer");
    const vault::WrappedKey rewrapped = vault::wrap_key(*key, changed, user_a, fast);
    QCOMPARE(rewrapped.status, KeyStatus::Ok);
    QCOMPARE(rewrapped.row.key_id, row.key_id);
    QVERIFY(rewrapped.row.salt != row.salt);
    QVERIFY(rewrapped.row.wrapped_key != row.wrapped_key);

    QCOMPARE(vault::unwrap_key(rewrapped.row, passphrase, user_a).status,
             KeyStatus::WrongPassphrase);
    vault::UnwrappedKey unwrapped = vault::unwrap_key(rewrapped.row, changed, user_a);
    QCOMPARE(unwrapped.status, KeyStatus::Ok);
    QCOMPARE(unwrapped.key.id(), row.key_id);
    const vault::ClipSealer reopened(shared(std::move(unwrapped.key)), user_a);
    const vault::OpenedClip opened = reopened.open(old_clip);
    QCOMPARE(opened.status, OpenStatus::Opened);
    QCOMPARE(opened.text, QStringLiteral("sealed before the change"));
}

// A single bit changed anywhere in what the backend holds gives no key: the wrong passphrase's
// answer, never another key and never a crash.
void VaultTest::altered_key_row_never_unwraps() {
    QList<std::pair<QString, vault::KeyRow>> altered;
    for (qsizetype i = 0; i < row.wrapped_key.size(); ++i) {
        vault::KeyRow changed = row;
        changed.wrapped_key = flipped(row.wrapped_key, i);
        altered.append({QStringLiteral("wrapped key byte %1").arg(i), changed});
    }
    for (qsizetype i = 0; i < row.salt.size(); ++i) {
        vault::KeyRow changed = row;
        changed.salt = flipped(row.salt, i);
        altered.append({QStringLiteral("salt byte %1").arg(i), changed});
    }
    vault::KeyRow changed = row;
    changed.ops_limit += 1;
    altered.append({QStringLiteral("one more pass"), changed});
    changed = row;
    changed.mem_limit *= 2;
    altered.append({QStringLiteral("twice the memory"), changed});
    changed = row;
    changed.key_id = QUuid::createUuid();
    altered.append({QStringLiteral("another key id"), changed});

    for (const auto& [what, altered_row] : altered) {
        const vault::UnwrappedKey unwrapped = vault::unwrap_key(altered_row, passphrase, user_a);
        if (unwrapped.status != KeyStatus::WrongPassphrase || !unwrapped.key.is_null())
            QFAIL(qPrintable(what + QStringLiteral(": not refused")));
    }
}

void VaultTest::cost_limits_data() {
    QTest::addColumn<qint64>("ops");
    QTest::addColumn<qint64>("mem");
    QTest::addColumn<bool>("acceptable");
    constexpr qint64 mib = 1 << 20, gib = qint64(1) << 30;
    QTest::newRow("libsodium's smallest") << qint64(1) << qint64(8192) << true;
    QTest::newRow("4 passes over 1 GiB") << qint64(4) << gib << true;
    QTest::newRow("32 passes over 128 MiB") << qint64(32) << 128 * mib << true;
    QTest::newRow("100 GiB") << qint64(1) << 100 * gib << false;
    QTest::newRow("just over 1 GiB") << qint64(1) << gib + 1024 << false;
    QTest::newRow("a billion passes") << qint64(1000000000) << qint64(8192) << false;
    QTest::newRow("33 passes") << qint64(33) << 8 * mib << false;
    QTest::newRow("5 passes over 1 GiB") << qint64(5) << gib << false;
    QTest::newRow("no pass") << qint64(0) << 64 * mib << false;
    QTest::newRow("negative passes") << qint64(-3) << 64 * mib << false;
    QTest::newRow("under 8 KiB") << qint64(3) << qint64(4096) << false;
    QTest::newRow("negative memory") << qint64(3) << qint64(-1) << false;
    QTest::newRow("the largest numbers")
        << std::numeric_limits<qint64>::max() << std::numeric_limits<qint64>::max() << false;
}

// A row asking for more than the bounds is refused before Argon2id runs: without the bound the
// first rows would allocate 100 GiB or run for hours.
void VaultTest::cost_limits() {
    QFETCH(qint64, ops);
    QFETCH(qint64, mem);
    QFETCH(bool, acceptable);
    QCOMPARE((vault::KdfParams{ops, mem}.acceptable()), acceptable);
    if (acceptable)
        return; // unwrapping at these costs takes seconds and up to 1 GiB: not here
    vault::KeyRow hostile = row;
    hostile.ops_limit = ops;
    hostile.mem_limit = mem;
    QCOMPARE(vault::unwrap_key(hostile, passphrase, user_a).status, KeyStatus::RefusedRow);
    QCOMPARE(vault::wrap_key(*key, passphrase, user_a, {ops, mem}).status, KeyStatus::BadArgument);
}

void VaultTest::malformed_rows_are_refused_data() {
    QTest::addColumn<vault::KeyRow>("malformed");
    vault::KeyRow changed = row;
    changed.salt.chop(1);
    QTest::newRow("salt of 15 bytes") << changed;
    changed = row;
    changed.salt.append('\0');
    QTest::newRow("salt of 17 bytes") << changed;
    changed = row;
    changed.wrapped_key.chop(1);
    QTest::newRow("wrapped key a byte short") << changed;
    changed = row;
    changed.wrapped_key.append('\0');
    QTest::newRow("wrapped key a byte long") << changed;
    changed = row;
    changed.wrapped_key.clear();
    QTest::newRow("no wrapped key") << changed;
    changed = row;
    changed.algorithm = QStringLiteral("argon2i13-xchacha20poly1305");
    QTest::newRow("another algorithm") << changed;
    changed = row;
    changed.key_id = QUuid();
    QTest::newRow("null key id") << changed;
}

void VaultTest::malformed_rows_are_refused() {
    QFETCH(vault::KeyRow, malformed);
    const vault::UnwrappedKey unwrapped = vault::unwrap_key(malformed, passphrase, user_a);
    QCOMPARE(unwrapped.status, KeyStatus::RefusedRow);
    QVERIFY(unwrapped.key.is_null());
}

void VaultTest::bad_arguments() {
    // Nine characters, ten UTF-16 units: the length is counted in characters.
    const QString nine = QStringLiteral("abcdefgh\U0001F600");
    QCOMPARE(vault::create_key(nine, user_a, fast).status, KeyStatus::BadArgument);
    QCOMPARE(vault::create_key(nine + "!", user_a, fast).status, KeyStatus::Ok);
    QCOMPARE(vault::create_key(passphrase, QStringLiteral("not a uuid"), fast).status,
             KeyStatus::BadArgument);
    QCOMPARE(vault::create_key(passphrase, QUuid().toString(), fast).status,
             KeyStatus::BadArgument);
    QCOMPARE(vault::wrap_key(vault::DataKey(), passphrase, user_a, fast).status,
             KeyStatus::BadArgument);

    const vault::ClipSealer without_key(nullptr, user_a);
    const vault::ClipSealer without_user(key, QStringLiteral("user-a"));
    for (const vault::ClipSealer* invalid : {&without_key, &without_user}) {
        QVERIFY(!invalid->is_valid());
        QVERIFY(invalid->seal(u"a clip").isEmpty());
        QCOMPARE(invalid->open(sealer.seal(u"a clip")).status, OpenStatus::Damaged);
    }
}

void VaultTest::key_row_from_the_database_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("valid");
    // A row as PostgREST answers it.
    const QByteArray good = R"({"user_id":"6f1c3b4e-0d6a-4b8e-9a51-2c7f0e9d1a23",
        "key_id":"9d2c7a10-3b4f-4e6a-8c1d-0f5e2b7a9c34",
        "wrapped_key":"\\x000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f4041424344454647",
        "salt":"\\x00112233445566778899AABBCCDDEEFF","ops_limit":3,"mem_limit":268435456,
        "algorithm":"argon2id13-xchacha20poly1305","updated_at":"2026-12-18T11:00:00.123+00:00"})";
    QTest::newRow("as PostgREST answers") << good << true;
    const auto without = [&](const char* member) {
        QJsonObject object = QJsonDocument::fromJson(good).object();
        object.remove(QLatin1StringView(member));
        return QJsonDocument(object).toJson();
    };
    const auto with = [&](const char* member, const QJsonValue& value) {
        QJsonObject object = QJsonDocument::fromJson(good).object();
        object.insert(QLatin1StringView(member), value);
        return QJsonDocument(object).toJson();
    };
    for (const char* member :
         {"key_id", "wrapped_key", "salt", "ops_limit", "mem_limit", "algorithm"})
        QTest::addRow("no %s", member) << without(member) << false;
    QTest::newRow("key id no UUID") << with("key_id", "key-1") << false;
    QTest::newRow("key id a number") << with("key_id", 7) << false;
    QTest::newRow("wrapped key without \\x") << with("wrapped_key", "000102") << false;
    QTest::newRow("wrapped key as base64") << with("wrapped_key", "AAECAw==") << false;
    QTest::newRow("salt with an odd digit") << with("salt", "\\x001") << false;
    QTest::newRow("ops limit as text") << with("ops_limit", "3") << false;
    QTest::newRow("ops limit 3.5") << with("ops_limit", 3.5) << false;
    QTest::newRow("mem limit 1e300") << with("mem_limit", 1e300) << false;
    QTest::newRow("mem limit null") << with("mem_limit", QJsonValue::Null) << false;
    QTest::newRow("algorithm a number") << with("algorithm", 1) << false;
}

void VaultTest::key_row_from_the_database() {
    QFETCH(QByteArray, json);
    QFETCH(bool, valid);
    QJsonParseError error;
    const QJsonObject object = QJsonDocument::fromJson(json, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    const auto parsed = vault::KeyRow::from_json(object);
    QCOMPARE(parsed.has_value(), valid);
    if (!valid)
        return;
    QCOMPARE(parsed->key_id, QUuid(QStringLiteral("9d2c7a10-3b4f-4e6a-8c1d-0f5e2b7a9c34")));
    QCOMPARE(parsed->wrapped_key.size(), 72);
    QCOMPARE(parsed->wrapped_key.at(71), '\x47');
    QCOMPARE(parsed->salt, QByteArray::fromHex("00112233445566778899aabbccddeeff"));
    QCOMPARE(parsed->ops_limit, 3);
    QCOMPARE(parsed->mem_limit, 268435456);
    QCOMPARE(parsed->algorithm, QStringLiteral("argon2id13-xchacha20poly1305"));
    // What the program writes back has no user id: the database takes the signed-in user's.
    const QJsonObject written = parsed->to_json();
    QVERIFY(!written.contains(QStringLiteral("user_id")));
    QCOMPARE(written.value(QStringLiteral("salt")).toString(),
             QStringLiteral("\\x00112233445566778899aabbccddeeff"));
    QCOMPARE(written.value(QStringLiteral("mem_limit")).toInteger(), 268435456);
}

// The cost the program gives a new key: libsodium's moderate level, and a row with it unwraps.
void VaultTest::program_cost() {
    const vault::NewKey made = vault::create_key(passphrase, user_a);
    QCOMPARE(made.status, KeyStatus::Ok);
    QCOMPARE(made.row.ops_limit, 3);
    QCOMPARE(made.row.mem_limit, qint64(256) << 20);
    const vault::UnwrappedKey unwrapped = vault::unwrap_key(made.row, passphrase, user_a);
    QCOMPARE(unwrapped.status, KeyStatus::Ok);
    QVERIFY(unwrapped.key.bytes() == made.key.bytes());
}

void VaultTest::key_restored_from_its_bytes() {
    const QByteArray bytes = key->bytes().toByteArray();
    vault::DataKey restored = vault::DataKey::from_bytes(key->id(), bytes);
    QVERIFY(!restored.is_null());
    vault::DataKey moved = std::move(restored);
    QVERIFY(restored.is_null());
    const vault::ClipSealer reopened(shared(std::move(moved)), user_a);
    QCOMPARE(reopened.open(sealer.seal(u"kept in the secret store")).text,
             QStringLiteral("kept in the secret store"));

    QVERIFY(vault::DataKey::from_bytes(key->id(), bytes.left(31)).is_null());
    QVERIFY(vault::DataKey::from_bytes(key->id(), bytes + '\0').is_null());
    QVERIFY(vault::DataKey::from_bytes(QUuid(), bytes).is_null());
}

void VaultTest::clip_round_trip_data() {
    QTest::addColumn<QString>("clip");
    QTest::newRow("empty") << QString();
    QTest::newRow("a word") << QStringLiteral("hello");
    QTest::newRow("lines, tabs, a NUL and several scripts")
        << QStringLiteral("line 1\r\n\tЖ 中文 ✓\u0000 end\U0001F600");
    // The open buffer changes at 1,024 bytes of text.
    QTest::newRow("1,024 bytes") << QString(1024, u'x');
    QTest::newRow("1,025 bytes") << QString(1025, u'x');
    // The longest clip the program stores: 50,015 code points, each 4 bytes of UTF-8.
    QString longest;
    for (int i = 0; i < 50015; ++i)
        longest += QStringLiteral("\U0001F600");
    QTest::newRow("50,015 four-byte code points") << longest;
}

void VaultTest::clip_round_trip() {
    QFETCH(QString, clip);
    const QByteArray sealed = sealer.seal(clip);
    const qsizetype utf8 = clip.toUtf8().size();
    QCOMPARE(sealed.size(), vault::sealed_overhead + utf8);
    QVERIFY(sealed.size() <= vault::max_sealed_size);
    QCOMPARE(sealed.at(0), '\x01');
    QCOMPARE(sealed.mid(1, 16), key->id().toRfc4122());
    const vault::OpenedClip opened = sealer.open(sealed);
    QCOMPARE(opened.status, OpenStatus::Opened);
    QCOMPARE(opened.text, clip);

    // A fresh nonce each time: the same clip sealed twice differs, and both open.
    const QByteArray again = sealer.seal(clip);
    QVERIFY(again != sealed);
    QVERIFY(again.mid(17, 24) != sealed.mid(17, 24));
    QCOMPARE(sealer.open(again).text, clip);
    // As the backend's text form of bytea.
    const auto through_text = vault::from_bytea_text(vault::to_bytea_text(sealed));
    QVERIFY(through_text);
    QCOMPARE(sealer.open(*through_text).text, clip);
}

void VaultTest::altered_clip_never_opens() {
    const QByteArray sealed = sealer.seal(u"a password: hunter2");
    for (qsizetype i = 0; i < sealed.size(); ++i) {
        const vault::OpenedClip opened = sealer.open(flipped(sealed, i));
        // The key id's bytes name another key; anything else is damage.
        const OpenStatus expected = i >= 1 && i <= 16 ? OpenStatus::OtherKey : OpenStatus::Damaged;
        if (opened.status != expected || !opened.text.isEmpty())
            QFAIL(qPrintable(QStringLiteral("byte %1 altered: status %2, text \"%3\"")
                                 .arg(i)
                                 .arg(int(opened.status))
                                 .arg(opened.text)));
    }
}

void VaultTest::malformed_clips_data() {
    QTest::addColumn<QByteArray>("sealed");
    const QByteArray good = sealer.seal(u"a clip");
    QTest::newRow("nothing") << QByteArray();
    QTest::newRow("the version alone") << QByteArray(1, '\x01');
    QTest::newRow("a byte short of the shortest") << good.left(vault::sealed_overhead - 1);
    QTest::newRow("a byte short") << good.chopped(1);
    QTest::newRow("a byte more") << good + 'x';
    QByteArray version = good;
    version[0] = 2;
    QTest::newRow("version 2") << version;
    QTest::newRow("zeros") << QByteArray(good.size(), '\0');
}

void VaultTest::malformed_clips() {
    QFETCH(QByteArray, sealed);
    const vault::OpenedClip opened = sealer.open(sealed);
    QCOMPARE(opened.status, OpenStatus::Damaged);
    QVERIFY(opened.text.isEmpty());
}

// A sealed row moved to another user fails to open; one sealed under another key says which.
void VaultTest::clip_of_another_user_or_key() {
    const QByteArray sealed = sealer.seal(u"user a's clip");
    const vault::ClipSealer same_key_user_b(key, user_b);
    QCOMPARE(same_key_user_b.open(sealed).status, OpenStatus::Damaged);
    QCOMPARE(same_key_user_b.open(same_key_user_b.seal(u"b")).text, QStringLiteral("b"));

    const vault::ClipSealer user_b_own(shared(vault::DataKey::generate()), user_b);
    const vault::OpenedClip opened = user_b_own.open(sealed);
    QCOMPARE(opened.status, OpenStatus::OtherKey);
    QCOMPARE(opened.key_id, key->id());
    QVERIFY(opened.text.isEmpty());
    QCOMPARE(sealer.open(user_b_own.seal(u"user b's clip")).key_id, user_b_own.key_id());
}

void VaultTest::bytea_text_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QByteArray() << QStringLiteral("\\x");
    QTest::newRow("lower case hex")
        << QByteArray("\x00\xff\x10\xab", 4) << QStringLiteral("\\x00ff10ab");
    QByteArray every;
    for (int b = 0; b < 256; ++b)
        every += char(b);
    QTest::newRow("every byte") << every << vault::to_bytea_text(every);
}

void VaultTest::bytea_text() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(vault::to_bytea_text(bytes), text);
    QCOMPARE(vault::from_bytea_text(text), bytes);
    QCOMPARE(vault::from_bytea_text(text.toUpper().replace(u'X', u'x')), bytes);
    QCOMPARE(text.size(), 2 + 2 * bytes.size());
}

void VaultTest::bad_bytea_text_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("nothing") << QString();
    QTest::newRow("a backslash") << QStringLiteral("\\");
    QTest::newRow("no backslash") << QStringLiteral("x00");
    QTest::newRow("no prefix") << QStringLiteral("00ff");
    QTest::newRow("upper case X") << QStringLiteral("\\X00");
    QTest::newRow("an odd digit") << QStringLiteral("\\x00f");
    QTest::newRow("not hex") << QStringLiteral("\\x0g");
    QTest::newRow("a space") << QStringLiteral("\\x00 ff");
    QTest::newRow("a newline at the end") << QStringLiteral("\\x00\n");
    QTest::newRow("Arabic-Indic digits") << QStringLiteral("\\x\u0663\u0663");
    QTest::newRow("PostgreSQL's escape form") << QStringLiteral("abc\\000");
}

void VaultTest::bad_bytea_text() {
    QFETCH(QString, text);
    QVERIFY(!vault::from_bytea_text(text));
}

void VaultTest::passphrase_strength_data() {
    using vault::PassphraseStrength;
    QTest::addColumn<QString>("typed");
    QTest::addColumn<PassphraseStrength>("strength");
    QTest::addColumn<QString>("hint");
    const QString too_short = QStringLiteral("too short (at least 10 characters)");
    QTest::newRow("empty") << QString() << PassphraseStrength::TooShort << too_short;
    QTest::newRow("9 letters") << QStringLiteral("abcdefghi") << PassphraseStrength::TooShort
                               << too_short;
    QTest::newRow("9 emoji (18 UTF-16 units)")
        << QStringLiteral("\U0001F600\U0001F601\U0001F602\U0001F603\U0001F604\U0001F605"
                          "\U0001F606\U0001F607\U0001F608")
        << PassphraseStrength::TooShort << too_short;
    QTest::newRow("10 lower case letters")
        << QStringLiteral("abcdefghij") << PassphraseStrength::Weak << QStringLiteral("weak");
    QTest::newRow("one letter, repeated")
        << QString(30, u'a') << PassphraseStrength::Weak << QStringLiteral("weak");
    QTest::newRow("two letters, alternating") << QStringLiteral("abababababababababababab")
                                              << PassphraseStrength::Weak << QStringLiteral("weak");
    QTest::newRow("letters and digits")
        << QStringLiteral("password12") << PassphraseStrength::Weak << QStringLiteral("weak");
    QTest::newRow("three kinds") << QStringLiteral("Password12") << PassphraseStrength::Fair
                                 << QStringLiteral("fair");
    QTest::newRow("14 lower case letters")
        << QStringLiteral("lowercaseonlyx") << PassphraseStrength::Fair << QStringLiteral("fair");
    QTest::newRow("14 characters of four kinds")
        << QStringLiteral("Tr0ub4dor&3xyz") << PassphraseStrength::Strong
        << QStringLiteral("strong");
    QTest::newRow("four words") << QStringLiteral("correct horse battery staple")
                                << PassphraseStrength::Strong << QStringLiteral("strong");
}

void VaultTest::passphrase_strength() {
    QFETCH(QString, typed);
    QFETCH(vault::PassphraseStrength, strength);
    QFETCH(QString, hint);
    QCOMPARE(vault::passphrase_strength(typed), strength);
    QCOMPARE(vault::strength_hint(strength), hint);
}

QTEST_APPLESS_MAIN(VaultTest)
#include "test_vault.moc"
