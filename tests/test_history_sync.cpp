#include <QLabel>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <iostream>
#include <sstream>

#include "Vantrel.h"
#include "browser_stub.h"
#include "fake_cloud_client.h"
#include "history_cache.h"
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

const QString green = QStringLiteral("color: green; font-weight: bold;");
const QString busy = QStringLiteral("color: #2196F3; font-weight: bold;");
const QString signed_in_text = QStringLiteral("Status: Authenticated (ada@example.com)");
const QString network_failure =
    QStringLiteral("[Errno -2] Name or service not known: project.invalid");

// Clips as the backend stores them, newest first: ids and times count down from `first_id`.
QList<HistoryRecord> clips(const QStringList& texts, qint64 first_id) {
    QList<HistoryRecord> records;
    const QDateTime newest = QDateTime::currentDateTimeUtc();
    for (qsizetype i = 0; i < texts.size(); ++i)
        records.append({texts[i], newest.addSecs(-i).toString(Qt::ISODateWithMs), first_id - i});
    return records;
}

} // namespace

class HistorySyncTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void fetch_shows_newest_first_data();
    void fetch_shows_newest_first();
    void fetch_failure_keeps_the_list_data();
    void fetch_failure_keeps_the_list();
    void sync_shows_busy_status_and_restores_it_data();
    void sync_shows_busy_status_and_restores_it();
    void clear_with_empty_list_does_nothing();
    void clear_not_confirmed_changes_nothing_data();
    void clear_not_confirmed_changes_nothing();
    void clear_succeeds();
    void clear_fails_data();
    void clear_fails();
    void upload_puts_stored_clip_on_top();
    void upload_without_stored_rows_changes_nothing();
    void upload_failure_data();
    void upload_failure();
    void upload_without_session();

private:
    // A window signed in as user-1 whose backend holds these clips, newest first.
    bool sign_in(const QStringList& backend);

    QTemporaryDir home;
    BrowserStub browser;
    std::optional<SessionFixture> fixture;
    MainWindow* window = nullptr;
    FakeCloudClient* client = nullptr;

    // Status text and style, list rows: what a box saw while it was open.
    QStringList state() const {
        return {window->status_label->text(), window->status_label->styleSheet(),
                QString::number(window->history_list->count())};
    }
};

void HistorySyncTest::initTestCase() {
    qputenv("HOME", home.path().toUtf8());
    load_settings();
}

void HistorySyncTest::init() {
    fixture.emplace();
}

bool HistorySyncTest::sign_in(const QStringList& backend) {
    fixture->prepare = [backend](FakeCloudClient& fake) {
        fake.history = clips(backend, 1000);
    };
    fixture->save_token(QStringLiteral("token-1"));
    window = fixture->window();
    // The start asks the backend from the event loop: the history's answer comes after this.
    QSignalSpy loaded(window->session()->history(), &HistoryStore::replaced);
    window->show();
    if (!QTest::qWaitForWindowExposed(window))
        return false;
    if (!reaches(window->session(), Session::State::SignedIn) ||
        !QTest::qWaitFor([&] { return !loaded.isEmpty(); }) ||
        window->history_list->count() != backend.size())
        return false;
    client = fixture->client;
    client->calls.clear();
    fixture->take_calls();
    return true;
}

void HistorySyncTest::cleanup() {
    delete window;
    window = nullptr;
    QFile::remove(app_settings().TOKEN_FILE);
    QFile::remove(Outbox::path_beside(app_settings().TOKEN_FILE));
    HistoryCache::remove_file(HistoryCache::path_for(app_settings().TOKEN_FILE, "user-1"));
}

void HistorySyncTest::fetch_shows_newest_first_data() {
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("backend");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("empty backend, empty list") << QStringList() << QStringList() << QStringList();
    QTest::newRow("empty backend replaces rows")
        << QStringList{"old"} << QStringList() << QStringList();
    QTest::newRow("three records") << QStringList() << QStringList{"newest", "middle", "oldest"}
                                   << QStringList{"1 newest", "2 middle", "3 oldest"};
    QTest::newRow("replaces earlier rows")
        << QStringList{"x", "y"} << QStringList{"a", "b"} << QStringList{"1 a", "2 b"};
}

void HistorySyncTest::fetch_shows_newest_first() {
    QFETCH(QStringList, before);
    QFETCH(QStringList, backend);
    QFETCH(QStringList, expected);
    QVERIFY(sign_in(before));
    client->history = clips(backend, 2000);

    ModalDriver boxes({});
    window->handle_sync_action();

    QTRY_COMPARE(window->status_label->text(), signed_in_text);
    QCOMPARE(numbered_rows(window->history_list), expected);
    QCOMPARE(boxes.seen.size(), 0);
}

void HistorySyncTest::fetch_failure_keeps_the_list_data() {
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::newRow("network") << network_failure << "Network Error"
                             << "Please check your Internet connection and try again.";
    QTest::newRow("other") << "HTTP 500: boom"
                           << "Fetch Error"
                           << "Could not load history: HTTP 500: boom";
    // A server's description is shown as it is, never rendered.
    QTest::newRow("markup") << "<b>HTTP 502</b> <a href=\"http://127.0.0.1/\">retry</a>"
                            << "Fetch Error"
                            << "Could not load history: <b>HTTP 502</b> <a "
                               "href=\"http://127.0.0.1/\">retry</a>";
}

void HistorySyncTest::fetch_failure_keeps_the_list() {
    QFETCH(QString, failure);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QVERIFY(sign_in({"kept"}));
    client->fail_with = failure;

    ModalDriver boxes({QMessageBox::Ok});
    window->handle_sync_action();

    QTRY_COMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].icon, QMessageBox::Critical);
    QCOMPARE(boxes.seen[0].title, title);
    QCOMPARE(boxes.seen[0].text, text);
    QCOMPARE(boxes.seen[0].format, Qt::PlainText);
    QCOMPARE(boxes.seen[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(boxes.seen[0].parent, window);
    QCOMPARE(numbered_rows(window->history_list), QStringList{"1 kept"});
}

void HistorySyncTest::sync_shows_busy_status_and_restores_it_data() {
    QTest::addColumn<QString>("failure"); // empty: the select succeeds
    QTest::addColumn<QString>("box_title");
    QTest::newRow("success") << QString() << QString();
    QTest::newRow("network failure") << network_failure << "Network Error";
    QTest::newRow("other failure") << "HTTP 500: boom"
                                   << "Fetch Error";
}

void HistorySyncTest::sync_shows_busy_status_and_restores_it() {
    QFETCH(QString, failure);
    QFETCH(QString, box_title);
    QVERIFY(sign_in({"kept"}));
    client->history = clips({"fresh"}, 2000);
    if (!failure.isEmpty())
        client->fail_with = failure;

    ModalDriver boxes({QMessageBox::Ok}, [this] { return state(); });
    window->handle_sync_action();
    // Shown at once; the backend answers later.
    QCOMPARE(state().mid(0, 2), (QStringList{"Status: Syncing ...", busy}));
    // A second press while it runs does nothing.
    window->handle_sync_action();

    QTRY_COMPARE(window->status_label->text(), signed_in_text);
    QCOMPARE(window->status_label->styleSheet(), green);
    if (failure.isEmpty()) {
        QCOMPARE(boxes.seen.size(), 0);
        QCOMPARE(numbered_rows(window->history_list), QStringList{"1 fresh"});
    } else {
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen[0].title, box_title);
        // The busy text stays while the box is open.
        QCOMPARE(boxes.seen[0].state.mid(0, 2), (QStringList{"Status: Syncing ...", busy}));
        QCOMPARE(numbered_rows(window->history_list), QStringList{"1 kept"});
    }
    QCOMPARE(client->calls.count("select_history_since"), 1);
}

void HistorySyncTest::clear_with_empty_list_does_nothing() {
    QVERIFY(sign_in({}));
    ModalDriver boxes({QMessageBox::Yes});
    window->handle_delete_action();
    QTest::qWait(20);
    QCOMPARE(boxes.seen.size(), 0);
    QVERIFY(client->calls.isEmpty());
    QCOMPARE(window->status_label->text(), signed_in_text);
}

void HistorySyncTest::clear_not_confirmed_changes_nothing_data() {
    QTest::addColumn<QMessageBox::StandardButton>("answer");
    QTest::newRow("no") << QMessageBox::No;
    QTest::newRow("closed") << QMessageBox::NoButton;
}

void HistorySyncTest::clear_not_confirmed_changes_nothing() {
    QFETCH(QMessageBox::StandardButton, answer);
    QVERIFY(sign_in({"a"}));

    ModalDriver boxes({answer});
    window->handle_delete_action();
    QTest::qWait(20);

    QCOMPARE(boxes.seen.size(), 1);
    const SeenBox& question = boxes.seen[0];
    QCOMPARE(question.icon, QMessageBox::Question);
    QCOMPARE(question.title, QStringLiteral("Wipe Entire History?"));
    QCOMPARE(question.text,
             QStringLiteral("Are you sure you want to permanently delete ALL items from your "
                            "clipboard sync history? This cannot be undone."));
    QCOMPARE(question.buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(question.default_button, QMessageBox::No);
    QCOMPARE(question.parent, window);
    QVERIFY(client->calls.isEmpty());
    QCOMPARE(numbered_rows(window->history_list), QStringList{"1 a"});
    QCOMPARE(window->status_label->text(), signed_in_text);
}

void HistorySyncTest::clear_succeeds() {
    QVERIFY(sign_in({"a", "b"}));

    ModalDriver boxes({QMessageBox::Yes, QMessageBox::Ok}, [this] { return state(); });
    window->handle_delete_action();
    // Asked, not answered yet: the busy text shows and the rows are still there.
    QCOMPARE(state(), (QStringList{"Status: Clearing ...", busy, "2"}));

    QTRY_COMPARE(boxes.seen.size(), 2);
    QTRY_COMPARE(window->status_label->text(), signed_in_text);
    QCOMPARE(client->calls, QStringList{"delete_user_rows user-1"});
    const SeenBox& success = boxes.seen[1];
    QCOMPARE(success.icon, QMessageBox::Information);
    QCOMPARE(success.title, QStringLiteral("Success"));
    QCOMPARE(success.text, QStringLiteral("Clipboard history has been completely cleared."));
    QCOMPARE(success.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    // The list is already empty and the busy text still shows while the box is open.
    QCOMPARE(success.state, (QStringList{"Status: Clearing ...", busy, "0"}));
    QCOMPARE(window->history_list->count(), 0);
    QCOMPARE(window->status_label->styleSheet(), green);
}

void HistorySyncTest::clear_fails_data() {
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::newRow("network") << network_failure << "Network Error"
                             << "Please check your Internet connection and try again.";
    QTest::newRow("other") << "permission denied for table clipboard_history"
                           << "Cloud Sync Error"
                           << "Failed to clear clipboard history from Vantrel:\npermission denied "
                              "for table clipboard_history";
}

void HistorySyncTest::clear_fails() {
    QFETCH(QString, failure);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QVERIFY(sign_in({"a", "b"}));
    client->fail_with = failure;

    ModalDriver boxes({QMessageBox::Yes, QMessageBox::Ok}, [this] { return state(); });
    window->handle_delete_action();

    QTRY_COMPARE(boxes.seen.size(), 2);
    QCOMPARE(boxes.seen[1].icon, QMessageBox::Critical);
    QCOMPARE(boxes.seen[1].title, title);
    QCOMPARE(boxes.seen[1].text, text);
    QCOMPARE(boxes.seen[1].state, (QStringList{"Status: Clearing ...", busy, "2"}));
    QTRY_COMPARE(window->status_label->text(), signed_in_text);
    QCOMPARE(numbered_rows(window->history_list), (QStringList{"1 a", "2 b"}));
    QCOMPARE(window->status_label->styleSheet(), green);
}

void HistorySyncTest::upload_puts_stored_clip_on_top() {
    QVERIFY(sign_in({"older"}));
    StdoutCapture out;
    ModalDriver boxes({});

    window->upload_clip(QStringLiteral("new clip"));
    // On top at once, marked as waiting for the backend.
    QCOMPARE(numbered_rows(window->history_list), (QStringList{"1 new clip", "2 older"}));
    QVERIFY(window->history_list->id_at(0) < 0);
    window->upload_clip(QStringLiteral("new clip"));

    QTRY_VERIFY(window->history_list->id_at(0) > 0 && window->history_list->id_at(1) > 0);
    QStringList sent;
    for (const QStringList& batch : client->batches)
        sent += batch;
    QCOMPARE(sent, (QStringList{"new clip", "new clip"}));
    QCOMPARE(numbered_rows(window->history_list),
             (QStringList{"1 new clip", "2 new clip", "3 older"}));
    QVERIFY(window->history_list->marked_rows().isEmpty());
    QCOMPARE(window->history_list->verticalScrollBar()->value(), 0);
    QVERIFY(out.text().isEmpty());
    QCOMPARE(boxes.seen.size(), 0);
}

void HistorySyncTest::upload_without_stored_rows_changes_nothing() {
    QVERIFY(sign_in({"older"}));
    client->inserted_rows = QJsonArray();
    StdoutCapture out;
    ModalDriver boxes({});

    window->upload_clip(QStringLiteral("new clip"));

    QTRY_COMPARE(numbered_rows(window->history_list), QStringList{"1 older"});
    QTRY_VERIFY(!QFile::exists(Outbox::path_beside(app_settings().TOKEN_FILE)));
    QVERIFY(out.text().isEmpty());
    QCOMPARE(boxes.seen.size(), 0);
}

void HistorySyncTest::upload_failure_data() {
    QTest::addColumn<QString>("failure");
    QTest::addColumn<CloudFailure>("kind");
    QTest::addColumn<QString>("line"); // empty: a box instead
    QTest::newRow("network") << network_failure << CloudFailure::UnknownHost << QString();
    QTest::newRow("server") << "HTTP 500: boom" << CloudFailure::Server
                            << "Error pushing clipboard entry: HTTP 500: boom\n";
}

void HistorySyncTest::upload_failure() {
    QFETCH(QString, failure);
    QFETCH(CloudFailure, kind);
    QFETCH(QString, line);
    QVERIFY(sign_in({"older"}));
    client->fail_with = failure;
    client->fail_kind["insert_clips"] = kind;
    StdoutCapture out;
    ModalDriver boxes({QMessageBox::Ok});

    window->upload_clip(QStringLiteral("new clip"));

    if (line.isEmpty()) {
        QTRY_COMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen[0].title, QStringLiteral("Network Error"));
    } else {
        QTRY_COMPARE(out.text(), line);
        QCOMPARE(boxes.seen.size(), 0);
    }
    // The clip stays on top, waiting, and in the outbox.
    QCOMPARE(numbered_rows(window->history_list), (QStringList{"1 new clip", "2 older"}));
    QVERIFY(window->history_list->id_at(0) < 0);
    QCOMPARE(Outbox(Outbox::path_beside(app_settings().TOKEN_FILE)).entries("user-1").size(), 1);
}

void HistorySyncTest::upload_without_session() {
    // Log-out ends the session while the clipboard monitor may still run.
    QVERIFY(sign_in({}));
    set_process_replacer([](const QStringList&) {});
    ModalDriver boxes({QMessageBox::Ok});
    window->execute_logout_routine();
    QTRY_COMPARE(window->session()->state(), Session::State::SignedOut);
    StdoutCapture out;

    window->upload_clip(QStringLiteral("late clip"));

    QVERIFY(out.text().startsWith(QStringLiteral("Error pushing clipboard entry: ")));
    QCOMPARE(out.text().count(QLatin1Char('\n')), 1);
    QCOMPARE(boxes.seen.size(), 1); // "Logged Out"
    QCOMPARE(window->history_list->count(), 0);
    set_process_replacer({});
}

QTEST_MAIN(HistorySyncTest)
#include "test_history_sync.moc"
