// The numbered history list: rows, numbering, row heights, painting and the click on a row's text.
#include "history_list.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QMap>
#include <QPointer>
#include <QRandomGenerator>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <memory>
#include <utility>

#include "list_rows.h"

namespace {

NumberedRowWidget* row_at(NumberedListWidget& list, int i) {
    return list.row_widget(i);
}

QStringList numbers(NumberedListWidget& list) {
    QStringList out;
    for (int i = 0; i < list.count(); ++i) {
        NumberedRowWidget* row = row_at(list, i);
        out << (row ? row->num_label->text() : QStringLiteral("-"));
    }
    return out;
}

QStringList clips(NumberedListWidget& list) {
    QStringList out;
    for (int i = 0; i < list.count(); ++i) {
        NumberedRowWidget* row = row_at(list, i);
        out << (row ? row->raw_text : QStringLiteral("-"));
    }
    return out;
}

QStringList one_to(int n) {
    QStringList out;
    for (int i = 1; i <= n; ++i)
        out << QString::number(i);
    return out;
}

std::unique_ptr<NumberedListWidget> shown_list(QSize size = {400, 300}) {
    auto list = std::make_unique<NumberedListWidget>();
    list->resize(size);
    list->show();
    if (!QTest::qWaitForWindowExposed(list.get()))
        qWarning("the list was not exposed");
    return list;
}

// What the window shows now, against a fresh rendering of the list's current state.
bool screen_matches_state(QWidget& list) {
    QCoreApplication::processEvents();
    const QImage on_screen =
        list.screen()->grabWindow(list.winId()).toImage().convertToFormat(QImage::Format_RGB32);
    const QImage fresh = list.grab().toImage().convertToFormat(QImage::Format_RGB32);
    return on_screen == fresh;
}

// Clips of every kind a row has to measure: words with kerning pairs and ligatures, addresses in
// odd places, white space at the ends, other scripts, emoji, marks, tabs and control characters,
// long lines and many lines; then random printable text.
QStringList clips_of_every_kind() {
    QStringList out = {
        QStringLiteral("AVATAR To Ty Wa Yo LT \"quoted\" 'single' f. r, y;"),
        QStringLiteral("office affine flow fjord ffl ffi efficient"),
        QStringLiteral("x(www.To)y AVhttp://Tx.example/AV Lwww.Y"),
        QStringLiteral("https://example.com/a?b=1&c='d' www.example.org/fi"),
        QStringLiteral("   leading and trailing   "),
        QStringLiteral("tail spaces   \n   \n\u00a0lead nbsp"),
        QStringLiteral(
            "\u00e9t\u00e9 \u00c7a Stra\u00dfe \u00f1 \u00bf\u00a1 \u00ab x \u00bb \u00bd"),
        QStringLiteral("\u201cquotes\u201d \u2013 dash \u2014 \u2026 \u20ac 5 \u2022"),
        QStringLiteral("\u041f\u0440\u0438\u0432\u0435\u0442 "
                       "\u03ba\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1"),
        QStringLiteral("\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd and latin"),
        QStringLiteral("\u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645"),
        QStringLiteral("\u6f22\u5b57\u304b\u306a\u30ab\u30ca \ud55c\uad6d\uc5b4"),
        QStringLiteral(
            "emoji \U0001F600 \U0001F44D\U0001F3FD \U0001F468\u200d\U0001F469\u200d\U0001F467"),
        QStringLiteral("e\u0301 a\u0308 zero\u200bwidth \ufeffmark"),
        QStringLiteral("tab\tseparated\tcolumns"),
        QStringLiteral("unit\u001fseparator and bell\u0007"),
        QStringLiteral(
            "math \U0001D49C\U0001D505\u2A0C \u0e20\u0e32\u0e29\u0e32\u0e44\u0e17\u0e22"),
        QString(2000, u'w') + QStringLiteral(" www.example.com/long"),
        QStringLiteral(" \n\n\t\n"),
        QStringLiteral("x"),
        QString()};
    QStringList lines;
    for (int i = 0; i < 60; ++i)
        lines << QStringLiteral("line %1 of many").arg(i);
    out << lines.join(u'\n');
    QRandomGenerator random(20261217);
    const QString alphabet = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ01"
                                            "23456789 .,;:!?'\"()[]{}<>&/\\-_=+*#%@|~^`$"
                                            "\u00e9\u00fc\u00df");
    for (int i = 0; i < 300; ++i) {
        QString clip;
        const int length = 1 + int(random.bounded(90));
        for (int k = 0; k < length; ++k) {
            const int pick = int(random.bounded(alphabet.size() + 12));
            if (pick < alphabet.size())
                clip += alphabet[pick];
            else if (pick < alphabet.size() + 4)
                clip += QStringLiteral("www.x");
            else if (pick < alphabet.size() + 8)
                clip += QStringLiteral("ff");
            else
                clip += u'\n';
        }
        out << clip;
    }
    return out;
}

// The list as it was built before rows were made on demand: an item widget for every row, built
// and measured step by step when its item is inserted, every row renumbered on each change.
class StepByStepList {
public:
    explicit StepByStepList(NumberedListWidget& list) : list(list) {}

    void prepend(const QString& text) {
        insert(0, text);
        renumber();
        list.scrollToTop();
    }
    void append(const QString& text) { insert(list.count(), text); }
    void remove(int position) {
        if (position >= 0 && position < list.count())
            delete list.takeItem(position);
        renumber();
    }

private:
    void insert(int position, const QString& text) {
        auto* item = new QListWidgetItem;
        list.insertItem(position, item);
        auto* row = new NumberedRowWidget(position + 1, text);
        list.setItemWidget(item, row);
        item->setSizeHint(row->sizeHint());
    }
    void renumber() {
        for (int i = 0; i < list.count(); ++i) {
            if (auto* row = qobject_cast<NumberedRowWidget*>(list.itemWidget(list.item(i))))
                row->update_number(i + 1);
        }
    }

    NumberedListWidget& list;
};

// One of many different clips: one to three lines, some with addresses, some wider than a list.
QString clip_number(int n) {
    switch (n % 4) {
    case 0:
        return QStringLiteral("clip %1\nsee www.example.com/%1 for more").arg(n);
    case 1:
        return QStringLiteral("clip %1 ").arg(n) + QString(n % 7 * 30, u'w');
    case 2:
        return QStringLiteral("clip %1\n\nafter a blank line\nthird").arg(n);
    default:
        return QStringLiteral("clip %1").arg(n);
    }
}

// The row widgets the list has built, by position.
QMap<int, NumberedRowWidget*> built_rows(NumberedListWidget& list) {
    QMap<int, NumberedRowWidget*> out;
    for (auto* row :
         list.viewport()->findChildren<NumberedRowWidget*>(Qt::FindDirectChildrenOnly)) {
        if (!row->isHidden())
            out.insert(list.row_of(row), row);
    }
    return out;
}

using RowMark = NumberedListWidget::RowMark;
using MarkedRows = QList<std::pair<qint64, QString>>;

// A row's mark as shown: "clock", the mark's text ("!"), or "" for none.
QString mark_of(const NumberedRowWidget* row) {
    const auto* mark = row->findChild<QLabel*>(QStringLiteral("markLabel"));
    if (!mark || !mark->isVisible())
        return {};
    // Where it shows: in the number's left padding, clear of the digits.
    const QRect padding(QPoint(0, 0), QPoint(row->num_label->contentsRect().left() - 1,
                                             row->num_label->height() - 1));
    if (mark->parentWidget() != row->num_label || !padding.contains(mark->geometry()) ||
        mark->width() < 6 || mark->height() < 6)
        return QStringLiteral("misplaced");
    return mark->pixmap().isNull() ? mark->text() : QStringLiteral("clock");
}

QColor text_colour(const NumberedRowWidget* row) {
    return row->text_label->palette().color(QPalette::WindowText);
}

// Runs what the event loop has pending, the list's idle steps (one per pass) included.
void settle() {
    for (int pass = 0; pass < 30; ++pass) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
    }
}

} // namespace

class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls << url; }
};

class TestHistoryList : public QObject {
    Q_OBJECT

private slots:
    void row_structure_and_styles();
    void numbering_data();
    void numbering();
    void item_without_a_widget_keeps_its_position();
    void prepend_scrolls_to_the_top();
    void removed_row_is_destroyed();
    void removes_rows_by_id_data();
    void removes_rows_by_id();
    void row_height_is_fixed_at_insertion();
    void rows_match_rows_built_step_by_step_data();
    void rows_match_rows_built_step_by_step();
    void screen_stays_in_step_with_the_rows();
    void row_sizes_match_rows_built_step_by_step();
    void visible_rows_match_a_list_built_step_by_step_data();
    void visible_rows_match_a_list_built_step_by_step();
    void a_row_in_use_stays_built();
    void hover_marks_the_row_under_the_pointer();
    void keyboard_and_clicks_reach_rows_far_down();
    void click_through_data();
    void click_through();
    void selecting_text_is_no_click();
    void click_on_an_anchor_opens_it_and_selects_the_row();
    void release_without_press_or_list_does_nothing();
    void row_marks_data();
    void row_marks();
    void replace_id_data();
    void replace_id();
    void marked_rows_leave_the_rows_to_come();
    void a_filter_hides_a_marked_row();
    void marks_only_rows_that_exist();
    void removing_rows_keeps_the_other_marks_data();
    void removing_rows_keeps_the_other_marks();
};

void TestHistoryList::row_structure_and_styles() {
    auto list = shown_list();
    QCOMPARE(list->selectionMode(), QAbstractItemView::SingleSelection);
    QCOMPARE(list->focusPolicy(), Qt::StrongFocus);
    list->append_item(QStringLiteral("see www.example.com"));
    list->append_item(QString());

    QListWidgetItem* item = list->item(0);
    QVERIFY(item->text().isEmpty());
    QVERIFY(item->icon().isNull());
    NumberedRowWidget* row = row_at(*list, 0);
    QVERIFY(row);
    QCOMPARE(row->parentWidget(), list->viewport());
    QCOMPARE(row->raw_text, QStringLiteral("see www.example.com"));
    QCOMPARE(row->num_label->parentWidget(), row);
    QCOMPARE(row->text_label->parentWidget(), row);
    QCOMPARE(row->num_label->objectName(), QStringLiteral("numLabel"));
    QCOMPARE(row->text_label->objectName(), QStringLiteral("textLabel"));
    QCOMPARE(row->num_label->sizePolicy().horizontalPolicy(), QSizePolicy::Maximum);
    QCOMPARE(row->num_label->sizePolicy().verticalPolicy(), QSizePolicy::Preferred);
    QCOMPARE(row->num_label->alignment(), Qt::AlignTop | Qt::AlignLeft);
    QCOMPARE(row->text_label->alignment(), Qt::AlignTop | Qt::AlignLeft);
    QCOMPARE(row->text_label->textInteractionFlags(),
             Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
    QVERIFY(row->text_label->openExternalLinks());
    QVERIFY(!row->text_label->wordWrap());
    QCOMPARE(row->text_label->textFormat(), Qt::AutoText);
    QCOMPARE(row->text_label->text(), parse_clipboard_text(row->raw_text));
    // The number stands left of the text.
    QVERIFY(row->num_label->geometry().right() < row->text_label->geometry().left());

    // The row's style sheet reaches the labels: font, colours and padding.
    QCOMPARE(row->num_label->font().pixelSize(), 11);
    QCOMPARE(row->num_label->palette().color(QPalette::WindowText), QColor("#b8b8b8"));
    QCOMPARE(row->text_label->palette().color(QPalette::WindowText), QColor("#222222"));
    QVERIFY(row->text_label->contentsRect().top() >= 10);

    // An empty clip still gets its number and an empty text label.
    NumberedRowWidget* empty = row_at(*list, 1);
    QCOMPARE(empty->num_label->text(), QStringLiteral("2"));
    QVERIFY(empty->text_label->text().isEmpty());
}

void TestHistoryList::numbering_data() {
    // Operations: "a:X" appends X, "p:X" prepends X, "r:N" removes row N, "c" clears,
    // "m:X,Y" appends several at once, "i:N:X,Y" inserts several at once at row N.
    QTest::addColumn<QStringList>("ops");
    QTest::addColumn<QStringList>("expected_clips");

    QTest::newRow("prepend on an empty list") << QStringList{"p:A"} << QStringList{"A"};
    QTest::newRow("append three") << QStringList{"a:A", "a:B", "a:C"} << QStringList{"A", "B", "C"};
    QTest::newRow("append three, prepend one")
        << QStringList{"a:A", "a:B", "a:C", "p:D"} << QStringList{"D", "A", "B", "C"};
    QTest::newRow("append after a prepend")
        << QStringList{"a:A", "p:B", "a:C"} << QStringList{"B", "A", "C"};
    QTest::newRow("remove the top row")
        << QStringList{"a:A", "a:B", "a:C", "a:D", "r:0"} << QStringList{"B", "C", "D"};
    QTest::newRow("remove a middle row")
        << QStringList{"a:A", "a:B", "a:C", "a:D", "r:2"} << QStringList{"A", "B", "D"};
    QTest::newRow("remove -1 removes nothing")
        << QStringList{"a:A", "a:B", "a:C", "a:D", "r:-1"} << QStringList{"A", "B", "C", "D"};
    QTest::newRow("remove past the end removes nothing")
        << QStringList{"a:A", "a:B", "a:C", "a:D", "r:4"} << QStringList{"A", "B", "C", "D"};
    QTest::newRow("clear") << QStringList{"a:A", "a:B", "c"} << QStringList{};
    QTest::newRow("clear, then append")
        << QStringList{"a:A", "a:B", "c", "a:E"} << QStringList{"E"};
    QTest::newRow("append several at once")
        << QStringList{"a:A", "m:B,C,D", "p:E"} << QStringList{"E", "A", "B", "C", "D"};
    QTest::newRow("insert several on top")
        << QStringList{"a:A", "a:B", "i:0:C,D"} << QStringList{"C", "D", "A", "B"};
    QTest::newRow("insert several in the middle")
        << QStringList{"a:A", "a:B", "a:C", "i:1:D,E"} << QStringList{"A", "D", "E", "B", "C"};
    QTest::newRow("insert several past the end")
        << QStringList{"a:A", "i:5:B,C"} << QStringList{"A", "B", "C"};
}

void TestHistoryList::numbering() {
    QFETCH(QStringList, ops);
    QFETCH(QStringList, expected_clips);
    auto list = shown_list();
    for (const QString& op : ops) {
        const QString arg = op.mid(2);
        if (op.startsWith(u"a:"))
            list->append_item(arg);
        else if (op.startsWith(u"p:"))
            list->prepend_item(arg);
        else if (op.startsWith(u"r:"))
            list->remove_item_at(arg.toInt());
        else if (op.startsWith(u"m:"))
            list->append_items(arg.split(u','));
        else if (op.startsWith(u"i:"))
            list->insert_items(arg.section(u':', 0, 0).toInt(), arg.section(u':', 1).split(u','));
        else
            list->clear();
    }
    QCOMPARE(clips(*list), expected_clips);
    QCOMPARE(numbers(*list), one_to(int(expected_clips.size())));
}

void TestHistoryList::item_without_a_widget_keeps_its_position() {
    auto list = shown_list();
    list->addItem(new QListWidgetItem); // through the base list: no row widget
    list->append_item(QStringLiteral("A"));
    QCOMPARE(numbers(*list), (QStringList{"-", "2"}));
    list->prepend_item(QStringLiteral("B"));
    QCOMPARE(numbers(*list), (QStringList{"1", "-", "3"}));
}

void TestHistoryList::prepend_scrolls_to_the_top() {
    auto list = shown_list();
    for (int i = 0; i < 40; ++i)
        list->append_item(QStringLiteral("clip %1").arg(i));
    QCoreApplication::processEvents();
    list->scrollToBottom();
    QVERIFY(list->verticalScrollBar()->value() > 0);
    list->prepend_item(QStringLiteral("new"));
    QCOMPARE(list->verticalScrollBar()->value(), 0);
    QCoreApplication::processEvents();
    QCOMPARE(list->verticalScrollBar()->value(), 0);
    QCOMPARE(list->indexAt(QPoint(5, 5)).row(), 0);
}

void TestHistoryList::removed_row_is_destroyed() {
    auto list = shown_list();
    list->append_items({QStringLiteral("A"), QStringLiteral("B")});
    QPointer<NumberedRowWidget> first = row_at(*list, 0);
    QPointer<NumberedRowWidget> second = row_at(*list, 1);
    list->remove_item_at(0);
    QTRY_VERIFY(first.isNull());
    // clear destroys the rows at once, so that a reload never holds two sets of rows.
    list->clear();
    QVERIFY(second.isNull());
    QCOMPARE(list->count(), 0);
}

void TestHistoryList::removes_rows_by_id_data() {
    QTest::addColumn<QList<qint64>>("ids");
    QTest::addColumn<int>("removed");
    // 200 rows: clip 1 (id 1) on top down to clip 200 (id 200); a row without an id at the end.
    QList<qint64> every_third, all;
    for (qint64 id = 1; id <= 200; ++id) {
        all << id;
        if (id % 3 == 0)
            every_third << id;
    }
    QTest::newRow("a few, one by one") << QList<qint64>{1, 100, 200} << 3;
    QTest::newRow("many, in one refill") << every_third << int(every_third.size());
    QTest::newRow("unknown and repeated ids") << QList<qint64>{0, 5, 5, 999} << 1;
    QTest::newRow("every id") << all << 200;
}

void TestHistoryList::removes_rows_by_id() {
    QFETCH(QList<qint64>, ids);
    QFETCH(int, removed);
    auto list = shown_list();
    QStringList texts;
    QList<qint64> row_ids;
    for (qint64 id = 1; id <= 200; ++id) {
        texts << QStringLiteral("clip %1").arg(id);
        row_ids << id;
    }
    list->append_items(texts, row_ids);
    list->append_item(QStringLiteral("not stored"));

    QCOMPARE(list->remove_ids(ids), removed);
    QStringList expected;
    for (qint64 id = 1; id <= 200; ++id) {
        QCOMPARE(list->holds_id(id), !ids.contains(id));
        if (!ids.contains(id))
            expected << QStringLiteral("clip %1").arg(id);
    }
    expected << QStringLiteral("not stored");
    QCOMPARE(clips(*list), expected);
    QCOMPARE(numbers(*list), one_to(int(expected.size())));
    qint64 first_kept = 1;
    while (ids.contains(first_kept))
        ++first_kept;
    QCOMPARE(list->id_at(0), first_kept > 200 ? 0 : first_kept);
    QCOMPARE(list->id_at(list->count() - 1), qint64(0));
}

void TestHistoryList::row_height_is_fixed_at_insertion() {
    auto list = shown_list();
    list->append_item(QStringLiteral("one line"));
    list->append_item(QStringLiteral("first\nsecond"));
    list->append_item(QStringLiteral("first\nsecond\nthird"));
    const QSize one = laid_out_size(*list, 0);
    const QSize two = laid_out_size(*list, 1);
    const QSize three = laid_out_size(*list, 2);
    QCOMPARE(three, row_at(*list, 2)->sizeHint());
    // Every line adds its height once: the row is as tall as all of the clip's lines.
    const int line = two.height() - one.height();
    QVERIFY(line > 5);
    QVERIFY(qAbs(three.height() - one.height() - 2 * line) <= 1);

    // Renumbering to two digits, a narrow list and a very long line change no row's height.
    for (int i = 0; i < 12; ++i)
        list->prepend_item(QStringLiteral("more"));
    list->append_item(QString(2000, u'x'));
    list->resize(150, 300);
    QCoreApplication::processEvents();
    QCOMPARE(laid_out_size(*list, 12), one);
    QCOMPARE(laid_out_size(*list, 14), three);
    QCOMPARE(laid_out_size(*list, 15).height(), one.height());
    QVERIFY(laid_out_size(*list, 15).width() > 2000);
    QCOMPARE(list->visualRect(list->model()->index(14, 0)).height(), three.height());
}

void TestHistoryList::rows_match_rows_built_step_by_step_data() {
    QTest::addColumn<bool>("shown_while_filled");
    QTest::newRow("list shown while filled") << true;
    QTest::newRow("list shown after the fill") << false;
}

void TestHistoryList::rows_match_rows_built_step_by_step() {
    // The list measures rows without building them and builds them only near the view. Rows put
    // together one plain step after the other, in the documented order, must come out the same:
    // sizes, placement, fonts and what is painted.
    QFETCH(bool, shown_while_filled);
    const QStringList samples = {
        QStringLiteral("plain"),
        QStringLiteral("see https://example.com/x?a=1&b=2 now"),
        QStringLiteral("two\nlines"),
        QString(),
        QStringLiteral("  \n\tindented\n\nwww.example.org"),
        QStringLiteral("<b>not bold</b> & 'quoted'"),
        QStringLiteral("mixed \u05e9\u05dc\u05d5\u05dd and \u6f22\u5b57 text"),
        QString(300, u'w') + QStringLiteral(" www.example.com/long"),
        QStringLiteral("a\nb\nc\nd\ne\nf"),
        QStringLiteral("tab\tseparated\tcolumns"),
        QStringLiteral("ten"),
        QStringLiteral("two-digit number")};
    auto list = std::make_unique<NumberedListWidget>();
    list->resize(400, 300);
    auto reference = std::make_unique<NumberedListWidget>();
    reference->resize(400, 300);
    if (shown_while_filled) {
        list->show();
        reference->show();
        QVERIFY(QTest::qWaitForWindowExposed(list.get()));
        QVERIFY(QTest::qWaitForWindowExposed(reference.get()));
    }
    list->append_items(samples);
    // The rows of the reference: a plain widget with the same parts and the row's own style sheet.
    const QString row_style = row_at(*list, 0)->styleSheet();
    for (const QString& text : samples) {
        auto* item = new QListWidgetItem;
        reference->addItem(item);
        auto* row = new QWidget;
        auto* layout = new QHBoxLayout(row);
        layout->setAlignment(Qt::AlignTop);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        auto* num_label = new QLabel(QString::number(reference->count()));
        num_label->setObjectName(QStringLiteral("numLabel"));
        num_label->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
        num_label->setAlignment(Qt::AlignTop | Qt::AlignLeft);
        auto* text_label = new LinkAwareLabel(row);
        text_label->setObjectName(QStringLiteral("textLabel"));
        text_label->setAlignment(Qt::AlignTop | Qt::AlignLeft);
        text_label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
        text_label->setOpenExternalLinks(true);
        text_label->setText(parse_clipboard_text(text));
        layout->addWidget(num_label);
        layout->addWidget(text_label);
        row->setStyleSheet(row_style);
        reference->setItemWidget(item, row);
        item->setSizeHint(row->sizeHint());
    }
    if (!shown_while_filled) {
        list->show();
        reference->show();
        QVERIFY(QTest::qWaitForWindowExposed(list.get()));
        QVERIFY(QTest::qWaitForWindowExposed(reference.get()));
    }
    QCoreApplication::processEvents();

    for (int i = 0; i < samples.size(); ++i) {
        NumberedRowWidget* row = row_at(*list, i);
        QWidget* expected = reference->itemWidget(reference->item(i));
        auto* expected_num = expected->findChild<QLabel*>(QStringLiteral("numLabel"));
        auto* expected_text = expected->findChild<LinkAwareLabel*>(QStringLiteral("textLabel"));
        QVERIFY(expected_num && expected_text);
        QCOMPARE(laid_out_size(*list, i), laid_out_size(*reference, i));
        QCOMPARE(row->sizeHint(), expected->sizeHint());
        QCOMPARE(row->geometry(), expected->geometry());
        QCOMPARE(row->num_label->geometry(), expected_num->geometry());
        QCOMPARE(row->text_label->geometry(), expected_text->geometry());
        QCOMPARE(row->text_label->sizeHint(), expected_text->sizeHint());
        QCOMPARE(row->text_label->minimumSizeHint(), expected_text->minimumSizeHint());
        QCOMPARE(row->text_label->contentsRect(), expected_text->contentsRect());
        QCOMPARE(row->num_label->font(), expected_num->font());
        QCOMPARE(row->text_label->font(), expected_text->font());
        QCOMPARE(row->text_label->text(), expected_text->text());
        QCOMPARE(row->grab().toImage(), expected->grab().toImage());
    }
    // Both windows show the same picture.
    for (auto* w : list->viewport()->findChildren<NumberedRowWidget*>(Qt::FindDirectChildrenOnly))
        qDebug() << w->num_label->text() << w->geometry() << w->isVisible();
    list->grab().toImage().save("/tmp/l1.png");
    for (auto* w : list->viewport()->findChildren<NumberedRowWidget*>(Qt::FindDirectChildrenOnly))
        qDebug() << w->num_label->text() << w->geometry() << w->isVisible();
    reference->grab().toImage().save("/tmp/r1.png");
    QCOMPARE(list->grab().toImage(), reference->grab().toImage());
    reference->scrollToBottom();
    list->scrollToBottom();
    QCoreApplication::processEvents();
    QCOMPARE(list->grab().toImage(), reference->grab().toImage());
}

void TestHistoryList::screen_stays_in_step_with_the_rows() {
    // Rows are built, moved and destroyed as the view changes; whatever comes into view must be
    // painted.
    auto list = shown_list({300, 200});
    for (int i = 0; i < 30; ++i)
        list->append_item(QStringLiteral("clip %1 www.example.com/%1").arg(i));
    QTRY_VERIFY(screen_matches_state(*list));
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum() / 2);
    QTRY_VERIFY(screen_matches_state(*list));
    list->remove_item_at(0); // renumbers rows on screen and off screen, moves all up
    QTRY_VERIFY(screen_matches_state(*list));
    list->scrollToBottom();
    QTRY_VERIFY(screen_matches_state(*list));
    list->append_item(QStringLiteral("appended while at the bottom"));
    list->scrollToBottom();
    QTRY_VERIFY(screen_matches_state(*list));
    list->prepend_item(QStringLiteral("on top"));
    QTRY_VERIFY(screen_matches_state(*list));
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum() / 3);
    QTRY_VERIFY(screen_matches_state(*list));
    list->scrollToBottom();
    QTRY_VERIFY(screen_matches_state(*list));

    // A row shown again where it was, and a number put right where it stands: nothing moves, so
    // only the rows' own repaints bring the screen up to date.
    const int shown = list->indexAt(QPoint(5, 5)).row() + 1;
    NumberedRowWidget* row = row_at(*list, shown);
    row->hide();
    QTRY_VERIFY(screen_matches_state(*list));
    row->show();
    QTRY_VERIFY(screen_matches_state(*list));
    row->update_number(99);
    QTRY_VERIFY(screen_matches_state(*list));
    list->_sync_numbers();
    QCOMPARE(row->num_label->text(), QString::number(shown + 1));
    QTRY_VERIFY(screen_matches_state(*list));
}

void TestHistoryList::row_sizes_match_rows_built_step_by_step() {
    // Items get their size hints without a row being built: every hint must be the size hint the
    // row itself has once it is built and placed in a list, for clips of every kind and numbers
    // of one to four digits.
    QStringList texts = clips_of_every_kind();
    const qsizetype kinds = texts.size();
    while (texts.size() < 998)
        texts << QStringLiteral("x");
    texts << QStringLiteral("nine hundred ninety-nine") << QStringLiteral("the thousandth")
          << QStringLiteral("and\none more");
    NumberedListWidget list; // never shown, and no row asked for: every hint is a measure
    list.append_items(texts);
    QStringList differences;
    auto reference = shown_list();
    for (int i = 0; i < texts.size(); ++i) {
        if (i >= kinds && i < 995)
            continue; // fillers up to four digits
        auto* item = new QListWidgetItem;
        reference->addItem(item);
        auto* row = new NumberedRowWidget(i + 1, texts[i]);
        reference->setItemWidget(item, row);
        const QSize measured = laid_out_size(list, i);
        if (row->sizeHint() != measured)
            differences << QStringLiteral("%1 \"%2\": %3x%4, built %5x%6")
                               .arg(i + 1)
                               .arg(texts[i].left(40))
                               .arg(measured.width())
                               .arg(measured.height())
                               .arg(row->sizeHint().width())
                               .arg(row->sizeHint().height());
        delete reference->takeItem(0);
    }
    QVERIFY2(differences.isEmpty(), qPrintable(differences.join(u'\n')));
}

void TestHistoryList::visible_rows_match_a_list_built_step_by_step_data() {
    // Operations: "fill N" appends N new clips, "append" one, "top" puts one on top, "scroll P"
    // and "hscroll P" scroll to P percent, "resize W H", "remove view" removes and "select view"
    // selects the row at the top of the view, "remove N" removes row N, "clear" clears.
    QTest::addColumn<QStringList>("ops");

    QTest::newRow("filled") << QStringList{"fill 60"};
    QTest::newRow("scrolled half way") << QStringList{"fill 60", "scroll 50"};
    QTest::newRow("scrolled to the end") << QStringList{"fill 60", "scroll 100"};
    QTest::newRow("to the end and back") << QStringList{"fill 60", "scroll 100", "scroll 10"};
    QTest::newRow("scrolled sideways") << QStringList{"fill 60", "scroll 40", "hscroll 100"};
    QTest::newRow("resized while scrolled")
        << QStringList{"fill 60", "scroll 60", "resize 420 380", "resize 260 150", "scroll 100"};
    QTest::newRow("a clip on top at the top") << QStringList{"fill 60", "top", "top"};
    QTest::newRow("a clip on top while scrolled down")
        << QStringList{"fill 60", "scroll 70", "top", "scroll 70", "top"};
    QTest::newRow("removed above the view") << QStringList{"fill 60", "scroll 50", "remove 2"};
    QTest::newRow("removed in the view") << QStringList{"fill 60", "scroll 50", "remove view"};
    QTest::newRow("appended at the end")
        << QStringList{"fill 60", "scroll 100", "append", "scroll 100"};
    QTest::newRow("selected") << QStringList{"fill 60", "scroll 50", "select view", "scroll 45"};
    QTest::newRow("cleared") << QStringList{"fill 60", "scroll 80", "clear"};
    QTest::newRow("cleared and filled") << QStringList{"fill 60", "scroll 80", "clear", "fill 7"};
}

void TestHistoryList::visible_rows_match_a_list_built_step_by_step() {
    // After every operation the list must look and scroll exactly like the list built step by
    // step: the same item sizes and scroll ranges, the same picture, rows with the numbers of
    // their positions; and rows exist only in and near the view.
    QFETCH(QStringList, ops);
    auto list = shown_list({300, 200});
    auto reference = shown_list({300, 200});
    StepByStepList steps(*reference);
    int clips_made = 0;
    for (const QString& op : ops) {
        const QStringList words = op.split(u' ');
        const int view_top = list->indexAt(QPoint(5, 5)).row();
        if (words[0] == u"fill") {
            QStringList texts;
            for (int i = 0; i < words[1].toInt(); ++i)
                texts << clip_number(++clips_made);
            list->append_items(texts);
            for (const QString& text : texts)
                steps.append(text);
        } else if (words[0] == u"append") {
            list->append_item(clip_number(++clips_made));
            steps.append(clip_number(clips_made));
        } else if (words[0] == u"top") {
            list->prepend_item(clip_number(++clips_made));
            steps.prepend(clip_number(clips_made));
        } else if (words[0] == u"scroll" || words[0] == u"hscroll") {
            for (QListWidget* l : {static_cast<QListWidget*>(list.get()),
                                   static_cast<QListWidget*>(reference.get())}) {
                QScrollBar* bar =
                    words[0] == u"scroll" ? l->verticalScrollBar() : l->horizontalScrollBar();
                bar->setValue(bar->maximum() * words[1].toInt() / 100);
            }
        } else if (words[0] == u"resize") {
            list->resize(words[1].toInt(), words[2].toInt());
            reference->resize(words[1].toInt(), words[2].toInt());
        } else if (words[0] == u"remove") {
            const int position = words[1] == u"view" ? view_top : words[1].toInt();
            list->remove_item_at(position);
            steps.remove(position);
        } else if (words[0] == u"select") {
            list->setCurrentRow(view_top);
            reference->setCurrentRow(view_top);
        } else {
            list->clear();
            reference->clear();
        }
        settle();

        QCOMPARE(list->count(), reference->count());
        for (int i = 0; i < list->count(); ++i)
            QCOMPARE(laid_out_size(*list, i), laid_out_size(*reference, i));
        QCOMPARE(list->verticalScrollBar()->maximum(), reference->verticalScrollBar()->maximum());
        QCOMPARE(list->verticalScrollBar()->value(), reference->verticalScrollBar()->value());
        QCOMPARE(list->horizontalScrollBar()->maximum(),
                 reference->horizontalScrollBar()->maximum());
        QCOMPARE(list->grab().toImage(), reference->grab().toImage());

        const QMap<int, NumberedRowWidget*> rows = built_rows(*list);
        const QRect view = list->viewport()->rect();
        for (int i = 0; i < list->count(); ++i) {
            const QRect rect = list->visualRect(list->model()->index(i, 0));
            if (rect.intersects(view)) {
                QVERIFY2(rows.contains(i), qPrintable(QStringLiteral("row %1 not built").arg(i)));
                QCOMPARE(rows[i]->num_label->text(), QString::number(i + 1));
                QCOMPARE(rows[i]->raw_text,
                         qobject_cast<NumberedRowWidget*>(reference->itemWidget(reference->item(i)))
                             ->raw_text);
                QCOMPARE(rows[i]->geometry().top(), rect.top());
            }
        }
        for (auto it = rows.begin(); it != rows.end(); ++it) {
            const QRect rect = list->visualRect(list->model()->index(it.key(), 0));
            QVERIFY2(rect.bottom() >= -3 * view.height() && rect.top() <= 4 * view.height(),
                     qPrintable(QStringLiteral("row %1 is built far from the view").arg(it.key())));
        }
    }
}

void TestHistoryList::a_row_in_use_stays_built() {
    // A row whose text is selected keeps its widget, and so its selection, while it is scrolled
    // far away and back.
    auto list = shown_list({300, 200});
    for (int i = 1; i <= 60; ++i)
        list->append_item(clip_number(i * 4 + 3)); // one line each
    settle();
    QPointer<NumberedRowWidget> row = list->row_widget(1);
    LinkAwareLabel* label = row->text_label;
    const QPoint from(label->contentsRect().left() + 1, label->contentsRect().top() + 8);
    QTest::mousePress(label, Qt::LeftButton, {}, from);
    QTest::mouseMove(label, from + QPoint(30, 0));
    QTest::mouseRelease(label, Qt::LeftButton, {}, from + QPoint(30, 0));
    QVERIFY(label->hasSelectedText());
    const QString selected = label->selectedText();

    list->scrollToBottom();
    settle();
    QVERIFY(row);
    QPointer<NumberedRowWidget> second = list->row_widget(2);
    list->scrollToTop();
    settle();
    QVERIFY(row);
    QCOMPARE(list->row_of(row), 1);
    QCOMPARE(row->geometry().top(), list->visualRect(list->model()->index(1, 0)).top());
    QCOMPARE(row->text_label->selectedText(), selected);
    // A row in no use goes once it is far away.
    list->scrollToBottom();
    settle();
    QVERIFY(!second);
}

void TestHistoryList::hover_marks_the_row_under_the_pointer() {
    // Over rows built on the way down, the hover background follows the pointer, whether it rests
    // on a row's number, on its text or beside it.
    auto list = shown_list({300, 200});
    for (int i = 1; i <= 60; ++i)
        list->append_item(clip_number(i));
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum() / 2);
    settle();
    const auto hovered = [&list] {
        const QImage image = list->viewport()->grab().toImage();
        QList<int> rows;
        for (int i = 0; i < list->count(); ++i) {
            const QRect rect = list->visualRect(list->model()->index(i, 0));
            if (rect.top() >= 0 && rect.top() + 2 < image.height() &&
                image.pixelColor(1, rect.top() + 2) == QColor(0xf2, 0xf7, 0xff))
                rows << i;
        }
        return rows;
    };
    const int top = list->indexAt(QPoint(5, 5)).row();
    for (const int position : {top + 1, top + 2}) {
        const QRect rect = list->visualRect(list->model()->index(position, 0));
        for (const QPoint at : {QPoint(8, 6), QPoint(60, 10), QPoint(280, 12)}) {
            QTest::mouseMove(list->viewport(), rect.topLeft() + at);
            QTest::mouseMove(list->viewport(), rect.topLeft() + at + QPoint(1, 0));
            settle();
            QCOMPARE(hovered(), QList<int>{position});
        }
    }
}

void TestHistoryList::keyboard_and_clicks_reach_rows_far_down() {
    auto list = shown_list({300, 200});
    for (int i = 1; i <= 500; ++i)
        list->append_item(clip_number(i));
    settle();
    list->setFocus();
    list->setCurrentRow(0);
    QTest::keyClick(list.get(), Qt::Key_End);
    settle();
    QCOMPARE(list->currentRow(), 499);
    const QRect last = list->visualRect(list->currentIndex());
    QVERIFY(last.top() >= 0 && last.bottom() < list->viewport()->height());
    QCOMPARE(built_rows(*list).value(499)->num_label->text(), QStringLiteral("500"));
    QTest::keyClick(list.get(), Qt::Key_Up);
    QCOMPARE(list->currentRow(), 498);
    QTest::keyClick(list.get(), Qt::Key_Home);
    settle();
    QCOMPARE(list->currentRow(), 0);

    // A click on a row's text far down, after rows above it came and went.
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum() / 2);
    settle();
    list->remove_item_at(0);
    settle();
    const int position = list->indexAt(QPoint(5, 30)).row();
    QSignalSpy clicked(list.get(), &QListWidget::itemClicked);
    LinkAwareLabel* label = built_rows(*list).value(position)->text_label;
    QTest::mouseClick(label, Qt::LeftButton, {}, QPoint(label->width() - 5, 12));
    QCOMPARE(clicked.count(), 1);
    QCOMPARE(clicked.at(0).at(0).value<QListWidgetItem*>(), list->item(position));
    QCOMPARE(list->currentRow(), position);
}

void TestHistoryList::click_through_data() {
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<QPoint>("move");
    QTest::addColumn<bool>("is_click");

    QTest::newRow("left, still") << Qt::LeftButton << QPoint(0, 0) << true;
    QTest::newRow("left, 3 px right") << Qt::LeftButton << QPoint(3, 0) << true;
    QTest::newRow("left, 3 px up") << Qt::LeftButton << QPoint(0, -3) << true;
    QTest::newRow("left, 2 right 2 down") << Qt::LeftButton << QPoint(2, 2) << false;
    QTest::newRow("left, 4 px left") << Qt::LeftButton << QPoint(-4, 0) << false;
    QTest::newRow("middle, still") << Qt::MiddleButton << QPoint(0, 0) << true;
    QTest::newRow("right, 1 px") << Qt::RightButton << QPoint(1, 0) << true;
}

void TestHistoryList::click_through() {
    QFETCH(Qt::MouseButton, button);
    QFETCH(QPoint, move);
    QFETCH(bool, is_click);

    auto list = shown_list();
    list->append_items(
        {QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")});
    QCoreApplication::processEvents();
    QSignalSpy clicked(list.get(), &QListWidget::itemClicked);
    LinkAwareLabel* label = row_at(*list, 1)->text_label;
    // Right of the short text, where a small move selects nothing.
    const QPoint press(label->width() - 40, label->height() / 2);
    QTest::mousePress(label, button, {}, press);
    if (!move.isNull())
        QTest::mouseMove(label, press + move);
    QTest::mouseRelease(label, button, {}, press + move);

    QVERIFY(!label->hasSelectedText());
    if (is_click) {
        QCOMPARE(list->currentRow(), 1);
        QVERIFY(list->item(1)->isSelected());
        QCOMPARE(clicked.count(), 1);
        QCOMPARE(clicked.at(0).at(0).value<QListWidgetItem*>(), list->item(1));
    } else {
        QCOMPARE(list->currentRow(), 0); // the load's
        QVERIFY(list->selectedItems().isEmpty());
        QCOMPARE(clicked.count(), 0);
    }
}

void TestHistoryList::selecting_text_is_no_click() {
    auto list = shown_list();
    list->append_item(QStringLiteral("some words to select here"));
    QCoreApplication::processEvents();
    QSignalSpy clicked(list.get(), &QListWidget::itemClicked);
    LinkAwareLabel* label = row_at(*list, 0)->text_label;
    const int y = label->contentsRect().top() + 8;
    const QPoint from(label->contentsRect().left() + 1, y);
    QTest::mousePress(label, Qt::LeftButton, {}, from);
    QTest::mouseMove(label, from + QPoint(20, 0));
    QTest::mouseMove(label, from + QPoint(60, 0));
    QTest::mouseRelease(label, Qt::LeftButton, {}, from + QPoint(60, 0));
    QVERIFY(label->hasSelectedText());
    QCOMPARE(clicked.count(), 0);
    QCOMPARE(list->currentRow(), -1);
    QCoreApplication::processEvents();
    QVERIFY(label->hasSelectedText());
}

void TestHistoryList::click_on_an_anchor_opens_it_and_selects_the_row() {
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    auto list = shown_list();
    list->append_items({QStringLiteral("before"), QStringLiteral("www.example.com/page")});
    QCoreApplication::processEvents();
    QSignalSpy clicked(list.get(), &QListWidget::itemClicked);
    LinkAwareLabel* label = row_at(*list, 1)->text_label;
    const QPoint on_link(label->contentsRect().left() + 12, label->contentsRect().top() + 8);
    QTest::mouseClick(label, Qt::LeftButton, {}, on_link);
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));

    QCOMPARE(catcher.urls, QList<QUrl>{QUrl(QStringLiteral("http://www.example.com/page"))});
    // The label has focus, so the opened link stays marked; that mark is no selection of text.
    QVERIFY(label->hasFocus());
    QCOMPARE(list->currentRow(), 1);
    QCOMPARE(clicked.count(), 1);
}

void TestHistoryList::release_without_press_or_list_does_nothing() {
    auto list = shown_list();
    list->append_item(QStringLiteral("x"));
    QCoreApplication::processEvents();
    QSignalSpy clicked(list.get(), &QListWidget::itemClicked);
    LinkAwareLabel* label = row_at(*list, 0)->text_label;
    const QPointF at(label->width() - 20, 10);
    QMouseEvent release(QEvent::MouseButtonRelease, at, label->mapToGlobal(at), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(label, &release);
    QCOMPARE(clicked.count(), 0);
    QCOMPARE(list->currentRow(), -1);

    // A label outside any list: the click ends without effect.
    QWidget holder;
    auto* lone = new LinkAwareLabel(&holder);
    lone->setText(QStringLiteral("alone"));
    holder.resize(200, 50);
    lone->resize(200, 50);
    holder.show();
    QVERIFY(QTest::qWaitForWindowExposed(&holder));
    QTest::mouseClick(lone, Qt::LeftButton, {}, QPoint(150, 20));
    QVERIFY(!lone->hasSelectedText());
}

void TestHistoryList::row_marks_data() {
    QTest::addColumn<QList<RowMark>>("marks"); // given in turn
    QTest::addColumn<QString>("why");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("tip");
    QTest::addColumn<QColor>("colour");
    const QColor grey("#9E9E9E"), normal("#222222");
    const QString waiting = QStringLiteral("Not stored yet: waiting for the backend");
    QTest::newRow("unsent") << QList{RowMark::Unsent} << QString() << "clock" << waiting << grey;
    QTest::newRow("failed") << QList{RowMark::Failed} << "HTTP 413: too large"
                            << "!"
                            << "Not stored: HTTP 413: too large" << grey;
    QTest::newRow("failed without a reason") << QList{RowMark::Failed} << QString() << "!"
                                             << "Not stored" << grey;
    QTest::newRow("unsent, then failed") << QList{RowMark::Unsent, RowMark::Failed} << "offline"
                                         << "!"
                                         << "Not stored: offline" << grey;
    QTest::newRow("failed, then unsent again")
        << QList{RowMark::Failed, RowMark::Unsent} << "offline"
        << "clock" << waiting << grey;
    QTest::newRow("unsent, then none")
        << QList{RowMark::Unsent, RowMark::None} << QString() << "" << QString() << normal;
    QTest::newRow("none on an unmarked row")
        << QList{RowMark::None} << QString() << "" << QString() << normal;
}

void TestHistoryList::row_marks() {
    QFETCH(QList<RowMark>, marks);
    QFETCH(QString, why);
    QFETCH(QString, shown);
    QFETCH(QString, tip);
    QFETCH(QColor, colour);
    auto list = shown_list({300, 200});
    QStringList texts;
    QList<qint64> ids;
    for (int i = 1; i <= 300; ++i) {
        texts << clip_number(i);
        ids << i;
    }
    list->append_items(texts, ids);
    const QString copied = QStringLiteral("copied just now, see www.example.com");
    list->prepend_item(copied, -7);
    settle();
    const QSize size = laid_out_size(*list, 0);

    for (const RowMark mark : marks)
        QVERIFY(list->set_row_mark(-7, mark, why));
    const auto check_row = [&] {
        NumberedRowWidget* row = list->row_widget(0);
        QVERIFY(row);
        QCOMPARE(mark_of(row), shown);
        QCOMPARE(row->toolTip(), tip);
        QCOMPARE(text_colour(row), colour);
        QCOMPARE(row->num_label->text(), QStringLiteral("1"));
        // No height change, no width change: the row keeps the size it was laid out at.
        QCOMPARE(row->sizeHint(), size);
        QCOMPARE(laid_out_size(*list, 0), size);
    };
    check_row();
    const MarkedRows marked = shown.isEmpty() ? MarkedRows() : MarkedRows{{-7, copied}};
    QCOMPARE(list->marked_rows(), marked);

    // Scrolled far away the row is destroyed; built again, it shows its mark.
    QPointer<NumberedRowWidget> first = list->row_widget(0);
    list->scrollToBottom();
    settle();
    QVERIFY(!first);
    list->scrollToTop();
    settle();
    check_row();
    QCOMPARE(list->id_at(0), qint64(-7));
    // The rows beside it show no mark.
    QCOMPARE(mark_of(list->row_widget(1)), QString());
    QVERIFY(list->row_widget(1)->toolTip().isEmpty());
}

void TestHistoryList::replace_id_data() {
    // The id look-up is made at the first question: before the clip was stored, or after.
    QTest::addColumn<bool>("index_made_before");
    QTest::newRow("look-up made before") << true;
    QTest::newRow("look-up made after") << false;
}

void TestHistoryList::replace_id() {
    QFETCH(bool, index_made_before);
    auto list = shown_list();
    list->append_items({QStringLiteral("stored 1"), QStringLiteral("stored 2")}, {1, 2});
    list->prepend_item(QStringLiteral("copied"), -1);
    QVERIFY(list->set_row_mark(-1, RowMark::Failed, QStringLiteral("offline")));
    if (index_made_before)
        QVERIFY(list->holds_id(-1));

    QVERIFY(list->replace_id(-1, 42));
    QVERIFY(list->holds_id(42));
    QVERIFY(!list->holds_id(-1));
    QCOMPARE(list->id_at(0), qint64(42));
    QCOMPARE(list->text_at(0), QStringLiteral("copied"));
    QVERIFY(list->marked_rows().isEmpty());
    NumberedRowWidget* row = list->row_widget(0);
    QCOMPARE(mark_of(row), QString());
    QVERIFY(row->toolTip().isEmpty());
    QCOMPARE(text_colour(row), QColor("#222222"));
    // The old id is gone; the new one is found like any other.
    QVERIFY(!list->replace_id(-1, 43));
    QVERIFY(!list->set_row_mark(-1, RowMark::Unsent));
    QVERIFY(list->holds_id(2));
    QCOMPARE(list->remove_ids({42}), 1);
    QVERIFY(!list->holds_id(42));
    QCOMPARE(clips(*list), (QStringList{"stored 1", "stored 2"}));
}

void TestHistoryList::marked_rows_leave_the_rows_to_come() {
    auto list = shown_list();
    QStringList texts;
    QList<qint64> ids;
    for (int i = 1; i <= 100; ++i) {
        texts << QStringLiteral("clip %1").arg(i);
        ids << i;
    }
    list->append_items(texts, ids);
    int asked = 0;
    NumberedListWidget* raw = list.get();
    list->append_pending(50, [raw, &asked] {
        ++asked;
        QStringList more;
        QList<qint64> more_ids;
        for (int i = 101; i <= 150; ++i) {
            more << QStringLiteral("clip %1").arg(i);
            more_ids << i;
        }
        raw->fill_pending(more, more_ids);
    });
    list->prepend_item(QStringLiteral("copied first"), -1);
    list->prepend_item(QStringLiteral("copied second"), -2);

    QVERIFY(list->set_row_mark(60, RowMark::Failed, QStringLiteral("refused")));
    QVERIFY(list->set_row_mark(-1, RowMark::Unsent));
    QVERIFY(list->set_row_mark(-2, RowMark::Unsent));
    QVERIFY(list->set_row_mark(3, RowMark::Unsent));
    QVERIFY(list->set_row_mark(3, RowMark::None));
    QCOMPARE(list->marked_rows(), (MarkedRows{{-2, QStringLiteral("copied second")},
                                              {-1, QStringLiteral("copied first")},
                                              {60, QStringLiteral("clip 60")}}));
    QCOMPARE(asked, 0);
    QCOMPARE(list->pending_count(), 50);

    // Only a clip still to come can hold this id: they come first.
    QVERIFY(list->set_row_mark(140, RowMark::Unsent));
    QCOMPARE(asked, 1);
    QCOMPARE(list->pending_count(), 0);
    QCOMPARE(list->marked_rows().size(), 4);
    QCOMPARE(list->marked_rows().last(), (std::pair<qint64, QString>{140, "clip 140"}));
}

void TestHistoryList::a_filter_hides_a_marked_row() {
    auto list = shown_list();
    list->append_items({QStringLiteral("alpha"), QStringLiteral("beta"), QStringLiteral("gamma")},
                       {1, 2, 3});
    list->prepend_item(QStringLiteral("copied"), -5);
    list->set_filter(QStringLiteral("a"));
    QVERIFY(!list->is_shown(0));

    // Marked while hidden: it stays hidden, and keeps its mark for when it shows.
    QVERIFY(list->set_row_mark(-5, RowMark::Unsent));
    QVERIFY(!list->row_widget(0));
    QCOMPARE(list->shown_count(), 3);
    QCOMPARE(laid_out_size(*list, 0), QSize(0, 0));
    QCOMPARE(list->marked_rows(), (MarkedRows{{-5, QStringLiteral("copied")}}));
    list->set_filter(QString());
    settle();
    QCOMPARE(mark_of(list->row_widget(0)), QStringLiteral("clock"));

    // Marked while shown, then hidden (its row goes) and shown again.
    QVERIFY(list->set_row_mark(2, RowMark::Failed, QStringLiteral("offline")));
    QPointer<NumberedRowWidget> beta = list->row_widget(2);
    QCOMPARE(mark_of(beta), QStringLiteral("!"));
    list->set_filter(QStringLiteral("copied"));
    settle();
    QVERIFY(!beta);
    QCOMPARE(list->marked_rows().size(), 2);
    list->set_filter(QString());
    settle();
    QCOMPARE(mark_of(list->row_widget(2)), QStringLiteral("!"));
    QCOMPARE(list->row_widget(2)->toolTip(), QStringLiteral("Not stored: offline"));
}

void TestHistoryList::marks_only_rows_that_exist() {
    auto list = shown_list();
    list->addItem(new QListWidgetItem); // through the base list: no clip, no id
    list->append_item(QStringLiteral("stored"), 1);
    list->append_item(QStringLiteral("copied"), -1);
    QVERIFY(!list->set_row_mark(0, RowMark::Unsent)); // 0 names no clip
    QVERIFY(!list->set_row_mark(99, RowMark::Failed, QStringLiteral("x")));
    QVERIFY(!list->set_row_mark(-99, RowMark::Unsent));
    QVERIFY(!list->replace_id(99, 5));
    QVERIFY(!list->replace_id(0, 5));
    QVERIFY(!list->holds_id(5));
    QVERIFY(list->marked_rows().isEmpty());

    // A removed row's mark goes with it.
    QVERIFY(list->set_row_mark(-1, RowMark::Failed, QStringLiteral("x")));
    QCOMPARE(list->remove_ids({-1}), 1);
    QVERIFY(!list->set_row_mark(-1, RowMark::Unsent));
    QVERIFY(list->marked_rows().isEmpty());
    QCOMPARE(clips(*list), (QStringList{"-", "stored"}));
}

void TestHistoryList::removing_rows_keeps_the_other_marks_data() {
    QTest::addColumn<QList<qint64>>("removed");
    QList<qint64> many{-2};
    for (qint64 id = 2; id <= 200; id += 2)
        many << id;
    QTest::newRow("a few, one by one") << QList<qint64>{2, -2};
    QTest::newRow("many, in one refill") << many;
}

void TestHistoryList::removing_rows_keeps_the_other_marks() {
    QFETCH(QList<qint64>, removed);
    auto list = shown_list();
    QStringList texts;
    QList<qint64> ids;
    for (int i = 1; i <= 200; ++i) {
        texts << QStringLiteral("clip %1").arg(i);
        ids << i;
    }
    list->append_items(texts, ids);
    list->prepend_item(QStringLiteral("first copy"), -1);
    list->prepend_item(QStringLiteral("second copy"), -2);
    list->prepend_item(QStringLiteral("third copy"), -3);
    QVERIFY(list->set_row_mark(-1, RowMark::Unsent));
    QVERIFY(list->set_row_mark(-2, RowMark::Unsent));
    QVERIFY(list->set_row_mark(-3, RowMark::Failed, QStringLiteral("no network")));
    QVERIFY(list->set_row_mark(2, RowMark::Failed, QStringLiteral("gone")));
    QVERIFY(list->set_row_mark(151, RowMark::Unsent));

    QCOMPARE(list->remove_ids(removed), int(removed.size()));
    QVERIFY(!list->holds_id(-2));
    QVERIFY(list->holds_id(-1));
    QCOMPARE(list->id_at(0), qint64(-3));
    QCOMPARE(list->id_at(1), qint64(-1));
    QCOMPARE(list->marked_rows(), (MarkedRows{{-3, QStringLiteral("third copy")},
                                              {-1, QStringLiteral("first copy")},
                                              {151, QStringLiteral("clip 151")}}));
    settle();
    QCOMPARE(mark_of(list->row_widget(0)), QStringLiteral("!"));
    QCOMPARE(list->row_widget(0)->toolTip(), QStringLiteral("Not stored: no network"));
    QCOMPARE(mark_of(list->row_widget(1)), QStringLiteral("clock"));
    QCOMPARE(mark_of(list->row_widget(2)), QString());
}

QTEST_MAIN(TestHistoryList)
#include "test_history_list.moc"
