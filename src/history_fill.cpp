#include "history_fill.h"

#include <QElapsedTimer>
#include <QSet>
#include <QTimer>
#include <algorithm>
#include <utility>

#include "history_cache.h"
#include "history_list.h"

HistoryFill::HistoryFill(NumberedListWidget* list, QObject* parent)
    : QObject(parent), list(list), timer(new QTimer(this)) {
    timer->setInterval(0);
    connect(timer, &QTimer::timeout, this, &HistoryFill::step);
    // A list cleared by anyone (a reload, a wipe, a log-out) ends the fill: what it would put in
    // next belongs to the rows that went.
    connect(list->model(), &QAbstractItemModel::modelReset, this, &HistoryFill::stop);
}

HistoryFill::~HistoryFill() {
    if (running() && list)
        list->drop_pending(); // it must not ask a fill that is gone
}

void HistoryFill::start(const HistoryCache& copy) {
    stop();
    if (list->count() > 0)
        list->clear();
    cache = &copy;
    const qint64 total = copy.count();
    if (!put_slice(first_rows)) {
        stop();
        return;
    }
    // The rest has its rows at once, so that the whole history can be scrolled from the first
    // paint; their clips follow.
    list->append_pending(int(std::max<qint64>(0, total - list->count())), [this] { bring_rest(); });
}

void HistoryFill::resume() {
    if (running()) {
        timer->start();
        return;
    }
    finish_due = false;
    timer->stop();
    emit finished();
}

void HistoryFill::bring_rest() {
    // The list needs every clip now. A fill that was resumed still ends with finished(), from the
    // event loop rather than from inside whatever the list was doing.
    const bool resumed = timer->isActive();
    finish_now();
    if (resumed) {
        finish_due = true;
        timer->start();
    }
}

void HistoryFill::finish_now() {
    if (!running())
        return;
    while (put_slice(slice_rows)) {
    }
    stop();
}

void HistoryFill::stop() {
    timer->stop();
    finish_due = false;
    // Rows of clips that will not come go; the clips that came stay.
    if (running() && list)
        list->drop_pending();
    cache = nullptr;
    last.reset();
}

void HistoryFill::step() {
    if (finish_due) {
        finish_due = false;
        timer->stop();
        emit finished();
        return;
    }
    // Slices until a frame's time is spent, so that the window answers between passes on any
    // machine.
    QElapsedTimer pass;
    pass.start();
    bool more = running();
    while (more && (more = put_slice(slice_rows)) && pass.elapsed() < pass_ms) {
    }
    if (!running() || more)
        return;
    stop();
    emit finished();
}

bool HistoryFill::put_slice(int rows) {
    HistoryCache::Slice slice = cache->slice_after(last, rows);
    if (!slice.last)
        return false;
    // Into the pending rows first; should the copy have grown meanwhile, the rest below them.
    const qsizetype pending = std::min<qsizetype>(list->pending_count(), slice.ids.size());
    if (pending > 0)
        list->fill_pending(slice.texts.mid(0, pending), slice.ids.mid(0, pending));
    if (pending < slice.ids.size())
        list->append_items(slice.texts.mid(pending), slice.ids.mid(pending));
    last = slice.last;
    return slice.ids.size() == rows;
}

namespace {

// The rows as the list takes them: their texts and their ids, in their order.
std::pair<QStringList, QList<qint64>> texts_and_ids(const QList<HistoryRecord>& records) {
    QStringList texts;
    QList<qint64> ids;
    texts.reserve(records.size());
    ids.reserve(records.size());
    for (const HistoryRecord& record : records) {
        texts.append(record.content);
        ids.append(record.id);
    }
    return {texts, ids};
}

} // namespace

void append_records(NumberedListWidget* list, const QList<HistoryRecord>& records) {
    const auto [texts, ids] = texts_and_ids(records);
    list->append_items(texts, ids);
}

void insert_records(NumberedListWidget* list, int row, const QList<HistoryRecord>& records) {
    const auto [texts, ids] = texts_and_ids(records);
    list->insert_items(row, texts, ids);
}

RowFeed::RowFeed(NumberedListWidget* list, QObject* parent)
    : QObject(parent), list(list), timer(new QTimer(this)) {
    timer->setInterval(0);
    connect(timer, &QTimer::timeout, this, &RowFeed::put_slice);
    connect(list->model(), &QAbstractItemModel::modelReset, this, &RowFeed::clear);
}

void RowFeed::add(const QList<HistoryRecord>& records) {
    queued.append(records);
    // A first slice at once: the rows that come show without waiting for a pass.
    if (!timer->isActive())
        put_slice();
}

void RowFeed::drop(const QList<qint64>& ids) {
    if (queued.isEmpty())
        return;
    const QSet<qint64> gone(ids.cbegin(), ids.cend());
    queued.removeIf([&gone](const HistoryRecord& record) { return gone.contains(record.id); });
    if (queued.isEmpty())
        timer->stop();
}

void RowFeed::clear() {
    timer->stop();
    queued.clear();
}

void RowFeed::put_slice() {
    if (!list || queued.isEmpty()) {
        clear();
        return;
    }
    const QList<HistoryRecord> slice = queued.mid(0, slice_rows);
    queued.remove(0, slice.size());
    if (queued.isEmpty())
        timer->stop();
    else
        timer->start();
    append_records(list, slice);
}
