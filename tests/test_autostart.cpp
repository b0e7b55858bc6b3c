// Start at login: the XDG autostart entry, read, written and removed in a temporary
// XDG_CONFIG_HOME.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <unistd.h>

#include "autostart.h"

namespace {

QByteArray file_bytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool write_file(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// The Exec value as a desktop reads it back: string escapes first, then the quoting rule.
QString unquote_exec(const QString& value) {
    QString unescaped;
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] == QLatin1Char('\\') && i + 1 < value.size()) {
            const QChar next = value[++i];
            unescaped += next == QLatin1Char('n') ? QChar('\n') : next;
        } else if (value[i] == QLatin1Char('%') && i + 1 < value.size() &&
                   value[i + 1] == QLatin1Char('%')) {
            unescaped += value[i++];
        } else {
            unescaped += value[i];
        }
    }
    if (!unescaped.startsWith(QLatin1Char('"')) || !unescaped.endsWith(QLatin1Char('"')))
        return QStringLiteral("<not quoted>");
    QString argument;
    for (qsizetype i = 1; i + 1 < unescaped.size(); ++i) {
        if (unescaped[i] == QLatin1Char('\\'))
            ++i;
        argument += unescaped[i];
    }
    return argument;
}

const QByteArray own_entry = "[Desktop Entry]\nType=Application\nExec=\"/usr/bin/vantrel\"\n";

} // namespace

class AutostartTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void default_entry_path_data();
    void default_entry_path();
    void enabled_reads_the_entry_data();
    void enabled_reads_the_entry();
    void on_writes_an_entry_that_starts_the_program();
    void off_removes_only_an_entry_that_is_on_data();
    void off_removes_only_an_entry_that_is_on();
    void exec_value_quotes_the_path_data();
    void exec_value_quotes_the_path();
    void failures_change_nothing_data();
    void failures_change_nothing();

private:
    QString entry() const { return config->filePath("autostart/" VANTREL_APP_ID ".desktop"); }
    std::unique_ptr<QTemporaryDir> config;
};

void AutostartTest::init() {
    config = std::make_unique<QTemporaryDir>();
    QVERIFY(config->isValid());
}

void AutostartTest::default_entry_path_data() {
    QTest::addColumn<QByteArray>("xdg_config_home");
    QTest::addColumn<QString>("expected"); // <home> stands for $HOME
    QTest::newRow("set") << QByteArray("/tmp/cfg")
                         << QStringLiteral("/tmp/cfg/autostart/" VANTREL_APP_ID ".desktop");
    QTest::newRow("unset") << QByteArray()
                           << QStringLiteral("<home>/.config/autostart/" VANTREL_APP_ID ".desktop");
    QTest::newRow("relative: ignored")
        << QByteArray("cfg")
        << QStringLiteral("<home>/.config/autostart/" VANTREL_APP_ID ".desktop");
}

void AutostartTest::default_entry_path() {
    QFETCH(QByteArray, xdg_config_home);
    QFETCH(QString, expected);
    const QByteArray old_home = qgetenv("HOME");
    const QByteArray old_config = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", config->path().toUtf8());
    if (xdg_config_home.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", xdg_config_home);
    const QString path = Autostart::default_entry_path();
    qputenv("HOME", old_home);
    if (old_config.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", old_config);
    QCOMPARE(path, QString(expected).replace(QStringLiteral("<home>"), config->path()));
}

void AutostartTest::enabled_reads_the_entry_data() {
    QTest::addColumn<QByteArray>("content"); // null: no file; "<dir>": a directory in its place
    QTest::addColumn<bool>("on");
    QTest::newRow("no entry") << QByteArray() << false;
    QTest::newRow("ours") << Autostart::entry_text(QStringLiteral("/usr/bin/vantrel")) << true;
    QTest::newRow("by hand, plain") << own_entry << true;
    QTest::newRow("by hand, Hidden=true") << own_entry + "Hidden=true\n" << false;
    QTest::newRow("by hand, Hidden=false") << own_entry + "Hidden=false\n" << true;
    QTest::newRow("by hand, GNOME switch off") << own_entry + "X-GNOME-Autostart-enabled=false\n"
                                               << false;
    QTest::newRow("Hidden=true in another group") << own_entry + "[Desktop Action x]\nHidden=true\n"
                                                  << true;
    QTest::newRow("not a desktop entry") << QByteArray("Exec=vantrel\n") << false;
    QTest::newRow("a directory") << QByteArray("<dir>") << false;
}

void AutostartTest::enabled_reads_the_entry() {
    QFETCH(QByteArray, content);
    QFETCH(bool, on);
    if (content == "<dir>")
        QVERIFY(QDir().mkpath(entry()));
    else if (!content.isNull())
        QVERIFY(write_file(entry(), content));
    QCOMPARE(Autostart(entry()).enabled(), on);
}

// A fresh config directory (no autostart folder yet): on makes the folder and an entry that
// starts the given program hidden (--hidden: only its tray icon, where there is a tray); on again
// replaces it.
void AutostartTest::on_writes_an_entry_that_starts_the_program() {
    Autostart autostart(entry());
    QVERIFY(autostart.set_enabled(true, QStringLiteral("/opt/my apps/vantrel")));
    QVERIFY(autostart.error_text().isEmpty());
    QVERIFY(autostart.enabled());
    const QByteArray text = file_bytes(entry());
    QVERIFY2(text.startsWith("[Desktop Entry]\n"), text.constData());
    QVERIFY(text.contains("\nType=Application\n"));
    QVERIFY(text.contains("\nName=Vantrel Cloud\n"));
    QVERIFY(text.contains("\nExec=\"/opt/my apps/vantrel\" --hidden\n"));
    QVERIFY(text.contains("\nIcon=" VANTREL_APP_ID "\n"));

    QVERIFY(autostart.set_enabled(true, QStringLiteral("/usr/bin/vantrel")));
    QVERIFY(file_bytes(entry()).contains("\nExec=\"/usr/bin/vantrel\" --hidden\n"));
    QCOMPARE(QDir(QFileInfo(entry()).absolutePath()).entryList(QDir::Files | QDir::Hidden),
             QStringList{VANTREL_APP_ID ".desktop"});
}

void AutostartTest::off_removes_only_an_entry_that_is_on_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("removed");
    QTest::newRow("none") << QByteArray() << false;
    QTest::newRow("ours") << Autostart::entry_text(QStringLiteral("/usr/bin/vantrel")) << true;
    QTest::newRow("by hand, on") << own_entry << true;
    // The user switched it off in the desktop's own way: that stays as it is.
    QTest::newRow("by hand, Hidden=true") << own_entry + "Hidden=true\n" << false;
    QTest::newRow("by hand, GNOME switch off") << own_entry + "X-GNOME-Autostart-enabled=false\n"
                                               << false;
}

void AutostartTest::off_removes_only_an_entry_that_is_on() {
    QFETCH(QByteArray, content);
    QFETCH(bool, removed);
    if (!content.isNull())
        QVERIFY(write_file(entry(), content));
    Autostart autostart(entry());
    QVERIFY(autostart.set_enabled(false, QStringLiteral("/usr/bin/vantrel")));
    QVERIFY(!autostart.enabled());
    QCOMPARE(QFile::exists(entry()), !content.isNull() && !removed);
    if (!removed)
        QCOMPARE(file_bytes(entry()), content);
}

void AutostartTest::exec_value_quotes_the_path_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("value");
    QTest::newRow("plain") << QStringLiteral("/usr/bin/vantrel")
                           << QStringLiteral(R"("/usr/bin/vantrel")");
    QTest::newRow("space") << QStringLiteral("/home/a b/vantrel")
                           << QStringLiteral(R"("/home/a b/vantrel")");
    QTest::newRow("quote, dollar, backtick")
        << QStringLiteral("/x/\"$`/v") << QStringLiteral(R"("/x/\\"\\$\\`/v")");
    // A literal backslash takes four, by the desktop entry rules.
    QTest::newRow("backslash") << QStringLiteral(R"(/x\y/v)") << QStringLiteral(R"("/x\\\\y/v")");
    QTest::newRow("percent") << QStringLiteral("/100%/v") << QStringLiteral(R"("/100%%/v")");
    QTest::newRow("non-ASCII") << QStringLiteral("/home/é/vantrel")
                               << QStringLiteral("\"/home/é/vantrel\"");
}

// The exact value, and that reading it back by the desktop entry rules gives the path again.
void AutostartTest::exec_value_quotes_the_path() {
    QFETCH(QString, program);
    QFETCH(QString, value);
    QCOMPARE(Autostart::exec_value(program), value);
    QCOMPARE(unquote_exec(value), program);
}

void AutostartTest::failures_change_nothing_data() {
    QTest::addColumn<bool>("on");
    QTest::addColumn<QString>("obstacle");
    QTest::newRow("on: a file where the folder belongs") << true << QStringLiteral("file");
    QTest::newRow("on: read-only folder") << true << QStringLiteral("read-only");
    QTest::newRow("off: read-only folder") << false << QStringLiteral("read-only");
}

// Nothing is half done: the entry is as it was, and the error names the path.
void AutostartTest::failures_change_nothing() {
    QFETCH(bool, on);
    QFETCH(QString, obstacle);
    const QString folder = QFileInfo(entry()).absolutePath();
    const QByteArray before = on ? QByteArray() : own_entry;
    if (obstacle == QLatin1String("file")) {
        QVERIFY(write_file(folder, "not a folder"));
    } else {
        if (geteuid() == 0)
            QSKIP("root writes into a read-only folder");
        QVERIFY(QDir().mkpath(folder));
        if (!before.isEmpty())
            QVERIFY(write_file(entry(), before));
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    }
    Autostart autostart(entry());
    const bool ok = autostart.set_enabled(on, QStringLiteral("/usr/bin/vantrel"));
    if (obstacle != QLatin1String("file"))
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QVERIFY(!ok);
    QVERIFY2(autostart.error_text().contains(obstacle == QLatin1String("file") ? folder : entry()),
             qPrintable(autostart.error_text()));
    QCOMPARE(autostart.enabled(), !on);
    QCOMPARE(file_bytes(entry()), before);
    if (!QFileInfo(folder).isFile())
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(),
                 before.isEmpty() ? 0 : 1);
}

QTEST_GUILESS_MAIN(AutostartTest)
#include "test_autostart.moc"
