#include "history_store.h"

#include <QFile>
#include <algorithm>
#include <iostream>
#include <utility>

#include "history_cache.h"
#include "history_refresh.h"

HistoryStore::HistoryStore(QString token_file, QObject* parent)
    : QObject(parent), token_file(std::move(token_file)), write_timer(new QTimer(this)) {
    write_timer->setSingleShot(true);
    write_timer->setInterval(0);
    connect(write_timer, &QTimer::timeout, this, &HistoryStore::write_next_page);
}

HistoryStore::~HistoryStore() {
    // The rows shown go into the copy before it closes: the next start shows them at once.
    flush_writes();
}

bool HistoryStore::open_copy(const QString& user_id) {
    flush_writes();
    close_copy();
    copy_path = HistoryCache::path_for(token_file, user_id);
    cache = std::make_unique<HistoryCache>(copy_path, user_id);
    ids.reset();
    newest_stored_at = QDateTime();
    if (!cache->usable()) {
        cache.reset();
        ids = QSet<qint64>();
        return false;
    }
    if (const std::optional<HistoryRecord> newest = cache->newest())
        note_stored_at(newest->created_at);
    if (cache->count() == 0)
        return false;
    emit copy_opened();
    return true;
}

bool HistoryStore::open_existing_copy(const QString& user_id) {
    // Only a copy that exists: a user id nobody has confirmed yet makes no file.
    if (!QFile::exists(HistoryCache::path_for(token_file, user_id)))
        return false;
    if (open_copy(user_id))
        return true;
    close_copy();
    return false;
}

void HistoryStore::close_copy() {
    // Rows not written yet are dropped: the copy is going away or failed a write. A half-written
    // copy is recognised by the next start, which reads the rest again.
    unwritten.clear();
    clear_due = false;
    write_timer->stop();
    if (!cache)
        return;
    emit copy_closing();
    cache.reset();
}

bool HistoryStore::remove_copy(const QString& user_id) {
    close_copy();
    QStringList paths;
    if (!user_id.isEmpty())
        paths << HistoryCache::path_for(token_file, user_id);
    if (!copy_path.isEmpty() && !paths.contains(copy_path))
        paths << copy_path;
    copy_path.clear();
    bool removed = true;
    for (const QString& path : std::as_const(paths)) {
        if (HistoryCache::remove_file(path))
            continue;
        std::cout << "Could not delete the local history copy " << path.toStdString() << std::endl;
        removed = false;
    }
    return removed;
}

void HistoryStore::forget() {
    close_copy();
    ids = QSet<qint64>();
    newest_stored_at = QDateTime();
    QList<qint64> keys;
    for (const Waiting& clip : std::as_const(pending))
        keys.append(clip.key);
    pending.clear();
    if (!keys.isEmpty())
        emit rows_removed(keys);
    emit replaced({});
}

const HistoryCache* HistoryStore::copy() {
    flush_writes();
    return cache.get();
}

bool HistoryStore::copy_has_rows() {
    flush_writes();
    return cache && cache->count() > 0;
}

void HistoryStore::replace(const QList<HistoryRecord>& records) {
    write_copy([&records](HistoryCache& copy) { copy.replace(records); });
    show_first_page(records);
}

void HistoryStore::take_first_page(const QList<HistoryRecord>& page) {
    // The copy is emptied in the pass that writes the page, not in the one that shows it.
    flush_writes();
    clear_due = cache != nullptr;
    write_later(page);
    show_first_page(page);
}

void HistoryStore::take_next_page(const QList<HistoryRecord>& page) {
    load_ids();
    QList<HistoryRecord> fresh;
    for (const HistoryRecord& record : page) {
        // A page read again (the call was retried after a renewal) adds nothing.
        if (record.id > 0 && ids->contains(record.id))
            continue;
        ids->insert(record.id);
        fresh.append(record);
    }
    write_later(fresh);
    if (!fresh.isEmpty())
        emit rows_appended(fresh);
}

void HistoryStore::write_later(const QList<HistoryRecord>& rows) {
    if (!cache || (rows.isEmpty() && !clear_due))
        return;
    unwritten.append(rows);
    write_timer->start();
}

void HistoryStore::write_next_page() {
    if (unwritten.isEmpty() || !cache)
        return;
    const QList<HistoryRecord> rows = unwritten.takeFirst();
    if (std::exchange(clear_due, false))
        cache->clear();
    if (cache->usable())
        cache->put(rows);
    if (!cache->usable())
        close_copy();
    else if (!unwritten.isEmpty())
        write_timer->start();
}

void HistoryStore::flush_writes() {
    write_timer->stop();
    while (!unwritten.isEmpty() && cache)
        write_next_page();
}

template <typename Write> void HistoryStore::write_copy(Write write) {
    flush_writes();
    if (!cache)
        return;
    write(*cache);
    if (!cache->usable())
        close_copy();
}

void HistoryStore::show_first_page(const QList<HistoryRecord>& records) {
    ids = QSet<qint64>();
    newest_stored_at = QDateTime();
    QList<qint64> confirmed;
    for (const HistoryRecord& record : records) {
        ids->insert(record.id);
        note_stored_at(record.created_at);
        // A clip of this computer's among them: its waiting row goes, the stored one stays.
        if (!record.client_id.isEmpty())
            if (const auto clip = pending.constFind(record.client_id); clip != pending.constEnd()) {
                confirmed.append(clip->key);
                pending.erase(clip);
            }
    }
    if (!confirmed.isEmpty())
        emit rows_removed(confirmed);
    emit replaced(records);
}

void HistoryStore::add_stored(const QList<HistoryRecord>& records) {
    load_ids();
    QList<HistoryRecord> fresh;
    QList<HistoryRecord> kept;
    // Oldest first, so that the newest ends on top.
    for (auto record = records.crbegin(); record != records.crend(); ++record) {
        if (record->id > 0 && ids->contains(record->id)) {
            // Shown already: its echo came first without the clip's id (a table from before client
            // ids). The clip's waiting row goes, or it would wait for good beside its stored row.
            if (!record->client_id.isEmpty())
                drop_pending(record->client_id);
            continue;
        }
        if (record->id > 0) {
            ids->insert(record->id);
            kept.append(*record);
        }
        note_stored_at(record->created_at);
        if (record->id <= 0)
            ++rows_without_id;
        if (!record->client_id.isEmpty())
            if (const auto clip = pending.constFind(record->client_id);
                clip != pending.constEnd()) {
                const qint64 was = clip->key;
                pending.erase(clip);
                emit pending_stored(was, record->id);
                continue;
            }
        fresh.prepend(*record);
    }
    if (!kept.isEmpty())
        write_copy([&kept](HistoryCache& copy) { copy.put(kept); });
    if (!fresh.isEmpty())
        emit rows_added(fresh);
}

void HistoryStore::remove(const QList<qint64>& removed) {
    if (removed.isEmpty())
        return;
    load_ids();
    for (qint64 id : removed)
        ids->remove(id);
    write_copy([&removed](HistoryCache& copy) { copy.remove(removed); });
    emit rows_removed(removed);
}

void HistoryStore::apply(const HistoryChanges& changes) {
    if (changes.replaced) {
        replace(changes.all);
        return;
    }
    add_stored(changes.added);
    remove(changes.removed);
    if (rows_without_id > 0 && cache) {
        rows_without_id = 0;
        emit replaced(cache->records());
    }
}

bool HistoryStore::holds(qint64 id) {
    load_ids();
    return ids->contains(id);
}

qint64 HistoryStore::add_pending(const QString& client_id, const QString& text) {
    if (const auto clip = pending.constFind(client_id); clip != pending.constEnd())
        return clip->key;
    const qint64 key = --last_key;
    pending.insert(client_id, {key, text});
    emit pending_added(key, text);
    return key;
}

QList<std::pair<qint64, QString>> HistoryStore::waiting() const {
    QList<std::pair<qint64, QString>> clips;
    for (const Waiting& clip : pending)
        clips.append({clip.key, clip.text});
    // Keys count down as clips are copied.
    std::sort(clips.begin(), clips.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    return clips;
}

void HistoryStore::fail_pending(const QString& client_id, const QString& why) {
    const auto clip = pending.constFind(client_id);
    if (clip == pending.constEnd())
        return;
    const qint64 was = clip->key;
    pending.erase(clip);
    emit pending_failed(was, why);
}

void HistoryStore::drop_pending(const QString& client_id) {
    const auto clip = pending.constFind(client_id);
    if (clip == pending.constEnd())
        return;
    const qint64 was = clip->key;
    pending.erase(clip);
    emit rows_removed({was});
}

std::optional<HistoryRecord> HistoryStore::newest() {
    flush_writes();
    return cache ? cache->newest() : std::nullopt;
}

QList<qint64> HistoryStore::held_ids() {
    load_ids();
    return QList<qint64>(ids->cbegin(), ids->cend());
}

QDateTime HistoryStore::catch_up_since() const {
    // Times are kept to the millisecond, rounded from the backend's microseconds: one millisecond
    // earlier never misses a row of that instant (the rows known already come again and are
    // skipped by id).
    return newest_stored_at.isValid() ? newest_stored_at.addMSecs(-1)
                                      : QDateTime::fromSecsSinceEpoch(0);
}

void HistoryStore::note_stored_at(const QString& created_at) {
    const QDateTime at = QDateTime::fromString(created_at, Qt::ISODateWithMs);
    if (at.isValid() && (!newest_stored_at.isValid() || at > newest_stored_at))
        newest_stored_at = at;
}

void HistoryStore::load_ids() {
    if (ids)
        return;
    ids = QSet<qint64>();
    // Written first, so that the ids read include every page shown; a failed write closes it.
    flush_writes();
    if (!cache)
        return;
    const QList<qint64> held = cache->ids();
    ids->reserve(held.size());
    for (qint64 id : held)
        ids->insert(id);
}
