// The desktop side's own settings file: defaults where it is missing, broken or silent, and what
// is saved comes back, in a file only its owner can read.

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include "preferences.h"

class PreferencesTest : public QObject {
    Q_OBJECT

private slots:
    void defaults_where_the_file_says_nothing_data();
    void defaults_where_the_file_says_nothing();
    void saved_preferences_come_back();
};

void PreferencesTest::defaults_where_the_file_says_nothing_data() {
    QTest::addColumn<QByteArray>("content"); // "-": no file at all
    QTest::newRow("no file") << QByteArray("-");
    QTest::newRow("not JSON") << QByteArray("shortcut=Ctrl+X");
    QTest::newRow("an array") << QByteArray(R"(["Ctrl+X"])");
    QTest::newRow("members of other types")
        << QByteArray(R"({"shortcut":5,"paste_after_choosing":"no","paste_keys":null})");
}

void PreferencesTest::defaults_where_the_file_says_nothing() {
    QFETCH(QByteArray, content);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("preferences.json"));
    if (content != "-") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    const Preferences loaded = Preferences::load(path);
    QCOMPARE(loaded.shortcut, QStringLiteral("Ctrl+Alt+V"));
    QVERIFY(loaded.paste_after_choosing);
    QCOMPARE(loaded.paste_keys, QStringLiteral("Ctrl+V"));
    QVERIFY(!loaded.tray_note_shown);
}

void PreferencesTest::saved_preferences_come_back() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("config/vantrel/preferences.json"));
    Preferences preferences;
    preferences.shortcut.clear(); // turned off
    preferences.paste_after_choosing = false;
    preferences.paste_keys = QStringLiteral("Shift+Insert");
    preferences.tray_note_shown = true;
    preferences.save(path);
    const Preferences loaded = Preferences::load(path);
    QCOMPARE(loaded.shortcut, QString());
    QVERIFY(!loaded.paste_after_choosing);
    QCOMPARE(loaded.paste_keys, QStringLiteral("Shift+Insert"));
    QVERIFY(loaded.tray_note_shown);
    QCOMPARE(QFileInfo(path).permissions() & 0x7077, QFile::ReadOwner | QFile::WriteOwner);
    QCOMPARE(QFileInfo(QFileInfo(path).absolutePath()).permissions() & 0x7077,
             QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QTEST_GUILESS_MAIN(PreferencesTest)
#include "test_preferences.moc"
