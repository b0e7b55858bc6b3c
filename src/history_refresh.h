#pragma once

#include <QList>
#include <optional>

#include "cloud_backend.h"

class HistoryCache;

// What a start or "Cloud Sync" with a local copy learns from the backend.
struct HistoryChanges {
    // The copy could not be brought up to date step by step: `all` is the whole history now.
    bool replaced = false;
    QList<HistoryRecord> all;
    // Otherwise: rows stored elsewhere since the copy's newest row (newest first), and the ids
    // of rows deleted elsewhere.
    QList<HistoryRecord> added;
    QList<qint64> removed;
};

// What a copy whose newest row is `newest` and which holds the rows `held` lacks, reading as
// little as it can:
//   - the rows newer than the copy's newest row (one select; many of them: the whole history);
//   - deletions made elsewhere: when the backend's count differs from the copy's, the ids (only
//     ids, in keyset pages), and the copy's rows the backend no longer has.
// An empty copy gets the whole history. Only the client is used, so that it can run on a thread
// of its own; failures of the client are thrown (CloudError).
HistoryChanges read_changes(CloudClient& client, const std::optional<HistoryRecord>& newest,
                            const QList<qint64>& held);
// Brings the copy to what the changes say.
void apply_changes(HistoryCache& cache, const HistoryChanges& changes);
// Both in one, for a caller on one thread: the copy is left as it was when the client fails.
HistoryChanges refresh_local_copy(CloudClient& client, HistoryCache& cache);
