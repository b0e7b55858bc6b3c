// The Debian package as scripts/package.sh builds it: its exact contents and control fields,
// lintian, the desktop entry and AppStream validators, and the program unpacked from it starting
// under Xvfb with its icon and .env found by the resource rule.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>

#include "finished_run.h"
#include "token_file.h"

namespace {

const int wait_ms = 30000;
const QString app_id = QStringLiteral(VANTREL_APP_ID);

Finished run(const QString& program, const QStringList& arguments,
             const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(),
             int timeout_ms = 120000) {
    return run_to_end(program, arguments, timeout_ms, env);
}

QStringList sorted(QStringList list) {
    list.sort();
    return list;
}

} // namespace

class PackageTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void contents();
    void control_fields();
    void lintian_reports_no_error();
    void desktop_entry_and_metainfo_validate();
    void icons_have_their_sizes();
    void unpacked_program_starts();

private:
    QString unpacked(const QString& path) const { return tree + QLatin1Char('/') + path; }

    QTemporaryDir work;
    QString deb;
    QString tree;
    QProcess xvfb;
    QString display;
};

void PackageTest::initTestCase() {
#ifdef VANTREL_SANITIZER_BUILD
    QSKIP("A sanitizer build is never packaged (its program needs the sanitizer's run-time "
          "library); the Release build's run of this test checks the package.");
#endif
    for (const char* tool : {"dpkg-deb", "lintian", "desktop-file-validate", "appstreamcli", "Xvfb",
                             "xdotool", "xprop"})
        QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(),
                 tool); // scripts/install-deps.sh installs them
    QVERIFY(work.isValid());

    // The package command itself, on this build directory, into a directory of the test's own,
    // run with a umask that lets everyone write: the modes contents() checks hold all the same.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VANTREL_BUILD_DIR"), QStringLiteral(VANTREL_BUILD_DIR));
    const QString out = work.filePath(QStringLiteral("out"));
    const Finished packaged =
        run(QStringLiteral("bash"),
            {QStringLiteral("-c"), QStringLiteral("umask 000 && exec \"$0\" \"$@\""),
             QStringLiteral(VANTREL_PACKAGE_SCRIPT), out},
            env, 600000);
    QVERIFY2(packaged.code == 0, packaged.output.constData());
    const QString arch = QString::fromLatin1(
        run(QStringLiteral("dpkg"), {QStringLiteral("--print-architecture")}).output.trimmed());
    const QString name = QStringLiteral("vantrel-cloud_" VANTREL_VERSION "_%1.deb").arg(arch);
    QCOMPARE(QDir(out).entryList(QDir::Files), QStringList{name});
    deb = out + QLatin1Char('/') + name;
    QVERIFY2(packaged.output.contains(deb.toUtf8()), packaged.output.constData());

    tree = work.filePath(QStringLiteral("root"));
    const Finished extracted = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), deb, tree});
    QVERIFY2(extracted.code == 0, extracted.output.constData());
}

void PackageTest::cleanupTestCase() {
    if (xvfb.state() != QProcess::NotRunning) {
        xvfb.kill();
        xvfb.waitForFinished(10000);
    }
}

// What the package holds, and nothing else: no test, benchmark, local stack or fuzz program.
void PackageTest::contents() {
    const Finished listed = run(QStringLiteral("dpkg-deb"), {QStringLiteral("--contents"), deb});
    QVERIFY2(listed.code == 0, listed.output.constData());
    QStringList paths;
    QStringList wrong;
    for (const QByteArray& line : listed.output.trimmed().split('\n')) {
        // drwxr-xr-x root/root 0 2026-12-17 14:46 ./usr/bin/
        const QStringList fields =
            QString::fromUtf8(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        QVERIFY2(fields.size() == 6, line.constData());
        QString path = fields[5];
        path.remove(0, 2);
        if (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        paths << path;
        const QString mode = fields[0];
        const QString expected_mode =
            mode.startsWith(QLatin1Char('d')) || path == QLatin1String("usr/bin/vantrel")
                ? QStringLiteral("rwxr-xr-x")
                : QStringLiteral("rw-r--r--");
        if (mode.mid(1) != expected_mode || fields[1] != QLatin1String("root/root"))
            wrong << QString::fromUtf8(line);
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char('\n'))));

    QStringList expected{
        "usr",
        "usr/bin",
        "usr/bin/vantrel",
        "usr/share",
        "usr/share/applications",
        "usr/share/applications/" + app_id + ".desktop",
        "usr/share/doc",
        "usr/share/doc/vantrel-cloud",
        "usr/share/doc/vantrel-cloud/changelog.gz",
        "usr/share/doc/vantrel-cloud/copyright",
        "usr/share/doc/vantrel-cloud/env.example",
        "usr/share/icons",
        "usr/share/icons/hicolor",
        "usr/share/icons/hicolor/scalable",
        "usr/share/icons/hicolor/scalable/apps",
        "usr/share/icons/hicolor/scalable/apps/" + app_id + ".svg",
        "usr/share/man",
        "usr/share/man/man1",
        "usr/share/man/man1/vantrel.1.gz",
        "usr/share/metainfo",
        "usr/share/metainfo/" + app_id + ".metainfo.xml",
        "usr/share/vantrel",
        "usr/share/vantrel/icon.ico",
        "usr/share/vantrel/icon.png",
    };
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        const QString dir = QStringLiteral("usr/share/icons/hicolor/%1x%1").arg(size);
        expected << dir << dir + "/apps" << dir + "/apps/" + app_id + ".png";
    }
    QCOMPARE(sorted(paths), sorted(expected));
}

void PackageTest::control_fields() {
    const auto field = [this](const char* name) {
        return QString::fromUtf8(
            run(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), deb, QString::fromLatin1(name)})
                .output.trimmed());
    };
    QCOMPARE(field("Package"), QStringLiteral("vantrel-cloud"));
    QCOMPARE(field("Version"), QStringLiteral(VANTREL_VERSION));
    QCOMPARE(field("Recommends"), QStringLiteral("wl-clipboard, libsecret-1-0"));
    QStringList depends;
    for (const QString& d : field("Depends").split(QLatin1Char(',')))
        depends << d.trimmed().section(QLatin1Char(' '), 0, 0);
    // From the program's libraries (shlibdeps), and the run-time plug-ins it cannot see: the
    // SQLite driver and the SVG image plug-in. The xcb platform plug-in is in libqt6gui6.
    for (const char* package : {"libqt6sql6-sqlite", "libqt6svg6", "libqt6gui6", "libqt6widgets6",
                                "libqt6network6", "libqt6websockets6", "libcurl4", "libc6"})
        QVERIFY2(depends.contains(QLatin1String(package)),
                 qPrintable(package + QStringLiteral(" missing from ") + depends.join(", ")));
    QVERIFY(!field("Description").isEmpty());
}

// Warnings left stand in the README's packaging section; errors fail.
void PackageTest::lintian_reports_no_error() {
    const Finished lint = run(QStringLiteral("lintian"),
                              {QStringLiteral("--tag-display-limit"), QStringLiteral("0"), deb});
    qInfo("lintian:\n%s", lint.output.constData());
    QVERIFY2(!QString::fromUtf8(lint.output)
                  .contains(QRegularExpression(QStringLiteral("^E: "),
                                               QRegularExpression::MultilineOption)),
             lint.output.constData());
    QVERIFY2(lint.code == 0, lint.output.constData());
}

void PackageTest::desktop_entry_and_metainfo_validate() {
    const QString desktop = unpacked("usr/share/applications/" + app_id + ".desktop");
    const Finished entry = run(QStringLiteral("desktop-file-validate"), {desktop});
    QVERIFY2(entry.code == 0 && entry.output.trimmed().isEmpty(), entry.output.constData());
    const Finished metainfo = run(QStringLiteral("appstreamcli"),
                                  {QStringLiteral("validate"), QStringLiteral("--no-net"),
                                   unpacked("usr/share/metainfo/" + app_id + ".metainfo.xml")});
    QVERIFY2(metainfo.code == 0, metainfo.output.constData());

    QFile file(desktop);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    for (const QByteArray line :
         {QByteArray("Name=Vantrel Cloud"), QByteArray("Categories=Utility;"),
          QByteArray("Exec=vantrel"), "Icon=" + app_id.toUtf8()})
        QVERIFY2(text.contains("\n" + line + "\n"), line.constData());
}

// Rendered from resources/icon.svg at build time, one real image per size.
void PackageTest::icons_have_their_sizes() {
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        const QImage image(unpacked(
            QStringLiteral("usr/share/icons/hicolor/%1x%1/apps/").arg(size) + app_id + ".png"));
        QCOMPARE(image.size(), QSize(size, size));
        // The icon's blue board fills the middle.
        QCOMPARE(image.pixelColor(size / 2, size - size / 8).name(), QStringLiteral("#2196f3"));
    }
}

// usr/bin/vantrel from the unpacked tree finds its data files in usr/share/vantrel: the .env
// there points it at a backend the test plays (the first request proves it read the file), and
// its window carries the icon from icon.png. A saved token keeps it off the sign-in port; the
// backend refuses the token, so its window shows the "Auth Error" box.
void PackageTest::unpacked_program_starts() {
    QTcpServer backend;
    QVERIFY(backend.listen(QHostAddress::LocalHost));
    QByteArray request;
    connect(&backend, &QTcpServer::newConnection, this, [&] {
        QTcpSocket* socket = backend.nextPendingConnection();
        connect(socket, &QTcpSocket::readyRead, socket, [socket, &request] {
            request += socket->readAll();
            if (!request.contains("\r\n\r\n"))
                return;
            const QByteArray body = R"({"code":401,"msg":"invalid JWT"})";
            socket->write("HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n"
                          "Connection: close\r\nContent-Length: " +
                          QByteArray::number(body.size()) + "\r\n\r\n" + body);
            socket->disconnectFromHost();
        });
    });
    const QString backend_url = QStringLiteral("http://127.0.0.1:%1").arg(backend.serverPort());
    {
        QFile env_file(unpacked(QStringLiteral("usr/share/vantrel/.env")));
        QVERIFY(env_file.open(QIODevice::WriteOnly));
        env_file.write("SUPABASE_URL=" + backend_url.toUtf8() +
                       "\nSUPABASE_ANON_KEY=key-from-the-env-file\n"
                       "LOGIN_PAGE_URL=http://127.0.0.1:1/login\n");
    }

    // An X server of its own; it writes the display it picked on its standard output.
    xvfb.start(QStringLiteral("Xvfb"),
               {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                QStringLiteral("0"), QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"),
                QStringLiteral("tcp")});
    QVERIFY(QTest::qWaitFor([&] { return xvfb.canReadLine(); }, wait_ms));
    display = QLatin1Char(':') + QString::fromLatin1(xvfb.readLine().trimmed());

    // A home and XDG directories of its own, and no settings but those of the .env file.
    const QString home = work.filePath(QStringLiteral("home"));
    QVERIFY(QDir().mkpath(home + QStringLiteral("/runtime")));
    QFile::setPermissions(home + QStringLiteral("/runtime"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    write_token_file(home + QStringLiteral("/.vantrel_auth_token.json"),
                     QStringLiteral("refused-token"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"SUPABASE_URL", "SUPABASE_ANON_KEY", "LOGIN_PAGE_URL"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/runtime"));
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), QString());

    QProcessEnvironment x_env = QProcessEnvironment::systemEnvironment();
    x_env.insert(QStringLiteral("DISPLAY"), display);
    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(unpacked(QStringLiteral("usr/bin/vantrel")), {});
    QVERIFY(program.waitForStarted());
    const auto window_titled = [&](const QString& title) {
        const Finished found =
            run(QStringLiteral("xdotool"),
                // --all: xdotool takes a window that meets any one condition otherwise.
                {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"),
                 QStringLiteral("--pid"), QString::number(program.processId()),
                 QStringLiteral("--name"), "^" + title + "$"},
                x_env, 10000);
        const QList<QByteArray> ids = found.output.trimmed().split('\n');
        return found.code == 0 && ids.size() == 1 ? QString::fromLatin1(ids.first()) : QString();
    };
    const auto stop = qScopeGuard([&] {
        program.kill();
        program.waitForFinished(10000);
        qInfo("program output:\n%s", program.readAll().constData());
    });

    QTRY_VERIFY_WITH_TIMEOUT(request.contains("\r\n\r\n"), wait_ms);
    QVERIFY2(request.startsWith("GET /auth/v1/user "), request.constData());
    QVERIFY2(request.contains("\r\napikey: key-from-the-env-file\r\n"), request.constData());

    QString box;
    QTRY_VERIFY_WITH_TIMEOUT(!(box = window_titled(QStringLiteral("Auth Error"))).isEmpty(),
                             wait_ms);
    QCOMPARE(
        run(QStringLiteral("xdotool"),
            {QStringLiteral("windowfocus"), box, QStringLiteral("key"), QStringLiteral("Return")},
            x_env)
            .code,
        0);
    QString window;
    QTRY_VERIFY_WITH_TIMEOUT(!(window = window_titled(QStringLiteral("Vantrel Cloud"))).isEmpty(),
                             wait_ms);
    QCOMPARE(program.state(), QProcess::Running);

    // The window's icon is icon.png's image. The property is width, height and the ARGB
    // pixels, for each image in turn.
    const Finished icon =
        run(QStringLiteral("xprop"),
            {QStringLiteral("-id"), window, QStringLiteral("-len"), QStringLiteral("16000000"),
             QStringLiteral("-notype"), QStringLiteral("-f"), QStringLiteral("_NET_WM_ICON"),
             QStringLiteral("32c"), QStringLiteral("_NET_WM_ICON")},
            x_env);
    const QList<QByteArray> numbers =
        icon.output.mid(icon.output.indexOf('=') + 1).trimmed().split(',');
    QList<QImage> images;
    for (qsizetype i = 0; i + 1 < numbers.size();) {
        const int width = numbers[i].trimmed().toInt();
        const int height = numbers[i + 1].trimmed().toInt();
        i += 2;
        if (width <= 0 || height <= 0 || i + qsizetype(width) * height > numbers.size())
            break;
        QImage image(width, height, QImage::Format_ARGB32);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                image.setPixel(x, y, QRgb(numbers[i++].trimmed().toLongLong()));
        images << image;
    }
    const QImage expected_icon = QImage(unpacked(QStringLiteral("usr/share/vantrel/icon.png")))
                                     .convertToFormat(QImage::Format_ARGB32);
    QVERIFY(!expected_icon.isNull());
    QString sizes;
    for (const QImage& image : images)
        sizes += QStringLiteral(" %1x%2").arg(image.width()).arg(image.height());
    QVERIFY2(std::any_of(images.begin(), images.end(),
                         [&](const QImage& image) { return image == expected_icon; }),
             qPrintable(QStringLiteral("no image equals icon.png among:") + sizes));
    const Finished wm_class =
        run(QStringLiteral("xprop"), {QStringLiteral("-id"), window, QStringLiteral("WM_CLASS")},
            x_env);
    QVERIFY2(wm_class.output.contains("\"vantrel\""), wm_class.output.constData());
}

QTEST_GUILESS_MAIN(PackageTest)
#include "test_package.moc"
