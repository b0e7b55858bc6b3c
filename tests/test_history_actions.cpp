// The window's use of one clip of the history: copy back (Enter, a double click, the row menu),
// delete one (Delete, the row menu) through the session, and the search field, against a session
// whose scripted cloud client answers on the worker thread.
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>

#include "Vantrel.h"
#include "browser_stub.h"
#include "clipboard_monitor.h"
#include "fake_cloud_client.h"
#include "history_list.h"
#include "history_store.h"
#include "list_rows.h"
#include "main_window.h"
#include "modal_driver.h"
#include "session_fixture.h"

namespace {

const QString green = QStringLiteral("color: green; font-weight: bold;");
const QString busy = QStringLiteral("color: #2196F3; font-weight: bold;");
const QString signed_in_text = QStringLiteral("Status: Authenticated (ada@example.com)");

} // namespace

class HistoryActionsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void copy_back_data();
    void copy_back();
    void copy_back_holds_back_the_same_text_only();
    void copied_note_restores_the_earlier_status();
    void copied_note_outlasted_by_a_busy_status();
    void delete_one_data();
    void delete_one();
    void delete_failure_keeps_the_row_data();
    void delete_failure_keeps_the_row();
    void search_field_in_the_signed_in_look();

private:
    // A shown window signed in as user-1 whose backend holds these clips, newest first.
    bool sign_in(const QStringList& texts, const QList<qint64>& ids);
    QStringList inserts() const { return fixture.calls().filter("insert_clips"); }

    QTemporaryDir home;
    BrowserStub browser;
    SessionFixture fixture;
    MainWindow* window = nullptr;
    // Read by the fake's hook on the worker thread.
    std::atomic<int> select_ms{0};
    std::atomic<bool> inserts_fail{false};
    QString delete_failure; // set before the sign-in
};

void HistoryActionsTest::initTestCase() {
    QVERIFY(home.isValid());
    qputenv("HOME", home.path().toUtf8());
    load_settings();
}

void HistoryActionsTest::init() {
    fixture.reset();
    select_ms = 0;
    inserts_fail = false;
    delete_failure.clear();
}

void HistoryActionsTest::cleanup() {
    delete window;
    window = nullptr;
    QApplication::clipboard()->clear();
    for (const QString& name : QDir(home.path()).entryList(QDir::Files | QDir::Hidden))
        QFile::remove(home.filePath(name));
}

bool HistoryActionsTest::sign_in(const QStringList& texts, const QList<qint64>& ids) {
    QList<HistoryRecord> history;
    const QDateTime newest = QDateTime::currentDateTimeUtc();
    for (qsizetype i = 0; i < texts.size(); ++i)
        history.append({texts[i], newest.addSecs(-i).toString(Qt::ISODateWithMs), ids[i]});
    fixture.prepare = [this, history](FakeCloudClient& client) {
        client.history = history;
        client.next_id = 100;
        if (!delete_failure.isEmpty())
            client.fail_on.insert(QStringLiteral("delete_clip"), delete_failure);
        client.on_call = [this](const QString& call) {
            if (call.startsWith(QLatin1String("select_history")) && select_ms > 0) {
                qInfo("the sync's select lasts %d ms", select_ms.load());
                QThread::msleep(select_ms);
            }
            if (call.startsWith(QLatin1String("insert_clips")) && inserts_fail)
                throw CloudError(QStringLiteral("HTTP 503"), CloudFailure::Server);
        };
    };
    fixture.save_token(QStringLiteral("token-1"));
    window = fixture.window();
    window->show();
    if (!QTest::qWaitForWindowExposed(window) ||
        !reaches(window->session(), Session::State::SignedIn) ||
        !QTest::qWaitFor([&] { return rows(window->history_list) == texts; }))
        return false;
    // Signed in, the clipboard monitor runs.
    if (!window->monitor)
        return false;
    fixture.take_calls();
    return true;
}

void HistoryActionsTest::copy_back_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("clip");
    const QString rich = QStringLiteral("see www.example.com & <b>this</b>\n\n  indented");
    const QString cut = QString(50000, u'x') + QStringLiteral("... (truncated)");
    for (const char* how : {"Enter", "double click", "menu"})
        QTest::newRow(how) << how << rich;
    QTest::newRow("a truncated clip, tail and all") << "Enter" << cut;
}

void HistoryActionsTest::copy_back() {
    QFETCH(QString, how);
    QFETCH(QString, clip);
    QVERIFY(sign_in({QStringLiteral("top clip"), clip, QStringLiteral("bottom clip")}, {1, 2, 3}));
    NumberedListWidget* list = window->history_list;

    if (how == u"Enter") {
        list->setFocus();
        list->setCurrentRow(1);
        QTest::keyClick(list, Qt::Key_Return);
    } else if (how == u"double click") {
        LinkAwareLabel* label = list->row_widget(1)->text_label;
        QTest::mouseDClick(label, Qt::LeftButton, {}, QPoint(label->width() - 5, 5));
    } else {
        std::unique_ptr<QMenu> menu(list->row_menu(1));
        menu->actions().at(0)->trigger();
    }
    QCoreApplication::processEvents();

    const QMimeData* data = QApplication::clipboard()->mimeData();
    QCOMPARE(data->text(), clip);
    QVERIFY(is_own_clip(data));
    // The monitor knows its own clip: nothing is stored, no row is added.
    QCOMPARE(list->count(), 3);
    QVERIFY(list->marked_rows().isEmpty());
    QCOMPARE(window->status_label->text(), QStringLiteral("Copied"));
    QCOMPARE(window->status_label->styleSheet(), busy);
    QTest::qWait(20);
    QVERIFY(inserts().isEmpty());
}

void HistoryActionsTest::copy_back_holds_back_the_same_text_only() {
    QVERIFY(sign_in({QStringLiteral("older clip"), QStringLiteral("oldest clip")}, {1, 2}));
    window->history_list->setFocus();
    window->history_list->setCurrentRow(1);
    QTest::keyClick(window->history_list, Qt::Key_Return);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("oldest clip"));

    // Another program copies the same text, without the mark: still held back.
    QApplication::clipboard()->setText(QStringLiteral("oldest clip"));
    QCoreApplication::processEvents();
    QCOMPARE(window->history_list->count(), 2);

    QApplication::clipboard()->setText(QStringLiteral("a new text"));
    QCoreApplication::processEvents();
    QCOMPARE(rows(window->history_list), (QStringList{"a new text", "older clip", "oldest clip"}));
    QTRY_COMPARE(window->history_list->id_at(0), 100);
    QCOMPARE(inserts(), QStringList{QStringLiteral("insert_clips user-1 1")});
    QCOMPARE(fixture.client->batches, QList<QStringList>{{"a new text"}});
}

void HistoryActionsTest::copied_note_restores_the_earlier_status() {
    QVERIFY(sign_in({QStringLiteral("one"), QStringLiteral("two")}, {1, 2}));
    QCOMPARE(window->status_label->text(), signed_in_text);
    window->history_list->setFocus();
    QElapsedTimer timer;
    timer.start();
    QTest::keyClick(window->history_list, Qt::Key_Return);
    QTest::qWait(500);
    QTest::keyClick(window->history_list, Qt::Key_Return); // a second copy meanwhile
    QCOMPARE(window->status_label->text(), QStringLiteral("Copied"));
    QTRY_COMPARE_WITH_TIMEOUT(window->status_label->text(), signed_in_text, 6000);
    qInfo("\"Copied\" shown for %lld ms after the second of two copies 500 ms apart",
          timer.elapsed() - 500);
    QVERIFY(timer.elapsed() >= 2400);
    QCOMPARE(window->status_label->styleSheet(), green);
}

void HistoryActionsTest::copied_note_outlasted_by_a_busy_status() {
    // A sync starts while "Copied" shows and lasts past the note's time: the sync gives "Copied"
    // back when it ends, and the earlier status follows.
    QVERIFY(sign_in({QStringLiteral("one")}, {1}));
    window->history_list->setFocus();
    QTest::keyClick(window->history_list, Qt::Key_Return);
    QCOMPARE(window->status_label->text(), QStringLiteral("Copied"));
    select_ms = 2500;
    QSignalSpy synced(window->session(), &Session::sync_finished);
    window->handle_sync_action();
    QCOMPARE(window->status_label->text(), QStringLiteral("Status: Syncing ..."));
    // Past the note's time the sync still runs, and its text stays.
    QTest::qWait(2200);
    QCOMPARE(synced.size(), 0);
    QCOMPARE(window->status_label->text(), QStringLiteral("Status: Syncing ..."));
    QTRY_COMPARE_WITH_TIMEOUT(synced.size(), 1, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(window->status_label->text(), signed_in_text, 2000);
    QCOMPARE(window->status_label->styleSheet(), green);
}

void HistoryActionsTest::delete_one_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("call");
    QTest::addColumn<QStringList>("left");
    QTest::newRow("Delete, middle row")
        << "Delete" << 1 << "delete_clip 12" << QStringList{"1 first", "2 third"};
    QTest::newRow("Delete, top row")
        << "Delete" << 0 << "delete_clip 11" << QStringList{"1 second", "2 third"};
    QTest::newRow("menu, bottom row")
        << "menu" << 2 << "delete_clip 13" << QStringList{"1 first", "2 second"};
}

// No question is asked; the row goes once the backend has deleted the clip.
void HistoryActionsTest::delete_one() {
    QFETCH(QString, how);
    QFETCH(int, row);
    QFETCH(QString, call);
    QFETCH(QStringList, left);
    QVERIFY(sign_in({QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")},
                    {11, 12, 13}));
    const qint64 id = call.section(u' ', 1).toLongLong();
    QSignalSpy finished(window->session(), &Session::delete_finished);
    ModalDriver boxes({});
    NumberedListWidget* list = window->history_list;
    if (how == u"Delete") {
        list->setFocus();
        list->setCurrentRow(row);
        QTest::keyClick(list, Qt::Key_Delete);
    } else {
        std::unique_ptr<QMenu> menu(list->row_menu(row));
        menu->actions().at(1)->trigger();
    }
    // Asked, not answered yet.
    QCOMPARE(list->count(), 3);
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(finished[0][0].toLongLong(), id);
    QCOMPARE(fixture.calls(), QStringList{call});
    QCOMPARE(numbered_rows(list), left);
    QVERIFY(!list->holds_id(id));
    QVERIFY(!window->session()->history()->holds(id));
    QVERIFY(boxes.seen.isEmpty());
}

void HistoryActionsTest::delete_failure_keeps_the_row_data() {
    QTest::addColumn<QString>("failure"); // of the delete; empty: the clip waits for its insert
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::newRow("refused") << "permission denied"
                             << "Cloud Sync Error"
                             << "Failed to delete the clip from Vantrel:\npermission denied";
    QTest::newRow("network") << "[Errno -2] Name or service not known: project.invalid"
                             << "Network Error"
                             << "Please check your Internet connection and try again.";
    QTest::newRow("a clip waiting to be stored")
        << QString() << "Cloud Sync Error"
        << "Failed to delete the clip from Vantrel:\nThis clip has no id at the backend yet; "
           "press \"Cloud Sync\" and try again.";
}

void HistoryActionsTest::delete_failure_keeps_the_row() {
    QFETCH(QString, failure);
    QFETCH(QString, title);
    QFETCH(QString, text);
    delete_failure = failure;
    QVERIFY(sign_in({QStringLiteral("first"), QStringLiteral("second")}, {11, 12}));
    QStringList before{"1 first", "2 second"};
    int row = 1;
    if (failure.isEmpty()) {
        // Its insert fails for now: the clip waits on top.
        inserts_fail = true;
        window->upload_clip(QStringLiteral("waiting"));
        QTRY_COMPARE(inserts().size(), 1);
        before.prepend("1 waiting");
        before[1] = "2 first";
        before[2] = "3 second";
        row = 0;
        QVERIFY(window->history_list->id_at(0) < 0);
    }
    fixture.take_calls();
    ModalDriver boxes({});
    window->history_list->setFocus();
    window->history_list->setCurrentRow(row);
    QTest::keyClick(window->history_list, Qt::Key_Delete);
    QTRY_COMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].title, title);
    QCOMPARE(boxes.seen[0].text, text);
    QCOMPARE(numbered_rows(window->history_list), before);
    QCOMPARE(window->status_label->text(), signed_in_text);
    QCOMPARE(fixture.calls().filter("delete_clip").size(), failure.isEmpty() ? 0 : 1);
}

void HistoryActionsTest::search_field_in_the_signed_in_look() {
    QVERIFY(sign_in({QStringLiteral("apple"), QStringLiteral("pear")}, {1, 2}));
    auto* field = window->findChild<QLineEdit*>(QStringLiteral("history_search_field"));
    QVERIFY(field);
    QVERIFY(field->isVisible());
    // Between the header and the list.
    window->centralWidget()->layout()->activate();
    const QRect in_window(field->mapTo(window, QPoint()), field->size());
    const QRect title(window->title_text_label->mapTo(window, QPoint()),
                      window->title_text_label->size());
    const QRect list(window->history_list->mapTo(window, QPoint()), window->history_list->size());
    QVERIFY(title.bottom() < in_window.top());
    QVERIFY(in_window.bottom() < list.top());

    window->history_list->setFocus();
    QTest::keyClick(window, Qt::Key_F, Qt::ControlModifier);
    QVERIFY(field->hasFocus());
    QTest::keyClicks(field, QStringLiteral("PEA"));
    auto* count = window->findChild<QLabel*>(QStringLiteral("history_search_count"));
    QCOMPARE(count->text(), QStringLiteral("1 of 2"));
    QVERIFY(count->isVisible());
    QCOMPARE(window->status_label->text(), signed_in_text);

    window->show_signed_out_look();
    QVERIFY(!field->isVisible());
    QVERIFY(field->text().isEmpty());
    QCOMPARE(window->history_list->shown_count(), 2);
}

QTEST_MAIN(HistoryActionsTest)
#include "test_history_actions.moc"
