#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "Vantrel.h"
#include "project_file.h"

class StartupTest : public QObject {
    Q_OBJECT

private slots:
    void env_file_data();
    void env_file();
    void env_file_later_line_wins();
    void env_file_missing_is_no_error();
    void resource_directory_rule();
    void settings_from_environment();
    void project_order_data();
    void project_order();

private:
    QTemporaryDir dir;
    QString write_env(const QByteArray& content) {
        const QString path = dir.filePath(QStringLiteral(".env"));
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(content);
        return path;
    }
};

void StartupTest::env_file_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("preset");   // null: the variable is not in the environment
    QTest::addColumn<QString>("expected"); // null: the variable stays unset

    const QString unset;
    QTest::newRow("plain") << QByteArray("VT_KEY=value\n") << unset << "value";
    QTest::newRow("export prefix") << QByteArray("export VT_KEY=value\n") << unset << "value";
    QTest::newRow("spaces around")
        << QByteArray("  VT_KEY =  spaced value  \n") << unset << "spaced value";
    QTest::newRow("double quotes")
        << QByteArray("VT_KEY=\" keeps blanks \"\n") << unset << " keeps blanks ";
    QTest::newRow("single quotes, hash inside")
        << QByteArray("VT_KEY='a # b' # comment\n") << unset << "a # b";
    QTest::newRow("inline comment") << QByteArray("VT_KEY=value # comment\n") << unset << "value";
    QTest::newRow("hash without blank stays")
        << QByteArray("VT_KEY=https://x.example/#frag\n") << unset << "https://x.example/#frag";
    QTest::newRow("equals in value") << QByteArray("VT_KEY=a=b==\n") << unset << "a=b==";
    QTest::newRow("empty value") << QByteArray("VT_KEY=\n") << unset << "";
    QTest::newRow("crlf line ends") << QByteArray("# c\r\nVT_KEY=value\r\n") << unset << "value";
    QTest::newRow("utf-8 value") << QByteArray("VT_KEY=gr\xc3\xbc\xc3\x9f\n") << unset
                                 << QString::fromUtf8("gr\xc3\xbc\xc3\x9f");
    QTest::newRow("comment line") << QByteArray("# VT_KEY=value\n") << unset << unset;
    QTest::newRow("no equals sign") << QByteArray("VT_KEY value\n") << unset << unset;
    QTest::newRow("bad name") << QByteArray("VT-KEY=value\nVT_KEY\n") << unset << unset;
    QTest::newRow("unmatched quote") << QByteArray("VT_KEY=\"open\n") << unset << unset;
    QTest::newRow("text after closing quote") << QByteArray("VT_KEY=\"a\" b\n") << unset << unset;
    QTest::newRow("malformed line skipped, next read")
        << QByteArray("=broken\n\n  \nVT_KEY=after\n") << unset << "after";
    QTest::newRow("environment wins") << QByteArray("VT_KEY=file\n") << "from env"
                                      << "from env";
    QTest::newRow("empty environment value wins") << QByteArray("VT_KEY=file\n") << ""
                                                  << "";
}

void StartupTest::env_file() {
    QFETCH(QByteArray, content);
    QFETCH(QString, preset);
    QFETCH(QString, expected);
    qunsetenv("VT_KEY");
    if (!preset.isNull())
        qputenv("VT_KEY", preset.toUtf8());

    load_env_file(write_env(content));

    QCOMPARE(qEnvironmentVariableIsSet("VT_KEY"), !expected.isNull());
    if (!expected.isNull())
        QCOMPARE(qEnvironmentVariable("VT_KEY"), expected);
    qunsetenv("VT_KEY");
}

void StartupTest::env_file_later_line_wins() {
    qunsetenv("VT_KEY");
    load_env_file(write_env("VT_KEY=first\nVT_KEY=second\n"));
    QCOMPARE(qEnvironmentVariable("VT_KEY"), QStringLiteral("second"));
    qunsetenv("VT_KEY");
}

void StartupTest::env_file_missing_is_no_error() {
    qunsetenv("VT_KEY");
    load_env_file(dir.filePath(QStringLiteral("no-such-file")));
    QVERIFY(!qEnvironmentVariableIsSet("VT_KEY"));
}

void StartupTest::resource_directory_rule() {
    const QDir root(dir.path());
    root.mkpath(QStringLiteral("plain"));
    root.mkpath(QStringLiteral("prefix/bin"));
    root.mkpath(QStringLiteral("prefix/share/vantrel"));
    root.mkpath(QStringLiteral("nodata/bin"));

    // A build tree: the program's own directory.
    QCOMPARE(resource_directory_for(root.filePath(QStringLiteral("plain/vantrel"))),
             root.filePath(QStringLiteral("plain")));
    // An installed tree: <prefix>/share/vantrel beside <prefix>/bin.
    QCOMPARE(resource_directory_for(root.filePath(QStringLiteral("prefix/bin/vantrel"))),
             root.filePath(QStringLiteral("prefix/share/vantrel")));
    // A bin directory without installed data files is not a packaged build.
    QCOMPARE(resource_directory_for(root.filePath(QStringLiteral("nodata/bin/vantrel"))),
             root.filePath(QStringLiteral("nodata/bin")));
    QVERIFY(resource_path(QStringLiteral("icon.png")).endsWith(QStringLiteral("/icon.png")));
}

void StartupTest::settings_from_environment() {
    qputenv("HOME", dir.path().toUtf8());
    qputenv("SUPABASE_URL", "https://project.example");
    qputenv("SUPABASE_ANON_KEY", "");
    qunsetenv("LOGIN_PAGE_URL");

    load_settings();

    const AppSettings& s = app_settings();
    QCOMPARE(s.SUPABASE_URL, std::optional<QString>(QStringLiteral("https://project.example")));
    QCOMPARE(s.SUPABASE_ANON_KEY, std::optional<QString>(QString()));
    QVERIFY(!s.LOGIN_PAGE_URL.has_value());
    QCOMPARE(s.TOKEN_FILE, QDir(dir.path()).filePath(QStringLiteral(".vantrel_auth_token.json")));
}

void StartupTest::project_order_data() {
    QTest::addColumn<QString>("environment"); // NAME=value lines, as the process starts with
    QTest::addColumn<QString>("env_file");    // the installation's .env
    QTest::addColumn<QString>("saved");       // the user's project file: url key [change]
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("login_page"); // "-": none
    QTest::addColumn<bool>("from_environment");
    QTest::addColumn<bool>("change");

    const QString install = QStringLiteral("SUPABASE_URL=https://install.example\n"
                                           "SUPABASE_ANON_KEY=install-key\n"
                                           "LOGIN_PAGE_URL=https://install.example/login\n");
    QTest::newRow(".env alone") << "" << install << ""
                                << "https://install.example"
                                << "install-key"
                                << "https://install.example/login" << false << false;
    QTest::newRow("the user's file over .env, without its sign-in page")
        << "" << install << "https://mine.example my-key"
        << "https://mine.example"
        << "my-key"
        << "-" << false << false;
    QTest::newRow("the environment over both")
        << "SUPABASE_URL=https://env.example\nSUPABASE_ANON_KEY=env-key" << install
        << "https://mine.example my-key"
        << "https://env.example"
        << "env-key"
        << "https://install.example/login" << true << false;
    QTest::newRow("the environment's sign-in page with the user's project")
        << "LOGIN_PAGE_URL=https://env.example/login" << install << "https://mine.example my-key"
        << "https://mine.example"
        << "my-key"
        << "https://env.example/login" << false << false;
    QTest::newRow("a change asked for") << "" << install << "https://mine.example my-key change"
                                        << "https://mine.example"
                                        << "my-key"
                                        << "-" << false << true;
    QTest::newRow("a change, but the environment sets the project")
        << "SUPABASE_URL=https://env.example"
        << ""
        << "https://mine.example my-key change"
        << "https://env.example"
        << ""
        << "-" << true << false;
    QTest::newRow("nothing anywhere") << ""
                                      << ""
                                      << ""
                                      << ""
                                      << ""
                                      << "-" << false << false;
}

// Where the project comes from: the environment, then the user's file, then the installation's
// .env.
void StartupTest::project_order() {
    QFETCH(QString, environment);
    QFETCH(QString, env_file);
    QFETCH(QString, saved);
    QFETCH(QString, url);
    QFETCH(QString, key);
    QFETCH(QString, login_page);
    QFETCH(bool, from_environment);
    QFETCH(bool, change);

    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    for (const char* name : {"SUPABASE_URL", "SUPABASE_ANON_KEY", "LOGIN_PAGE_URL"})
        qunsetenv(name);
    for (const QString& line : environment.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        qputenv(line.section(QLatin1Char('='), 0, 0).toUtf8().constData(),
                line.section(QLatin1Char('='), 1).toUtf8());
    if (!saved.isEmpty()) {
        const QStringList fields = saved.split(QLatin1Char(' '));
        write_project_file(project_file_path(),
                           {fields[0], fields[1], fields.value(2) == QLatin1String("change")});
    }
    load_env_file(write_env(env_file.toUtf8()));
    load_settings();

    const AppSettings& s = app_settings();
    QCOMPARE(s.SUPABASE_URL.value_or(QString()), url);
    QCOMPARE(s.SUPABASE_ANON_KEY.value_or(QString()), key);
    QCOMPARE(s.LOGIN_PAGE_URL.value_or(QStringLiteral("-")), login_page);
    QCOMPARE(s.project_from_environment, from_environment);
    QCOMPARE(s.change_project, change);
    QCOMPARE(s.PROJECT_FILE, home.filePath(QStringLiteral("config/test_startup/project.json")));
    for (const char* name : {"SUPABASE_URL", "SUPABASE_ANON_KEY", "LOGIN_PAGE_URL"})
        qunsetenv(name);
}

QTEST_GUILESS_MAIN(StartupTest)
#include "test_startup.moc"
