// Live sync between real programs: <build>/bin/vantrel three times, each on an X server of its
// own (Xvfb) with a home of its own, against the local stack. A and B are signed in as one user,
// C as another. xclip copies on A's display as another program would, xdotool clicks in A's
// window, and what each program shows is read from its screen: a screenshot of its window is
// compared with this driver's own window, drawn with the rows it should show.
//
// The programs start with a saved sign-in, so none of them listens for a browser's callback; an
// xdg-open that does nothing stands first on their PATH all the same.

#include <QApplication>
#include <QColorSpace>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

#include "Vantrel.h"
#include "browser_stub.h"
#include "history_list.h"
#include "main_window.h"
#include "session_fixture.h"
#include "settings.h"
#include "stack_env.h"
#include "token_file.h"
#include "xclip_copier.h"

namespace {

const int wait_ms = 20000;

struct Finished {
    int code = -1; // -1: it did not end in time, or did not start
    QByteArray output;
};

Finished run(const QString& program, const QStringList& arguments, const QString& display,
             int timeout_ms = 10000) {
    QProcess process;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("DISPLAY"), display);
    process.setProcessEnvironment(e);
    process.start(program, arguments);
    Finished finished;
    if (!process.waitForFinished(timeout_ms)) {
        process.kill();
        process.waitForFinished(5000);
        return finished;
    }
    finished.output = process.readAllStandardOutput();
    finished.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return finished;
}

QByteArray read_file(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One real program on an X server of its own, with its own home holding a saved sign-in.
class ProgramOnDisplay {
public:
    ProgramOnDisplay(const QString& name, const QString& work_dir) : name(name) {
        home = work_dir + QLatin1Char('/') + name;
        log = home + QStringLiteral(".log");
    }
    ~ProgramOnDisplay() {
        for (QProcess* p : {&program, &xvfb})
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(10000);
            }
    }

    // Starts the X server, then the program signed in with `token`. False with a warning when
    // either does not come up.
    bool start(const StackEnv& env, const QString& token, const QString& stub_dir) {
        if (!QDir().mkpath(home))
            return false;
        write_token_file(home + QStringLiteral("/.vantrel_auth_token.json"), token);
        // The server picks a free display and writes its number on its standard output.
        xvfb.start(QStringLiteral("Xvfb"),
                   {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                    QStringLiteral("0"), QStringLiteral("1280x1024x24"),
                    QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        if (!QTest::qWaitFor([&] { return xvfb.canReadLine(); }, wait_ms)) {
            qWarning("%s: Xvfb did not start", qPrintable(name));
            return false;
        }
        display = QLatin1Char(':') + QString::fromLatin1(xvfb.readLine().trimmed());

        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("HOME"), home);
        e.insert(QStringLiteral("DISPLAY"), display);
        e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        e.insert(QStringLiteral("WAYLAND_DISPLAY"), QString());
        e.insert(QStringLiteral("PATH"),
                 stub_dir + QLatin1Char(':') + e.value(QStringLiteral("PATH")));
        e.insert(QStringLiteral("SUPABASE_URL"), env.supabase_url);
        e.insert(QStringLiteral("SUPABASE_ANON_KEY"), env.anon_key);
        e.insert(QStringLiteral("LOGIN_PAGE_URL"), env.login_page_url);
        program.setProcessEnvironment(e);
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.setStandardOutputFile(log);
        program.start(QStringLiteral(VANTREL_PROGRAM), {});
        if (!program.waitForStarted(10000)) {
            qWarning("%s: the program did not start", qPrintable(name));
            return false;
        }
        return true;
    }

    // The program's visible top-level window of that exact title, or an empty string.
    QString window_titled(const QString& title) const {
        // xdotool takes a POSIX extended regular expression: "?" of a title is literal.
        QString escaped;
        for (const QChar ch : title) {
            if (QStringLiteral("\\^$.|?*+()[]{}").contains(ch))
                escaped += QLatin1Char('\\');
            escaped += ch;
        }
        const Finished found =
            run(QStringLiteral("xdotool"),
                {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"),
                 QStringLiteral("--pid"), QString::number(program.processId()),
                 QStringLiteral("--name"), QLatin1Char('^') + escaped + QLatin1Char('$')},
                display);
        const QList<QByteArray> ids = found.output.trimmed().split('\n');
        return found.code == 0 && ids.size() == 1 ? QString::fromLatin1(ids.first()) : QString();
    }

    QString wait_for_window(const QString& title) const {
        QString id;
        if (!QTest::qWaitFor([&] { return !(id = window_titled(title)).isEmpty(); }, wait_ms))
            qWarning("%s: no window titled \"%s\" appeared", qPrintable(name), qPrintable(title));
        return id;
    }

    bool xdotool(const QStringList& arguments) const {
        return run(QStringLiteral("xdotool"), arguments, display).code == 0;
    }

    // The main window as it is on the screen, with the pointer off it (a row under the pointer
    // would be drawn highlighted); a null image when it cannot be had.
    QImage main_window_shot() const {
        const QString main = window_titled(QStringLiteral("Vantrel Cloud"));
        if (main.isEmpty() ||
            !xdotool({QStringLiteral("mousemove"), QStringLiteral("1279"), QStringLiteral("1023")}))
            return {};
        const Finished shot =
            run(QStringLiteral("/usr/bin/import"),
                {QStringLiteral("-window"), main, QStringLiteral("png:-")}, display);
        return shot.code == 0 ? QImage::fromData(shot.output, "PNG") : QImage();
    }

    // The clipboard's text on this program's display; empty when it holds none.
    QString clipboard_text() const {
        return QString::fromUtf8(
            run(QStringLiteral("xclip"),
                {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")},
                display)
                .output);
    }

    QString name;
    QString home;
    QString log;
    QString display;
    QProcess xvfb;
    QProcess program;
};

} // namespace

class LiveSyncProgramsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void copy_on_one_program_shows_once_on_the_other();
    void wipe_on_one_program_empties_the_other();
    void cleanupTestCase();

private:
    QTemporaryDir work;
    StackEnv env;
    StackUser user;  // A and B
    StackUser other; // C
    std::unique_ptr<ProgramOnDisplay> a, b, c;
    QStringList other_clips;
    QStringList copied; // newest first
    std::vector<std::unique_ptr<XclipCopier>> copiers;
    BrowserStub browser;
    // Its session listens on a free port and makes no request of its own.
    std::optional<SessionFixture> layout_session;
    std::unique_ptr<MainWindow> layout;

    QStringList clips_of(const QString& user_id) {
        const StackQueryResult rows = stack_db_query(
            env,
            QStringLiteral("select content from public.clipboard_history where user_id = $1::uuid "
                           "order by created_at desc, id desc"),
            {user_id});
        QStringList out;
        for (const QStringList& row : rows.rows)
            out << row.value(0);
        return out;
    }

    // The user's rows once nothing is being stored any more: no statement runs at the database
    // and the rows have not changed for half a second.
    QStringList settled_clips(const QString& user_id) {
        QStringList last = clips_of(user_id);
        QElapsedTimer stable;
        stable.start();
        const QDeadlineTimer deadline(wait_ms);
        while (!deadline.hasExpired()) {
            QTest::qWait(50);
            const StackQueryResult active = stack_db_query(
                env, QStringLiteral("select count(*) from pg_stat_activity where state <> 'idle' "
                                    "and backend_type = 'client backend' and pid <> "
                                    "pg_backend_pid()"));
            const QStringList now = clips_of(user_id);
            if (now != last || !active.ok() || active.rows.value(0).value(0) != "0") {
                last = now;
                stable.restart();
            } else if (stable.elapsed() >= 500) {
                break;
            }
        }
        return last;
    }

    // This driver's window drawn as `program`'s should look: signed in as `email` with `rows`,
    // live (no indicator), at the size of `shot`.
    QImage expected_look(const QString& email, const QStringList& rows, QSize size) {
        layout->show_signed_in_look(email);
        layout->resize(size);
        layout->history_list->clear();
        layout->history_list->append_items(rows);
        QApplication::processEvents();
        return layout->grab().toImage().convertToFormat(QImage::Format_RGB32);
    }

    // Waits until the program's whole window shows exactly the look that `email` and `rows`
    // make in the driver's window; the status line included, so a shown live sync indicator
    // (live sync off) differs too. On a timeout both images stay in the work directory.
    bool shows(const ProgramOnDisplay& program, const QString& email, const QStringList& rows) {
        QImage want, got;
        const auto compare = [&] {
            got = program.main_window_shot().convertToFormat(QImage::Format_RGB32);
            if (got.isNull())
                return false;
            want = expected_look(email, rows, got.size());
            // The screenshot's file names a colour space; the pixels are what count.
            want.setColorSpace(got.colorSpace());
            return got == want;
        };
        if (QTest::qWaitFor(compare, wait_ms))
            return true;
        want.save(work.filePath(program.name + QStringLiteral("-expected.png")));
        got.save(work.filePath(program.name + QStringLiteral("-on-screen.png")));
        qWarning("%s's window differs from the expected one: see %s-*.png",
                 qPrintable(program.name), qPrintable(program.name));
        keep_evidence();
        return false;
    }

    // Keys typed into A's message box titled `title`, once it shows.
    bool answer_box(const ProgramOnDisplay& program, const QString& title, const QString& keys) {
        const QString box = program.wait_for_window(title);
        return !box.isEmpty() &&
               program.xdotool({QStringLiteral("windowfocus"), box, QStringLiteral("key"), keys});
    }

    // The programs' output and the images stay, once.
    void keep_evidence() {
        if (!work.autoRemove())
            return;
        work.setAutoRemove(false);
        for (const ProgramOnDisplay* p : {a.get(), b.get(), c.get()}) {
            if (!p)
                continue;
            qWarning("%s's output:\n%s", qPrintable(p->name), read_file(p->log).constData());
            if (!p->display.isEmpty())
                run(QStringLiteral("/usr/bin/import"),
                    {QStringLiteral("-window"), QStringLiteral("root"),
                     work.filePath(p->name + QStringLiteral("-screen.png"))},
                    p->display);
        }
        qWarning("logs and images in %s", qPrintable(work.path()));
    }

    // A token of the stack for `account`, valid for an hour: the test outlasts no renewal.
    QString token_of(const StackUser& account) {
        return mint_stack_token(env, {{QStringLiteral("sub"), account.id},
                                      {QStringLiteral("role"), QStringLiteral("authenticated")},
                                      {QStringLiteral("aud"), QStringLiteral("authenticated")},
                                      {QStringLiteral("email"), account.email}});
    }
};

void LiveSyncProgramsTest::initTestCase() {
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    for (const char* tool : {"Xvfb", "xdotool", "xclip"})
        QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(), tool);
    QVERIFY(QFile::exists(QStringLiteral("/usr/bin/import")));
    QVERIFY(work.isValid());
    env = load_stack_env();
    QVERIFY2(env.ok(), qPrintable(env.error));
    user = create_stack_user(env);
    QVERIFY2(user.ok(), qPrintable(user.error));
    other = create_stack_user(env);
    QVERIFY2(other.ok(), qPrintable(other.error));
    other_clips = QStringList{QStringLiteral("a clip of another user")};
    const StackReply added = stack_request(
        env, "POST", "/rest/v1/clipboard_history",
        {{"apikey", env.anon_key.toStdString()},
         {"Authorization", "Bearer " + other.access_token.toStdString()}},
        QJsonDocument(QJsonObject{{QStringLiteral("content"), other_clips.first()}}).toJson());
    QCOMPARE(added.status, 201);

    // The driver's window; its sign-in page goes to the browser stub, its listener to a free port.
    qputenv("LOGIN_PAGE_URL", env.login_page_url.toUtf8());
    load_settings();
    layout_session.emplace();
    layout = std::make_unique<MainWindow>(layout_session->session());
    layout->setAttribute(Qt::WA_DontShowOnScreen);
    layout->show();

    const QString stub_dir = work.filePath(QStringLiteral("stub"));
    QVERIFY(QDir().mkpath(stub_dir));
    QVERIFY(QFile::link(QStringLiteral("/bin/true"), stub_dir + QStringLiteral("/xdg-open")));
    a = std::make_unique<ProgramOnDisplay>(QStringLiteral("a"), work.path());
    b = std::make_unique<ProgramOnDisplay>(QStringLiteral("b"), work.path());
    c = std::make_unique<ProgramOnDisplay>(QStringLiteral("c"), work.path());
    QVERIFY(a->start(env, token_of(user), stub_dir));
    QVERIFY(b->start(env, token_of(user), stub_dir));
    QVERIFY(c->start(env, token_of(other), stub_dir));
    // Each is signed in with its history shown and live sync on.
    QVERIFY(shows(*a, user.email, {}));
    QVERIFY(shows(*b, user.email, {}));
    QVERIFY(shows(*c, other.email, other_clips));
}

void LiveSyncProgramsTest::cleanup() {
    if (QTest::currentTestFailed())
        keep_evidence();
}

// Copies on A reach B's list on top, each once; A shows them once too although its own inserts
// come back to it. Neither the database nor B's clipboard gets them a second time, and C, signed
// in as another user, shows only its own clip.
void LiveSyncProgramsTest::copy_on_one_program_shows_once_on_the_other() {
    const QStringList texts{QStringLiteral("copied on A"),
                            QStringLiteral("a second copy\nwith two lines and a link: "
                                           "https://example.com/live?x=1")};
    for (const QString& text : texts) {
        QElapsedTimer elapsed;
        elapsed.start();
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("DISPLAY"), a->display);
        // It stays the clipboard's owner on A until the test ends.
        copiers.push_back(std::make_unique<XclipCopier>(text, e));
        copied.prepend(text);
        QVERIFY(shows(*b, user.email, copied));
        qInfo("copy %lld shown on B %lld ms after the copy on A (screenshots included)",
              qlonglong(copied.size()), qlonglong(elapsed.elapsed()));
        QVERIFY(shows(*a, user.email, copied));
        QCOMPARE(settled_clips(user.id), copied);
        QVERIFY(b->clipboard_text().isEmpty());
    }
    QVERIFY(shows(*c, other.email, other_clips));
    QCOMPARE(clips_of(other.id), other_clips);
}

// "Delete History" on A (its button and its question answered with Yes): B's list empties; C's
// own clip stays, in its window and in the database.
void LiveSyncProgramsTest::wipe_on_one_program_empties_the_other() {
    QVERIFY(!copied.isEmpty());
    const QImage shot = a->main_window_shot();
    QVERIFY(!shot.isNull());
    expected_look(user.email, copied, shot.size());
    const QString main = a->window_titled(QStringLiteral("Vantrel Cloud"));
    const QPoint button =
        layout->btn_delete->mapTo(layout.get(), layout->btn_delete->rect().center());
    QVERIFY(
        a->xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"),
                    QStringLiteral("--window"), main, QString::number(button.x()),
                    QString::number(button.y()), QStringLiteral("click"), QStringLiteral("1")}));
    QVERIFY(answer_box(*a, QStringLiteral("Wipe Entire History?"), QStringLiteral("alt+y")));
    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(answer_box(*a, QStringLiteral("Success"), QStringLiteral("Return")));
    QVERIFY(shows(*b, user.email, {}));
    qInfo("B empty %lld ms after the wipe's answer on A (screenshots included)",
          qlonglong(elapsed.elapsed()));
    QVERIFY(shows(*a, user.email, {}));
    QCOMPARE(clips_of(user.id), QStringList());
    QVERIFY(shows(*c, other.email, other_clips));
    QCOMPARE(clips_of(other.id), other_clips);
}

void LiveSyncProgramsTest::cleanupTestCase() {
    copiers.clear();
    a.reset();
    b.reset();
    c.reset();
    layout.reset();
}

int main(int argc, char** argv) {
    // The driver's own home: its window looks for a saved sign-in there.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    QApplication app(argc, argv);
    LiveSyncProgramsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_live_sync_programs.moc"
