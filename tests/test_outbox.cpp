// The outbox: clips whose upload failed for a reason that may pass are kept on disk and sent
// later, oldest first. The file on its own, then the window with a scripted cloud client.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <thread>

#include "Vantrel.h"
#include "browser_stub.h"
#include "fake_cloud_client.h"
#include "history_list.h"
#include "list_rows.h"
#include "main_window.h"
#include "modal_driver.h"
#include "outbox.h"
#include "restart.h"
#include "stdout_capture.h"

namespace {

const QString errno_failure = QStringLiteral("[Errno -2] Name or service not known: x.invalid");

QStringList contents(const QList<OutboxEntry>& entries) {
    QStringList out;
    for (const OutboxEntry& entry : entries)
        out << entry.content;
    return out;
}

int mode_of(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// One scripted answer of Insert clip: "ok" stores the clip; the others fail so.
CloudError failure(const QString& outcome) {
    if (outcome == "refused")
        return CloudError(QStringLiteral("connection refused"), CloudFailure::Network);
    if (outcome == "errno")
        return CloudError(errno_failure, CloudFailure::Network);
    if (outcome == "503")
        return CloudError(QStringLiteral("HTTP 503"), CloudFailure::Server);
    if (outcome == "expired")
        return CloudError(QStringLiteral("JWT expired"), CloudFailure::SessionExpired);
    return CloudError(QStringLiteral("violates check constraint"), CloudFailure::Other);
}

} // namespace

class OutboxTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void outbox_file();
    void torn_last_line_is_ended_before_an_append_data();
    void torn_last_line_is_ended_before_an_append();
    void racing_writers_lose_no_line();
    void long_outbox_goes_in_batches_data();
    void long_outbox_goes_in_batches();
    void failed_uploads_data();
    void failed_uploads();
    void sent_at_session_start_and_on_sync();
    void refused_session_keeps_clips_for_the_next_sign_in();
    void account_deletion_removes_the_users_outbox();

private:
    QTemporaryDir home;
    BrowserStub browser;
    MainWindow* window = nullptr;
    FakeCloudClient* client = nullptr;
    QStringList script;  // outcomes of the next inserts; "ok" once it runs out
    QStringList backend; // clips the backend has stored, in order

    QString outbox_path() const { return Outbox::path_beside(app_settings().TOKEN_FILE); }
    QStringList outbox_of(const QString& user) const {
        return contents(Outbox(outbox_path()).entries(user));
    }
    // Scripts the insert of a client; the window's own one by default.
    void script_inserts(FakeCloudClient& c) {
        c.on_call = [this, &c](const QString& call) {
            const bool one = call.startsWith(QLatin1String("insert_clip "));
            if (!one && !call.startsWith(QLatin1String("insert_clips ")))
                return;
            const QString outcome = script.isEmpty() ? QStringLiteral("ok") : script.takeFirst();
            if (outcome != QLatin1String("ok"))
                throw failure(outcome);
            if (one)
                backend << call.section(QLatin1Char(' '), 2);
            else
                backend << c.batches.last();
        };
    }
};

void OutboxTest::initTestCase() {
    QVERIFY(home.isValid());
    qputenv("HOME", home.path().toUtf8());
    qputenv("SUPABASE_URL", "http://127.0.0.1:1");
    qputenv("SUPABASE_ANON_KEY", "anon-key");
    qputenv("LOGIN_PAGE_URL", "http://127.0.0.1:1/login");
    load_settings();
    MainWindow::initial_port = 0;
    set_process_replacer([](const QStringList&) {});
}

void OutboxTest::init() {
    QFile::remove(outbox_path());
    script.clear();
    backend.clear();
    window = new MainWindow;
    auto fake = std::make_unique<FakeCloudClient>();
    client = fake.get();
    script_inserts(*client);
    window->supabase = std::move(fake);
    window->user_id = QStringLiteral("user-1");
    window->access_token = QStringLiteral("token-1");
    window->show_signed_in_look(QStringLiteral("ada@example.com"));
}

void OutboxTest::cleanup() {
    set_cloud_client_factory({});
    delete window;
    window = nullptr;
}

// Lines of several users in one file, each user's in order; 0600; a torn last line is skipped.
void OutboxTest::outbox_file() {
    Outbox box(outbox_path());
    QVERIFY(!box.holds("a"));
    box.append("a", "one\nline");
    box.append("b", "other user's");
    box.append("a", QString::fromUcs4(U"two \"\U0001F600\""));
    QCOMPARE(mode_of(outbox_path()), 0600);
    QCOMPARE(outbox_of("a"), (QStringList{"one\nline", QString::fromUcs4(U"two \"\U0001F600\"")}));
    QCOMPARE(QFile(outbox_path()).size() > 0, true);
    {
        QFile file(outbox_path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll().count('\n'), 3);
    }

    box.remove_sent("a", {{"a", "one\nline"}});
    QCOMPARE(outbox_of("a"), (QStringList{QString::fromUcs4(U"two \"\U0001F600\"")}));
    QCOMPARE(outbox_of("b"), QStringList{"other user's"});
    QCOMPARE(mode_of(outbox_path()), 0600);

    {
        QFile file(outbox_path());
        QVERIFY(file.open(QIODevice::Append));
        file.write(R"({"user_id": "a", "cont)"); // a crash in the middle of an append
    }
    QCOMPARE(outbox_of("a").size(), 1);
    box.remove_all("a");
    QCOMPARE(outbox_of("a"), QStringList());
    QCOMPARE(outbox_of("b"), QStringList{"other user's"});
    box.remove_all("b");
    QVERIFY(!QFile::exists(outbox_path()) || outbox_of("b").isEmpty());
}

void OutboxTest::torn_last_line_is_ended_before_an_append_data() {
    QTest::addColumn<QByteArray>("torn");
    QTest::addColumn<QStringList>("after");
    // A crash cut the last line: it stays unreadable, on a line of its own.
    QTest::newRow("cut in the middle")
        << QByteArray(R"({"user_id": "a", "cont)") << QStringList{"kept", "next"};
    // A crash between the line and its end: the line is whole and comes back.
    QTest::newRow("only the line end missing")
        << QByteArray(R"({"user_id": "a", "content": "whole"})")
        << QStringList{"kept", "whole", "next"};
}

// A torn last line must not swallow the clip appended after it.
void OutboxTest::torn_last_line_is_ended_before_an_append() {
    QFETCH(QByteArray, torn);
    QFETCH(QStringList, after);
    Outbox box(outbox_path());
    box.append("a", "kept");
    {
        QFile file(outbox_path());
        QVERIFY(file.open(QIODevice::Append));
        file.write(torn);
    }
    box.append("a", "next");
    QCOMPARE(outbox_of("a"), after);
    QFile file(outbox_path());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.size(), 4); // three lines and the empty rest after the last end
    QCOMPARE(lines[1], torn);
}

// Two programs' writers at once: one appends clips, the other sends them in batches and takes
// them out, while a third appends another user's. Every line must come out once, in order.
void OutboxTest::racing_writers_lose_no_line() {
    const QString path = outbox_path();
    constexpr int clips = 300;
    QStringList appended, other_user, sent;
    std::atomic<bool> appending{true};
    std::thread writer([&] {
        Outbox box(path);
        for (int i = 0; i < clips; ++i) {
            appended << QStringLiteral("clip %1").arg(i);
            box.append("a", appended.last());
        }
        appending = false;
    });
    std::thread other([&] {
        Outbox box(path);
        for (int i = 0; i < clips; ++i) {
            other_user << QStringLiteral("other %1").arg(i);
            box.append("b", other_user.last());
        }
    });
    std::thread sender([&] {
        Outbox box(path);
        for (;;) {
            const bool last_round = !appending;
            const QList<OutboxEntry> batch = box.entries("a").mid(0, 7);
            for (const OutboxEntry& entry : batch)
                sent << entry.content;
            box.remove_sent("a", batch);
            if (batch.isEmpty() && last_round)
                return;
        }
    });
    writer.join();
    other.join();
    sender.join();
    QCOMPARE(sent, appended);
    QCOMPARE(outbox_of("a"), QStringList());
    QCOMPARE(outbox_of("b"), other_user);
}

void OutboxTest::long_outbox_goes_in_batches_data() {
    QTest::addColumn<QStringList>("outcomes");
    QTest::addColumn<QList<int>>("batches"); // sizes of the inserts, in order
    QTest::addColumn<int>("stored");
    QTest::addColumn<int>("lines");
    QTest::newRow("150 clips in 2 inserts") << QStringList{} << QList<int>{100, 50} << 150 << 0;
    QTest::newRow("second insert fails: the first 100 are out")
        << QStringList{"ok", "503"} << QList<int>{100, 50} << 100 << 0;
    // Refused for good: that batch goes again one clip at a time, and only the clip the backend
    // refuses (clip 2 here) is dropped.
    QTest::newRow("a batch refused for good")
        << QStringList{"400", "ok", "400"}
        << (QList<int>{100} + QList<int>(100, 1) + QList<int>{50}) << 149 << 1;
}

// A 150-clip outbox at session start: one insert per batch, in order, and the list shows the
// clips stored on top, newest first.
void OutboxTest::long_outbox_goes_in_batches() {
    QFETCH(QStringList, outcomes);
    QFETCH(QList<int>, batches);
    QFETCH(int, stored);
    QFETCH(int, lines);
    Outbox box(outbox_path());
    QStringList clips;
    for (int i = 1; i <= 150; ++i) {
        clips << QStringLiteral("clip %1").arg(i);
        box.append("user-1", clips.last());
    }
    FakeCloudClient* started = nullptr;
    set_cloud_client_factory([&](const std::optional<QString>&, const std::optional<QString>&) {
        auto c = std::make_unique<FakeCloudClient>();
        script_inserts(*c);
        started = c.get();
        return c;
    });
    script = outcomes;
    ModalDriver driver({});
    StdoutCapture out;
    window->init_supabase_with_token(QStringLiteral("tok"));
    QVERIFY(started);
    QList<int> sizes;
    for (const QStringList& batch : started->batches)
        sizes << int(batch.size());
    QCOMPARE(sizes, batches);
    QStringList expected = clips.mid(0, stored + lines);
    if (lines)
        expected.removeAt(1);
    QCOMPARE(backend, expected);
    QCOMPARE(outbox_of("user-1"), clips.mid(stored + lines));
    QStringList newest_first = backend;
    std::reverse(newest_first.begin(), newest_first.end());
    QCOMPARE(rows(window->history_list), newest_first);
    QCOMPARE(out.text().count(QStringLiteral("Error pushing clipboard entry: ")), lines);
    QVERIFY(driver.seen.isEmpty());
}

void OutboxTest::failed_uploads_data() {
    QTest::addColumn<QStringList>("copied");
    QTest::addColumn<QStringList>("outcomes"); // of the inserts, in the order they are made
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QStringList>("kept");
    QTest::addColumn<int>("boxes");
    QTest::addColumn<int>("lines");

    // The stack stops: b fails; c waits behind b, since b cannot be sent; d sends both first.
    QTest::newRow("stack stopped and started again")
        << QStringList{"a", "b", "c", "d"} << QStringList{"ok", "refused", "refused"}
        << QStringList{"a", "b", "c", "d"} << QStringList{} << 0 << 2;
    QTest::newRow("host name unknown: one box for the outage")
        << QStringList{"a", "b", "c"} << QStringList{"errno", "errno"} << QStringList{"a", "b", "c"}
        << QStringList{} << 1 << 0;
    QTest::newRow("server error") << QStringList{"a", "b"} << QStringList{"503"}
                                  << QStringList{"a", "b"} << QStringList{} << 0 << 1;
    QTest::newRow("expired session") << QStringList{"a", "b"} << QStringList{"expired"}
                                     << QStringList{"a", "b"} << QStringList{} << 0 << 1;
    QTest::newRow("refused for good: not kept") << QStringList{"a", "b"} << QStringList{"400"}
                                                << QStringList{"b"} << QStringList{} << 0 << 1;
    QTest::newRow("refused for good when sent from the outbox: dropped")
        << QStringList{"a", "b"} << QStringList{"503", "400"} << QStringList{"b"} << QStringList{}
        << 0 << 2;
    QTest::newRow("still down at the end")
        << QStringList{"a", "b", "c"} << QStringList{"503", "503", "503"} << QStringList{}
        << QStringList{"a", "b", "c"} << 0 << 3;
}

// What is in the outbox, on the backend and in the list afterwards, in order.
void OutboxTest::failed_uploads() {
    QFETCH(QStringList, copied);
    QFETCH(QStringList, outcomes);
    QFETCH(QStringList, stored);
    QFETCH(QStringList, kept);
    QFETCH(int, boxes);
    QFETCH(int, lines);

    script = outcomes;
    ModalDriver driver({});
    StdoutCapture out;
    for (const QString& clip : copied)
        window->upload_clip(clip);

    QCOMPARE(backend, stored);
    QCOMPARE(outbox_of("user-1"), kept);
    QStringList newest_first = stored;
    std::reverse(newest_first.begin(), newest_first.end());
    QCOMPARE(rows(window->history_list), newest_first);
    QCOMPARE(driver.seen.size(), boxes);
    for (const SeenBox& box : driver.seen)
        QCOMPARE(box.title, QStringLiteral("Network Error"));
    QCOMPARE(out.text().count(QStringLiteral("Error pushing clipboard entry: ")), lines);
    if (!kept.isEmpty())
        QCOMPARE(mode_of(outbox_path()), 0600);
}

// A session sends its user's outbox after loading the history (so the clips land on top, in the
// order copied), and Sync sends it before reloading; another user's clips stay.
void OutboxTest::sent_at_session_start_and_on_sync() {
    Outbox box(outbox_path());
    box.append("user-1", "x");
    box.append("user-2", "not mine");
    box.append("user-1", "y");
    FakeCloudClient* started = nullptr;
    set_cloud_client_factory([&](const std::optional<QString>&, const std::optional<QString>&) {
        auto c = std::make_unique<FakeCloudClient>();
        c->history = {{QStringLiteral("old"), QString()}};
        script_inserts(*c);
        started = c.get();
        return c;
    });
    window->init_supabase_with_token(QStringLiteral("tok"));
    QVERIFY(started);
    QCOMPARE(started->calls.mid(2, 2), (QStringList{"select_history", "insert_clips user-1 2"}));
    QCOMPARE(started->batches, (QList<QStringList>{{"x", "y"}}));
    QCOMPARE(rows(window->history_list), (QStringList{"y", "x", "old"}));
    QCOMPARE(outbox_of("user-1"), QStringList());
    QCOMPARE(outbox_of("user-2"), QStringList{"not mine"});

    box.append("user-1", "z");
    started->calls.clear();
    window->handle_sync_action();
    QCOMPARE(started->calls, (QStringList{"insert_clips user-1 1", "select_history"}));
    QCOMPARE(outbox_of("user-1"), QStringList());
}

// A refresh token the backend refuses: the clip is kept, the failed sign-in is shown once, the
// sign-in controls come back, and later clips wait in the outbox without a call.
void OutboxTest::refused_session_keeps_clips_for_the_next_sign_in() {
    client->fail_on["insert_clip"] = QStringLiteral("Invalid Refresh Token");
    client->fail_kind["insert_clip"] = CloudFailure::SessionRefused;
    ModalDriver driver({QMessageBox::Ok});
    window->show();
    window->upload_clip("a");
    QCOMPARE(driver.seen.size(), 1);
    QCOMPARE(driver.seen[0].title, QStringLiteral("Auth Error"));
    QVERIFY(driver.seen[0].text.endsWith(QStringLiteral("Invalid Refresh Token")));
    QCOMPARE(window->status_label->text(), QStringLiteral("Status: Authentication Failed"));
    QVERIFY(window->btn_open_portal->isVisible());
    QVERIFY(window->token_input->isVisible());
    QVERIFY(!window->btn_sync->isVisible());

    client->calls.clear();
    window->upload_clip("b");
    QCOMPARE(client->calls, QStringList());
    QCOMPARE(driver.seen.size(), 1);
    QCOMPARE(outbox_of("user-1"), (QStringList{"a", "b"}));
}

void OutboxTest::account_deletion_removes_the_users_outbox() {
    Outbox box(outbox_path());
    box.append("user-1", "mine");
    box.append("user-2", "not mine");
    ModalDriver driver({QMessageBox::Ok, QMessageBox::Ok});
    window->execute_account_deletion_routine();
    QCOMPARE(outbox_of("user-1"), QStringList());
    QCOMPARE(outbox_of("user-2"), QStringList{"not mine"});
}

QTEST_MAIN(OutboxTest)
#include "test_outbox.moc"
