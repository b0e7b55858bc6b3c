// What end-to-end encryption costs on this computer: unlocking (Argon2id at the program's cost,
// then unwrapping the data key), sealing and opening one clip of 100 bytes and of 10 KB, and
// opening 100,000 sealed 100-byte clips in one go, from bytes and from PostgREST's "\x<hex>" text,
// beside decoding the same clips' plain UTF-8.
//
// build/bin/bench_vault [unlocks (5)] [clips opened in one go (100000)]

#include <QElapsedTimer>
#include <QList>
#include <QRandomGenerator>
#include <QString>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/resource.h>

#include "vault.h"

namespace {

const QString user_id = QStringLiteral("6f1c3b4e-0d6a-4b8e-9a51-2c7f0e9d1a23");
const QString passphrase = QStringLiteral("a passphrase for the benchmark");

// Where the benchmarked calls' results go, so that none is optimised away.
volatile qsizetype kept = 0;

double median(QList<double> values) {
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// This thread's CPU time in ms: on a busy computer the wall time also holds the waits for a CPU.
double cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

long peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// Printable ASCII, so that a clip of n characters is n bytes of UTF-8.
QString clip_text(QRandomGenerator& random, qsizetype size) {
    QString text(size, Qt::Uninitialized);
    for (QChar& c : text)
        c = QChar(char16_t(u' ' + random.bounded(95)));
    return text;
}

// The median over rounds of the mean time of one call in a batch, in ns.
template <typename F> double per_call_ns(int rounds, int batch, F&& call) {
    QList<double> means;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < batch; ++i)
            call(i);
        means.append(double(timer.nsecsElapsed()) / batch);
    }
    return median(means);
}

} // namespace

int main(int argc, char** argv) {
    const int unlocks = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    const int many = argc > 2 ? std::max(1, atoi(argv[2])) : 100000;
    if (!vault::init()) {
        std::fprintf(stderr, "libsodium cannot start\n");
        return 1;
    }
    const quint32 seed = QRandomGenerator::global()->generate();
    QRandomGenerator random(seed);
    std::printf("bench_vault (seed %u)\n", seed);

    // Unlocking: what a second computer, or a start without a secret store, waits for.
    const vault::KdfParams cost = vault::KdfParams::defaults();
    QElapsedTimer timer;
    timer.start();
    vault::NewKey made = vault::create_key(passphrase, user_id);
    const double create_ms = double(timer.nsecsElapsed()) / 1e6;
    if (made.status != vault::KeyStatus::Ok) {
        std::fprintf(stderr, "making a key failed (%d)\n", int(made.status));
        return 1;
    }
    QList<double> unlock_ms, unlock_cpu_ms;
    for (int i = 0; i < unlocks; ++i) {
        timer.restart();
        const double cpu_start = cpu_ms();
        const vault::UnwrappedKey unwrapped = vault::unwrap_key(made.row, passphrase, user_id);
        unlock_ms.append(double(timer.nsecsElapsed()) / 1e6);
        unlock_cpu_ms.append(cpu_ms() - cpu_start);
        if (unwrapped.status != vault::KeyStatus::Ok) {
            std::fprintf(stderr, "unwrapping failed (%d)\n", int(unwrapped.status));
            return 1;
        }
    }
    std::printf("Argon2id: %lld passes over %lld MiB\n", qlonglong(cost.ops_limit),
                qlonglong(cost.mem_limit >> 20));
    std::printf("new key (derive + wrap): %.0f ms\n", create_ms);
    std::printf("unlock (derive + unwrap), %d runs: median %.0f ms (CPU %.0f ms), min %.0f, max "
                "%.0f; peak memory %ld MiB\n",
                unlocks, median(unlock_ms), median(unlock_cpu_ms),
                *std::min_element(unlock_ms.begin(), unlock_ms.end()),
                *std::max_element(unlock_ms.begin(), unlock_ms.end()), peak_rss_mib());

    const vault::ClipSealer sealer(std::make_shared<const vault::DataKey>(std::move(made.key)),
                                   user_id);

    // One clip at a time, as a copy is sealed and a live row opened.
    for (const qsizetype size : {qsizetype(100), qsizetype(10000)}) {
        const int batch = size <= 100 ? 2000 : 200;
        QList<QString> texts;
        for (int i = 0; i < 64; ++i)
            texts.append(clip_text(random, size));
        QList<QByteArray> sealed;
        for (const QString& text : texts)
            sealed.append(sealer.seal(text));
        qsizetype sink = 0;
        const double seal_ns = per_call_ns(
            101, batch, [&](int i) { sink += sealer.seal(texts[i % texts.size()]).size(); });
        const double open_ns = per_call_ns(
            101, batch, [&](int i) { sink += sealer.open(sealed[i % sealed.size()]).text.size(); });
        const double plain_ns = per_call_ns(101, batch, [&](int i) {
            sink += QString::fromUtf8(texts[i % texts.size()].toUtf8()).size();
        });
        std::printf("%lld-byte clip: seal %.2f us, open %.2f us (median of 101 rounds of %d); "
                    "UTF-8 round trip without encryption %.2f us\n",
                    qlonglong(size), seal_ns / 1000, open_ns / 1000, batch, plain_ns / 1000);
        kept = sink;
    }

    // A start with a local copy of many sealed clips: every one opened in one go.
    QList<QByteArray> sealed;
    QList<QByteArray> plain;
    QList<QString> texts;
    sealed.reserve(many);
    for (int i = 0; i < many; ++i) {
        const QString text = clip_text(random, 100);
        plain.append(text.toUtf8());
        sealed.append(sealer.seal(text));
        texts.append(vault::to_bytea_text(sealed.last()));
    }
    // Wall and CPU time (ms) of each way, five runs each.
    QList<double> wall[3], cpu[3];
    const auto measure = [&](int way, auto&& run) {
        QList<QString> opened;
        opened.reserve(many);
        const double cpu_start = cpu_ms();
        timer.restart();
        run(opened);
        wall[way].append(double(timer.nsecsElapsed()) / 1e6);
        cpu[way].append(cpu_ms() - cpu_start);
        kept = opened.size();
    };
    int failed = 0;
    for (int run = 0; run < 5; ++run) {
        measure(0, [&](QList<QString>& opened) {
            for (const QByteArray& one : sealed)
                opened.append(sealer.open(one).text);
        });
        measure(1, [&](QList<QString>& opened) {
            for (const QString& one : texts) {
                const auto bytes = vault::from_bytea_text(one);
                vault::OpenedClip clip = bytes ? sealer.open(*bytes) : vault::OpenedClip{};
                failed += clip.status != vault::OpenStatus::Opened;
                opened.append(std::move(clip.text));
            }
        });
        measure(2, [&](QList<QString>& opened) {
            for (const QByteArray& one : plain)
                opened.append(QString::fromUtf8(one));
        });
    }
    if (failed) {
        std::fprintf(stderr, "%d clips did not open\n", failed);
        return 1;
    }
    std::printf("%d sealed 100-byte clips opened in one go, median of 5 (CPU in brackets): from "
                "bytes %.1f ms (%.1f), from \"\\x<hex>\" text %.1f ms (%.1f); their plain UTF-8 "
                "decoded %.1f ms (%.1f)\n",
                many, median(wall[0]), median(cpu[0]), median(wall[1]), median(cpu[1]),
                median(wall[2]), median(cpu[2]));
    std::printf("peak memory %ld MiB\n", peak_rss_mib());
    return 0;
}
