// Copy → new_clip_signal latency with another X client (xclip) as the copying program.
// Run under Xvfb: xvfb-run -a build/bin/bench_clipboard_latency [runs]
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "clipboard_monitor.h"
#include "xclip_copier.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 50;
    ClipboardMonitor monitor;
    std::vector<double> ms;
    std::unique_ptr<XclipCopier> copier;
    for (int i = 0; i < runs; ++i) {
        QEventLoop loop;
        const QString text = QStringLiteral("latency probe %1").arg(i);
        bool seen = false;
        auto connection =
            QObject::connect(&monitor, &ClipboardMonitor::new_clip_signal, [&](const QString& c) {
                if (c == text) {
                    seen = true;
                    loop.quit();
                }
            });
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        QElapsedTimer timer;
        timer.start();
        copier = std::make_unique<XclipCopier>(text);
        if (!seen)
            loop.exec();
        const double elapsed = timer.nsecsElapsed() / 1e6;
        QObject::disconnect(connection);
        if (!seen) {
            std::fprintf(stderr, "run %d: no notification within 10 s\n", i);
            return 1;
        }
        ms.push_back(elapsed);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("copy -> new_clip_signal over %d runs (xclip start included): median %.1f ms, "
                "min %.1f ms, p90 %.1f ms, max %.1f ms\n",
                runs, ms[ms.size() / 2], ms.front(), ms[ms.size() * 9 / 10], ms.back());
    return 0;
}
