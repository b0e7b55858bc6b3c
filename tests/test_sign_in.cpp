// Signing in: a saved token, a pasted one, the browser route with its callback listener, and what
// the window shows while the backend checks a token and once it has answered.
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>
#include <atomic>
#include <thread>
#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

#include "Vantrel.h"
#include "browser_stub.h"
#include "callback_client.h"
#include "clipboard_monitor.h"
#include "fake_cloud_client.h"
#include "history_list.h"
#include "main_window.h"
#include "modal_driver.h"
#include "session_fixture.h"
#include "stdout_capture.h"
#include "token_callback_handler.h"
#include "token_file.h"

namespace {

const QString red = QStringLiteral("color: red; font-weight: bold;");
const QString green = QStringLiteral("color: green; font-weight: bold;");
const QString busy = QStringLiteral("color: #2196F3; font-weight: bold;");
const QString redirecting = QStringLiteral("Redirecting to login portal in browser...");
const QString connecting = QStringLiteral("Status: Connecting ...");
const QString failed = QStringLiteral("Status: Authentication Failed");
const QString signed_in_text = QStringLiteral("Status: Authenticated (ada@example.com)");
const QString login_page = QStringLiteral("http://127.0.0.1:1/login");
const QString network_failure =
    QStringLiteral("[Errno -2] Name or service not known: project.invalid");

QByteArray file_bytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void write_file(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// A port on 127.0.0.1 that nothing listens on right now.
int free_port() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Plays the browser's visit to the callback address; true when the success page came back.
bool call_back(int port, const QByteArray& target) {
    const QByteArray host = "127.0.0.1:" + QByteArray::number(port);
    CallbackClient browser_visit(quint16(port),
                                 {"GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"});
    const QByteArray answer = browser_visit.result().answer;
    return answer.startsWith("HTTP/1.0 200 ") && answer.contains("Authentication Successful!");
}

// The sign-in page's address: the setting, the listener's real port and a fresh state of 128 bits.
bool is_login_address(const QUrl& url, int port) {
    const QRegularExpression form(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(login_page) +
        QStringLiteral("\\?redirect_port=%1&state=[A-Za-z0-9_-]{22}").arg(port)));
    return port > 0 && form.match(url.toString(QUrl::FullyEncoded)).hasMatch();
}

#ifdef Q_OS_UNIX
// Standard output on a pseudo-terminal of this process's user (which nobody else can read) while
// it lives; what goes there is read and dropped, so that a full terminal blocks nobody.
class StdoutOnTerminal {
public:
    StdoutOnTerminal() {
        main = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (main < 0 || ::grantpt(main) != 0 || ::unlockpt(main) != 0)
            return;
        const int terminal = ::open(::ptsname(main), O_RDWR | O_NOCTTY);
        if (terminal < 0)
            return;
        std::fflush(stdout);
        saved = ::dup(STDOUT_FILENO);
        ok = saved >= 0 && ::dup2(terminal, STDOUT_FILENO) >= 0;
        ::close(terminal);
        drain = std::thread([fd = main] {
            char buffer[4096];
            while (::read(fd, buffer, sizeof buffer) > 0) {
            }
        });
    }
    ~StdoutOnTerminal() {
        std::fflush(stdout);
        if (saved >= 0) {
            ::dup2(saved, STDOUT_FILENO);
            ::close(saved);
        }
        // The terminal's last descriptor is gone: the drain reads EIO and ends.
        if (drain.joinable())
            drain.join();
        if (main >= 0)
            ::close(main);
    }
    bool ok = false;

private:
    int main = -1;
    int saved = -1;
    std::thread drain;
};
#endif

QByteArray state_of(const QUrl& url) {
    return QUrlQuery(url).queryItemValue(QStringLiteral("state")).toLatin1();
}

// An unsigned JWT that states `exp` seconds from now; only its expiry is ever read.
QString jwt_expiring_in(qint64 seconds) {
    const auto part = [](const QByteArray& json) {
        return json.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    };
    const qint64 exp = QDateTime::currentSecsSinceEpoch() + seconds;
    return QString::fromLatin1(part(R"({"alg":"HS256","typ":"JWT"})") + '.' +
                               part(R"({"sub":"u","exp":)" + QByteArray::number(exp) + "}") +
                               ".sig");
}

bool signed_in_look(const MainWindow& w) {
    return w.btn_sync->isVisible() && w.btn_delete->isVisible() && w.btn_settings->isVisible() &&
           !w.token_input->isVisible() && !w.btn_submit_token->isVisible() &&
           !w.btn_paste_clipboard->isVisible() && !w.btn_open_portal->isVisible();
}

bool signed_out_look(const MainWindow& w) {
    return !w.btn_sync->isVisible() && !w.btn_delete->isVisible() && !w.btn_settings->isVisible() &&
           w.token_input->isVisible() && w.btn_submit_token->isVisible() &&
           w.btn_paste_clipboard->isVisible() && w.btn_open_portal->isVisible();
}

} // namespace

class SignInTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void no_usable_saved_token_opens_the_browser_data();
    void no_usable_saved_token_opens_the_browser();
    void saved_token_starts_the_session();
    void window_answers_while_the_token_is_checked_data();
    void window_answers_while_the_token_is_checked();
    void failed_session_start_data();
    void failed_session_start();
    void user_without_email();
    void submit_token_data();
    void submit_token();
    void submit_blank_token();
    void rejected_pasted_token_stays_saved();
    void unwritable_token_file_is_reported_and_the_session_goes_on();
    void paste_from_clipboard();
    void browser_route_signs_in();
    void browser_route_with_rejected_token();
    void served_page_route_signs_in();
    void browser_route_spends_the_refresh_token_at_once();
    void saved_pair_data();
    void saved_pair();
    void second_browser_route_reuses_the_waiting_listener();
    void squatted_port_opens_no_browser();
    void listener_ends_with_the_window();
    void without_a_browser_the_address_is_printed_data();
    void without_a_browser_the_address_is_printed();

private:
    // Builds the window the way the program does: before it is shown.
    void make_window() {
        window = fixture.window();
        window->show();
    }
    Session* session() const { return window->session(); }
    QString token_file() const { return app_settings().TOKEN_FILE; }
    // Signed in and the first history load is in the list: the worker has nothing left to do.
    bool signed_in_and_loaded() const {
        return reaches(session(), Session::State::SignedIn) &&
               QTest::qWaitFor([this] { return window->history_list->count() == 1; });
    }

    QTemporaryDir home;
    BrowserStub browser;
    SessionFixture fixture;
    MainWindow* window = nullptr;
    // What each client made does besides holding one clip; the address and key each was made
    // with, in order.
    std::function<void(FakeCloudClient&)> configure;
    QStringList made;
};

void SignInTest::initTestCase() {
    QVERIFY(home.isValid());
    qputenv("HOME", home.path().toUtf8());
    qputenv("SUPABASE_URL", "http://127.0.0.1:1");
    qputenv("SUPABASE_ANON_KEY", "anon-key");
    qputenv("LOGIN_PAGE_URL", login_page.toUtf8());
    load_settings();
    QCOMPARE(token_file(), QDir(home.path()).filePath(QStringLiteral(".vantrel_auth_token.json")));
}

void SignInTest::init() {
    fixture.reset();
    configure = nullptr;
    made.clear();
    browser.opened.clear();
    fixture.prepare = [this](FakeCloudClient& client) {
        client.history = {{QStringLiteral("saved clip"),
                           QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs), 100}};
        if (configure)
            configure(client);
    };
    const CloudClientFactory make = fixture.options.make_client;
    fixture.options.make_client = [this, make](const std::optional<QString>& url,
                                               const std::optional<QString>& key) {
        made << QStringLiteral("%1 %2").arg(url.value_or("-"), key.value_or("-"));
        return make(url, key);
    };
}

void SignInTest::cleanup() {
    delete window;
    window = nullptr;
    // The token file (or a directory in its place), the local copies, the outbox.
    QDir(token_file()).removeRecursively();
    for (const QString& name : QDir(home.path()).entryList(QDir::Files | QDir::Hidden))
        QFile::remove(home.filePath(name));
}

void SignInTest::no_usable_saved_token_opens_the_browser_data() {
    QTest::addColumn<QByteArray>("file"); // empty: no file
    QTest::newRow("no file") << QByteArray();
    QTest::newRow("empty token") << QByteArray(R"({"access_token": ""})");
    QTest::newRow("null token") << QByteArray(R"({"access_token": null})");
    QTest::newRow("invalid JSON") << QByteArray(R"({"access_token": "abc)");
    QTest::newRow("JSON array") << QByteArray(R"(["abc"])");
    QTest::newRow("no member") << QByteArray(R"({"token": "abc"})");
}

void SignInTest::no_usable_saved_token_opens_the_browser() {
    QFETCH(QByteArray, file);
    if (!file.isEmpty())
        write_file(token_file(), file);

    ModalDriver boxes({});
    make_window();

    // The fixture asks for any free port: the page carries the one the listener got.
    QCOMPARE(browser.opened.size(), 1);
    QVERIFY2(is_login_address(browser.opened[0], session()->callback_port()),
             qPrintable(browser.opened[0].toString()));
    QCOMPARE(window->status_label->text(), redirecting);
    QCOMPARE(window->status_label->styleSheet(), red);
    QVERIFY(signed_out_look(*window));
    QCOMPARE(session()->state(), Session::State::SignedOut);
    QTest::qWait(20);
    QVERIFY(made.isEmpty());
    QVERIFY(fixture.calls().isEmpty());
    QCOMPARE(boxes.seen.size(), 0);
    QCOMPARE(file_bytes(token_file()), file);
}

void SignInTest::saved_token_starts_the_session() {
    write_file(token_file(), R"({"access_token": "saved-token"})");
    const QDateTime written = QFileInfo(token_file()).lastModified();
    QTest::qWait(20);

    ModalDriver boxes({});
    make_window();

    QVERIFY(signed_in_and_loaded());
    QCOMPARE(made, QStringList{"http://127.0.0.1:1 anon-key"});
    QCOMPARE(fixture.calls(), (QStringList{"get_user saved-token", "authorize_requests saved-token",
                                           "select_history"}));
    QCOMPARE(window->status_label->text(), signed_in_text);
    QCOMPARE(window->status_label->styleSheet(), green);
    QVERIFY(signed_in_look(*window));
    QCOMPARE(session()->user_id(), QStringLiteral("user-1"));
    QVERIFY(window->monitor);
    QVERIFY(browser.opened.isEmpty());
    QCOMPARE(boxes.seen.size(), 0);
    // The file is read, not written again.
    QCOMPARE(QFileInfo(token_file()).lastModified(), written);

    // New clips now go up to the session's user.
    QApplication::clipboard()->setText(QStringLiteral("fresh clip"));
    QTRY_COMPARE(fixture.calls().value(3), QStringLiteral("insert_clips user-1 1"));
    QTRY_VERIFY(window->history_list->id_at(0) > 0);
    QCOMPARE(fixture.client->batches, QList<QStringList>{QStringList{"fresh clip"}});
    QCOMPARE(window->history_list->count(), 2);
}

void SignInTest::window_answers_while_the_token_is_checked_data() {
    QTest::addColumn<bool>("saved"); // the token: saved at the start, or pasted
    QTest::newRow("saved token") << true;
    QTest::newRow("pasted token") << false;
}

// The backend takes its time with the token: the window says so and goes on answering.
void SignInTest::window_answers_while_the_token_is_checked() {
    QFETCH(bool, saved);
    std::atomic<bool> asked{false};
    std::atomic<bool> released{false};
    configure = [&](FakeCloudClient& client) {
        client.on_call = [&](const QString& call) {
            if (!call.startsWith(QLatin1String("get_user")))
                return;
            asked = true;
            // Until the test lets it answer (10 s at most, should the test fail before).
            QDeadlineTimer limit(10000);
            while (!released && !limit.hasExpired())
                QThread::msleep(2);
        };
    };
    if (saved)
        fixture.save_token(QStringLiteral("slow-token"));
    ModalDriver boxes({});
    make_window();
    if (!saved) {
        window->token_input->setText(QStringLiteral("slow-token"));
        window->btn_submit_token->click();
    }
    QCOMPARE(window->status_label->text(), connecting);
    QCOMPARE(window->status_label->styleSheet(), busy);
    QTRY_VERIFY(asked);

    // get_user has not answered: a click queued now is handled, and its effect shows.
    // A text of its own per row: the same text copied again is no new clip.
    const QString meanwhile = QStringLiteral("typed meanwhile, %1").arg(QTest::currentDataTag());
    QApplication::clipboard()->setText(meanwhile);
    QTimer::singleShot(0, window->btn_paste_clipboard, &QPushButton::click);
    QTRY_COMPARE(window->token_input->text(), meanwhile);
    QCOMPARE(window->status_label->text(), connecting);
    QCOMPARE(session()->state(), Session::State::SigningIn);

    released = true;
    QTRY_COMPARE(window->status_label->text(), signed_in_text);
    QVERIFY(reaches(session(), Session::State::SignedIn));
    QCOMPARE(fixture.calls().value(0), QStringLiteral("get_user slow-token"));
    // The text copied while the token was checked goes up once the session is there, on top of
    // the history read.
    QTRY_COMPARE(window->history_list->count(), 2);
    QTRY_VERIFY(window->history_list->id_at(0) > 0);
    QCOMPARE(window->history_list->text_at(0), meanwhile);
    QCOMPARE(fixture.client->batches, QList<QStringList>{QStringList{meanwhile}});
    QCOMPARE(boxes.seen.size(), 0);
}

void SignInTest::failed_session_start_data() {
    QTest::addColumn<QString>("failing_call");
    QTest::addColumn<QString>("failure"); // empty with get_user: the answer names no user
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::newRow("rejected token")
        << "get_user"
        << "invalid JWT: token is expired"
        << "Auth Error"
        << "Failed to authenticate. Please verify auth token: invalid JWT: token is expired";
    QTest::newRow("no user") << "get_user" << QString() << "Auth Error"
                             << "Failed to authenticate. Please verify auth token: Invalid token "
                                "response";
    QTest::newRow("network failure") << "get_user" << network_failure << "Network Error"
                                     << "Please check your Internet connection and try again.";
    QTest::newRow("authorize fails") << "authorize_requests"
                                     << "boom"
                                     << "Auth Error"
                                     << "Failed to authenticate. Please verify auth token: boom";
}

void SignInTest::failed_session_start() {
    QFETCH(QString, failing_call);
    QFETCH(QString, failure);
    QFETCH(QString, title);
    QFETCH(QString, text);
    const QByteArray saved(R"({"access_token": "saved-token"})");
    write_file(token_file(), saved);
    configure = [failure, failing_call](FakeCloudClient& c) {
        if (failure.isEmpty())
            c.user.reset();
        else
            c.fail_on[failing_call] = failure;
    };

    ModalDriver boxes({QMessageBox::Ok}, [this] {
        return QStringList{window->status_label->text(),
                           signed_out_look(*window) ? QStringLiteral("sign-in controls")
                                                    : QStringLiteral("no sign-in controls")};
    });
    make_window();
    // Asked, not answered yet.
    QCOMPARE(window->status_label->text(), connecting);

    QTRY_COMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].icon, QMessageBox::Critical);
    QCOMPARE(boxes.seen[0].title, title);
    QCOMPARE(boxes.seen[0].text, text);
    QCOMPARE(boxes.seen[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(boxes.seen[0].parent, window);
    // The status and the controls to sign in again are there by the time the box shows.
    QCOMPARE(boxes.seen[0].state, (QStringList{failed, "sign-in controls"}));
    QCOMPARE(window->status_label->text(), failed);
    QCOMPARE(window->status_label->styleSheet(), red);
    QVERIFY(signed_out_look(*window));
    QCOMPARE(session()->state(), Session::State::SignedOut);
    QVERIFY(!window->monitor);
    // No browser route; the same token is tried at the next start.
    QVERIFY(browser.opened.isEmpty());
    QCOMPARE(file_bytes(token_file()), saved);
}

void SignInTest::user_without_email() {
    write_file(token_file(), R"({"access_token": "t"})");
    configure = [](FakeCloudClient& c) {
        c.user = CloudUser{QStringLiteral("user-2"), QString()};
    };
    make_window();
    QVERIFY(signed_in_and_loaded());
    QCOMPARE(window->status_label->text(), QStringLiteral("Status: Authenticated ()"));
    QVERIFY(signed_in_look(*window));
}

void SignInTest::submit_token_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QByteArray>("file");
    QTest::newRow("plain") << "abc.def"
                           << "abc.def" << QByteArray(R"({"access_token": "abc.def"})");
    QTest::newRow("blanks around") << " \t abc \n"
                                   << "abc" << QByteArray(R"({"access_token": "abc"})");
    QTest::newRow("quote, backslash, non-ASCII")
        << QString::fromUtf8("a\"b\\c\xc3\xa9") << QString::fromUtf8("a\"b\\c\xc3\xa9")
        << QByteArray(R"({"access_token": "a\"b\\c\u00e9"})");
}

void SignInTest::submit_token() {
    QFETCH(QString, typed);
    QFETCH(QString, token);
    QFETCH(QByteArray, file);
    make_window();
    // Written on the worker thread, read here once the session has answered.
    QStringList file_at_get_user;
    configure = [&](FakeCloudClient& c) {
        c.on_call = [&](const QString& call) {
            if (call.startsWith("get_user"))
                file_at_get_user << QString::fromLatin1(file_bytes(token_file()));
        };
    };

    window->token_input->setText(typed);
    window->btn_submit_token->click();

    QVERIFY(signed_in_and_loaded());
    // Saved first, then used.
    QCOMPARE(file_at_get_user, QStringList{QString::fromLatin1(file)});
    QCOMPARE(made.size(), 1);
    QCOMPARE(fixture.calls().value(0), "get_user " + token);
    QVERIFY(signed_in_look(*window));
    QCOMPARE(file_bytes(token_file()), file);

    // The next start reads the same token back.
    configure = nullptr;
    delete window;
    window = nullptr;
    fixture.take_calls();
    make_window();
    QVERIFY(signed_in_and_loaded());
    QCOMPARE(made.size(), 2);
    QCOMPARE(fixture.calls().value(0), "get_user " + token);
}

void SignInTest::submit_blank_token() {
    make_window();
    window->token_input->setText(QStringLiteral(" \t "));
    ModalDriver boxes({QMessageBox::Ok});
    window->btn_submit_token->click();
    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].icon, QMessageBox::Warning);
    QCOMPARE(boxes.seen[0].title, QStringLiteral("Input Error"));
    QCOMPARE(boxes.seen[0].text, QStringLiteral("Token field is empty."));
    QCOMPARE(boxes.seen[0].parent, window);
    QTest::qWait(20);
    QVERIFY(!QFile::exists(token_file()));
    QVERIFY(made.isEmpty());
    QCOMPARE(session()->state(), Session::State::SignedOut);
}

void SignInTest::rejected_pasted_token_stays_saved() {
    make_window();
    configure = [](FakeCloudClient& c) {
        c.fail_on["get_user"] = QStringLiteral("bad token");
    };
    window->token_input->setText(QStringLiteral("rejected"));
    ModalDriver boxes({QMessageBox::Ok});
    window->btn_submit_token->click();
    QTRY_COMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].title, QStringLiteral("Auth Error"));
    QCOMPARE(window->status_label->text(), failed);
    QCOMPARE(read_token_file(token_file()), QStringLiteral("rejected"));
}

void SignInTest::unwritable_token_file_is_reported_and_the_session_goes_on() {
    QVERIFY(QDir().mkpath(token_file())); // a directory where the file belongs
    make_window();
    StdoutCapture out;
    window->token_input->setText(QStringLiteral("secret-token-value"));
    window->btn_submit_token->click();
    QVERIFY(signed_in_and_loaded());
    const QStringList lines = out.text().split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].startsWith(QStringLiteral("Could not save the access token: ")),
             qPrintable(lines[0]));
    QVERIFY(!lines[0].contains(QStringLiteral("secret-token-value")));
    QVERIFY(signed_in_look(*window));
}

void SignInTest::paste_from_clipboard() {
    make_window();
    window->token_input->setText(QStringLiteral("earlier"));

    QApplication::clipboard()->setText(QStringLiteral("  token with blanks  "));
    window->btn_paste_clipboard->click();
    QCOMPARE(window->token_input->text(), QStringLiteral("  token with blanks  "));

    QApplication::clipboard()->clear();
    ModalDriver boxes({QMessageBox::Ok});
    window->btn_paste_clipboard->click();
    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].icon, QMessageBox::Information);
    QCOMPARE(boxes.seen[0].title, QStringLiteral("Clipboard Empty"));
    QCOMPARE(boxes.seen[0].text, QStringLiteral("No text found in clipboard."));
    QCOMPARE(boxes.seen[0].parent, window);
    QVERIFY(!window->token_input->text().isEmpty());
    // Nothing was submitted.
    QTest::qWait(20);
    QVERIFY(made.isEmpty());
    QCOMPARE(session()->state(), Session::State::SignedOut);
}

void SignInTest::browser_route_signs_in() {
    fixture.options.port = free_port();
    make_window();
    const int port = session()->callback_port();
    QCOMPARE(port, fixture.options.port);
    QStringList file_at_get_user;
    configure = [&](FakeCloudClient& c) {
        c.on_call = [&](const QString& call) {
            if (call.startsWith("get_user"))
                file_at_get_user << QString::fromLatin1(file_bytes(token_file()));
        };
    };

    QVERIFY(is_login_address(browser.opened.value(0), port));
    const QByteArray state = state_of(browser.opened.value(0));

    // Callbacks without this sign-in's state, as any web page or program can send them: refused,
    // and the sign-in goes on waiting.
    QVERIFY(!call_back(port, "/callback?token=forged"));
    QVERIFY(!call_back(port, "/callback?state=" + make_sign_in_state() + "&token=forged"));
    QTest::qWait(50);
    QVERIFY(made.isEmpty());
    QCOMPARE(window->status_label->text(), redirecting);

    // Decoded as the listener got it; nothing stripped.
    QVERIFY(call_back(port, "/callback?state=" + state + "&token=+tok%2Fen+"));
    QVERIFY(signed_in_and_loaded());
    QVERIFY(signed_in_look(*window));
    QCOMPARE(fixture.calls().value(0), QStringLiteral("get_user  tok/en "));
    QCOMPARE(file_at_get_user, QStringList{R"({"access_token": " tok/en "})"});

    // The listener served the right callback and closed: a later token finds nothing listening.
    QVERIFY(!call_back(port, "/callback?state=" + state + "&token=other"));
    QTest::qWait(50);
    QCOMPARE(made.size(), 1);
}

// Without a sign-in page of the user's own, the program serves the page itself, for its project,
// on the listener's address; the page calls back to the same listener.
void SignInTest::served_page_route_signs_in() {
    fixture.options.port = free_port();
    fixture.options.login_page = std::nullopt;
    make_window();
    const int port = session()->callback_port();
    const QRegularExpression form(QRegularExpression::anchoredPattern(
        QStringLiteral("http://127\\.0\\.0\\.1:%1/\\?state=[A-Za-z0-9_-]{22}").arg(port)));
    const QString opened = browser.opened.value(0).toString(QUrl::FullyEncoded);
    QVERIFY2(form.match(opened).hasMatch(), qPrintable(opened));
    const QByteArray state = state_of(browser.opened.value(0));

    const QByteArray host = "127.0.0.1:" + QByteArray::number(port);
    CallbackClient config(quint16(port), {"GET /config.js HTTP/1.1\r\nHost: " + host + "\r\n\r\n"});
    const QByteArray answer = config.result().answer;
    QVERIFY2(answer.startsWith("HTTP/1.0 200 OK\r\n") &&
                 answer.contains("const SUPABASE_URL = \"http://127.0.0.1:1\";") &&
                 answer.contains("const SUPABASE_ANON_KEY = \"anon-key\";"),
             answer.constData());
    QCOMPARE(window->status_label->text(), redirecting);

    QVERIFY(call_back(port, "/callback?state=" + state + "&token=tok"));
    QVERIFY(signed_in_and_loaded());
    QCOMPARE(fixture.calls().value(0), QStringLiteral("get_user tok"));
}

void SignInTest::browser_route_with_rejected_token() {
    fixture.options.port = free_port();
    make_window();
    const int port = session()->callback_port();
    configure = [](FakeCloudClient& c) {
        c.fail_on["get_user"] = QStringLiteral("bad token");
    };
    ModalDriver boxes({QMessageBox::Ok, QMessageBox::Ok});
    const QByteArray first_state = state_of(browser.opened.value(0));
    QVERIFY(call_back(port, "/callback?state=" + first_state + "&token=rejected"));
    QTRY_COMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].title, QStringLiteral("Auth Error"));
    QCOMPARE(read_token_file(token_file()), QStringLiteral("rejected"));
    QCOMPARE(window->status_label->text(), failed);

    // Trying again makes a new listener with a new state; the spent one is refused.
    window->btn_open_portal->click();
    QCOMPARE(browser.opened.size(), 2);
    QCOMPARE(session()->callback_port(), port);
    QVERIFY(is_login_address(browser.opened[1], port));
    const QByteArray second_state = state_of(browser.opened[1]);
    QVERIFY(second_state != first_state);
    QCOMPARE(window->status_label->text(), redirecting);
    QVERIFY(!call_back(port, "/callback?state=" + first_state + "&token=old"));
    QVERIFY(call_back(port, "/callback?state=" + second_state + "&token=again"));
    QTRY_COMPARE(boxes.seen.size(), 2);
    QCOMPARE(read_token_file(token_file()), QStringLiteral("again"));
    QCOMPARE(fixture.calls(), (QStringList{"get_user rejected", "get_user again"}));
}

void SignInTest::browser_route_spends_the_refresh_token_at_once() {
    make_window();
    QVERIFY(call_back(session()->callback_port(),
                      "/callback?state=" + state_of(browser.opened.value(0)) +
                          "&token=tok&refresh_token=r%2B1&refresh_token=r2"));
    QVERIFY(signed_in_and_loaded());
    QVERIFY(signed_in_look(*window));
    // The refresh token left in the browser's history is exchanged before anything else, and the
    // session goes on with the new access token.
    QCOMPARE(fixture.client->calls.mid(0, 4),
             (QStringList{"set_refresh_token r+1", "renew_session r+1", "get_user access-1",
                          "authorize_requests access-1"}));
    QCOMPARE(file_bytes(token_file()),
             QByteArray(R"({"access_token": "access-1", "refresh_token": "refresh-1"})"));
    // Owner, group and others as a mode: 0600.
    QCOMPARE(int(QFileInfo(token_file()).permissions()) & 0x7077, 0x6000);

    // Each later renewal replaces the pair in the file (the client renews inside whichever call
    // needs it; the worker is idle now, so the test may play that call).
    fixture.client->renew_session();
    QCOMPARE(read_token_file(token_file()), QStringLiteral("access-2"));
    QCOMPARE(read_refresh_token(token_file()), QStringLiteral("refresh-2"));
}

void SignInTest::saved_pair_data() {
    QTest::addColumn<QString>("access");
    QTest::addColumn<bool>("renewed");
    QTest::addColumn<bool>("refused");
    QTest::newRow("fresh token: used as it is") << jwt_expiring_in(3600) << false << false;
    QTest::newRow("token expiring within a minute") << jwt_expiring_in(30) << true << false;
    QTest::newRow("expired token") << jwt_expiring_in(-7200) << true << false;
    QTest::newRow("opaque token: used as it is") << QStringLiteral("opaque") << false << false;
    QTest::newRow("renewal refused: a failed sign-in") << jwt_expiring_in(-10) << true << true;
}

void SignInTest::saved_pair() {
    QFETCH(QString, access);
    QFETCH(bool, renewed);
    QFETCH(bool, refused);
    fixture.save_token(access, QStringLiteral("saved-refresh"));
    const QByteArray saved = file_bytes(token_file());
    configure = [refused](FakeCloudClient& c) {
        if (refused) {
            c.fail_on["renew_session"] = QStringLiteral("Invalid Refresh Token");
            c.fail_kind["renew_session"] = CloudFailure::SessionRefused;
        }
    };
    ModalDriver boxes({QMessageBox::Ok});
    make_window();
    if (refused) {
        QTRY_COMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen[0].title, QStringLiteral("Auth Error"));
        QVERIFY(boxes.seen[0].text.endsWith(QStringLiteral("Invalid Refresh Token")));
        QCOMPARE(window->status_label->text(), failed);
        QVERIFY(signed_out_look(*window));
        QCOMPARE(file_bytes(token_file()), saved);
        QVERIFY(!fixture.calls().join(' ').contains("get_user"));
        return;
    }
    QVERIFY(signed_in_and_loaded());
    QVERIFY(signed_in_look(*window));
    const QStringList calls = fixture.client->calls;
    QCOMPARE(calls.value(0), QStringLiteral("set_refresh_token saved-refresh"));
    if (renewed) {
        QCOMPARE(calls.value(1), QStringLiteral("renew_session saved-refresh"));
        QCOMPARE(calls.value(2), QStringLiteral("get_user access-1"));
        QCOMPARE(file_bytes(token_file()),
                 QByteArray(R"({"access_token": "access-1", "refresh_token": "refresh-1"})"));
    } else {
        QCOMPARE(calls.value(1), QStringLiteral("get_user ") + access);
        QCOMPARE(file_bytes(token_file()), saved);
    }
    QVERIFY(boxes.seen.isEmpty());
}

void SignInTest::second_browser_route_reuses_the_waiting_listener() {
    fixture.options.port = free_port();
    make_window();
    const int port = session()->callback_port();
    window->btn_open_portal->click();
    // The same listener with the same state: the page opened first still works.
    QCOMPARE(browser.opened.size(), 2);
    QVERIFY(is_login_address(browser.opened[1], port));
    QCOMPARE(browser.opened[1], browser.opened[0]);
    QCOMPARE(window->status_label->text(), redirecting);

    // A token that comes once the window is signed in is dropped.
    window->token_input->setText(QStringLiteral("pasted"));
    window->btn_submit_token->click();
    QVERIFY(signed_in_and_loaded());
    QVERIFY(signed_in_look(*window));
    QVERIFY(call_back(port, "/callback?state=" + state_of(browser.opened[0]) + "&token=late"));
    QTest::qWait(100);
    QCOMPARE(made.size(), 1);
    QCOMPARE(read_token_file(token_file()), QStringLiteral("pasted"));
    QCOMPARE(fixture.calls(),
             (QStringList{"get_user pasted", "authorize_requests pasted", "select_history"}));
    QCOMPARE(session()->state(), Session::State::SignedIn);
}

// Another program holds the port: the page is not opened, for the tokens would go to that program.
void SignInTest::squatted_port_opens_no_browser() {
    QTcpServer squatter;
    QVERIFY(squatter.listen(QHostAddress::LocalHost, 0));
    fixture.options.port = squatter.serverPort();
    StdoutCapture out;
    ModalDriver boxes({QMessageBox::Ok, QMessageBox::Ok}, [] {
        const auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        return QStringList{box && box->textFormat() == Qt::PlainText ? "plain text" : "rich text"};
    });
    make_window();
    const QString text =
        QStringLiteral(
            "Port %1 on this computer is held by another program, so the sign-in page cannot "
            "return "
            "to Vantrel Cloud. Close that program, then press \"Open Login Page\" again.")
            .arg(squatter.serverPort());
    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].icon, QMessageBox::Warning);
    QCOMPARE(boxes.seen[0].title, QStringLiteral("Sign-in Port in Use"));
    QCOMPARE(boxes.seen[0].text, text);
    QCOMPARE(boxes.seen[0].buttons, QMessageBox::Ok);
    QCOMPARE(boxes.seen[0].parent, window);
    QCOMPARE(boxes.seen[0].state, QStringList{"plain text"});
    QVERIFY(browser.opened.isEmpty());
    QCOMPARE(window->status_label->text(), QStringLiteral("Status: Not Authenticated"));
    QVERIFY(signed_out_look(*window));
    const QStringList lines = out.text().split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].startsWith(QStringLiteral("Sign-in callback listener failed: ")),
             qPrintable(lines[0]));

    // Still held: the same box again, and still no browser.
    window->btn_open_portal->click();
    QCOMPARE(boxes.seen.size(), 2);
    QCOMPARE(boxes.seen[1].title, QStringLiteral("Sign-in Port in Use"));
    QVERIFY(browser.opened.isEmpty());

    // With the port free again, the login button listens and then opens the page.
    squatter.close();
    window->btn_open_portal->click();
    QCOMPARE(browser.opened.size(), 1);
    QVERIFY(is_login_address(browser.opened[0], fixture.options.port));
    QCOMPARE(window->status_label->text(), redirecting);
    QVERIFY(call_back(session()->callback_port(),
                      "/callback?state=" + state_of(browser.opened[0]) + "&token=second"));
    QVERIFY(signed_in_and_loaded());
    QVERIFY(signed_in_look(*window));
    QCOMPARE(boxes.seen.size(), 2);
}

// A waiting listener does not outlive its window, and does not keep the program from ending.
void SignInTest::listener_ends_with_the_window() {
    make_window();
    const quint16 port = quint16(session()->callback_port());
    QVERIFY(port > 0);
    QTcpServer other;
    QVERIFY(!other.listen(QHostAddress::LocalHost, port));
    delete window;
    window = nullptr;
    QVERIFY(other.listen(QHostAddress::LocalHost, port));
}

void SignInTest::without_a_browser_the_address_is_printed_data() {
    QTest::addColumn<bool>("terminal"); // standard output: a terminal of this user's, or a pipe
    QTest::newRow("on this user's terminal") << true;
    QTest::newRow("into a pipe or a log") << false;
}

// The page's address carries the state, so a user without a browser to open needs this very one;
// but the state is a secret, which only a terminal of this user's may show.
void SignInTest::without_a_browser_the_address_is_printed() {
    QFETCH(bool, terminal);
#ifdef Q_OS_UNIX
    std::optional<StdoutOnTerminal> on_terminal;
    if (terminal) {
        on_terminal.emplace();
        QVERIFY(on_terminal->ok);
    }
#else
    if (terminal)
        QSKIP("no pseudo-terminal here");
#endif
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    StdoutCapture out;
    make_window(); // the offscreen platform opens no browser
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &browser, "open_url");
#ifdef Q_OS_UNIX
    on_terminal.reset();
#endif
    const QStringList lines = out.text().split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1);
    QCOMPARE(window->status_label->text(), redirecting);
    if (!terminal) {
        QCOMPARE(lines[0], QStringLiteral("To sign in, no browser could be opened. Start Vantrel "
                                          "Cloud from a terminal and press \"Open Login Page\" "
                                          "again to see the sign-in address there, or paste a "
                                          "token."));
        return;
    }
    const QString prefix =
        QStringLiteral("To sign in, open this address in a browser on this computer: ");
    QVERIFY2(lines[0].startsWith(prefix), qPrintable(lines[0]));
    const QUrl printed(lines[0].mid(prefix.size()));
    QVERIFY2(is_login_address(printed, session()->callback_port()), qPrintable(lines[0]));

    // Opened by hand, the page calls back with that state.
    QVERIFY(call_back(session()->callback_port(),
                      "/callback?state=" + state_of(printed) + "&token=by-hand"));
    QVERIFY(signed_in_and_loaded());
    QVERIFY(signed_in_look(*window));
}

QTEST_MAIN(SignInTest)
#include "test_sign_in.moc"
