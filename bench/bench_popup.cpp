// How fast the popup opens: from the call that the global shortcut makes (MainWindow::open_popup
// opens the popup with Popup::open) to the popup painted on the screen, with 1,000 and 10,000
// clips in the history, filled into the list as a start fills it from the local copy
// (HistoryFill, its slices done). Each size opens the popup 250 times (the first opening, which
// also builds the popup, is given apart) and prints min, median, p99 and max; then the time from
// a letter typed in its search field to the filtered rows painted.
//
// With "key" (on a real X server only), from the key press instead: the program's shortcut,
// Ctrl+Alt+V, grabbed on the X server as the program grabs it (X11GlobalShortcut), is pressed
// through XTEST on a connection of the bench's own, as a keyboard would press it; the time runs
// from the press of V to the popup's list painted, and Esc, pressed the same way, closes the popup
// between openings.
//
//   QT_QPA_PLATFORM=offscreen bench_popup
//   xvfb-run -a -s "-screen 0 1280x1024x24" bench_popup          (a real X server, no window
//   manager)
//   xvfb-run -a -s "-screen 0 1280x1024x24" bench_popup key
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
#include <cstdlib>
#include <functional>
#include <vector>

#include "clipboard_monitor.h"
#include "history_cache.h"
#include "history_fill.h"
#include "history_list.h"
#include "popup.h"
#include "typical_clips.h"

#ifdef VANTREL_X11_SHORTCUT
#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include "global_shortcut_x11.h"
#endif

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

double ms_since(const QElapsedTimer& timer) {
    return double(timer.nsecsElapsed()) / 1e6;
}

// Runs the event loop until `done`; false after 5 s without.
bool until(const std::function<bool()>& done) {
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return done();
}

// Runs the event loop until the watched widget has painted; false after 5 s without.
bool until_painted(PaintWatch& watch) {
    return until([&] { return watch.painted; });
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

#ifdef VANTREL_X11_SHORTCUT
// A keyboard of the bench's own: keys pressed and released through XTEST on a connection of its
// own, which the X server then passes on as it would a keyboard's (to the grab of the shortcut).
class XtestKeyboard {
public:
    XtestKeyboard() : connection(xcb_connect(nullptr, nullptr)) {
        if (xcb_connection_has_error(connection))
            return;
        const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection, &xcb_test_id);
        symbols = xcb_key_symbols_alloc(connection);
        usable = xtest && xtest->present && symbols;
    }
    ~XtestKeyboard() {
        if (symbols)
            xcb_key_symbols_free(symbols);
        xcb_disconnect(connection);
    }
    XtestKeyboard(const XtestKeyboard&) = delete;
    XtestKeyboard& operator=(const XtestKeyboard&) = delete;

    // Sent at once; false when the keyboard has no such key.
    bool press(xcb_keysym_t keysym) { return send(XCB_KEY_PRESS, keysym); }
    bool release(xcb_keysym_t keysym) { return send(XCB_KEY_RELEASE, keysym); }

    // The window that has the keyboard's focus.
    xcb_window_t focus() {
        xcb_get_input_focus_reply_t* reply =
            xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
        const xcb_window_t window = reply ? reply->focus : XCB_NONE;
        std::free(reply);
        return window;
    }

    bool usable = false;

private:
    bool send(std::uint8_t type, xcb_keysym_t keysym) {
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keysym);
        const xcb_keycode_t code = codes ? codes[0] : 0;
        std::free(codes);
        if (code == 0)
            return false;
        xcb_test_fake_input(connection, type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(connection);
        return true;
    }

    xcb_connection_t* connection;
    xcb_key_symbols_t* symbols = nullptr;
};
#endif

// From the key press to the popup painted: the shortcut's grab in this process, the keys from a
// keyboard of the bench's own.
bool bench_key(Popup& popup, int clips) {
#ifdef VANTREL_X11_SHORTCUT
    X11GlobalShortcut shortcut;
    // As MainWindow::open_popup does, signed in.
    QObject::connect(&shortcut, &GlobalShortcut::activated, &popup, &Popup::open);
    shortcut.set_shortcut(QKeySequence(QStringLiteral("Ctrl+Alt+V")));
    if (shortcut.state() != GlobalShortcut::State::Active) {
        std::printf("the shortcut is not active: %s\n", qPrintable(shortcut.status_text()));
        return false;
    }
    XtestKeyboard keyboard;
    if (!keyboard.usable) {
        std::printf("no XTEST on this X server\n");
        return false;
    }
    auto* view = popup.findChild<QListView*>(QStringLiteral("popup_list"));
    std::vector<double> opened;
    double first = 0;
    for (int i = 0; i <= openings; ++i) {
        PaintWatch watch(view->viewport());
        keyboard.press(XK_Control_L);
        keyboard.press(XK_Alt_L);
        QElapsedTimer timer;
        timer.start();
        keyboard.press(XK_v);
        keyboard.release(XK_v);
        keyboard.release(XK_Alt_L);
        keyboard.release(XK_Control_L);
        if (!until_painted(watch)) {
            std::printf("the popup was not painted after the key press\n");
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
        // Closed as the user closes it, once it has the keyboard's focus.
        if (!until([&] { return keyboard.focus() == xcb_window_t(popup.winId()); })) {
            std::printf("the popup got no focus\n");
            return false;
        }
        keyboard.press(XK_Escape);
        keyboard.release(XK_Escape);
        if (!until([&] { return !popup.isVisible(); })) {
            std::printf("Esc did not close the popup\n");
            return false;
        }
        settle(8);
    }
    std::printf("%-36s %6d clips  %.2f ms\n", "first key press (builds the popup)", clips, first);
    print_figures("key press, to the popup painted", clips, opened);
    return true;
#else
    (void)popup;
    (void)clips;
    std::printf("the key press is measured on X11 only\n");
    return false;
#endif
}

bool bench(int clips, const QString& dir, bool from_key) {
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
    if (from_key)
        return bench_key(popup, clips);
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
    const bool from_key = app.arguments().contains(QStringLiteral("key"));
    QTemporaryDir dir;
    std::printf("platform %s\n", qPrintable(QGuiApplication::platformName()));
    if (from_key && QGuiApplication::platformName() != QLatin1String("xcb")) {
        std::printf("the key press needs a real X server: run it under xvfb-run\n");
        return 1;
    }
    for (const int clips : {1000, 10000}) {
        if (!bench(clips, dir.path(), from_key))
            return 1;
    }
    return 0;
}
