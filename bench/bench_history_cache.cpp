// Reading the local copy of a long history, as a start does: the copy opened, then every clip read
// from it in slices of 1,000 (HistoryFill's way into the list), and once more as whole records
// (a reload). Once with plain clips and once with the same clips sealed (an empty text and a sealed
// form of the text's UTF-8 length plus vault::sealed_overhead bytes), so that the cost of sealed
// rows at rest shows beside plain ones. Prints the median of the rounds and, in brackets, the
// fastest (the figure least disturbed by other work on the machine), in ms.
//
//   build/bin/bench_history_cache [clips (100000)] [rounds (5)]

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "history_cache.h"
#include "typical_clips.h"
#include "vault.h"

namespace {

// The typical history; sealed: each row with a sealed form of its clip's length (random bytes,
// as the local copy never opens them) and no text.
QList<HistoryRecord> typical_records(int n, bool sealed) {
    QList<HistoryRecord> records = ::typical_records(n);
    if (!sealed)
        return records;
    QRandomGenerator random(1);
    for (HistoryRecord& record : records) {
        QByteArray form(record.content.toUtf8().size() + vault::sealed_overhead, Qt::Uninitialized);
        for (char& byte : form)
            byte = char(random.bounded(256));
        record.sealed = form;
        record.content.clear();
    }
    return records;
}

double ms(const QElapsedTimer& timer) {
    return double(timer.nsecsElapsed()) / 1e6;
}

// "median (fastest)"
QByteArray figures(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return QStringLiteral("%1 (%2)")
        .arg(values[values.size() / 2], 0, 'f', 1)
        .arg(values.front(), 0, 'f', 1)
        .toLatin1();
}

bool bench(const QString& path, int clips, int rounds, bool sealed) {
    {
        const QList<HistoryRecord> records = typical_records(clips, sealed);
        QElapsedTimer timer;
        timer.start();
        HistoryCache copy(path, QStringLiteral("bench-user"));
        copy.put(records);
        if (!copy.usable() || copy.count() != clips) {
            std::printf("the local copy could not be written\n");
            return false;
        }
        std::printf("%-7s %7d clips  written in %8.1f ms\n", sealed ? "sealed" : "plain", clips,
                    ms(timer));
    }
    std::vector<double> opened, sliced, whole;
    qint64 bytes = 0;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        HistoryCache copy(path, QStringLiteral("bench-user"));
        opened.push_back(ms(timer));
        timer.restart();
        std::optional<HistoryCache::Place> last;
        qsizetype rows = 0;
        bytes = 0;
        for (;;) {
            const HistoryCache::Slice slice = copy.slice_after(last, 1000);
            if (!slice.last)
                break;
            rows += slice.ids.size();
            for (const QByteArray& form : slice.sealed)
                bytes += form.size();
            last = slice.last;
        }
        sliced.push_back(ms(timer));
        timer.restart();
        const qsizetype records = copy.records().size();
        whole.push_back(ms(timer));
        if (rows != clips || records != clips) {
            std::printf("read %lld and %lld of %d clips\n", qlonglong(rows), qlonglong(records),
                        clips);
            return false;
        }
    }
    std::printf("%-7s %7d clips  opened %s ms, every slice %s ms, records %s ms  (%.1f MiB "
                "sealed; %d rounds)\n",
                sealed ? "sealed" : "plain", clips, figures(opened).constData(),
                figures(sliced).constData(), figures(whole).constData(),
                double(bytes) / (1024 * 1024), rounds);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int clips = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (clips <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: bench_history_cache [clips] [rounds]\n");
        return 2;
    }
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    const bool ok =
        bench(QDir(dir.path()).filePath(QStringLiteral("plain.sqlite")), clips, rounds, false) &&
        bench(QDir(dir.path()).filePath(QStringLiteral("sealed.sqlite")), clips, rounds, true);
    return ok ? 0 : 1;
}
