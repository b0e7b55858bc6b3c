// The tray menu lists its clips when it opens, read from the window's list: the time an opening
// takes (the entries made and the menu laid out) with a long history, a signed-out window in a
// temporary home. Prints the median, p99 and maximum of the openings.
//
//   QT_QPA_PLATFORM=offscreen build/bin/bench_tray_menu [clips (10000)] [openings (200)]

#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "Vantrel.h"
#include "history_list.h"
#include "main_window.h"
#include "session.h"
#include "tray.h"

int main(int argc, char** argv) {
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
    qputenv("SUPABASE_URL", "");
    QApplication app(argc, argv);
    const int clips = argc > 1 ? std::max(1, atoi(argv[1])) : 10000;
    const int openings = argc > 2 ? std::max(1, atoi(argv[2])) : 200;
    load_settings();
    Session::Options options = Session::Options::from_settings();
    options.port = 0;
    options.live_sync = false;
    MainWindow window(new Session(options));
    auto* tray = new Tray(&window);

    QStringList texts;
    QList<qint64> ids;
    for (int i = clips; i >= 1; --i) {
        // Several lines each, longer than an entry shows.
        texts << QStringLiteral("clip %1 with a few words\n  and a second line of text, then a "
                                "third\n")
                     .repeated(4)
                     .arg(i);
        ids << i;
    }
    window.history_list->append_items(texts, ids);
    window.show();
    QCoreApplication::processEvents();

    std::vector<double> ms;
    QElapsedTimer clock;
    for (int i = 0; i < openings; ++i) {
        clock.start();
        tray->menu()->popup(QPoint(0, 0));
        ms.push_back(double(clock.nsecsElapsed()) / 1e6);
        tray->menu()->hide();
        QCoreApplication::processEvents();
    }
    std::sort(ms.begin(), ms.end());
    const auto at = [&ms](double q) {
        return ms[std::min(ms.size() - 1, size_t(q * ms.size()))];
    };
    std::printf("tray menu with %d clips, %d openings: median %.3f ms, p99 %.3f ms, max %.3f ms "
                "(%lld entries)\n",
                clips, openings, at(0.5), at(0.99), ms.back(),
                static_cast<long long>(tray->menu()->actions().size()));
    return 0;
}
