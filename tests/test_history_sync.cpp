#include <QLabel>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <iostream>
#include <sstream>

#include "Vantrel.h"
#include "browser_stub.h"
#include "fake_cloud_client.h"
#include "history_list.h"
#include "list_rows.h"
#include "main_window.h"
#include "modal_driver.h"
#include "stdout_capture.h"

namespace {

const QString green = QStringLiteral("color: green; font-weight: bold;");
const QString busy = QStringLiteral("color: #2196F3; font-weight: bold;");
const QString signed_in_text = QStringLiteral("Status: Authenticated (ada@example.com)");
const QString network_failure =
    QStringLiteral("[Errno -2] Name or service not known: project.invalid");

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
    QTemporaryDir home;
    BrowserStub browser;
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
    window = new MainWindow;
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    auto fake = std::make_unique<FakeCloudClient>();
    client = fake.get();
    window->supabase = std::move(fake);
    window->user_id = QStringLiteral("user-1");
    window->access_token = QStringLiteral("token-1");
    window->show_signed_in_look(QStringLiteral("ada@example.com"));
}

void HistorySyncTest::cleanup() {
    delete window;
    window = nullptr;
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
    for (const QString& text : before)
        window->history_list->append_item(text);
    for (const QString& text : backend)
        client->history.append({text, QString()});

    ModalDriver boxes({});
    window->fetch_history();

    QCOMPARE(client->calls, QStringList{"select_history"});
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
    window->history_list->append_item(QStringLiteral("kept"));
    client->fail_with = failure;

    ModalDriver boxes({QMessageBox::Ok});
    window->fetch_history();

    QCOMPARE(boxes.seen.size(), 1);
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
    window->history_list->append_item(QStringLiteral("kept"));
    client->history = {{QStringLiteral("fresh"), QString()}};
    if (!failure.isEmpty())
        client->fail_with = failure;
    QStringList during_call;
    client->on_call = [&](const QString&) {
        during_call = state();
    };

    ModalDriver boxes({QMessageBox::Ok}, [this] { return state(); });
    window->handle_sync_action();

    QCOMPARE(during_call.mid(0, 2), (QStringList{"Status: Syncing ...", busy}));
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
    QCOMPARE(window->status_label->text(), signed_in_text);
    QCOMPARE(window->status_label->styleSheet(), green);
}

void HistorySyncTest::clear_with_empty_list_does_nothing() {
    ModalDriver boxes({QMessageBox::Yes});
    window->handle_delete_action();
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
    window->history_list->append_item(QStringLiteral("a"));

    ModalDriver boxes({answer});
    window->handle_delete_action();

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
    window->history_list->append_item(QStringLiteral("a"));
    window->history_list->append_item(QStringLiteral("b"));
    QStringList during_call;
    client->on_call = [&](const QString&) {
        during_call = state();
    };

    ModalDriver boxes({QMessageBox::Yes, QMessageBox::Ok}, [this] { return state(); });
    window->handle_delete_action();

    QCOMPARE(client->calls, QStringList{"delete_user_rows user-1"});
    QCOMPARE(during_call, (QStringList{"Status: Clearing ...", busy, "2"}));
    QCOMPARE(boxes.seen.size(), 2);
    const SeenBox& success = boxes.seen[1];
    QCOMPARE(success.icon, QMessageBox::Information);
    QCOMPARE(success.title, QStringLiteral("Success"));
    QCOMPARE(success.text, QStringLiteral("Clipboard history has been completely cleared."));
    QCOMPARE(success.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    // The list is already empty and the busy text still shows while the box is open.
    QCOMPARE(success.state, (QStringList{"Status: Clearing ...", busy, "0"}));
    QCOMPARE(window->history_list->count(), 0);
    QCOMPARE(window->status_label->text(), signed_in_text);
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
    window->history_list->append_item(QStringLiteral("a"));
    window->history_list->append_item(QStringLiteral("b"));
    client->fail_with = failure;

    ModalDriver boxes({QMessageBox::Yes, QMessageBox::Ok}, [this] { return state(); });
    window->handle_delete_action();

    QCOMPARE(boxes.seen.size(), 2);
    QCOMPARE(boxes.seen[1].icon, QMessageBox::Critical);
    QCOMPARE(boxes.seen[1].title, title);
    QCOMPARE(boxes.seen[1].text, text);
    QCOMPARE(boxes.seen[1].state, (QStringList{"Status: Clearing ...", busy, "2"}));
    QCOMPARE(numbered_rows(window->history_list), (QStringList{"1 a", "2 b"}));
    QCOMPARE(window->status_label->text(), signed_in_text);
    QCOMPARE(window->status_label->styleSheet(), green);
}

void HistorySyncTest::upload_puts_stored_clip_on_top() {
    window->history_list->append_item(QStringLiteral("older"));
    StdoutCapture out;
    ModalDriver boxes({});

    window->upload_clip(QStringLiteral("new clip"));
    window->upload_clip(QStringLiteral("new clip"));

    QCOMPARE(client->calls,
             (QStringList{"insert_clip user-1 new clip", "insert_clip user-1 new clip"}));
    QCOMPARE(numbered_rows(window->history_list),
             (QStringList{"1 new clip", "2 new clip", "3 older"}));
    QCOMPARE(window->history_list->verticalScrollBar()->value(), 0);
    QVERIFY(out.text().isEmpty());
    QCOMPARE(boxes.seen.size(), 0);
}

void HistorySyncTest::upload_without_stored_rows_changes_nothing() {
    window->history_list->append_item(QStringLiteral("older"));
    client->inserted_rows = QJsonArray();
    StdoutCapture out;
    ModalDriver boxes({});

    window->upload_clip(QStringLiteral("new clip"));

    QCOMPARE(numbered_rows(window->history_list), QStringList{"1 older"});
    QVERIFY(out.text().isEmpty());
    QCOMPARE(boxes.seen.size(), 0);
}

void HistorySyncTest::upload_failure_data() {
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("line"); // empty: a box instead
    QTest::newRow("network") << network_failure << QString();
    QTest::newRow("other") << "HTTP 500: boom"
                           << "Error pushing clipboard entry: HTTP 500: boom\n";
}

void HistorySyncTest::upload_failure() {
    QFETCH(QString, failure);
    QFETCH(QString, line);
    window->history_list->append_item(QStringLiteral("older"));
    client->fail_with = failure;
    StdoutCapture out;
    ModalDriver boxes({QMessageBox::Ok});

    window->upload_clip(QStringLiteral("new clip"));

    QCOMPARE(out.text(), line);
    if (line.isEmpty()) {
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen[0].title, QStringLiteral("Network Error"));
    } else {
        QCOMPARE(boxes.seen.size(), 0);
    }
    QCOMPARE(numbered_rows(window->history_list), QStringList{"1 older"});
}

void HistorySyncTest::upload_without_session() {
    // Log-out clears the session while the clipboard monitor still runs.
    window->supabase.reset();
    window->user_id.reset();
    window->access_token.reset();
    StdoutCapture out;
    ModalDriver boxes({});

    window->upload_clip(QStringLiteral("late clip"));

    QVERIFY(out.text().startsWith(QStringLiteral("Error pushing clipboard entry: ")));
    QCOMPARE(out.text().count(QLatin1Char('\n')), 1);
    QVERIFY(out.text().endsWith(QLatin1Char('\n')));
    QCOMPARE(boxes.seen.size(), 0);
    QCOMPARE(window->history_list->count(), 0);
}

QTEST_MAIN(HistorySyncTest)
#include "test_history_sync.moc"
