// Speed and peak memory of the history view: rendering one long clip, and filling a shown list.
//
//   bench_history_view                 every case, each list fill in its own process
//   bench_history_view render          rendering a 50,000-code-point clip (two shapes)
//   bench_history_view fill N [MODE]   filling a shown list with N typical clips; MODE is
//                                      "bulk" (append_items, default), "each" (append_item) or
//                                      "hidden" (append_items before the list is first shown,
//                                      as at a start with a saved sign-in)
//
// Run with QT_QPA_PLATFORM=offscreen. Instruction counts are steadier than times on a shared
// machine: under valgrind --tool=callgrind --toggle-collect='NumberedListWidget::append_items*',
// "fill N" counts the first fill and the reload, 2 * N rows.
#include "history_list.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScrollBar>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Peak resident set of this process in MiB.
double peak_rss_mib() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Short lines of words, each with a web address, up to exactly `length` code points.
QString clip_of_short_lines(int length) {
    QString text;
    for (int i = 0; text.size() < length; ++i)
        text += QStringLiteral("see https://example.com/page?id=%1&x=y for \"it\"\n").arg(i);
    text.truncate(length);
    return text;
}

// One line of words, addresses and characters to escape, exactly `length` code points.
QString clip_of_one_line(int length) {
    QString text;
    for (int i = 0; text.size() < length; ++i)
        text += QStringLiteral("word <b> & www.example.org/%1 'q' ").arg(i);
    text.truncate(length);
    return text;
}

void bench_render() {
    const struct {
        const char* name;
        QString text;
    } cases[] = {
        {"50,000 code points, short lines with an address each", clip_of_short_lines(50000)},
        {"50,000 code points, a single line", clip_of_one_line(50000)}};
    for (const auto& c : cases) {
        std::vector<double> ms;
        qsizetype out_size = 0;
        for (int run = 0; run < 51; ++run) {
            QElapsedTimer timer;
            timer.start();
            const QString html = parse_clipboard_text(c.text);
            ms.push_back(timer.nsecsElapsed() / 1e6);
            out_size = html.size();
        }
        std::printf("render %-55s median %.3f ms  min %.3f ms  (%lld chars of rich text)\n", c.name,
                    median(ms), *std::min_element(ms.begin(), ms.end()),
                    static_cast<long long>(out_size));
    }
    std::printf("render peak memory %.1f MiB\n", peak_rss_mib());
}

// Clips of one to three short lines, every third line with a web address.
QStringList typical_clips(int n) {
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

enum class FillMode { Bulk, Each, Hidden };

int bench_fill(int n, FillMode mode) {
    NumberedListWidget list;
    list.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list.setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    list.resize(480, 640);
    if (mode != FillMode::Hidden) {
        list.show();
        QApplication::processEvents();
    }
    const QStringList clips = typical_clips(n);
    const double rss_before = peak_rss_mib();

    QElapsedTimer timer;
    timer.start();
    if (mode == FillMode::Each) {
        for (const QString& clip : clips)
            list.append_item(clip);
    } else {
        list.append_items(clips);
    }
    const double fill_ms = timer.nsecsElapsed() / 1e6;
    // The pending layout and the first paint of the filled list.
    if (mode == FillMode::Hidden)
        list.show();
    QApplication::processEvents();
    list.viewport()->repaint();
    const double settled_ms = timer.nsecsElapsed() / 1e6;

    const char* mode_name = mode == FillMode::Each   ? "append_item each"
                            : mode == FillMode::Bulk ? "append_items"
                                                     : "append_items, then shown";
    std::printf("fill %6d clips (%s): %8.1f ms, %8.1f ms with layout and paint; "
                "peak memory %.1f MiB (%.1f MiB before the fill)\n",
                list.count(), mode_name, fill_ms, settled_ms, peak_rss_mib(), rss_before);

    // A new clip on top renumbers every row.
    timer.restart();
    list.prepend_item(QStringLiteral("A new clip with https://example.com/new"));
    const double prepend_ms = timer.nsecsElapsed() / 1e6;
    QApplication::processEvents();
    list.viewport()->repaint();
    std::printf("fill %6d clips: prepend one %.1f ms, %.1f ms with layout and paint\n",
                list.count(), prepend_ms, timer.nsecsElapsed() / 1e6);

    // Scrolling to the end exercises the positions of every row.
    timer.restart();
    list.verticalScrollBar()->setValue(list.verticalScrollBar()->maximum());
    list.viewport()->repaint();
    std::printf("fill %6d clips: scroll to the end and paint %.1f ms\n", list.count(),
                timer.nsecsElapsed() / 1e6);

    // A reload, as the history sync does it: clear, then the whole history again.
    timer.restart();
    list.clear();
    const double clear_ms = timer.nsecsElapsed() / 1e6;
    list.append_items(clips);
    const double refill_ms = timer.nsecsElapsed() / 1e6;
    QApplication::processEvents();
    list.viewport()->repaint();
    std::printf("fill %6d clips: reload %.1f ms (clear %.1f ms), %.1f ms with layout and paint; "
                "peak memory %.1f MiB\n",
                list.count(), refill_ms, clear_ms, timer.nsecsElapsed() / 1e6, peak_rss_mib());
    return list.count() == n ? 0 : 1;
}

int run_all(const QString& self) {
    const QList<QStringList> cases = {
        {QStringLiteral("render")},
        {QStringLiteral("fill"), QStringLiteral("1000")},
        {QStringLiteral("fill"), QStringLiteral("10000")},
        {QStringLiteral("fill"), QStringLiteral("1000"), QStringLiteral("each")},
        {QStringLiteral("fill"), QStringLiteral("10000"), QStringLiteral("hidden")}};
    int failures = 0;
    for (const QStringList& args : cases) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(self, args);
        if (!child.waitForFinished(-1) || child.exitCode() != 0)
            ++failures;
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments().mid(1);
    if (args.isEmpty())
        return run_all(QApplication::applicationFilePath());
    if (args[0] == u"render") {
        bench_render();
        return 0;
    }
    if (args[0] == u"fill" && args.size() >= 2) {
        const QString mode = args.value(2);
        return bench_fill(args[1].toInt(), mode == u"each"     ? FillMode::Each
                                           : mode == u"hidden" ? FillMode::Hidden
                                                               : FillMode::Bulk);
    }
    std::fprintf(stderr, "usage: bench_history_view [render | fill N [bulk|each|hidden]]\n");
    return 2;
}
