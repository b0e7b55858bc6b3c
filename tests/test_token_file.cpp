#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include "token_file.h"

class TokenFileTest : public QObject {
    Q_OBJECT

private slots:
    void init() { dir.emplace(); }
    void write_and_read_back_data();
    void write_and_read_back();
    void replacing_a_readable_file_makes_it_private();
    void temporary_file_is_private_from_the_start();
    void pair_written_and_read_back();
    void read_data();
    void read();
    void read_unusable_path();
    void write_failure_data();
    void write_failure();
    void remove();

private:
    std::optional<QTemporaryDir> dir; // a fresh one for every test function and row
    QString in_dir(const QString& name) const { return dir->filePath(name); }
    QString token_path() const { return in_dir(QStringLiteral(".vantrel_auth_token.json")); }
};

namespace {

int mode_of(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

QByteArray contents(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void put(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// An mtime well in the past, so that any write during the test would show.
const QDateTime old_time = QDateTime(QDate(2020, 1, 2), QTime(3, 4, 5), Qt::UTC);

void age(const QString& path) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.setFileTime(old_time, QFileDevice::FileModificationTime));
}

} // namespace

void TokenFileTest::write_and_read_back_data() {
    QTest::addColumn<QString>("token");
    QTest::addColumn<QByteArray>("text");

    const auto row = [](const char* name, const QString& token, const char* value) {
        QTest::newRow(name) << token
                            << QByteArray("{\"access_token\": \"") + value + QByteArray("\"}");
    };
    row("plain ascii", "eyJhbGciOi.J9-abc_DEF.123", "eyJhbGciOi.J9-abc_DEF.123");
    row("solidus and others unescaped", "a/b+c=d~' <>", "a/b+c=d~' <>");
    row("quotation mark", "a\"b", "a\\\"b");
    row("reverse solidus", "a\\b", "a\\\\b");
    row("short escapes", "\b\f\n\r\t", "\\b\\f\\n\\r\\t");
    row("other control characters", QString(QChar(0x0001)) + QChar(0x001f) + QChar(0x0000),
        "\\u0001\\u001f\\u0000");
    row("delete and non-ascii, lower-case hex",
        QString(QChar(0x007f)) + QChar(0x00e9) + QChar(0xabcd), "\\u007f\\u00e9\\uabcd");
    row("outside the basic plane as a surrogate pair", QString::fromUcs4(U"x\U0001F600y"),
        "x\\ud83d\\ude00y");
    row("empty", "", "");
}

// Every token comes back unchanged, from a file of exactly the expected ASCII bytes, mode 0600.
void TokenFileTest::write_and_read_back() {
    QFETCH(QString, token);
    QFETCH(QByteArray, text);

    QCOMPARE(token_file_text(token), text);
    write_token_file(token_path(), token);
    QCOMPARE(contents(token_path()), text);
    QCOMPARE(mode_of(token_path()), 0600);
    const std::optional<QString> read = read_token_file(token_path());
    QVERIFY(read.has_value());
    QCOMPARE(*read, token);
}

// With a refresh token the file holds both members, escaped alike; an old file without one
// still gives its access token and no refresh token.
void TokenFileTest::pair_written_and_read_back() {
    const QString refresh = QString::fromUcs4(U"r\"\\/\u00e9\U0001F600");
    const QByteArray text(
        R"({"access_token": "a\"b", "refresh_token": "r\"\\/\u00e9\ud83d\ude00"})");
    QCOMPARE(token_file_text("a\"b", refresh), text);
    write_token_file(token_path(), "a\"b", refresh);
    QCOMPARE(contents(token_path()), text);
    QCOMPARE(mode_of(token_path()), 0600);
    QCOMPARE(read_token_file(token_path()), QStringLiteral("a\"b"));
    QCOMPARE(read_refresh_token(token_path()), refresh);

    // Writing without one gives exactly the single-member text again.
    write_token_file(token_path(), "tok");
    QCOMPARE(contents(token_path()), QByteArray(R"({"access_token": "tok"})"));
    QCOMPARE(read_refresh_token(token_path()), QString());
    put(token_path(), R"({"access_token": "tok", "refresh_token": null})");
    QCOMPARE(read_refresh_token(token_path()), QString());
}

void TokenFileTest::replacing_a_readable_file_makes_it_private() {
    put(token_path(), "{\"access_token\": \"older and longer token\"}");
    QVERIFY(::chmod(QFile::encodeName(token_path()).constData(), 0644) == 0);
    write_token_file(token_path(), "new");
    QCOMPARE(mode_of(token_path()), 0600);
    QCOMPARE(contents(token_path()), QByteArray("{\"access_token\": \"new\"}"));
}

// Even with a umask that takes nothing away, the temporary file is 0600 while the token is in
// it, before the rename; and it lies beside the target, where the rename stays on one file system.
void TokenFileTest::temporary_file_is_private_from_the_start() {
    put(token_path(), "{\"access_token\": \"old\"}");
    QVERIFY(::chmod(QFile::encodeName(token_path()).constData(), 0644) == 0);
    const mode_t saved_umask = ::umask(0);
    QStringList temps;
    QList<int> modes;
    set_token_file_temp_hook([&](const QString& temp) {
        temps << temp;
        modes << mode_of(temp);
        QCOMPARE(contents(temp), QByteArray("{\"access_token\": \"secret\"}"));
    });
    write_token_file(token_path(), "secret");
    set_token_file_temp_hook({});
    ::umask(saved_umask);
    QCOMPARE(modes, QList<int>{0600});
    QCOMPARE(QFileInfo(temps[0]).absolutePath(), QFileInfo(token_path()).absolutePath());
    QVERIFY(!QFileInfo::exists(temps[0]));
    QCOMPARE(mode_of(token_path()), 0600);
}

void TokenFileTest::read_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expected"); // null: no token

    const QString none;
    QTest::newRow("other members ignored")
        << QByteArray("{\"user\": 1, \"access_token\": \"tok\"}") << "tok";
    QTest::newRow("written by hand")
        << QByteArray("\n{\n  \"access_token\" : \"tok\"\n}\n") << "tok";
    QTest::newRow("empty file") << QByteArray() << none;
    QTest::newRow("invalid json") << QByteArray("{\"access_token\": \"tok\"") << none;
    QTest::newRow("array") << QByteArray("[\"tok\"]") << none;
    QTest::newRow("bare string") << QByteArray("\"tok\"") << none;
    QTest::newRow("no member") << QByteArray("{}") << none;
    QTest::newRow("null") << QByteArray("{\"access_token\": null}") << none;
    QTest::newRow("number") << QByteArray("{\"access_token\": 42}") << none;
    QTest::newRow("object") << QByteArray("{\"access_token\": {\"a\": \"b\"}}") << none;
}

// Reading gives the token or nothing, and never touches the file.
void TokenFileTest::read() {
    QFETCH(QByteArray, content);
    QFETCH(QString, expected);

    put(token_path(), content);
    age(token_path());
    const std::optional<QString> read = read_token_file(token_path());
    if (expected.isNull()) {
        QVERIFY(!read.has_value());
    } else {
        QVERIFY(read.has_value());
        QCOMPARE(*read, expected);
    }
    QCOMPARE(contents(token_path()), content);
    QCOMPARE(QFileInfo(token_path()).lastModified().toUTC(), old_time);
}

void TokenFileTest::read_unusable_path() {
    QVERIFY(!read_token_file(token_path()).has_value());
    QVERIFY(!QFileInfo::exists(token_path()));

    // A directory in the file's place cannot be read, even by root.
    QVERIFY(QDir(dir->path()).mkdir(QFileInfo(token_path()).fileName()));
    QVERIFY(!read_token_file(token_path()).has_value());
    QVERIFY(QFileInfo(token_path()).isDir());
    QVERIFY(QDir(token_path()).removeRecursively());

    if (::geteuid() == 0)
        return; // root reads a file of mode 000
    put(token_path(), "{\"access_token\": \"tok\"}");
    QVERIFY(::chmod(QFile::encodeName(token_path()).constData(), 0) == 0);
    QVERIFY(!read_token_file(token_path()).has_value());
    QCOMPARE(mode_of(token_path()), 0);
}

void TokenFileTest::write_failure_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("missing directory") << "missing/token.json";
    QTest::newRow("parent is a file") << "plain-file/token.json";
    QTest::newRow("directory in the file's place") << "a-directory";
}

void TokenFileTest::write_failure() {
    QFETCH(QString, name);
    const QString path = in_dir(name);
    put(in_dir("plain-file"), "x");
    QVERIFY(QDir(dir->path()).mkpath("a-directory/inside"));
    const QStringList before = QDir(dir->path()).entryList(QDir::AllEntries | QDir::Hidden);

    const QString token = QStringLiteral("secret-token-value");
    try {
        write_token_file(path, token);
        QFAIL("no error for an unwritable path");
    } catch (const TokenFileError& e) {
        const QString what = QString::fromUtf8(e.what());
        QVERIFY2(what.startsWith("Could not save " + path + ": "), e.what());
        QVERIFY2(!what.contains(token), e.what());
    }
    // Nothing left behind but the lock file: no temporary file, the directory intact.
    QStringList after = QDir(dir->path()).entryList(QDir::AllEntries | QDir::Hidden);
    after.removeAll(QFileInfo(path).fileName() + ".lock");
    QCOMPARE(after, before);
    QVERIFY(QFileInfo(in_dir("a-directory/inside")).isDir());
}

void TokenFileTest::remove() {
    write_token_file(token_path(), "tok");
    remove_token_file(token_path());
    QVERIFY(!QFileInfo::exists(token_path()));
    remove_token_file(token_path()); // missing: silent

    // A directory in the file's place cannot be removed as a file.
    QVERIFY(QDir(dir->path()).mkpath(token_path() + "/inside"));
    QVERIFY_THROWS_EXCEPTION(TokenFileError, remove_token_file(token_path()));
    QVERIFY(QFileInfo(token_path() + "/inside").isDir());
}

QTEST_GUILESS_MAIN(TokenFileTest)
#include "test_token_file.moc"
