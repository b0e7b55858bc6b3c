// How fast the popup opens: from the call that the global shortcut makes (MainWindow::open_popup
// opens the popup with Popup::open) to the popup painted on the screen, with 1,000 and 10,000
// clips in the history, filled into the list as a start fills it from the local copy
// (HistoryFill, its slices done). Each size opens the popup 250 times (the first opening, which
// also builds the popup, is given apart) and prints min, median, p99 and max; then the time from
// a letter typed in its search field to the filtered rows painted.
//
//   QT_QPA_PLATFORM=offscreen bench_popup
//   xvfb-run -a -s "-screen 0 1280x1024x24" bench_popup          (a real X server, no window
//   manager)
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QTemporaryDir>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "clipboard_monitor.h"
#include "history_cache.h"
#include "history_fill.h"
#include "history_list.h"
#include "popup.h"

namespace {

constexpr int openings = 250;
constexpr int keystrokes = 60;

// Notes each paint of a widget.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QWidget* watched) : QObject(watched) { watched->installEventFilter(this); }
    bool painted = false;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            painted = true;
        return false;
    }
};

// Clips of one to three short lines, every third line with a web address.
QList<HistoryRecord> typical_records(int n) {
    QList<HistoryRecord> records;
    const QDateTime newest = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < n; ++i) {
        QStringList lines;
        for (int l = 0; l <= i % 3; ++l) {
            const int k = i * 3 + l;
            lines << (k % 3 == 0
                          ? QStringLiteral("Notes %1: see https://example.com/item/%1 today").arg(k)
                          : QStringLiteral("Copied text number %1, plain words").arg(k));
        }
        records.append(
            {lines.join(u'\n'), newest.addMSecs(-i).toString(Qt::ISODateWithMs), qint64(n - i)});
    }
    return records;
}

double ms_since(const QElapsedTimer& timer) {
    return double(timer.nsecsElapsed()) / 1e6;
}

// Runs the event loop until the watched widget has painted; false after 5 s without.
bool until_painted(PaintWatch& watch) {
    QElapsedTimer waited;
    waited.start();
    while (!watch.painted && waited.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return watch.painted;
}

void settle(int ms) {
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void print_figures(const char* what, int clips, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) {
        return ms[size_t(std::max(0.0, std::ceil(q * double(ms.size())) - 1))];
    };
    std::printf("%-36s %6d clips  n=%zu  min %7.2f  median %7.2f  p99 %7.2f  max %7.2f ms\n", what,
                clips, ms.size(), ms.front(), at(0.5), at(0.99), ms.back());
    std::fflush(stdout);
}

bool bench(int clips, const QString& dir) {
    // The local copy, as a start with a saved sign-in finds it.
    HistoryCache copy(QDir(dir).filePath(QStringLiteral("copy-%1.sqlite").arg(clips)),
                      QStringLiteral("bench-user"));
    copy.put(typical_records(clips));
    if (!copy.usable() || copy.count() != clips) {
        std::printf("the local copy could not be written\n");
        return false;
    }
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* list = new NumberedListWidget(&window);
    list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    layout->addWidget(list);
    window.resize(480, 550);
    window.show();
    HistoryFill fill(list);
    bool filled = false;
    QObject::connect(&fill, &HistoryFill::finished, [&] { filled = true; });
    fill.start(copy);
    fill.resume();
    while (!filled)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    settle(200);

    Popup popup(list, [list](int position) {
        put_own_clip_on(QApplication::clipboard(), list->text_at(position));
    });
    auto* view = popup.findChild<QListView*>(QStringLiteral("popup_list"));
    auto* field = popup.findChild<QLineEdit*>(QStringLiteral("popup_search_field"));
    std::vector<double> opened;
    double first = 0;
    for (int i = 0; i <= openings; ++i) {
        PaintWatch watch(view->viewport());
        QElapsedTimer timer;
        timer.start();
        popup.open();
        if (!until_painted(watch)) {
            std::printf("the popup was not painted\n");
            return false;
        }
        const double ms = ms_since(timer);
        if (i == 0)
            first = ms;
        else
            opened.push_back(ms);
        if (view->model()->rowCount() != clips) {
            std::printf("the popup shows %d rows\n", view->model()->rowCount());
            return false;
        }
        popup.hide();
        settle(8);
    }
    std::printf("%-36s %6d clips  %.2f ms\n", "first opening (builds the popup)", clips, first);
    print_figures("opening, to the popup painted", clips, opened);

    // A letter typed into the search field, to the rows it finds painted. Every other keystroke
    // takes the letter out again, so that each filters the whole history.
    popup.open();
    settle(50);
    std::vector<double> typed;
    const QString letters = QStringLiteral("0123456789");
    for (int i = 0; i < keystrokes; ++i) {
        PaintWatch watch(view->viewport());
        QElapsedTimer timer;
        timer.start();
        if (i % 2 == 0) {
            const QString letter = letters.mid(i / 2 % letters.size(), 1);
            QKeyEvent press(QEvent::KeyPress, Qt::Key_0 + letter.toInt(), Qt::NoModifier, letter);
            QCoreApplication::sendEvent(field, &press);
        } else {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
            QCoreApplication::sendEvent(field, &press);
        }
        if (!until_painted(watch))
            return false;
        typed.push_back(ms_since(timer));
    }
    print_figures("search keystroke, to the rows painted", clips, typed);
    popup.hide();
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QTemporaryDir dir;
    std::printf("platform %s\n", qPrintable(QGuiApplication::platformName()));
    for (const int clips : {1000, 10000}) {
        if (!bench(clips, dir.path()))
            return 1;
    }
    return 0;
}
