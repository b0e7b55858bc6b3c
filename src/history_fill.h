#pragma once

#include <QObject>
#include <QPointer>
#include <optional>

#include "cloud_backend.h"
#include "history_cache.h"

class NumberedListWidget;
class QTimer;

// Puts the rows under the list's last one, in their order.
void append_records(NumberedListWidget* list, const QList<HistoryRecord>& records);
// Puts the rows in at a row (0: on top), in their order, in one insertion.
void insert_records(NumberedListWidget* list, int row, const QList<HistoryRecord>& records);

// Shows the local copy of the history in the list a slice at a time. The newest rows go in at
// once, with a pending row for every older one, so that a start paints them and the whole
// history's length without waiting for the rest. The older clips follow in slices between passes
// of the event loop, so that the window keeps answering meanwhile; whatever needs them sooner
// gets them all at once (the list asks). Each slice reads on from the last row shown, so rows put
// on top or removed meanwhile move nothing that is still to come.
class HistoryFill : public QObject {
    Q_OBJECT
public:
    HistoryFill(NumberedListWidget* list, QObject* parent = nullptr);
    ~HistoryFill() override;

    // Clears the list and puts in the copy's newest rows; the rest waits for resume(). The copy
    // must outlive the fill, or the fill be stopped first.
    void start(const HistoryCache& cache);
    // Puts in the rest, a slice per pass of the event loop; then finished().
    void resume();
    // Puts in the rest now, for a caller that needs the whole copy in the list; no finished().
    void finish_now();
    // Ends the fill where it stands, without finished().
    void stop();
    bool running() const { return cache != nullptr; }

    // Rows of the first slice (a few views' worth) and of each later one, and the time after
    // which a pass of the event loop puts in no further slice: half a frame at 60 Hz, so that a
    // pass (this time and one slice of a few ms more) and the paint after it fit in a frame.
    static constexpr int first_rows = 300;
    static constexpr int slice_rows = 1000;
    static constexpr int pass_ms = 8;

signals:
    void finished();

private:
    // Puts in up to `rows` more; false once the copy has no more.
    bool put_slice(int rows);
    void step();
    void bring_rest();

    QPointer<NumberedListWidget> list;
    QTimer* timer;
    const HistoryCache* cache = nullptr;
    std::optional<HistoryCache::Place> last;
    bool finish_due = false; // the rest came at the list's asking: finished() on the next pass
};

// Puts rows read from the backend under the list's last one, a slice per pass of the event loop:
// a page of a thousand rows would hold the window up for more than a frame. Rows that come while
// earlier ones wait go after them; a list cleared by anyone drops what waits.
class RowFeed : public QObject {
    Q_OBJECT
public:
    RowFeed(NumberedListWidget* list, QObject* parent = nullptr);

    void add(const QList<HistoryRecord>& records);
    // Rows removed before they were put in.
    void drop(const QList<qint64>& ids);
    void clear();
    bool waiting() const { return !queued.isEmpty(); }

    // As many rows as go in within a few ms, the list's own layout included.
    static constexpr int slice_rows = 250;

private:
    void put_slice();

    QPointer<NumberedListWidget> list;
    QTimer* timer;
    QList<HistoryRecord> queued;
};
