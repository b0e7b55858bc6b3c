// The local copy put in the list a slice at a time: the newest rows at once, the rest between
// passes of the event loop, whatever happens to the list and the copy meanwhile.

#include <QApplication>
#include <QDateTime>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "history_cache.h"
#include "history_fill.h"
#include "history_list.h"

namespace {

const QString ada = QStringLiteral("5b1c7e3a-0d7e-4c55-9f0e-2b8f1e9a7c11");

QString stamp(qint64 secs) {
    return QDateTime::fromSecsSinceEpoch(secs, Qt::UTC)
        .toString(Qt::ISODateWithMs)
        .replace(QLatin1Char('Z'), QStringLiteral("+00:00"));
}

// Clips 1..n, clip n the newest; every other pair shares an instant, so that ids split them.
QList<HistoryRecord> clips(int n) {
    QList<HistoryRecord> out;
    for (int id = 1; id <= n; ++id)
        out.append({QStringLiteral("clip %1").arg(id), stamp(1797501600 + id / 2), id});
    return out;
}

QStringList expected(int newest, int oldest = 1, const QList<int>& gone = {}) {
    QStringList out;
    for (int id = newest; id >= oldest; --id)
        if (!gone.contains(id))
            out << QStringLiteral("clip %1").arg(id);
    return out;
}

// The clips in the list (asking for one still to come brings all of them).
QStringList shown(const NumberedListWidget& list) {
    QStringList out;
    for (int i = 0; i < list.count(); ++i)
        out << list.text_at(i);
    return out;
}

// The clips that came, above the rows still waiting for theirs.
QStringList came(const NumberedListWidget& list) {
    QStringList out;
    for (int i = 0; i < list.count() - list.pending_count(); ++i)
        out << list.text_at(i);
    return out;
}

} // namespace

class HistoryFillTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void puts_the_newest_first_and_the_rest_later();
    void changes_meanwhile_move_nothing_still_to_come();
    void stop_and_finish_now();
    void clips_still_to_come_come_when_needed_data();
    void clips_still_to_come_come_when_needed();
    void pages_read_go_in_a_slice_per_pass();

private:
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<HistoryCache> cache;
    int total = 0;
};

void HistoryFillTest::init() {
    dir = std::make_unique<QTemporaryDir>();
    cache = std::make_unique<HistoryCache>(dir->filePath(QStringLiteral("h.sqlite")), ada);
    QVERIFY(cache->usable());
    // More than a few slices, and a last one that is not full.
    total = HistoryFill::first_rows + 3 * HistoryFill::slice_rows + 17;
    cache->put(clips(total));
}

void HistoryFillTest::puts_the_newest_first_and_the_rest_later() {
    NumberedListWidget list;
    list.append_item(QStringLiteral("left from before"));
    HistoryFill fill(&list);
    QSignalSpy finished(&fill, &HistoryFill::finished);
    fill.start(*cache);
    // A row for every clip at once; the newest clips in them.
    QCOMPARE(list.count(), total);
    QCOMPARE(list.pending_count(), total - HistoryFill::first_rows);
    QCOMPARE(came(list), expected(total, total - HistoryFill::first_rows + 1));
    QVERIFY(fill.running());
    QVERIFY(list.pending_count() > 0);
    fill.resume();
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(list.pending_count(), 0);
    QCOMPARE(shown(list), expected(total));
    QCOMPARE(list.id_at(0), total);
    QCOMPARE(list.id_at(total - 1), 1);
    QVERIFY(!fill.running());
    QTest::qWait(20);
    QCOMPARE(finished.size(), 1);

    // A copy smaller than the first slice is all in at once; resume only tells so.
    cache->replace(clips(3));
    fill.start(*cache);
    QCOMPARE(shown(list), expected(3));
    QVERIFY(!fill.running());
    fill.resume();
    QCOMPARE(finished.size(), 2);
}

void HistoryFillTest::changes_meanwhile_move_nothing_still_to_come() {
    NumberedListWidget list;
    HistoryFill fill(&list);
    QSignalSpy finished(&fill, &HistoryFill::finished);
    fill.start(*cache);
    // As the window does: a clip stored now goes on top of both, a deletion made elsewhere
    // leaves both, for a row shown and a row still to come. The last row shown goes too: the
    // next slice still starts after it.
    const HistoryRecord newer{QStringLiteral("stored now"), stamp(1797509999), total + 1};
    cache->put({newer});
    list.prepend_item(newer.content, newer.id);
    // Deleted here (by position, as Delete does) and deleted elsewhere before it came.
    const int last_shown = total - HistoryFill::first_rows + 1;
    const QList<int> gone{total - 1, last_shown, 42};
    cache->remove({total - 1, last_shown, 42});
    list.remove_item_at(total - last_shown + 1);
    list.remove_item_at(2);
    QVERIFY(list.pending_count() > 0);
    fill.resume();
    QTRY_COMPARE(finished.size(), 1);
    // The row waiting for the clip that went is gone too.
    QCOMPARE(list.pending_count(), 0);
    QCOMPARE(shown(list), QStringList{newer.content} + expected(total, 1, gone));
}

void HistoryFillTest::stop_and_finish_now() {
    NumberedListWidget list;
    HistoryFill fill(&list);
    QSignalSpy finished(&fill, &HistoryFill::finished);
    fill.start(*cache);
    fill.resume();
    fill.stop();
    QTest::qWait(20);
    // The rows whose clips will not come go with the fill.
    QCOMPARE(list.pending_count(), 0);
    QCOMPARE(shown(list), expected(total, total - HistoryFill::first_rows + 1));
    QCOMPARE(finished.size(), 0);

    fill.start(*cache);
    fill.finish_now();
    QCOMPARE(shown(list), expected(total));
    QVERIFY(!fill.running());
    QTest::qWait(20);
    QCOMPARE(finished.size(), 0);

    // A list cleared by someone else (a wipe, a reload) ends the fill: nothing more goes in.
    fill.start(*cache);
    fill.resume();
    list.clear();
    QVERIFY(!fill.running());
    QTest::qWait(20);
    QCOMPARE(list.count(), 0);
    QCOMPARE(finished.size(), 0);
}

void HistoryFillTest::clips_still_to_come_come_when_needed_data() {
    QTest::addColumn<QString>("need");
    // Resumed: the window has gone on (the backend answered), so the fill must still tell it
    // when the list is whole; else it tells when resumed.
    QTest::addColumn<bool>("resumed");
    QTest::newRow("the text of a row to come") << "text" << false;
    QTest::newRow("the text of a row to come, resumed") << "text" << true;
    QTest::newRow("the id of a row to come") << "id" << true;
    QTest::newRow("an id look-up") << "holds" << true;
    QTest::newRow("a filter") << "filter" << true;
    QTest::newRow("a row below them") << "append" << false;
    QTest::newRow("the end scrolled into view") << "scroll" << false;
    QTest::newRow("the end scrolled into view, resumed") << "scroll" << true;
}

void HistoryFillTest::clips_still_to_come_come_when_needed() {
    QFETCH(QString, need);
    QFETCH(bool, resumed);
    NumberedListWidget list;
    list.resize(400, 300);
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list));
    HistoryFill fill(&list);
    QSignalSpy finished(&fill, &HistoryFill::finished);
    fill.start(*cache);
    if (resumed)
        fill.resume();
    QVERIFY(list.pending_count() > 0);
    // A row that has its clip asks for nothing.
    QCOMPARE(list.text_at(0), QStringLiteral("clip %1").arg(total));
    QVERIFY(list.pending_count() > 0);
    if (need == u"text") {
        QCOMPARE(list.text_at(total - 1), QStringLiteral("clip 1"));
    } else if (need == u"id") {
        QCOMPARE(list.id_at(total - 2), 2);
    } else if (need == u"holds") {
        QVERIFY(list.holds_id(5));
    } else if (need == u"filter") {
        list.set_filter(QStringLiteral("clip 7"));
        QCOMPARE(list.shown_count(), 1 + 10 + 100); // 7, 70-79, 700-799
        QVERIFY(list.is_shown(total - 7));
    } else if (need == u"append") {
        list.append_item(QStringLiteral("below"));
        QCOMPARE(list.text_at(total), QStringLiteral("below"));
        QCOMPARE(list.text_at(total - 1), QStringLiteral("clip 1"));
    } else {
        list.scrollToBottom();
        QCoreApplication::processEvents();
        QCOMPARE(list.pending_count(), 0); // the view asked, not the look-up below
        QCOMPARE(list.row_widget(total - 1)->raw_text, QStringLiteral("clip 1"));
        QCOMPARE(list.row_widget(total - 1)->num_label->text(), QString::number(total));
    }
    QCOMPARE(list.pending_count(), 0);
    QVERIFY(!fill.running());
    if (need != u"append")
        QCOMPARE(shown(list), expected(total));
    // The window's comparison with the backend still follows, once.
    if (resumed) {
        if (need != u"scroll")            // (the scroll ran the event loop)
            QCOMPARE(finished.size(), 0); // not from inside the list's own work
        QTRY_COMPARE(finished.size(), 1);
    } else {
        fill.resume();
        QCOMPARE(finished.size(), 1);
    }
    QTest::qWait(20);
    QCOMPARE(finished.size(), 1);
}

// Pages read from the backend go under the last row a slice per pass, in the order they came.
void HistoryFillTest::pages_read_go_in_a_slice_per_pass() {
    NumberedListWidget list;
    RowFeed feed(&list);
    const int n = 2 * RowFeed::slice_rows + 40;
    const QList<HistoryRecord> oldest_first = clips(n);
    const QList<HistoryRecord> newest_first(oldest_first.crbegin(), oldest_first.crend());

    // A small page goes in at once; a big one a slice now, the rest in later passes.
    feed.add(newest_first.mid(0, 10));
    QCOMPARE(list.count(), 10);
    QVERIFY(!feed.waiting());
    feed.add(newest_first.mid(10, n - 30));
    QCOMPARE(list.count(), 10 + RowFeed::slice_rows);
    QVERIFY(feed.waiting());
    // The next page goes behind the rows that wait; a row removed before it came stays out.
    feed.add(newest_first.mid(n - 20));
    feed.drop({5});
    QTRY_VERIFY(!feed.waiting());
    QCOMPARE(shown(list), expected(n, 1, {5}));

    // A list cleared meanwhile (a reload, a log-out) drops what waits.
    list.clear();
    feed.add(newest_first);
    QVERIFY(feed.waiting());
    list.clear();
    QVERIFY(!feed.waiting());
    QTest::qWait(20);
    QCOMPARE(list.count(), 0);
}

QTEST_MAIN(HistoryFillTest)
#include "test_history_fill.moc"
