#pragma once

#include <QList>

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

// Brings the local copy up to what the backend holds, reading as little as it can:
//   - the rows newer than the copy's newest row (one select; many of them: the whole history);
//   - deletions made elsewhere: when the backend's count differs from the copy's, the ids (only
//     ids, in keyset pages), and the copy's rows the backend no longer has are dropped.
// An empty copy is filled with the whole history. Failures of the client are thrown (CloudError),
// and leave the copy as it was or with what was already learnt: a later run goes on from there.
HistoryChanges refresh_local_copy(CloudClient& client, HistoryCache& cache);
