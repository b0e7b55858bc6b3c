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

QStringList shown(const NumberedListWidget& list) {
    QStringList out;
    for (int i = 0; i < list.count(); ++i)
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
    QCOMPARE(shown(list), expected(total, total - HistoryFill::first_rows + 1));
    QVERIFY(fill.running());
    fill.resume();
    QTRY_COMPARE(finished.size(), 1);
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
    const int last_shown = total - HistoryFill::first_rows + 1;
    const QList<int> gone{total - 1, last_shown, 42};
    cache->remove({total - 1, last_shown, 42});
    list.remove_ids({total - 1, last_shown, 42});
    fill.resume();
    QTRY_COMPARE(finished.size(), 1);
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
    QCOMPARE(shown(list), expected(total, total - HistoryFill::first_rows + 1));
    QCOMPARE(finished.size(), 0);

    fill.start(*cache);
    fill.finish_now();
    QCOMPARE(shown(list), expected(total));
    QVERIFY(!fill.running());
    QTest::qWait(20);
    QCOMPARE(finished.size(), 0);
}

QTEST_MAIN(HistoryFillTest)
#include "test_history_fill.moc"
