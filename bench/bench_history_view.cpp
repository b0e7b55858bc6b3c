// Speed and peak memory of the history view: rendering one long clip, and the numbered list beside
// a plain QListWidget of the same texts (the floor) with 1,000, 10,000 and 50,000 clips.
//
//   bench_history_view                 every case, each list in its own process
//   bench_history_view render          rendering a 50,000-code-point clip (two shapes)
//   bench_history_view list N KIND     one list of N typical clips; KIND is "numbered", "plain"
//                                      (QListWidget) or "hidden" (the numbered list filled before
//                                      it is first shown, as at a start with a saved sign-in)
//   bench_history_view use N           using a shown list of N typical clips: search keystrokes,
//                                      copy back with Enter, delete one with Delete
//
// A list is filled while shown, gets one clip on top, jumps to the end, is paged through from
// the top to the end one view per frame (Page Down) and dragged through (60 frames), and is
// reloaded (clear and fill again). Every figure includes the layout and paint that follow; a
// frame lasts from the input to the painted view, and the longest pass of the event loop between
// frames (idle work such as building rows near the view) is given apart. Run with
// QT_QPA_PLATFORM=offscreen. Instruction counts are steadier than times on a shared machine: under
// valgrind
// --tool=callgrind --toggle-collect='NumberedListWidget::append_items*', "list N numbered"
// counts the first fill and the reload, 2 * N clips.
#include "clipboard_monitor.h"
#include "history_list.h"
#include "typical_clips.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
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

// The list under test, or a plain QListWidget of the same texts: the floor.
enum class Kind { Numbered, Plain };

struct Frames {
    int count = 0;
    double median = 0;
    double max = 0;
    double idle_step = 0; // the longest pass of the event loop between two frames
};

double elapsed_ms(const QElapsedTimer& timer) {
    return timer.nsecsElapsed() / 1e6;
}

// A list of either kind, with the scroll modes of the main window's list.
class BenchList {
public:
    explicit BenchList(Kind kind)
        : numbered(kind == Kind::Numbered ? new NumberedListWidget : nullptr),
          list(numbered ? numbered : new QListWidget) {
        list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        list->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
        list->resize(480, 640);
    }
    ~BenchList() { delete list; }
    BenchList(const BenchList&) = delete;
    BenchList& operator=(const BenchList&) = delete;

    void fill(const QStringList& clips) {
        if (numbered)
            numbered->append_items(clips);
        else
            list->addItems(clips);
    }
    void put_on_top(const QString& clip) {
        if (numbered) {
            numbered->prepend_item(clip);
        } else {
            list->insertItem(0, clip);
            list->scrollToTop();
        }
    }
    // The layout and paint that an input leaves pending, as the event loop runs them next (one
    // pass of the loop paints once; what that pass posts, a paint after a layout, is sent too).
    static void settle() {
        QApplication::processEvents();
        QApplication::sendPostedEvents();
    }
    // What the event loop runs while no input arrives (the numbered list builds rows near the
    // view in idle steps); returns the longest single pass.
    static double idle() {
        double longest = 0;
        for (int quiet = 0; quiet < 3;) {
            QElapsedTimer timer;
            timer.start();
            QApplication::processEvents();
            const double ms = elapsed_ms(timer);
            longest = std::max(longest, ms);
            quiet = ms < 0.2 ? quiet + 1 : 0;
        }
        return longest;
    }
    // From the top to the end, one frame per step: from the input to the painted view (the paint
    // that the input posts). Between frames the event loop runs idle. Page Down steps a view at a
    // time; a drag of the scroll bar from top to end takes 60 frames (a second), each a jump of
    // many views.
    Frames scroll_through(bool drag) {
        QScrollBar* bar = list->verticalScrollBar();
        bar->setValue(0);
        settle();
        idle();
        std::vector<double> ms;
        double idle_step = 0;
        while (bar->value() < bar->maximum()) {
            QElapsedTimer timer;
            timer.start();
            if (drag)
                bar->setValue(int(qint64(bar->maximum()) * qint64(ms.size() + 1) / 60));
            else
                bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
            QApplication::sendPostedEvents();
            ms.push_back(elapsed_ms(timer));
            idle_step = std::max(idle_step, idle());
        }
        if (ms.empty())
            return {};
        std::sort(ms.begin(), ms.end());
        return {int(ms.size()), ms[ms.size() / 2], ms.back(), idle_step};
    }

    NumberedListWidget* numbered;
    QListWidget* list;
};

void print_list_header() {
    std::printf(
        "Times in ms, each with the layout and paint that follow; memory in MiB.\n"
        "fill: the list filled while shown (in brackets the append alone); reload: cleared and\n"
        "filled again; on top: one clip put on top; end: a jump to the end; pages: Page Down\n"
        "from top to end (frames, median and longest); drag: the scroll bar dragged from top to\n"
        "end in 60 frames (frames last from the input to the painted view); idle: the longest\n"
        "event loop pass between frames; memory: peak (and before the fill).\n"
        " clips  list                fill (append)  reload on top    end pages   med   max  "
        "drag   med   max   idle  memory\n");
}

// One list of one kind in this process: one line of the table.
int bench_list(int n, Kind kind, bool hidden_fill) {
    BenchList bench(kind);
    if (!hidden_fill) {
        bench.list->show();
        QApplication::processEvents();
    }
    const QStringList clips = typical_clips(n);
    const double rss_before = peak_rss_mib();

    QElapsedTimer timer;
    timer.start();
    bench.fill(clips);
    const double append_ms = elapsed_ms(timer);
    if (hidden_fill) // as at a start with a saved sign-in: filled before the window shows
        bench.list->show();
    bench.settle();
    const double fill_ms = elapsed_ms(timer);
    BenchList::idle();

    timer.restart();
    bench.put_on_top(QStringLiteral("A new clip with https://example.com/new"));
    bench.settle();
    const double top_ms = elapsed_ms(timer);
    BenchList::idle();

    timer.restart();
    bench.list->scrollToBottom();
    bench.settle();
    const double end_ms = elapsed_ms(timer);

    const Frames pages = bench.scroll_through(false);
    const Frames drag = bench.scroll_through(true);

    timer.restart();
    bench.list->clear();
    bench.fill(clips);
    bench.settle();
    const double reload_ms = elapsed_ms(timer);

    std::printf("%6d  %-19s %7.1f (%6.1f) %7.1f %6.1f %6.1f  %4d %5.1f %5.1f  %4d %5.1f %5.1f  "
                "%5.1f  %6.1f (%4.1f)\n",
                n,
                kind == Kind::Plain ? "QListWidget (floor)"
                : hidden_fill       ? "numbered, hidden"
                                    : "numbered",
                fill_ms, append_ms, reload_ms, top_ms, end_ms, pages.count, pages.median, pages.max,
                drag.count, drag.median, drag.max, std::max(pages.idle_step, drag.idle_step),
                peak_rss_mib(), rss_before);
    return bench.list->count() == n ? 0 : 1;
}

// Each figure runs from the input to the painted view. Search: the query typed one key at a time
// (each key filters the whole history loaded), then the field cleared. Copy back: Enter on the
// current row puts its clip on the clipboard as the window does. Delete one: Delete on a row in
// view removes it from the list, as the window does once the backend has deleted it.
int bench_use(int n) {
    BenchList bench(Kind::Numbered);
    NumberedListWidget& list = *bench.numbered;
    list.show();
    QStringList clips = typical_clips(n);
    QList<qint64> ids;
    for (int i = 0; i < n; ++i)
        ids << i + 1;
    list.append_items(clips, ids);
    BenchList::settle();
    BenchList::idle();
    std::printf("%7d clips, %.1f MiB peak after the fill\n", n, peak_rss_mib());

    const auto type = [&](const QString& query) {
        std::vector<double> ms;
        for (qsizetype k = 1; k <= query.size(); ++k) {
            QElapsedTimer timer;
            timer.start();
            list.set_filter(query.left(k));
            BenchList::settle();
            ms.push_back(elapsed_ms(timer));
            BenchList::idle();
        }
        const int shown = list.shown_count();
        QElapsedTimer timer;
        timer.start();
        list.set_filter(QString());
        BenchList::settle();
        const double clear_ms = elapsed_ms(timer);
        BenchList::idle();
        std::printf("  search %-22s first key %6.1f  later keys max %6.1f  (%d shown)  "
                    "cleared %6.1f\n",
                    qPrintable(QLatin1Char('"') + query + QLatin1Char('"')), ms.front(),
                    ms.size() > 1 ? *std::max_element(ms.begin() + 1, ms.end()) : 0.0, shown,
                    clear_ms);
        return std::max(ms.front(), clear_ms);
    };
    // Almost every clip holds an "e"; one clip in a thousand "item/4242"-like text.
    double worst_key = type(QStringLiteral("example"));
    worst_key = std::max(worst_key, type(QStringLiteral("item/4242")));
    worst_key = std::max(worst_key, type(QStringLiteral("zzz")));

    ClipboardMonitor monitor;
    QObject::connect(&list, &NumberedListWidget::copy_requested, &monitor,
                     [&](int row) { monitor.put_own_clip(list.text_at(row)); });
    QObject::connect(&list, &NumberedListWidget::delete_requested, &list,
                     [&](int row) { list.remove_item_at(row); });
    list.setFocus();
    const auto press = [&](Qt::Key key) {
        QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(&list, &down);
    };
    std::vector<double> copy_ms;
    std::vector<double> delete_ms;
    for (int run = 0; run < 21; ++run) {
        list.setCurrentRow(run % 5);
        BenchList::settle();
        QElapsedTimer timer;
        timer.start();
        press(Qt::Key_Return);
        BenchList::settle();
        copy_ms.push_back(elapsed_ms(timer));
        if (QApplication::clipboard()->text() != list.text_at(run % 5))
            return 1;
        BenchList::idle();

        timer.restart();
        press(Qt::Key_Delete);
        BenchList::settle();
        delete_ms.push_back(elapsed_ms(timer));
        BenchList::idle();
    }
    std::printf("  copy back (Enter)   median %6.2f  max %6.2f   target < 5\n", median(copy_ms),
                *std::max_element(copy_ms.begin(), copy_ms.end()));
    std::printf("  delete one (Delete) median %6.2f  max %6.2f   target < 16\n", median(delete_ms),
                *std::max_element(delete_ms.begin(), delete_ms.end()));
    std::printf("  search: slowest key %.1f ms, target < 50 at 100,000; peak %.1f MiB\n", worst_key,
                peak_rss_mib());
    return list.count() == n - 21 ? 0 : 1;
}

int run_all(const QString& self) {
    QList<QStringList> cases = {{QStringLiteral("render")}};
    for (const char* n : {"1000", "10000", "50000"}) {
        cases.append({QStringLiteral("list"), QString::fromLatin1(n), QStringLiteral("numbered")});
        cases.append({QStringLiteral("list"), QString::fromLatin1(n), QStringLiteral("plain")});
    }
    cases.append({QStringLiteral("list"), QStringLiteral("10000"), QStringLiteral("hidden")});
    cases.append({QStringLiteral("use"), QStringLiteral("10000")});
    cases.append({QStringLiteral("use"), QStringLiteral("100000")});
    std::printf("\n");
    int failures = 0;
    for (const QStringList& args : cases) {
        if (args[0] == u"list" && args[1] == u"1000" && args[2] == u"numbered")
            print_list_header();
        std::fflush(stdout);
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(self, args);
        if (!child.waitForFinished(-1) || child.exitCode() != 0)
            ++failures;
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
    if (args[0] == u"list" && args.size() == 3) {
        const QString kind = args[2];
        return bench_list(args[1].toInt(), kind == u"plain" ? Kind::Plain : Kind::Numbered,
                          kind == u"hidden");
    }
    if (args[0] == u"use" && args.size() == 2)
        return bench_use(args[1].toInt());
    std::fprintf(stderr,
                 "usage: bench_history_view [render | list N numbered|plain|hidden | use N]\n");
    return 2;
}
