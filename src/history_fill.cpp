#include "history_fill.h"

#include <QElapsedTimer>
#include <QTimer>

#include "history_cache.h"
#include "history_list.h"

HistoryFill::HistoryFill(NumberedListWidget* list, QObject* parent)
    : QObject(parent), list(list), timer(new QTimer(this)) {
    timer->setInterval(0);
    connect(timer, &QTimer::timeout, this, &HistoryFill::step);
}

void HistoryFill::start(const HistoryCache& copy) {
    stop();
    if (list->count() > 0)
        list->clear();
    cache = &copy;
    if (!put_slice(first_rows))
        stop();
}

void HistoryFill::resume() {
    if (running())
        timer->start();
    else
        emit finished();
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
    cache = nullptr;
    last.reset();
}

void HistoryFill::step() {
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
    const QList<HistoryRecord> records = cache->records_after(last, rows);
    if (records.isEmpty())
        return false;
    append_records(list, records);
    last = records.last();
    return records.size() == rows;
}

void append_records(NumberedListWidget* list, const QList<HistoryRecord>& records) {
    QStringList texts;
    QList<qint64> ids;
    texts.reserve(records.size());
    ids.reserve(records.size());
    for (const HistoryRecord& record : records) {
        texts.append(record.content);
        ids.append(record.id);
    }
    list->append_items(texts, ids);
}
