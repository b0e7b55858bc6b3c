// The connect page: a start without a project asks for the project's address and public key,
// checks them against the project, keeps a ready one for the next start and goes on to the
// sign-in, and offers the setup SQL when the project's schema is missing. The checks run against
// small in-process servers with the real cloud client, or a scripted one.

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include "Vantrel.h"
#include "browser_stub.h"
#include "callback_client.h"
#include "clipboard_monitor.h"
#include "connect_page.h"
#include "history_list.h"
#include "main_window.h"
#include "project_file.h"
#include "scripted_server.h"
#include "session_fixture.h"
#include "setup_sql.h"

namespace {

const QString key = QStringLiteral("anon-key-0123456789");
const QString settings_json = QStringLiteral(R"({"external":{"email":true}})");
const QString all_there =
    QStringLiteral(R"({"table":true,"realtime":true,"keyset_index":true,"client_id":true})");
const QString setup_hint =
    QStringLiteral("Press \"Copy setup SQL\", paste it into the project's SQL editor and run it, "
                   "then press \"Check again\".");

// A project of a scripted server: Auth's settings, the setup check and the table's read answer
// as told.
struct ProjectAnswers {
    int settings_status = 200;
    QString settings_body = settings_json;
    int status_status = 200;
    QString status_body = all_there;
    int table_status = 401;
};

void serve(ScriptedServer& server, const ProjectAnswers& answers) {
    server.respond([answers](const Recorded& request, httplib::Response& response) {
        const auto answer = [&response](int status, const QString& body) {
            response.status = status;
            response.set_content(body.toStdString(), "application/json");
            return true;
        };
        if (request.target == "/auth/v1/settings")
            return answer(answers.settings_status, answers.settings_body);
        if (request.target == "/rest/v1/rpc/clipboard_history_setup_status")
            return answer(answers.status_status, answers.status_body);
        if (request.target.rfind("/rest/v1/clipboard_history?", 0) == 0)
            return answer(answers.table_status, R"({"code":"42501"})");
        return answer(404, "{}");
    });
}

// A loopback port that nothing listens on.
int closed_port() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

} // namespace

Q_DECLARE_METATYPE(ProjectAnswers)

class ConnectPageTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void a_start_without_a_project_shows_the_page();
    void answers_data();
    void answers();
    void a_ready_project_is_kept_and_signed_in_to();
    void setup_sql_goes_to_the_clipboard();
    void a_later_check_replaces_one_under_way();

private:
    // A window whose session has no project; with the real cloud client unless told otherwise.
    void make_window(bool real_client = true) {
        if (real_client)
            fixture.options.make_client = {};
        window = fixture.window();
        window->show();
    }
    template <typename T> T* widget(const char* name) const {
        T* found = window->findChild<T*>(QString::fromLatin1(name));
        if (!found)
            qWarning("no widget named %s", name);
        return found;
    }
    void connect_to(const QString& url, const QString& anon_key = key) {
        widget<QLineEdit>("connect_address")->setText(url);
        widget<QLineEdit>("connect_key")->setText(anon_key);
        widget<QPushButton>("connect_button")->click();
    }
    QString message() const { return widget<QLabel>("connect_message")->text(); }
    // Waits until the page shows a message other than the one of the check under way.
    bool checked() const {
        return QTest::qWaitFor([this] { return !message().startsWith(QLatin1String("Checking ")); },
                               20000);
    }
    bool page_shown() const { return widget<QWidget>("connect_page")->isVisible(); }
    bool setup_offered() const {
        return widget<QPushButton>("copy_setup_sql")->isVisible() &&
               widget<QPushButton>("check_again")->isVisible();
    }
    QString project_file() const { return app_settings().PROJECT_FILE; }

    QTemporaryDir home;
    BrowserStub browser;
    SessionFixture fixture;
    MainWindow* window = nullptr;
};

void ConnectPageTest::initTestCase() {
    QVERIFY(home.isValid());
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    for (const char* name : {"SUPABASE_URL", "SUPABASE_ANON_KEY", "LOGIN_PAGE_URL"})
        qunsetenv(name);
    load_settings();
    QVERIFY(project_file().startsWith(home.path()));
}

void ConnectPageTest::init() {
    QFile::remove(project_file());
    load_settings();
    fixture.reset();
    // Without a project, as on a fresh computer.
    fixture.options.supabase_url.reset();
    fixture.options.anon_key.reset();
    browser.opened.clear();
}

void ConnectPageTest::cleanup() {
    delete window;
    window = nullptr;
}

// The page instead of the history and the sign-in: nothing is opened in the browser, and what
// is configured already is filled in.
void ConnectPageTest::a_start_without_a_project_shows_the_page() {
    fixture.options.supabase_url = QStringLiteral("https://half.example");
    make_window();
    QVERIFY(page_shown());
    QCOMPARE(window->session()->state(), Session::State::NoProject);
    QCOMPARE(window->status_label->text(), QStringLiteral("Status: Not Connected"));
    for (QWidget* hidden : std::initializer_list<QWidget*>{
             window->history_list, window->token_input, window->btn_submit_token,
             window->btn_paste_clipboard, window->btn_open_portal, window->btn_settings})
        QVERIFY(!hidden->isVisible());
    QCOMPARE(widget<QLineEdit>("connect_address")->text(), QStringLiteral("https://half.example"));
    QVERIFY(widget<QLineEdit>("connect_key")->text().isEmpty());
    QVERIFY(!setup_offered());
    QTest::qWait(50);
    QVERIFY(browser.opened.isEmpty());
    QVERIFY(!QFile::exists(project_file()));
}

void ConnectPageTest::answers_data() {
    QTest::addColumn<ProjectAnswers>("answers"); // settings status 0: nothing listens
    QTest::addColumn<QString>("text");           // %1: the address, %2: its host and port
    QTest::addColumn<bool>("setup");

    QTest::newRow("no answer")
        << ProjectAnswers{0}
        << "No answer from %1: Connection refused: nothing accepts connections at %2. Is the "
           "server running?\n\nCheck the address (the project's Settings \u2192 API \u2192 Project "
           "URL) and your connection."
        << false;
    QTest::newRow("401 from the key")
        << ProjectAnswers{401, R"({"message":"Invalid API key","hint":"Double check it."})"}
        << "The project refused the key: Invalid API key\n\nPaste the project's anon (public) "
           "key, from its Settings \u2192 API."
        << false;
    QTest::newRow("markup in the answer shows as text")
        << ProjectAnswers{403, R"({"message":"<img src=x><b>no</b>"})"}
        << "The project refused the key: <img src=x><b>no</b>\n\nPaste the project's anon "
           "(public) key, from its Settings \u2192 API."
        << false;
    QTest::newRow("no Supabase there")
        << ProjectAnswers{404, "<html>Not Found</html>"}
        << "%1 answers, but not as a Supabase project: HTTP 404: <html>Not Found</html>\n\n"
           "Check the address: it is the project's URL, such as https://<project>.supabase.co."
        << false;
    QTest::newRow("404 for the table")
        << ProjectAnswers{200, settings_json, 404, R"({"code":"PGRST202"})", 404}
        << "Connected to %1, but it has no clipboard_history table yet. " + setup_hint << true;
    QTest::newRow("Realtime missing")
        << ProjectAnswers{200, settings_json, 200,
                          R"({"table":true,"realtime":false,"keyset_index":true,"client_id":true})"}
        << "Connected to %1, but its database lacks Realtime for the clipboard_history table "
           "(clips copied on your other computers show at once). " +
               setup_hint
        << true;
    QTest::newRow("set up by an older version")
        << ProjectAnswers{200, settings_json, 404, R"({"code":"PGRST202"})", 401}
        << "Connected to %1, but its database lacks the parts added since it was set up by an "
           "older version of Vantrel Cloud. " +
               setup_hint
        << true;
    QTest::newRow("all good") << ProjectAnswers{} << "Connected to %1." << false;
}

// Each answer of the project gives its own text; only a complete project is taken.
void ConnectPageTest::answers() {
    QFETCH(ProjectAnswers, answers);
    QFETCH(QString, text);
    QFETCH(bool, setup);

    ScriptedServer server;
    serve(server, answers);
    const int port = answers.settings_status ? 0 : closed_port();
    const QString address = port ? QStringLiteral("http://127.0.0.1:%1").arg(port) : server.url();
    make_window();
    connect_to(address);
    QVERIFY(checked());
    QCOMPARE(message(), text.arg(address, address.mid(7)));
    // Text from the server is never rendered as markup.
    QCOMPARE(widget<QLabel>("connect_message")->textFormat(), Qt::PlainText);
    QCOMPARE(setup_offered(), setup);
    const bool ready = text == QLatin1String("Connected to %1.");
    QCOMPARE(page_shown(), !ready);
    QCOMPARE(window->session()->state(),
             ready ? Session::State::SignedOut : Session::State::NoProject);
    QCOMPARE(QFile::exists(project_file()), ready);
}

// A ready project is the user's from now on: kept for the next start, in a file only the user can
// read, and the sign-in page that the program serves is opened for it.
void ConnectPageTest::a_ready_project_is_kept_and_signed_in_to() {
    ScriptedServer server;
    serve(server, {});
    make_window();
    connect_to(QStringLiteral("  ") + server.url() + QStringLiteral(" "),
               key + QStringLiteral("\n"));
    QTRY_VERIFY(!page_shown());

    // The owner's bits, and none for the group or others.
    const auto mode = [](const QString& path) {
        return QFileInfo(path).permissions() & 0x7077;
    };
    QCOMPARE(mode(project_file()), QFile::ReadOwner | QFile::WriteOwner);
    QCOMPARE(mode(QFileInfo(project_file()).absolutePath()),
             QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    load_settings();
    QCOMPARE(app_settings().SUPABASE_URL, std::optional<QString>(server.url()));
    QCOMPARE(app_settings().SUPABASE_ANON_KEY, std::optional<QString>(key));
    QVERIFY(!app_settings().change_project);

    // The sign-in look, and the page served for this project.
    QCOMPARE(window->status_label->text(),
             QStringLiteral("Redirecting to login portal in browser..."));
    QVERIFY(window->btn_open_portal->isVisible() && window->history_list->isVisible());
    QCOMPARE(browser.opened.size(), 1);
    const int port = window->session()->callback_port();
    QVERIFY2(QRegularExpression(
                 QStringLiteral("^http://127\\.0\\.0\\.1:%1/\\?state=[A-Za-z0-9_-]{22}$").arg(port))
                 .match(browser.opened[0].toString(QUrl::FullyEncoded))
                 .hasMatch(),
             qPrintable(browser.opened[0].toString()));
    const QByteArray host = "127.0.0.1:" + QByteArray::number(port);
    CallbackClient config(quint16(port), {"GET /config.js HTTP/1.1\r\nHost: " + host + "\r\n\r\n"});
    const QByteArray answer = config.result().answer;
    QVERIFY2(answer.contains("const SUPABASE_URL = \"" + server.url().toUtf8() + "\";") &&
                 answer.contains("const SUPABASE_ANON_KEY = \"" + key.toUtf8() + "\";") &&
                 answer.contains("connect-src " + server.url().toUtf8() + ";"),
             answer.constData());
}

// The setup SQL goes to the clipboard as the program's own (never a clip of the history), the page
// says where to run it, and "Check again" takes the project once it is set up.
void ConnectPageTest::setup_sql_goes_to_the_clipboard() {
    int checks = 0;
    fixture.prepare = [&checks](FakeCloudClient& client) {
        if (++checks == 1)
            client.project_check = {ProjectCheck::Result::TableMissing, {}, {}};
    };
    make_window(false);
    connect_to(QStringLiteral("https://abcdefghijklmnopqrst.supabase.co"));
    QTRY_VERIFY(setup_offered());

    widget<QPushButton>("copy_setup_sql")->click();
    const QMimeData* copied = QApplication::clipboard()->mimeData();
    QCOMPARE(copied->text(), setup_sql());
    QVERIFY(copied->hasFormat(QString::fromLatin1(own_clip_type)));
    QVERIFY2(
        message().contains(QStringLiteral(
            "<a href=\"https://supabase.com/dashboard/project/abcdefghijklmnopqrst/sql/new\">")),
        qPrintable(message()));

    widget<QPushButton>("check_again")->click();
    QTRY_VERIFY(!page_shown());
    QCOMPARE(checks, 2);
    QCOMPARE(fixture.calls(), (QStringList{"check_project", "check_project"}));
}

// The user changes the address while a check waits for an answer: the later check decides, and
// the earlier one's answer is dropped.
void ConnectPageTest::a_later_check_replaces_one_under_way() {
    ScriptedServer slow, fine;
    serve(slow, {});
    serve(fine, {});
    slow.hold(true);
    make_window();
    connect_to(slow.url());
    QTRY_COMPARE(slow.requests().size(), size_t(1));
    connect_to(fine.url());
    QTRY_VERIFY(!page_shown());
    slow.hold(false);
    QTest::qWait(100);
    load_settings();
    QCOMPARE(app_settings().SUPABASE_URL, std::optional<QString>(fine.url()));
    QCOMPARE(window->session()->settings().supabase_url, std::optional<QString>(fine.url()));
}

QTEST_MAIN(ConnectPageTest)
#include "test_connect_page.moc"
