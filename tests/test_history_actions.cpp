// The window's use of one clip of the history: copy back (Enter, a double click, the row menu),
// delete one (Delete, the row menu) and the search field, against a scripted cloud client.
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>

#include "Vantrel.h"
#include "browser_stub.h"
#include "clipboard_monitor.h"
#include "fake_cloud_client.h"
#include "history_list.h"
#include "list_rows.h"
#include "main_window.h"
#include "modal_driver.h"

namespace {

const QString green = QStringLiteral("color: green; font-weight: bold;");
const QString busy = QStringLiteral("color: #2196F3; font-weight: bold;");
const QString signed_in_text = QStringLiteral("Status: Authenticated (ada@example.com)");

QStringList inserts(const FakeCloudClient& client) {
    QStringList out;
    for (const QString& call : client.calls)
        if (call.startsWith(QLatin1String("insert_clip")))
            out << call;
    return out;
}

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
    void load(const QStringList& texts, const QList<qint64>& ids = {});

    QTemporaryDir home;
    BrowserStub browser;
    MainWindow* window = nullptr;
    FakeCloudClient* client = nullptr;
};

void HistoryActionsTest::initTestCase() {
    qputenv("HOME", home.path().toUtf8());
    load_settings();
}

void HistoryActionsTest::init() {
    window = new MainWindow;
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    auto fake = std::make_unique<FakeCloudClient>();
    client = fake.get();
    window->supabase = std::move(fake);
    window->user_id = QStringLiteral("user-1");
    window->access_token = QStringLiteral("token-1");
    window->show_signed_in_look(QStringLiteral("ada@example.com"));
    window->start_monitoring();
}

void HistoryActionsTest::cleanup() {
    delete window;
    window = nullptr;
    QApplication::clipboard()->clear();
}

void HistoryActionsTest::load(const QStringList& texts, const QList<qint64>& ids) {
    window->history_list->append_items(texts, ids);
    QCoreApplication::processEvents();
    client->calls.clear();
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
    load({QStringLiteral("top clip"), clip, QStringLiteral("bottom clip")}, {1, 2, 3});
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
    QVERIFY(inserts(*client).isEmpty());
    QCOMPARE(list->count(), 3);
    QCOMPARE(window->status_label->text(), QStringLiteral("Copied"));
    QCOMPARE(window->status_label->styleSheet(), busy);
}

void HistoryActionsTest::copy_back_holds_back_the_same_text_only() {
    load({QStringLiteral("older clip"), QStringLiteral("oldest clip")}, {1, 2});
    window->history_list->setFocus();
    window->history_list->setCurrentRow(1);
    QTest::keyClick(window->history_list, Qt::Key_Return);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("oldest clip"));

    // Another program copies the same text, without the mark: still held back.
    QApplication::clipboard()->setText(QStringLiteral("oldest clip"));
    QCoreApplication::processEvents();
    QVERIFY(inserts(*client).isEmpty());

    QApplication::clipboard()->setText(QStringLiteral("a new text"));
    QCoreApplication::processEvents();
    QCOMPARE(inserts(*client), QStringList{QStringLiteral("insert_clip user-1 a new text")});
}

void HistoryActionsTest::copied_note_restores_the_earlier_status() {
    load({QStringLiteral("one"), QStringLiteral("two")}, {1, 2});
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
    load({QStringLiteral("one")}, {1});
    client->history = {HistoryRecord{QStringLiteral("one"), QString(), 1}};
    window->history_list->setFocus();
    QTest::keyClick(window->history_list, Qt::Key_Return);
    client->on_call = [](const QString& call) {
        if (call == u"select_history") {
            qInfo("the sync's select lasts 2500 ms");
            QTest::qWait(2500);
        }
    };
    window->handle_sync_action();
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

void HistoryActionsTest::delete_one() {
    QFETCH(QString, how);
    QFETCH(int, row);
    QFETCH(QString, call);
    QFETCH(QStringList, left);
    load({QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")},
         {11, 12, 13});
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
    QCoreApplication::processEvents();
    QCOMPARE(client->calls, QStringList{call});
    QCOMPARE(numbered_rows(list), left);
    QVERIFY(boxes.seen.isEmpty()); // no question asked
    QVERIFY(!list->holds_id(call.section(u' ', 1).toLongLong()));
}

void HistoryActionsTest::delete_failure_keeps_the_row_data() {
    QTest::addColumn<QString>("failure");
    QTest::addColumn<qint64>("id");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::newRow("refused") << "permission denied" << qint64(12) << "Cloud Sync Error"
                             << "Failed to delete the clip from Vantrel:\npermission denied";
    QTest::newRow("network") << "[Errno -2] Name or service not known: project.invalid"
                             << qint64(12) << "Network Error"
                             << "Please check your Internet connection and try again.";
    QTest::newRow("no id yet") << QString() << qint64(0) << "Cloud Sync Error"
                               << "Failed to delete the clip from Vantrel:\nThis clip has no id "
                                  "at the backend yet; press \"Cloud Sync\" and try again.";
}

void HistoryActionsTest::delete_failure_keeps_the_row() {
    QFETCH(QString, failure);
    QFETCH(qint64, id);
    QFETCH(QString, title);
    QFETCH(QString, text);
    load({QStringLiteral("first"), QStringLiteral("second")}, {11, id});
    if (!failure.isEmpty())
        client->fail_on.insert(QStringLiteral("delete_clip"), failure);
    ModalDriver boxes({});
    window->history_list->setFocus();
    window->history_list->setCurrentRow(1);
    QTest::keyClick(window->history_list, Qt::Key_Delete);
    QTRY_COMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].title, title);
    QCOMPARE(boxes.seen[0].text, text);
    QCOMPARE(numbered_rows(window->history_list), (QStringList{"1 first", "2 second"}));
    QCOMPARE(window->status_label->text(), signed_in_text);
}

void HistoryActionsTest::search_field_in_the_signed_in_look() {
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

    load({QStringLiteral("apple"), QStringLiteral("pear")}, {1, 2});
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
