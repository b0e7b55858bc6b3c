// The outbox: every copied clip is kept on disk from the moment it is copied until the backend has
// stored it, and sent oldest first. The file on its own, then the window with a session whose
// scripted cloud client answers on the worker thread.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <sys/stat.h>
#include <thread>

#include "Vantrel.h"
#include "browser_stub.h"
#include "fake_cloud_client.h"
#include "history_list.h"
#include "history_store.h"
#include "list_rows.h"
#include "main_window.h"
#include "modal_driver.h"
#include "outbox.h"
#include "restart.h"
#include "session_fixture.h"
#include "stdout_capture.h"

namespace {

const QString user = QStringLiteral("user-1");
const QString errno_failure = QStringLiteral("[Errno -2] Name or service not known: x.invalid");
const QString signed_in_text = QStringLiteral("Status: Authenticated (ada@example.com)");

QStringList contents(const QList<OutboxEntry>& entries) {
    QStringList out;
    for (const OutboxEntry& entry : entries)
        out << entry.content;
    return out;
}

// Lines of a table: "text" is a line without a client id, "text@id" one with it.
QList<OutboxEntry> entries_of(const QString& user_id, const QStringList& lines) {
    QList<OutboxEntry> out;
    for (const QString& line : lines)
        out.append(
            {user_id, line.section(QLatin1Char('@'), 0, 0), line.section(QLatin1Char('@'), 1)});
    return out;
}
QStringList lines_of(const QList<OutboxEntry>& entries) {
    QStringList out;
    for (const OutboxEntry& entry : entries)
        out << (entry.client_id.isEmpty() ? entry.content
                                          : entry.content + QLatin1Char('@') + entry.client_id);
    return out;
}

int mode_of(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

QList<qint64> ids(NumberedListWidget* list) {
    QList<qint64> out;
    for (int i = 0; i < list->count(); ++i)
        out << list->id_at(i);
    return out;
}

QStringList marked(NumberedListWidget* list) {
    QStringList out;
    for (const auto& [id, text] : list->marked_rows())
        out << text;
    return out;
}

// One scripted answer of an insert: "ok" stores the clips; the others fail so.
CloudError failure(const QString& outcome) {
    if (outcome == "stopped")
        return CloudError(QStringLiteral("Connection refused"), CloudFailure::Network);
    if (outcome == "unknown")
        return CloudError(errno_failure, CloudFailure::UnknownHost);
    if (outcome == "503")
        return CloudError(QStringLiteral("HTTP 503"), CloudFailure::Server);
    if (outcome == "expired")
        return CloudError(QStringLiteral("JWT expired"), CloudFailure::SessionExpired);
    if (outcome == "revoked")
        return CloudError(QStringLiteral("Invalid Refresh Token"), CloudFailure::SessionRefused);
    return CloudError(QStringLiteral("violates check constraint"), CloudFailure::Other);
}

} // namespace

class OutboxTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    // The file.
    void outbox_file();
    void torn_last_line_is_ended_before_an_append_data();
    void torn_last_line_is_ended_before_an_append();
    void racing_writers_lose_no_line();
    void client_id_is_kept_with_the_clip();
    void remove_sent_data();
    void remove_sent();
    void assign_client_ids_gives_old_lines_of_the_user_one();

    // The session, through the window.
    void a_clip_waits_in_the_outbox_and_on_top_until_stored();
    void failed_upload_keeps_the_clip_data();
    void failed_upload_keeps_the_clip();
    void one_network_error_box_per_outage();
    void sent_at_session_start_and_on_sync();
    void long_outbox_goes_in_batches_data();
    void long_outbox_goes_in_batches();
    void a_clip_the_outbox_cannot_keep_is_still_sent();
    void refused_session_keeps_clips_for_the_next_sign_in();
    void account_deletion_removes_the_users_outbox();

private:
    // A window signed in as user-1 whose backend holds `history`; false if it did not come.
    bool sign_in(const QList<HistoryRecord>& history = {});
    // Scripts the inserts of a client: the outcomes in `script`, then "ok"; "unknown" throughout
    // while host_down. Runs on the worker thread.
    void script_inserts(FakeCloudClient& client);
    QStringList stored() {
        const std::lock_guard<std::mutex> lock(mutex);
        return backend;
    }
    int insert_calls() const { return int(fixture.calls().filter("insert_clips ").size()); }

    QString outbox_path() const { return Outbox::path_beside(app_settings().TOKEN_FILE); }
    QStringList outbox_of(const QString& user_id) const {
        return contents(Outbox(outbox_path()).entries(user_id));
    }

    QTemporaryDir home;
    BrowserStub browser;
    SessionFixture fixture;
    MainWindow* window = nullptr;

    // Shared with the hooks on the worker thread.
    std::mutex mutex;
    QStringList script;                  // outcomes of the next inserts
    QStringList backend;                 // clips the backend has stored, in order
    QList<QList<OutboxEntry>> at_insert; // the user's outbox lines as each insert left
    std::atomic<bool> host_down{false};
};

void OutboxTest::initTestCase() {
    QVERIFY(home.isValid());
    qputenv("HOME", home.path().toUtf8());
    load_settings();
    set_process_replacer([](const QStringList&) {});
}

void OutboxTest::init() {
    fixture.reset();
    const std::lock_guard<std::mutex> lock(mutex);
    script.clear();
    backend.clear();
    at_insert.clear();
    host_down = false;
}

void OutboxTest::cleanup() {
    delete window;
    window = nullptr;
    QDir(outbox_path()).removeRecursively(); // made a directory by a test
    for (const QString& name : QDir(home.path()).entryList(QDir::Files | QDir::Hidden))
        QFile::remove(home.filePath(name));
}

bool OutboxTest::sign_in(const QList<HistoryRecord>& history) {
    fixture.prepare = [this, history](FakeCloudClient& client) {
        client.history = history;
        // The history's ids stay below the ones inserts get.
        client.next_id = 101;
        script_inserts(client);
    };
    fixture.save_token(QStringLiteral("token-1"));
    window = fixture.window();
    window->show();
    return QTest::qWaitForWindowExposed(window) &&
           reaches(window->session(), Session::State::SignedIn) &&
           QTest::qWaitFor([this] { return fixture.calls().contains("select_history"); });
}

void OutboxTest::script_inserts(FakeCloudClient& client) {
    client.on_call = [this, &client, path = outbox_path(),
                      earlier = client.history](const QString& call) {
        if (call.startsWith(QLatin1String("select_history")) || call == "count_history") {
            // The backend holds what it stored, newest first, above the history it had.
            QList<HistoryRecord> rows = client.stored_by_client.values();
            std::sort(rows.begin(), rows.end(),
                      [](const HistoryRecord& a, const HistoryRecord& b) { return a.id > b.id; });
            client.history = rows + earlier;
            return;
        }
        if (!call.startsWith(QLatin1String("insert_clips ")))
            return;
        const QList<OutboxEntry> on_disk = Outbox(path).entries(user);
        const std::lock_guard<std::mutex> lock(mutex);
        at_insert.append(on_disk);
        QString outcome = script.isEmpty() ? QStringLiteral("ok") : script.takeFirst();
        if (host_down)
            outcome = QStringLiteral("unknown");
        if (outcome != QLatin1String("ok"))
            throw failure(outcome);
        backend << client.batches.last();
    };
}

// ---- The file ----

// Lines of several users in one file, each user's in order; 0600; a torn last line is skipped.
void OutboxTest::outbox_file() {
    Outbox box(outbox_path());
    QVERIFY(!box.holds("a"));
    box.append("a", "one\nline");
    box.append("b", "other user's");
    box.append("a", QString::fromUcs4(U"two \"\U0001F600\""));
    QCOMPARE(mode_of(outbox_path()), 0600);
    QCOMPARE(outbox_of("a"), (QStringList{"one\nline", QString::fromUcs4(U"two \"\U0001F600\"")}));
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
    box.append("a", "next", "id-next");
    QCOMPARE(outbox_of("a"), after);
    QCOMPARE(Outbox(outbox_path()).entries("a").last().client_id, QStringLiteral("id-next"));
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
        // Synced on a thread of its own, as the session does: the syncs race the rewrites too.
        OutboxSyncer syncer(path);
        for (int i = 0; i < clips; ++i) {
            appended << QStringLiteral("clip %1").arg(i);
            // Every other clip with an id: both ways of matching race.
            box.append("a", appended.last(), i % 2 ? QStringLiteral("id-%1").arg(i) : QString(),
                       Outbox::Durability::Written);
            syncer.request();
        }
        appending = false;
    });
    std::thread other([&] {
        Outbox box(path);
        for (int i = 0; i < clips; ++i) {
            other_user << QStringLiteral("other %1").arg(i);
            box.append("b", other_user.last(), QStringLiteral("id-%1").arg(i));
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

void OutboxTest::client_id_is_kept_with_the_clip() {
    Outbox box(outbox_path());
    box.append("a", "with an id", "0b6c7d2e-1111-4a4a-9c9c-123456789abc");
    box.append("a", "without");
    QCOMPARE(box.entries("a"),
             (QList<OutboxEntry>{{"a", "with an id", "0b6c7d2e-1111-4a4a-9c9c-123456789abc"},
                                 {"a", "without", ""}}));
    // A line without an id is written as before clips had them, for an older program to read.
    QFile file(outbox_path());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    QVERIFY(lines[0].contains("\"client_id\":\"0b6c7d2e-1111-4a4a-9c9c-123456789abc\""));
    QVERIFY(!lines[1].contains("client_id"));
}

void OutboxTest::remove_sent_data() {
    QTest::addColumn<QStringList>("lines"); // user a's lines, oldest first ("text@client id")
    QTest::addColumn<QStringList>("sent");
    QTest::addColumn<QStringList>("left");
    QTest::newRow("by client id, in the middle")
        << QStringList{"one@1", "two@2", "three@3"} << QStringList{"two@2"}
        << QStringList{"one@1", "three@3"};
    QTest::newRow("by client id, in any order")
        << QStringList{"one@1", "two@2", "three@3"} << QStringList{"three@3", "one@1"}
        << QStringList{"two@2"};
    QTest::newRow("by client id, the same text twice: that line only")
        << QStringList{"same@1", "same@2"} << QStringList{"same@2"} << QStringList{"same@1"};
    QTest::newRow("by client id, one taken out by another program already")
        << QStringList{"two@2", "new@3"} << QStringList{"one@1", "two@2"} << QStringList{"new@3"};
    QTest::newRow("by content, oldest first")
        << QStringList{"x", "y", "x"} << QStringList{"x", "y"} << QStringList{"x"};
    QTest::newRow("by content, one taken out by another program already")
        << QStringList{"y", "z"} << QStringList{"x", "y"} << QStringList{"z"};
    QTest::newRow("by content, a clip added since ends the match")
        << QStringList{"x", "new", "y"} << QStringList{"x", "y"} << QStringList{"new", "y"};
    QTest::newRow("by content, never a line with an id")
        << QStringList{"x@1", "x"} << QStringList{"x"} << QStringList{"x@1"};
    QTest::newRow("old and new lines together")
        << QStringList{"x", "one@1", "y", "two@2"} << QStringList{"x", "one@1", "y"}
        << QStringList{"two@2"};
}

void OutboxTest::remove_sent() {
    QFETCH(QStringList, lines);
    QFETCH(QStringList, sent);
    QFETCH(QStringList, left);
    Outbox box(outbox_path());
    // Another user's lines, with the same texts and ids, stand between them.
    for (const OutboxEntry& entry : entries_of("a", lines)) {
        box.append("a", entry.content, entry.client_id);
        box.append("b", entry.content, entry.client_id);
    }
    box.remove_sent("a", entries_of("a", sent));
    QCOMPARE(lines_of(box.entries("a")), left);
    QCOMPARE(lines_of(box.entries("b")), lines);
    QCOMPARE(mode_of(outbox_path()), 0600);
}

void OutboxTest::assign_client_ids_gives_old_lines_of_the_user_one() {
    Outbox box(outbox_path());
    box.append("a", "old 1");
    box.append("a", "new", "kept-id");
    box.append("b", "other's old");
    box.append("a", "old 2");
    const auto other_line = [this] {
        QFile file(outbox_path());
        return file.open(QIODevice::ReadOnly) ? file.readAll().split('\n').value(2) : QByteArray();
    };
    const QByteArray before = other_line();

    box.assign_client_ids("a");
    const QList<OutboxEntry> after = box.entries("a");
    QCOMPARE(contents(after), (QStringList{"old 1", "new", "old 2"}));
    QCOMPARE(after[1].client_id, QStringLiteral("kept-id"));
    QVERIFY(!QUuid::fromString(after[0].client_id).isNull());
    QVERIFY(!QUuid::fromString(after[2].client_id).isNull());
    QVERIFY(after[0].client_id != after[2].client_id);
    // Another user's line is theirs to give an id: it stays as it was, where it was.
    QCOMPARE(other_line(), before);
    QCOMPARE(box.entries("b").first().client_id, QString());
    QCOMPARE(mode_of(outbox_path()), 0600);

    // Once given, an id stays.
    box.assign_client_ids("a");
    QCOMPARE(box.entries("a"), after);
}

// ---- The session, through the window ----

// Written to the outbox before its insert leaves, shown at once as waiting on top, stored by the
// insert's answer and only then taken out of the outbox.
void OutboxTest::a_clip_waits_in_the_outbox_and_on_top_until_stored() {
    QVERIFY(sign_in({{"older", "2020-01-01T09:00:00.000+00:00", 1}}));
    QTRY_COMPARE(rows(window->history_list), QStringList{"older"});

    window->upload_clip(QStringLiteral("copied"));
    QCOMPARE(rows(window->history_list), (QStringList{"copied", "older"}));
    QVERIFY(window->history_list->id_at(0) < 0);
    QCOMPARE(marked(window->history_list), QStringList{"copied"});
    const QList<OutboxEntry> kept = Outbox(outbox_path()).entries(user);
    QCOMPARE(contents(kept), QStringList{"copied"});
    QVERIFY(!QUuid::fromString(kept[0].client_id).isNull());

    QTRY_VERIFY(window->history_list->id_at(0) > 0);
    QCOMPARE(ids(window->history_list), (QList<qint64>{101, 1}));
    QVERIFY(window->history_list->marked_rows().isEmpty());
    QCOMPARE(at_insert, QList<QList<OutboxEntry>>{kept});
    // The insert carried the line's id, and the line left once the clip was stored.
    QVERIFY(fixture.client->stored_by_client.contains(kept[0].client_id));
    QCOMPARE(outbox_of(user), QStringList());
    QVERIFY(!QFile::exists(outbox_path()));
}

void OutboxTest::failed_upload_keeps_the_clip_data() {
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("box");  // the title of the box it shows; empty: none
    QTest::addColumn<QString>("line"); // what it prints; empty: nothing
    QTest::addColumn<bool>("kept");
    QTest::newRow("stack stopped")
        << "stopped" << QString() << "Error pushing clipboard entry: Connection refused\n"
        << true;
    QTest::newRow("host name unknown") << "unknown"
                                       << "Network Error" << QString() << true;
    QTest::newRow("server error") << "503" << QString()
                                  << "Error pushing clipboard entry: HTTP 503\n"
                                  << true;
    QTest::newRow("expired session")
        << "expired" << QString() << "Error pushing clipboard entry: JWT expired\n"
        << true;
    QTest::newRow("refused for good: marked failed, not kept")
        << "400" << QString() << "Error pushing clipboard entry: violates check constraint\n"
        << false;
}

// A failure that may pass keeps the clip waiting, on top and in the outbox; the next clip sends
// it first, in one insert. A clip refused for good is marked so and leaves the outbox.
void OutboxTest::failed_upload_keeps_the_clip() {
    QFETCH(QString, outcome);
    QFETCH(QString, box);
    QFETCH(QString, line);
    QFETCH(bool, kept);
    QVERIFY(sign_in({{"older", "2020-01-01T09:00:00.000+00:00", 1}}));
    QTRY_COMPARE(rows(window->history_list), QStringList{"older"});
    {
        const std::lock_guard<std::mutex> lock(mutex);
        script = {outcome};
    }
    QSignalSpy refused(window->session()->history(), &HistoryStore::pending_failed);
    ModalDriver boxes({QMessageBox::Ok});
    StdoutCapture out;

    window->upload_clip(QStringLiteral("a"));
    if (!box.isEmpty()) {
        QTRY_COMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen[0].title, box);
        QCOMPARE(boxes.seen[0].text,
                 QStringLiteral("Please check your Internet connection and try again."));
    }
    QTRY_COMPARE(out.text(), line);
    QTRY_COMPARE(refused.size(), kept ? 0 : 1);

    QCOMPARE(rows(window->history_list), (QStringList{"a", "older"}));
    QVERIFY(window->history_list->id_at(0) < 0);
    QCOMPARE(marked(window->history_list), QStringList{"a"});
    QCOMPARE(outbox_of(user), kept ? QStringList{"a"} : QStringList());
    if (kept)
        QCOMPARE(mode_of(outbox_path()), 0600);
    else
        QCOMPARE(refused[0][0].toLongLong(), window->history_list->id_at(0));

    // The backend answers again: the next clip sends what waits before it.
    window->upload_clip(QStringLiteral("b"));
    QTRY_VERIFY(window->history_list->id_at(0) > 0);
    QTRY_COMPARE(outbox_of(user), QStringList());
    QCOMPARE(stored(), kept ? (QStringList{"a", "b"}) : QStringList{"b"});
    QCOMPARE(fixture.client->batches.last(), stored());
    QCOMPARE(rows(window->history_list), (QStringList{"b", "a", "older"}));
    QCOMPARE(window->history_list->id_at(1) > 0, kept);
    QCOMPARE(marked(window->history_list), kept ? QStringList() : QStringList{"a"});
    QCOMPARE(boxes.seen.size(), box.isEmpty() ? 0 : 1);
    QCOMPARE(out.text(), line);
}

// The first clip of an outage that cannot find the host shows one "Network Error" box; the clips
// copied behind it belong to the same outage. Once everything is sent, a new outage shows one
// again.
void OutboxTest::one_network_error_box_per_outage() {
    QVERIFY(sign_in());
    QSignalSpy synced(window->session(), &Session::sync_finished);
    ModalDriver boxes({QMessageBox::Ok, QMessageBox::Ok});
    host_down = true;
    window->upload_clip(QStringLiteral("a"));
    QTRY_COMPARE(boxes.seen.size(), 1);
    window->upload_clip(QStringLiteral("b"));
    QTRY_VERIFY(insert_calls() >= 2);
    window->upload_clip(QStringLiteral("c"));
    // "Cloud Sync" (whose reads still work) answers after every insert asked before it.
    window->handle_sync_action();
    QTRY_COMPARE(synced.size(), 1);
    QCOMPARE(outbox_of(user), (QStringList{"a", "b", "c"}));
    QCOMPARE(boxes.seen.size(), 1);

    // Back: the next "Cloud Sync" sends them.
    host_down = false;
    window->handle_sync_action();
    QTRY_COMPARE(synced.size(), 2);
    QTRY_COMPARE(outbox_of(user), QStringList());
    QCOMPARE(stored(), (QStringList{"a", "b", "c"}));
    QCOMPARE(boxes.seen.size(), 1);
    QTRY_VERIFY(window->history_list->marked_rows().isEmpty());

    host_down = true;
    window->upload_clip(QStringLiteral("d"));
    QTRY_COMPARE(boxes.seen.size(), 2);
    for (const SeenBox& box : boxes.seen)
        QCOMPARE(box.title, QStringLiteral("Network Error"));
    QCOMPARE(outbox_of(user), QStringList{"d"});
    QCOMPARE(rows(window->history_list), (QStringList{"d", "c", "b", "a"}));
}

// A session sends its user's outbox after asking for the history, and "Cloud Sync" after reading
// what changed (so that the clips land on top, in the order copied, above the rows stored
// elsewhere before them). Lines written
// before clips had ids get theirs on disk before they leave; another user's lines stay as they
// are and are never sent.
void OutboxTest::sent_at_session_start_and_on_sync() {
    Outbox box(outbox_path());
    box.append(user, "x");
    box.append("user-2", "not mine");
    box.append(user, "y");
    QVERIFY(sign_in({{"old", "2020-01-01T09:00:00.000+00:00", 1}}));

    QTRY_COMPARE(outbox_of(user), QStringList());
    QTRY_COMPARE(rows(window->history_list), (QStringList{"y", "x", "old"}));
    QTRY_VERIFY(window->history_list->marked_rows().isEmpty());
    const QStringList calls = fixture.calls();
    QVERIFY(calls.indexOf("select_history") < calls.indexOf("insert_clips user-1 2"));
    QCOMPARE(fixture.client->batches, (QList<QStringList>{{"x", "y"}}));
    // As the insert left, both lines had ids on disk, and those ids went with the clips.
    QCOMPARE(at_insert.size(), 1);
    QCOMPARE(contents(at_insert[0]), (QStringList{"x", "y"}));
    for (const OutboxEntry& entry : at_insert[0]) {
        QVERIFY(!QUuid::fromString(entry.client_id).isNull());
        QVERIFY(fixture.client->stored_by_client.contains(entry.client_id));
    }
    QCOMPARE(Outbox(outbox_path()).entries("user-2"),
             (QList<OutboxEntry>{{"user-2", "not mine", ""}}));

    // A line left by another run of the program.
    box.append(user, "z");
    fixture.take_calls();
    QSignalSpy synced(window->session(), &Session::sync_finished);
    window->handle_sync_action();
    QTRY_COMPARE(synced.size(), 1);
    QTRY_COMPARE(outbox_of(user), QStringList());
    const QStringList sync_calls = fixture.calls();
    QCOMPARE(sync_calls.value(0), QStringLiteral("select_history_since"));
    QVERIFY(sync_calls.indexOf("insert_clips user-1 1") > 0);
    QCOMPARE(stored(), (QStringList{"x", "y", "z"}));
    QCOMPARE(rows(window->history_list), (QStringList{"z", "y", "x", "old"}));
    QCOMPARE(outbox_of("user-2"), QStringList{"not mine"});
}

void OutboxTest::long_outbox_goes_in_batches_data() {
    QTest::addColumn<QStringList>("outcomes");
    QTest::addColumn<QList<int>>("batches"); // sizes of the inserts, in order
    QTest::addColumn<int>("kept");           // the last clips, still waiting
    QTest::addColumn<QStringList>("refused");
    QTest::addColumn<int>("lines");
    QTest::newRow("150 clips in 2 inserts")
        << QStringList{} << QList<int>{100, 50} << 0 << QStringList{} << 0;
    QTest::newRow("second insert fails: the first 100 are out")
        << QStringList{"ok", "503"} << QList<int>{100, 50} << 50 << QStringList{} << 1;
    // Refused for good: that batch goes again one clip at a time, and only the clip the backend
    // refuses (clip 2 here) is dropped.
    QTest::newRow("a batch refused for good")
        << QStringList{"400", "ok", "400"}
        << (QList<int>{100} + QList<int>(100, 1) + QList<int>{50}) << 0 << QStringList{"clip 2"}
        << 1;
}

// A 150-clip outbox at session start: shown at once, newest on top; one insert per batch, in
// order; each clip stored in its place.
void OutboxTest::long_outbox_goes_in_batches() {
    QFETCH(QStringList, outcomes);
    QFETCH(QList<int>, batches);
    QFETCH(int, kept);
    QFETCH(QStringList, refused);
    QFETCH(int, lines);
    Outbox box(outbox_path());
    QStringList clips;
    for (int i = 1; i <= 150; ++i) {
        clips << QStringLiteral("clip %1").arg(i);
        box.append(user, clips.last(), QUuid::createUuid().toString(QUuid::WithoutBraces));
    }
    {
        const std::lock_guard<std::mutex> lock(mutex);
        script = outcomes;
    }
    ModalDriver boxes({});
    StdoutCapture out;
    QVERIFY(sign_in({{"old", "2020-01-01T09:00:00.000+00:00", 1}}));

    QTRY_VERIFY(insert_calls() == batches.size() && outbox_of(user).size() == kept &&
                window->history_list->marked_rows().size() == kept + refused.size() &&
                out.text().count(QStringLiteral("Error pushing clipboard entry: ")) == lines);
    QList<int> sizes;
    for (const QStringList& batch : fixture.client->batches)
        sizes << int(batch.size());
    QCOMPARE(sizes, batches);
    QStringList expected = clips.mid(0, 150 - kept);
    for (const QString& clip : refused)
        expected.removeOne(clip);
    QCOMPARE(stored(), expected);
    QCOMPARE(outbox_of(user), clips.mid(150 - kept));

    QStringList newest_first = clips;
    std::reverse(newest_first.begin(), newest_first.end());
    QCOMPARE(rows(window->history_list), newest_first + QStringList{"old"});
    QStringList waiting = clips.mid(150 - kept) + refused;
    std::sort(waiting.begin(), waiting.end());
    QStringList marked_now = marked(window->history_list);
    std::sort(marked_now.begin(), marked_now.end());
    QCOMPARE(marked_now, waiting);
    QVERIFY(boxes.seen.isEmpty());
}

// An outbox that cannot be written (its path is a directory): the clip goes all the same.
void OutboxTest::a_clip_the_outbox_cannot_keep_is_still_sent() {
    QVERIFY(sign_in());
    QVERIFY(QDir().mkpath(outbox_path()));
    StdoutCapture out;
    ModalDriver boxes({});

    window->upload_clip(QStringLiteral("unsaved"));
    QCOMPARE(rows(window->history_list), QStringList{"unsaved"});
    QVERIFY(window->history_list->id_at(0) < 0);
    QTRY_VERIFY(window->history_list->id_at(0) > 0);
    QCOMPARE(stored(), QStringList{"unsaved"});
    QVERIFY(window->history_list->marked_rows().isEmpty());
    QVERIFY(out.text().startsWith(QStringLiteral("Could not keep the clip for later: ")));
    QVERIFY(!out.text().contains(QStringLiteral("unsaved")));
    QVERIFY(boxes.seen.isEmpty());
}

// A refresh token the backend refuses: the clip is kept, the failed sign-in is shown once, the
// sign-in controls come back, and later clips wait in the outbox without a call until the next
// sign-in sends them all.
void OutboxTest::refused_session_keeps_clips_for_the_next_sign_in() {
    QVERIFY(sign_in());
    {
        const std::lock_guard<std::mutex> lock(mutex);
        script = {"revoked"};
    }
    ModalDriver boxes({QMessageBox::Ok});
    window->upload_clip("a");
    QTRY_COMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].title, QStringLiteral("Auth Error"));
    QVERIFY(boxes.seen[0].text.endsWith(QStringLiteral("Invalid Refresh Token")));
    QCOMPARE(window->session()->state(), Session::State::Refused);
    QCOMPARE(window->status_label->text(), QStringLiteral("Status: Authentication Failed"));
    QVERIFY(window->btn_open_portal->isVisible());
    QVERIFY(window->token_input->isVisible());
    QVERIFY(!window->btn_sync->isVisible());

    fixture.take_calls();
    window->upload_clip("b");
    QTest::qWait(50);
    QCOMPARE(fixture.calls(), QStringList());
    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(outbox_of(user), (QStringList{"a", "b"}));
    QCOMPARE(rows(window->history_list), (QStringList{"b", "a"}));
    QCOMPARE(marked(window->history_list), (QStringList{"b", "a"}));

    window->token_input->setText(QStringLiteral("token-2"));
    window->handle_manual_token_submit();
    QVERIFY(reaches(window->session(), Session::State::SignedIn));
    QTRY_COMPARE(outbox_of(user), QStringList());
    QTRY_VERIFY(window->history_list->marked_rows().isEmpty());
    QCOMPARE(fixture.client->batches, (QList<QStringList>{{"a", "b"}}));
    QCOMPARE(rows(window->history_list), (QStringList{"b", "a"}));
    QCOMPARE(window->status_label->text(), signed_in_text);
}

void OutboxTest::account_deletion_removes_the_users_outbox() {
    QVERIFY(sign_in());
    // Lines left by another run of the program.
    Outbox box(outbox_path());
    box.append(user, "mine");
    box.append("user-2", "not mine");
    ModalDriver boxes({QMessageBox::Ok, QMessageBox::Ok});
    window->execute_account_deletion_routine();
    QVERIFY(reaches(window->session(), Session::State::SignedOut));
    QCOMPARE(outbox_of(user), QStringList());
    QCOMPARE(outbox_of("user-2"), QStringList{"not mine"});
    QCOMPARE(insert_calls(), 0);
    QCOMPARE(boxes.seen.size(), 2);
    QCOMPARE(boxes.seen[0].title, QStringLiteral("Account Deleted"));
    QCOMPARE(boxes.seen[1].title, QStringLiteral("Logged Out"));
}

QTEST_MAIN(OutboxTest)
#include "test_outbox.moc"
