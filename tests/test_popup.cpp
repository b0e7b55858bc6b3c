// The popup on Qt's offscreen platform: what it shows of the main list (numbers, the main search's
// rules, rows that arrive while it is open, rows still to come), its keys, where it opens, and a
// chosen clip's copy back (marked, not uploaded, its row unmoved). Offscreen there is no window to
// paste into: a clip chosen for pasting leaves the note that says which keys to press.
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMimeData>
#include <QScopeGuard>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>

#include "Vantrel.h"
#include "browser_stub.h"
#include "clipboard_monitor.h"
#include "fake_cloud_client.h"
#include "history_list.h"
#include "list_rows.h"
#include "popup.h"
#include "preferences.h"
#include "session_fixture.h"

namespace {

const int wait_ms = 5000;

struct Shown {
    QList<int> numbers;
    QStringList texts;
};

// What the popup's view shows: each row's number and clip, top to bottom.
Shown shown(const Popup* popup) {
    const QAbstractItemModel* model =
        popup->findChild<QListView*>(QStringLiteral("popup_list"))->model();
    Shown out;
    for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex index = model->index(row, 0);
        out.numbers << index.data(Qt::UserRole).toInt();
        out.texts << index.data(Qt::DisplayRole).toString();
    }
    return out;
}

QListView* view_of(const Popup* popup) {
    return popup->findChild<QListView*>(QStringLiteral("popup_list"));
}

QLineEdit* field_of(const Popup* popup) {
    return popup->findChild<QLineEdit*>(QStringLiteral("popup_search_field"));
}

int current_row(const Popup* popup) {
    const QModelIndex current = view_of(popup)->currentIndex();
    return current.isValid() ? current.row() : -1;
}

void save_preferences(bool paste_after_choosing, const QString& keys) {
    Preferences preferences;
    preferences.paste_after_choosing = paste_after_choosing;
    preferences.paste_keys = keys;
    preferences.save(Preferences::default_path());
}

} // namespace

class PopupTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void opens_with_the_whole_history();
    void opens_inside_the_pointer_screen_data();
    void opens_inside_the_pointer_screen();
    void placement_data();
    void placement();
    void filters_as_the_main_search_does_data();
    void filters_as_the_main_search_does();
    void keys_move_the_current_row_data();
    void keys_move_the_current_row();
    void choosing_data();
    void choosing();
    void closes_without_a_clip_data();
    void closes_without_a_clip();
    void rows_arriving_while_open_show_there();
    void rows_still_to_come();
    void signed_out_opens_the_window();

private:
    // A window signed in as user-1 whose backend holds these clips, newest first; its popup open.
    bool open_with(const QStringList& texts);
    QStringList list_texts() const { return clip_texts(window->history_list); }

    QTemporaryDir home;
    BrowserStub browser;
    SessionFixture fixture;
    MainWindow* window = nullptr;
    Popup* popup = nullptr;
    std::atomic<bool> inserts_fail{false}; // read on the worker thread
};

void PopupTest::initTestCase() {
    QVERIFY(home.isValid());
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    load_settings();
}

void PopupTest::init() {
    fixture.reset();
    inserts_fail = false;
    QFile::remove(Preferences::default_path());
}

void PopupTest::cleanup() {
    delete window;
    window = nullptr;
    popup = nullptr;
    QApplication::clipboard()->clear();
    for (const QString& name : QDir(home.path()).entryList(QDir::Files | QDir::Hidden))
        QFile::remove(home.filePath(name));
}

bool PopupTest::open_with(const QStringList& texts) {
    fixture.prepare = [this, texts](FakeCloudClient& client) {
        const QDateTime newest = QDateTime::currentDateTimeUtc();
        for (qsizetype i = 0; i < texts.size(); ++i)
            client.history.append({texts[i], newest.addSecs(-i).toString(Qt::ISODateWithMs),
                                   qint64(texts.size() - i)});
        client.next_id = 1000;
        client.on_call = [this](const QString& call) {
            if (call.startsWith(QLatin1String("insert_clips")) && inserts_fail)
                throw CloudError(QStringLiteral("HTTP 503"), CloudFailure::Server);
        };
    };
    fixture.save_token(QStringLiteral("token-1"));
    window = fixture.window();
    window->show();
    if (!QTest::qWaitForWindowExposed(window) ||
        !reaches(window->session(), Session::State::SignedIn) ||
        !QTest::qWaitFor([&] { return list_texts() == texts; }) || !window->monitor)
        return false;
    fixture.take_calls();
    window->open_popup();
    popup = window->findChild<Popup*>();
    return popup && QTest::qWaitFor([&] { return popup->isActiveWindow(); }, wait_ms);
}

void PopupTest::opens_with_the_whole_history() {
    const QStringList clips{QStringLiteral("newest"), QStringLiteral("two\nlines"),
                            QStringLiteral("oldest")};
    QVERIFY(open_with(clips));
    QVERIFY(popup->isWindow());
    QCOMPARE(popup->size(), Popup::fixed_size);
    QVERIFY(popup->windowFlags().testFlag(Qt::FramelessWindowHint));
    QVERIFY(field_of(popup)->hasFocus());
    QCOMPARE(shown(popup).numbers, (QList<int>{1, 2, 3}));
    QCOMPARE(shown(popup).texts, clips);
    QCOMPARE(current_row(popup), 0);

    // Opened again while open: one popup, as it was.
    QTest::keyClicks(field_of(popup), QStringLiteral("two"));
    window->open_popup();
    QCOMPARE(window->findChildren<Popup*>().size(), 1);
    QCOMPARE(field_of(popup)->text(), QStringLiteral("two"));
}

void PopupTest::opens_inside_the_pointer_screen_data() {
    QTest::addColumn<QPoint>("from_bottom_right"); // the pointer, from the screen's corner
    QTest::newRow("middle") << QPoint(400, 300);
    QTest::newRow("right edge") << QPoint(10, 300);
    QTest::newRow("bottom edge") << QPoint(400, 1);
    QTest::newRow("bottom right corner") << QPoint(0, 0);
}

void PopupTest::opens_inside_the_pointer_screen() {
    QFETCH(QPoint, from_bottom_right);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QPoint pointer = area.bottomRight() - from_bottom_right;
    QCursor::setPos(pointer);
    QCOMPARE(QCursor::pos(), pointer);
    QVERIFY(open_with({QStringLiteral("one")}));
    const QRect placed = popup->geometry();
    QVERIFY2(area.contains(placed), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                   .arg(placed.x())
                                                   .arg(placed.y())
                                                   .arg(placed.width())
                                                   .arg(placed.height())));
    // At the pointer where it fits, else as near as the screen allows.
    QCOMPARE(placed, Popup::place(pointer, Popup::fixed_size, area));
    QVERIFY(placed.adjusted(0, 0, 1, 1).contains(pointer));
}

void PopupTest::placement_data() {
    QTest::addColumn<QPoint>("pointer");
    QTest::addColumn<QRect>("area");
    QTest::addColumn<QRect>("placed");
    const QSize size = Popup::fixed_size;
    const QRect screen(0, 0, 1920, 1080);
    QTest::newRow("fits at the pointer")
        << QPoint(100, 200) << screen << QRect(QPoint(100, 200), size);
    QTest::newRow("right edge") << QPoint(1900, 200) << screen
                                << QRect(QPoint(1920 - 420, 200), size);
    QTest::newRow("bottom right") << QPoint(1919, 1079) << screen
                                  << QRect(QPoint(1920 - 420, 1080 - 360), size);
    // A second screen right of the first, its panel at the top.
    const QRect second(1920, 30, 1280, 994);
    QTest::newRow("second screen, under its panel")
        << QPoint(2000, 0) << second << QRect(QPoint(2000, 30), size);
    QTest::newRow("second screen, left part")
        << QPoint(1920, 500) << second << QRect(QPoint(1920, 500), size);
    QTest::newRow("screen smaller than the popup: its top left")
        << QPoint(300, 200) << QRect(0, 0, 320, 240) << QRect(QPoint(0, 0), size);
}

void PopupTest::placement() {
    QFETCH(QPoint, pointer);
    QFETCH(QRect, area);
    QFETCH(QRect, placed);
    QCOMPARE(Popup::place(pointer, Popup::fixed_size, area), placed);
}

void PopupTest::filters_as_the_main_search_does_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QList<int>>("numbers");
    QTest::newRow("case and accents folded") << "CAFÉ" << QList<int>{1, 3};
    QTest::newRow("a line that the row does not show") << "fourth line" << QList<int>{2};
    QTest::newRow("Kelvin sign folds to k") << "kelvin" << QList<int>{4};
    QTest::newRow("nothing") << "absent" << QList<int>{};
    QTest::newRow("empty: all") << "" << QList<int>{1, 2, 3, 4, 5};
}

void PopupTest::filters_as_the_main_search_does() {
    QFETCH(QString, typed);
    QFETCH(QList<int>, numbers);
    QVERIFY(open_with({QStringLiteral("Café au lait"), QStringLiteral("1\n2\n3\nfourth line"),
                       QStringLiteral("the CAFÉ"), QStringLiteral("\u212Aelvin"),
                       QStringLiteral("plain")}));
    QTest::keyClicks(field_of(popup), typed);
    QCOMPARE(shown(popup).numbers, numbers);
    QCOMPARE(current_row(popup), numbers.isEmpty() ? -1 : 0);
    // The main window's search finds the same clips, and keeps its own filter.
    QCOMPARE(window->history_list->shown_count(), 5);
    window->history_list->set_filter(typed);
    QList<int> found;
    for (int i = 0; i < window->history_list->count(); ++i)
        if (window->history_list->is_shown(i))
            found << i + 1;
    QCOMPARE(found, numbers);
}

void PopupTest::keys_move_the_current_row_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QList<int>>("keys");
    QTest::addColumn<int>("current");
    using K = QList<int>;
    QTest::newRow("Down") << "" << K{Qt::Key_Down, Qt::Key_Down} << 2;
    QTest::newRow("Up at the top stays") << "" << K{Qt::Key_Up} << 0;
    QTest::newRow("End") << "" << K{Qt::Key_End} << 59;
    QTest::newRow("Down at the end stays") << "" << K{Qt::Key_End, Qt::Key_Down} << 59;
    QTest::newRow("End, Up") << "" << K{Qt::Key_End, Qt::Key_Up} << 58;
    QTest::newRow("End, Home") << "" << K{Qt::Key_End, Qt::Key_Home} << 0;
    QTest::newRow("Page Down, Page Up") << "" << K{Qt::Key_PageDown, Qt::Key_PageUp} << 0;
    // 6 of the 60 clips hold "7": 7, 17, 27, 37, 47, 57; the fourth shown is clip 37.
    QTest::newRow("among the rows shown")
        << "7" << K{Qt::Key_Down, Qt::Key_Down, Qt::Key_Down} << 3;
    QTest::newRow("End among the rows shown") << "7" << K{Qt::Key_End} << 5;
}

void PopupTest::keys_move_the_current_row() {
    QFETCH(QString, typed);
    QFETCH(QList<int>, keys);
    QFETCH(int, current);
    QStringList clips;
    for (int i = 1; i <= 60; ++i)
        clips << QStringLiteral("clip %1").arg(i);
    QVERIFY(open_with(clips));
    QTest::keyClicks(field_of(popup), typed);
    for (const int key : keys)
        QTest::keyClick(field_of(popup), Qt::Key(key));
    QCOMPARE(current_row(popup), current);
    // The current row is in view, and the keys stayed in the field.
    QListView* view = view_of(popup);
    const QModelIndex index = view->currentIndex();
    QVERIFY(view->viewport()->rect().contains(view->visualRect(index)));
    QVERIFY(view->selectionModel()->isSelected(index));
    QCOMPARE(field_of(popup)->text(), typed);
    QVERIFY(field_of(popup)->hasFocus());
}

void PopupTest::choosing_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("paste_after_choosing");
    QTest::addColumn<QString>("paste_keys");
    QTest::addColumn<QString>("chosen"); // the clip on the clipboard; none: the popup stays open
    QTest::addColumn<QString>("note");

    QTest::newRow("Enter") << ""
                           << "Enter" << true << "Ctrl+V"
                           << "newest"
                           << "Copied: press Ctrl+V";
    QTest::newRow("Enter after a search, Shift+Insert") << "OLD"
                                                        << "Enter" << true << "Shift+Insert"
                                                        << "oldest"
                                                        << "Copied: press Shift+Insert";
    QTest::newRow("Enter, paste after choosing off") << ""
                                                     << "Enter" << false << "Ctrl+V"
                                                     << "newest"
                                                     << "";
    QTest::newRow("Shift+Enter only copies") << ""
                                             << "Shift+Enter" << true << "Ctrl+V"
                                             << "newest"
                                             << "";
    QTest::newRow("Alt+2") << ""
                           << "Alt+2" << true << "Ctrl+V"
                           << "middle\nof two lines"
                           << "Copied: press Ctrl+V";
    QTest::newRow("Alt+2 among the rows shown") << "o"
                                                << "Alt+2" << true << "Ctrl+V"
                                                << "oldest"
                                                << "Copied: press Ctrl+V";
    QTest::newRow("Alt+4 with three rows: nothing") << ""
                                                    << "Alt+4" << true << "Ctrl+V"
                                                    << ""
                                                    << "";
    QTest::newRow("a click on a row") << ""
                                      << "click 3" << true << "Ctrl+V"
                                      << "oldest"
                                      << "Copied: press Ctrl+V";
    QTest::newRow("Enter with no row shown: nothing") << "absent"
                                                      << "Enter" << true << "Ctrl+V"
                                                      << ""
                                                      << "";
}

void PopupTest::choosing() {
    QFETCH(QString, typed);
    QFETCH(QString, how);
    QFETCH(bool, paste_after_choosing);
    QFETCH(QString, paste_keys);
    QFETCH(QString, chosen);
    QFETCH(QString, note);
    save_preferences(paste_after_choosing, paste_keys);
    const QStringList clips{QStringLiteral("newest"), QStringLiteral("middle\nof two lines"),
                            QStringLiteral("oldest")};
    QVERIFY(open_with(clips));
    put_own_clip_on(QApplication::clipboard(), QStringLiteral("before"));
    QSignalSpy chosen_spy(popup, &Popup::chosen);
    QLineEdit* field = field_of(popup);
    QTest::keyClicks(field, typed);

    if (how == u"Enter")
        QTest::keyClick(field, Qt::Key_Return);
    else if (how == u"Shift+Enter")
        QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);
    else if (how.startsWith(u"Alt+"))
        QTest::keyClick(field, Qt::Key(Qt::Key_0 + how.mid(4).toInt()), Qt::AltModifier);
    else {
        QListView* view = view_of(popup);
        const QRect row = view->visualRect(view->model()->index(how.mid(6).toInt() - 1, 0));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, row.center());
    }

    auto* note_label = popup->findChild<QLabel*>(QStringLiteral("popup_note"));
    if (chosen.isEmpty()) {
        QVERIFY(popup->isVisible());
        QCOMPARE(chosen_spy.size(), 0);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
        QVERIFY(!note_label->isVisible());
        return;
    }
    QVERIFY(!popup->isVisible());
    QCOMPARE(QApplication::clipboard()->text(), chosen);
    QVERIFY(is_own_clip(QApplication::clipboard()->mimeData()));
    QCOMPARE(chosen_spy.size(), 1);
    QCOMPARE(chosen_spy[0][0].toInt(), clips.indexOf(chosen));
    QCOMPARE(chosen_spy[0][1].toBool(), !note.isEmpty());
    QCOMPARE(note_label->isVisible(), !note.isEmpty());
    if (!note.isEmpty())
        QCOMPARE(note_label->text(), note);
    QCOMPARE(window->status_label->text(), QStringLiteral("Copied"));
    // A copy back: no upload, and every row stays where it was.
    QTest::qWait(100);
    QCOMPARE(fixture.calls().filter(QStringLiteral("insert_clips")), QStringList());
    QCOMPARE(list_texts(), clips);

    // The next opening starts from the whole history, without the note. Meanwhile the user was
    // in another window (offscreen, a hidden window keeps the focus otherwise).
    window->activateWindow();
    QTRY_VERIFY(window->isActiveWindow());
    window->open_popup();
    QTRY_VERIFY(popup->isActiveWindow());
    QCOMPARE(field->text(), QString());
    QCOMPARE(shown(popup).texts, clips);
    QCOMPARE(current_row(popup), 0);
    QVERIFY(!note_label->isVisible());
}

void PopupTest::closes_without_a_clip_data() {
    QTest::addColumn<bool>("focus_elsewhere");
    QTest::newRow("Esc") << false;
    QTest::newRow("another window takes the focus") << true;
}

void PopupTest::closes_without_a_clip() {
    QFETCH(bool, focus_elsewhere);
    QVERIFY(open_with({QStringLiteral("one"), QStringLiteral("two")}));
    put_own_clip_on(QApplication::clipboard(), QStringLiteral("before"));
    QTest::keyClicks(field_of(popup), QStringLiteral("tw"));
    QWidget other;
    if (focus_elsewhere) {
        other.show();
        other.activateWindow();
        QTRY_VERIFY(other.isActiveWindow());
    } else {
        QTest::keyClick(field_of(popup), Qt::Key_Escape);
    }
    QVERIFY(!popup->isVisible());
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
    QCOMPARE(field_of(popup)->text(), QString());
    QVERIFY(!popup->findChild<QLabel*>(QStringLiteral("popup_note"))->isVisible());
}

void PopupTest::rows_arriving_while_open_show_there() {
    QVERIFY(open_with({QStringLiteral("stored one"), QStringLiteral("stored two")}));
    // Clips copied now wait for the backend: rows of the history all the same.
    inserts_fail = true;
    QApplication::clipboard()->setText(QStringLiteral("new copy"));
    QTRY_COMPARE(shown(popup).texts, (QStringList{"new copy", "stored one", "stored two"}));
    QCOMPARE(shown(popup).numbers, (QList<int>{1, 2, 3}));
    QVERIFY(window->history_list->id_at(0) < 0);

    // Under a search, only the rows that it finds.
    QTest::keyClicks(field_of(popup), QStringLiteral("COPY"));
    QApplication::clipboard()->setText(QStringLiteral("not found"));
    QApplication::clipboard()->setText(QStringLiteral("second copy"));
    QTRY_COMPARE(window->history_list->count(), 5);
    QCOMPARE(shown(popup).texts, (QStringList{"second copy", "new copy"}));
    QCOMPARE(shown(popup).numbers, (QList<int>{1, 3}));

    // A clip waiting for the backend is chosen like any other.
    QTest::keyClick(field_of(popup), Qt::Key_Home);
    QTest::keyClick(field_of(popup), Qt::Key_Down);
    QTest::keyClick(field_of(popup), Qt::Key_Return, Qt::ShiftModifier);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("new copy"));
    QVERIFY(is_own_clip(QApplication::clipboard()->mimeData()));
    QCOMPARE(window->history_list->text_at(2), QStringLiteral("new copy"));
}

void PopupTest::rows_still_to_come() {
    // A long history going in as a start puts it in: the newest clips, then rows whose clips
    // follow.
    QStringList first;
    QStringList later;
    for (int i = 1; i <= 600; ++i)
        (i <= 30 ? first : later) << QStringLiteral("clip %1").arg(i);
    NumberedListWidget list;
    int asked = 0;
    const auto start = [&] {
        list.clear();
        list.append_items(first);
        list.append_pending(int(later.size()), [&] {
            ++asked;
            list.fill_pending(later, {});
        });
    };
    start();
    QList<int> copied;
    Popup popup(&list, [&](int position) { copied << position; });
    popup.open();
    QVERIFY(QTest::qWaitForWindowExposed(&popup));
    QTest::qWait(50);
    QCOMPARE(view_of(&popup)->model()->rowCount(), 600);
    QCOMPARE(asked, 0); // opening asks for none of them
    QCOMPARE(shown(&popup).texts.mid(29, 2), (QStringList{"clip 30", ""}));

    // Scrolled to them, they come and show.
    QTest::keyClick(field_of(&popup), Qt::Key_End);
    QTRY_COMPARE(asked, 1);
    QTRY_COMPARE(shown(&popup).texts.last(), QStringLiteral("clip 600"));

    // A search reads them all first. (A history cleared and filled again has a current row.)
    start();
    QCOMPARE(current_row(&popup), 0);
    QTest::keyClicks(field_of(&popup), QStringLiteral("clip 45"));
    QCOMPARE(asked, 2);
    QCOMPARE(shown(&popup).numbers,
             (QList<int>{45, 450, 451, 452, 453, 454, 455, 456, 457, 458, 459}));
    QTest::keyClick(field_of(&popup), Qt::Key_Return, Qt::ShiftModifier);
    QCOMPARE(copied, QList<int>{44});
}

void PopupTest::signed_out_opens_the_window() {
    window = fixture.window(); // no saved sign-in
    QVERIFY(!window->isVisible());
    window->open_popup();
    QVERIFY(window->isVisible());
    QVERIFY(!window->findChild<Popup*>());
}

QTEST_MAIN(PopupTest)
#include "test_popup.moc"
