#pragma once
#include <QDateTime>
#include <QList>
#include <QStringList>

#include "cloud_backend.h"

// The benchmarks' history: clips of one to three short lines, every third line with a web
// address. Clip i is the same text in every benchmark.
inline QStringList typical_clips(int n) {
    QStringList clips;
    clips.reserve(n);
    for (int i = 0; i < n; ++i) {
        QStringList lines;
        for (int l = 0; l <= i % 3; ++l) {
            const int k = i * 3 + l;
            lines << (k % 3 == 0
                          ? QStringLiteral("Notes %1: see https://example.com/item/%1 today").arg(k)
                          : QStringLiteral("Copied text number %1, plain words").arg(k));
        }
        clips << lines.join(u'\n');
    }
    return clips;
}

// The same clips as stored rows, newest first: ids n down to 1, a millisecond apart.
inline QList<HistoryRecord> typical_records(int n) {
    const QStringList clips = typical_clips(n);
    const QDateTime newest = QDateTime::currentDateTimeUtc();
    QList<HistoryRecord> records;
    records.reserve(n);
    for (int i = 0; i < n; ++i)
        records.append({clips[i], newest.addMSecs(-i).toString(Qt::ISODateWithMs), qint64(n - i)});
    return records;
}
