#include "history_refresh.h"

#include <QDateTime>
#include <QSet>

#include "history_cache.h"

namespace {

// More new rows than this since the copy was made: read everything instead.
constexpr int catch_up_limit = 1000;

HistoryChanges read_everything(CloudClient& client) {
    HistoryChanges changes;
    changes.replaced = true;
    changes.all = client.select_history();
    return changes;
}

} // namespace

HistoryChanges read_changes(CloudClient& client, const std::optional<HistoryRecord>& newest,
                            const QList<qint64>& held) {
    if (!newest)
        return read_everything(client);

    // Times are compared to the millisecond: from one before the newest row, the rows of its
    // instant come again and are recognised by id.
    const QDateTime at = QDateTime::fromString(newest->created_at, Qt::ISODateWithMs);
    const std::optional<QList<HistoryRecord>> newer = client.select_history_since(
        at.isValid() ? at.addMSecs(-1) : QDateTime::fromSecsSinceEpoch(0), catch_up_limit);
    if (!newer)
        return read_everything(client);

    HistoryChanges changes;
    const QSet<qint64> known(held.cbegin(), held.cend());
    for (const HistoryRecord& record : *newer)
        if (!known.contains(record.id))
            changes.added.append(record);

    const qint64 local = held.size() + changes.added.size();
    if (client.count_history() == local)
        return changes;
    const QList<qint64> ids = client.select_history_ids();
    const QSet<qint64> at_backend(ids.cbegin(), ids.cend());
    for (qint64 id : held)
        if (!at_backend.contains(id))
            changes.removed.append(id);
    // Rows the copy never had, older than its newest (a copy left half written): read them all.
    if (ids.size() != local - changes.removed.size())
        return read_everything(client);
    return changes;
}

void apply_changes(HistoryCache& cache, const HistoryChanges& changes) {
    if (changes.replaced) {
        cache.replace(changes.all);
        return;
    }
    cache.put(changes.added);
    cache.remove(changes.removed);
}

HistoryChanges refresh_local_copy(CloudClient& client, HistoryCache& cache) {
    const HistoryChanges changes = read_changes(client, cache.newest(), cache.ids());
    apply_changes(cache, changes);
    return changes;
}
