// The history list under a search, and its keyboard: which rows show, with which numbers, the
// "N of M" count, clips that arrive while filtered, clearing, and the current row.
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <memory>

#include "history_list.h"
#include "history_search.h"

namespace {

// The rows shown, top to bottom, as "<number> <clip>".
QStringList shown(NumberedListWidget& list) {
    QStringList out;
    for (int i = 0; i < list.count(); ++i) {
        if (!list.is_shown(i))
            continue;
        const NumberedRowWidget* row = list.row_widget(i);
        out << (row ? row->num_label->text() + QLatin1Char(' ') + row->raw_text
                    : QStringLiteral("no row at %1").arg(i));
    }
    return out;
}

// The shown rows lie one below the other from the top, with nothing between them.
bool shown_rows_are_stacked(NumberedListWidget& list) {
    int next_top = -list.verticalScrollBar()->value();
    for (int i = 0; i < list.count(); ++i) {
        const QRect rect = list.visualRect(list.model()->index(i, 0));
        if (!list.is_shown(i)) {
            if (rect.height() > 0)
                return false;
            continue;
        }
        if (rect.top() != next_top || rect.height() <= 0) {
            qWarning() << "row" << i << "at" << rect << "expected top" << next_top;
            return false;
        }
        next_top = rect.bottom() + 1;
    }
    return true;
}

// A list with its search field above it, as the window has them.
struct Searchable {
    Searchable()
        : list(*new NumberedListWidget(&window)), search(*new HistorySearch(&list, &window)) {
        list.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(&search);
        layout->addWidget(&list);
        window.resize(400, 340);
        window.show();
        if (!QTest::qWaitForWindowExposed(&window))
            qWarning("the list was not exposed");
    }
    void type(const QString& query) {
        search.field->setText(query);
        QCoreApplication::processEvents();
    }
    QString count() const { return search.count->isVisible() ? search.count->text() : QString(); }

    QWidget window;
    NumberedListWidget& list;
    HistorySearch& search;
};

void press(QWidget* target, Qt::Key key) {
    QTest::keyClick(target, key);
    QCoreApplication::processEvents();
}

} // namespace

class HistorySearchTest : public QObject {
    Q_OBJECT

private slots:
    void filters_data();
    void filters();
    void typing_on_and_back();
    void folding_while_reading_matches_a_folded_copy();
    void clip_arriving_while_filtered_data();
    void clip_arriving_while_filtered();
    void removal_while_filtered_keeps_the_count();
    void clearing_brings_back_the_list_where_it_stood();
    void escape_clears_and_down_enters_the_list();
    void keyboard_moves_among_shown_rows_data();
    void keyboard_moves_among_shown_rows();
    void enter_delete_and_menu_ask_for_the_current_clip();
    void menu_follows_its_clip();
};

void HistorySearchTest::filters_data() {
    QTest::addColumn<QStringList>("history");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("count");

    const QStringList notes = {"Meeting at noon", "call mom", "NOON train", "grocery list",
                               "Afternoon tea"};
    QTest::newRow("no query: all, no count")
        << notes << QString()
        << QStringList{"1 Meeting at noon", "2 call mom", "3 NOON train", "4 grocery list",
                       "5 Afternoon tea"}
        << QString();
    QTest::newRow("any case, numbers of the full history")
        << notes << "noon" << QStringList{"1 Meeting at noon", "3 NOON train", "5 Afternoon tea"}
        << "3 of 5";
    QTest::newRow("query in capitals") << notes << "MOM" << QStringList{"2 call mom"} << "1 of 5";
    QTest::newRow("nothing matches") << notes << "xyz" << QStringList() << "0 of 5";
    QTest::newRow("every clip matches")
        << notes << "e" << QStringList{"1 Meeting at noon", "4 grocery list", "5 Afternoon tea"}
        << "3 of 5";
    QTest::newRow("space inside the query")
        << notes << "at n" << QStringList{"1 Meeting at noon"} << "1 of 5";
    QTest::newRow("across a line break")
        << QStringList{"first line\nsecond line", "one line"} << "line\nsecond"
        << QStringList{"1 first line\nsecond line"} << "1 of 2";
    QTest::newRow("letters beyond ASCII")
        << QStringList{"\u00c9T\u00c9 \u00e0 Paris", "Stra\u00dfe", "ete"} << "\u00e9t\u00e9"
        << QStringList{"1 \u00c9T\u00c9 \u00e0 Paris"} << "1 of 3";
    QTest::newRow("one letter folds to one: \u00df is not ss")
        << QStringList{"Stra\u00dfe", "STRASSE", "STRA\u1e9eE"} << "STRA\u00dfE"
        << QStringList{"1 Stra\u00dfe", "3 STRA\u1e9eE"} << "2 of 3";
    QTest::newRow("signs that fold to plain letters")
        << QStringList{"\u212aelvin", "kelvin", "Kevin"} << "KEL"
        << QStringList{"1 \u212aelvin", "2 kelvin"} << "2 of 3";
    QTest::newRow("letters beyond the first plane")
        << QStringList{"\U00010400 one", "\U00010428 two", "three"} << "\U00010400"
        << QStringList{"1 \U00010400 one", "2 \U00010428 two"} << "2 of 3";
    QTest::newRow("markup characters are text")
        << QStringList{"a <b>bold</b> tag", "a & b", "plain"} << "<b>"
        << QStringList{"1 a <b>bold</b> tag"} << "1 of 3";
    QTest::newRow("the truncated tail counts")
        << QStringList{"long text... (truncated)", "short"} << "(truncated)"
        << QStringList{"1 long text... (truncated)"} << "1 of 2";
}

void HistorySearchTest::filters() {
    QFETCH(QStringList, history);
    QFETCH(QString, query);
    QFETCH(QStringList, rows);
    QFETCH(QString, count);

    Searchable s;
    s.list.append_items(history);
    s.type(query);
    QCOMPARE(shown(s.list), rows);
    QCOMPARE(s.count(), count);
    QCOMPARE(s.list.shown_count(), rows.size());
    QVERIFY(shown_rows_are_stacked(s.list));
}

void HistorySearchTest::typing_on_and_back() {
    // Each key narrows what the previous one showed, and a key taken back widens it again.
    Searchable s;
    s.list.append_items({"alpha", "alps", "album", "beta"});
    const QList<std::pair<QString, QStringList>> steps = {
        {"a", {"1 alpha", "2 alps", "3 album", "4 beta"}},
        {"al", {"1 alpha", "2 alps", "3 album"}},
        {"alp", {"1 alpha", "2 alps"}},
        {"alph", {"1 alpha"}},
        {"alp", {"1 alpha", "2 alps"}},
        {"l", {"1 alpha", "2 alps", "3 album"}},
        {"bet", {"4 beta"}},
        {"", {"1 alpha", "2 alps", "3 album", "4 beta"}}};
    for (const auto& [query, rows] : steps) {
        s.type(query);
        QCOMPARE(shown(s.list), rows);
        QVERIFY(shown_rows_are_stacked(s.list));
    }
}

void HistorySearchTest::folding_while_reading_matches_a_folded_copy() {
    // Random texts over letters whose folding is special, and queries cut from them or made up,
    // against the folded copy. HISTORY_SEARCH_SEED replays a run. Clips may hold half a pair of
    // surrogates; queries are whole text (the folded copy sometimes makes a half into U+FFFD).
    QStringList pieces =
        QStringLiteral("a A k K s S \u212a \u017f \u00df \u1e9e \u00e9 \u00c9 "
                       "\u03a3 \u03c3 \u03c2 \u0130 \u0131 1 / \U00010400 \U00010428")
            .split(u' ');
    pieces << " "
           << "\n"
           << QString(QChar(0xd801)) << QString(QChar(0xdc28)); // lone halves
    const quint32 seed = qEnvironmentVariableIsSet("HISTORY_SEARCH_SEED")
                             ? quint32(qEnvironmentVariableIntValue("HISTORY_SEARCH_SEED"))
                             : QRandomGenerator::global()->generate();
    qInfo("seed %u", seed);
    QRandomGenerator random(seed);
    const auto made_up = [&](int max_pieces) {
        QString out;
        for (int n = int(random.bounded(max_pieces + 1)); n > 0; --n)
            out += pieces[random.bounded(int(pieces.size()))];
        return out;
    };
    for (int run = 0; run < 2000; ++run) {
        const QString text = made_up(24);
        QString query;
        if (text.isEmpty() || random.bounded(3) == 0) {
            query = made_up(4);
        } else {
            const int from = int(random.bounded(int(text.size())));
            query = text.mid(from, 1 + random.bounded(6));
            for (QChar& c : query) // another case of the same letters
                if (random.bounded(2))
                    c = c.isUpper() ? c.toLower() : c.toUpper();
        }
        if (!query.isValidUtf16())
            continue;
        const QString folded = query.toCaseFolded();
        const FoldedMatcher matcher(folded);
        for (int other = 0; other < 10; ++other) {
            const QString clip = other == 0 ? text : made_up(24);
            QVERIFY2(matcher.found_in(clip) == clip.toCaseFolded().contains(folded),
                     qPrintable(QStringLiteral("text \"%1\", query \"%2\"").arg(clip, query)));
        }
    }
}

void HistorySearchTest::clip_arriving_while_filtered_data() {
    QTest::addColumn<QString>("clip");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("count");
    QTest::newRow("matches: on top, the others one lower")
        << "new red clip" << QStringList{"1 new red clip", "2 red one", "4 red two"} << "3 of 4";
    QTest::newRow("does not match: not shown, numbers still move")
        << "new blue clip" << QStringList{"2 red one", "4 red two"} << "2 of 4";
}

void HistorySearchTest::clip_arriving_while_filtered() {
    QFETCH(QString, clip);
    QFETCH(QStringList, rows);
    QFETCH(QString, count);

    Searchable s;
    s.list.append_items({"red one", "green", "red two"}, {1, 2, 3});
    s.type("red");
    s.list.prepend_item(clip, 4);
    QCoreApplication::processEvents();
    QCOMPARE(shown(s.list), rows);
    QCOMPARE(s.count(), count);
    QVERIFY(shown_rows_are_stacked(s.list));

    s.type(QString());
    QCOMPARE(s.list.count(), 4);
    QCOMPARE(s.list.shown_count(), 4);
    QCOMPARE(s.count(), QString());
}

void HistorySearchTest::removal_while_filtered_keeps_the_count() {
    Searchable s;
    s.list.append_items({"red one", "green", "red two", "red three"}, {1, 2, 3, 4});
    s.type("red");
    s.list.remove_ids({3});
    QCoreApplication::processEvents();
    QCOMPARE(shown(s.list), (QStringList{"1 red one", "3 red three"}));
    QCOMPARE(s.count(), QStringLiteral("2 of 3"));
    s.list.remove_ids({2}); // a hidden one
    QCoreApplication::processEvents();
    QCOMPARE(shown(s.list), (QStringList{"1 red one", "2 red three"}));
    QCOMPARE(s.count(), QStringLiteral("2 of 2"));
}

void HistorySearchTest::clearing_brings_back_the_list_where_it_stood() {
    Searchable s;
    QStringList clips;
    for (int i = 1; i <= 300; ++i)
        clips << QStringLiteral("clip %1").arg(i);
    s.list.append_items(clips);
    QCoreApplication::processEvents();
    QScrollBar* bar = s.list.verticalScrollBar();
    bar->setValue(bar->maximum() / 2);
    const int stood = bar->value();
    QVERIFY(stood > 0);

    s.type("clip 25");
    QCOMPARE(s.count(), QStringLiteral("11 of 300")); // 25 and 250 to 259
    QCOMPARE(bar->value(), 0);
    s.type(QString());
    QCOMPARE(bar->value(), stood);
    QCOMPARE(s.list.shown_count(), 300);
    QVERIFY(shown_rows_are_stacked(s.list));
}

void HistorySearchTest::escape_clears_and_down_enters_the_list() {
    Searchable s;
    s.list.append_items({"one", "two"});
    s.search.field->setFocus();
    QTest::keyClicks(s.search.field, QStringLiteral("tw"));
    QCOMPARE(shown(s.list), (QStringList{"2 two"}));
    press(s.search.field, Qt::Key_Escape);
    QCOMPARE(s.search.field->text(), QString());
    QCOMPARE(s.list.shown_count(), 2);

    QTest::keyClicks(s.search.field, QStringLiteral("tw"));
    QCOMPARE(s.list.currentRow(), 1); // the first row shown
    QSignalSpy copies(&s.list, &NumberedListWidget::copy_requested);
    press(s.search.field, Qt::Key_Return);
    QCOMPARE(copies.count(), 1);
    QCOMPARE(copies.at(0).at(0).toInt(), 1);
    press(s.search.field, Qt::Key_Down);
    QVERIFY(s.list.hasFocus());
}

void HistorySearchTest::keyboard_moves_among_shown_rows_data() {
    QTest::addColumn<QString>("query");
    QTest::addColumn<QList<int>>("keys");
    QTest::addColumn<QList<int>>("current"); // after each key

    // Clips 1..8; "x" shows 2, 3, 5 and 8.
    QTest::newRow("no filter") << QString()
                               << QList<int>{Qt::Key_Down, Qt::Key_Down, Qt::Key_Up, Qt::Key_End,
                                             Qt::Key_Down, Qt::Key_Home, Qt::Key_Up}
                               << QList<int>{1, 2, 1, 7, 7, 0, 0};
    QTest::newRow("filtered: hidden rows are passed over")
        << "x" << QList<int>{Qt::Key_Down, Qt::Key_Down, Qt::Key_Up, Qt::Key_End,
                             Qt::Key_Down, Qt::Key_Home, Qt::Key_Up}
        << QList<int>{2, 4, 2, 7, 7, 1, 1};
    QTest::newRow("filtered: pages land on shown rows")
        << "x" << QList<int>{Qt::Key_PageDown, Qt::Key_PageUp} << QList<int>{7, 1};
}

void HistorySearchTest::keyboard_moves_among_shown_rows() {
    QFETCH(QString, query);
    QFETCH(QList<int>, keys);
    QFETCH(QList<int>, current);

    Searchable s;
    s.list.append_items({"a", "x b", "x c", "d", "x e", "f", "g", "x h"});
    s.type(query);
    QCOMPARE(s.list.currentRow(), query.isEmpty() ? 0 : 1); // the first shown
    s.list.setFocus();
    for (qsizetype i = 0; i < keys.size(); ++i) {
        press(&s.list, Qt::Key(keys[i]));
        QCOMPARE(s.list.currentRow(), current[i]);
        QVERIFY(s.list.is_shown(s.list.currentRow()));
    }
}

void HistorySearchTest::enter_delete_and_menu_ask_for_the_current_clip() {
    Searchable s;
    s.list.append_items({"one", "two", "three"});
    QCOMPARE(s.list.currentRow(), 0);
    QVERIFY(s.list.selectedItems().isEmpty()); // a load marks nothing
    QSignalSpy copies(&s.list, &NumberedListWidget::copy_requested);
    QSignalSpy deletes(&s.list, &NumberedListWidget::delete_requested);
    s.list.setFocus();
    press(&s.list, Qt::Key_Down);
    press(&s.list, Qt::Key_Return);
    press(&s.list, Qt::Key_Enter);
    press(&s.list, Qt::Key_Delete);
    QCOMPARE(copies.count(), 2);
    QCOMPARE(copies.at(1).at(0).toInt(), 1);
    QCOMPARE(deletes.count(), 1);
    QCOMPARE(deletes.at(0).at(0).toInt(), 1);

    // A double click on a row's text copies that row.
    LinkAwareLabel* label = s.list.row_widget(2)->text_label;
    QTest::mouseDClick(label, Qt::LeftButton, {}, QPoint(label->width() - 5, 5));
    QCOMPARE(copies.count(), 3);
    QCOMPARE(copies.at(2).at(0).toInt(), 2);

    QMenu* menu = s.list.row_menu(2);
    const QList<QAction*> actions = menu->actions();
    QCOMPARE(actions.size(), 2);
    QCOMPARE(actions[0]->text(), QStringLiteral("Copy"));
    QCOMPARE(actions[1]->text(), QStringLiteral("Delete"));
    actions[1]->trigger();
    QCOMPARE(deletes.count(), 2);
    QCOMPARE(deletes.at(1).at(0).toInt(), 2);
    delete menu;

    // An empty list asks for nothing.
    s.list.clear();
    press(&s.list, Qt::Key_Return);
    press(&s.list, Qt::Key_Delete);
    QCOMPARE(copies.count(), 3);
    QCOMPARE(deletes.count(), 2);
}

void HistorySearchTest::menu_follows_its_clip() {
    // A clip put on top while the menu is open moves its row down by one.
    Searchable s;
    s.list.append_items({"one", "two"});
    std::unique_ptr<QMenu> menu(s.list.row_menu(1));
    s.list.prepend_item(QStringLiteral("new"));
    QSignalSpy copies(&s.list, &NumberedListWidget::copy_requested);
    menu->actions()[0]->trigger();
    QCOMPARE(copies.count(), 1);
    QCOMPARE(copies.at(0).at(0).toInt(), 2);
    QCOMPARE(s.list.text_at(2), QStringLiteral("two"));
}

QTEST_MAIN(HistorySearchTest)
#include "test_history_search.moc"
