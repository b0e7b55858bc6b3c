// The numbered history list: rows, numbering, row heights, painting and the click on a row's text.
#include "history_list.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QPointer>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <memory>

namespace {

NumberedRowWidget* row_at(QListWidget& list, int i) {
    return qobject_cast<NumberedRowWidget*>(list.itemWidget(list.item(i)));
}

QStringList numbers(QListWidget& list) {
    QStringList out;
    for (int i = 0; i < list.count(); ++i) {
        NumberedRowWidget* row = row_at(list, i);
        out << (row ? row->num_label->text() : QStringLiteral("-"));
    }
    return out;
}

QStringList clips(QListWidget& list) {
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
    void row_height_is_fixed_at_insertion();
    void rows_match_rows_built_step_by_step_data();
    void rows_match_rows_built_step_by_step();
    void screen_stays_in_step_with_the_rows();
    void click_through_data();
    void click_through();
    void selecting_text_is_no_click();
    void click_on_an_anchor_opens_it_and_selects_the_row();
    void release_without_press_or_list_does_nothing();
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
    // "m:X,Y" appends several at once.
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

void TestHistoryList::row_height_is_fixed_at_insertion() {
    auto list = shown_list();
    list->append_item(QStringLiteral("one line"));
    list->append_item(QStringLiteral("first\nsecond"));
    list->append_item(QStringLiteral("first\nsecond\nthird"));
    const QSize one = list->item(0)->sizeHint();
    const QSize two = list->item(1)->sizeHint();
    const QSize three = list->item(2)->sizeHint();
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
    QCOMPARE(list->item(12)->sizeHint(), one);
    QCOMPARE(list->item(14)->sizeHint(), three);
    QCOMPARE(list->item(15)->sizeHint().height(), one.height());
    QVERIFY(list->item(15)->sizeHint().width() > 2000);
    QCOMPARE(list->visualRect(list->model()->index(14, 0)).height(), three.height());
}

void TestHistoryList::rows_match_rows_built_step_by_step_data() {
    QTest::addColumn<bool>("shown_while_filled");
    QTest::newRow("list shown while filled") << true;
    QTest::newRow("list shown after the fill") << false;
}

void TestHistoryList::rows_match_rows_built_step_by_step() {
    // The list builds its rows in the viewport and lets the text label lay its text out only once
    // it has a width. Rows put together one plain step after the other, in the documented order,
    // must come out the same: sizes, placement, fonts and what is painted.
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
        QCOMPARE(list->item(i)->sizeHint(), reference->item(i)->sizeHint());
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
    QCOMPARE(list->grab().toImage(), reference->grab().toImage());
    reference->scrollToBottom();
    list->scrollToBottom();
    QCoreApplication::processEvents();
    QCOMPARE(list->grab().toImage(), reference->grab().toImage());
}

void TestHistoryList::screen_stays_in_step_with_the_rows() {
    // Rows off screen skip some repaints; whatever comes into view must still be painted.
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
        QCOMPARE(list->currentRow(), -1);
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

QTEST_MAIN(TestHistoryList)
#include "test_history_list.moc"
