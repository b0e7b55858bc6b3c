// Run by test_clipboard_wayland: the program copying a stored clip back in a Wayland session
// where it runs on Qt's xcb platform, through the compositor's Xwayland. It writes the clipboard
// as the window does, once its window has the compositor's focus (in use, the click on the row
// gave it), and keeps the clipboard until its standard input closes.
//
// Usage: copy_back_probe FILE (the text to copy back, UTF-8). Prints "copied" once it owns the
// clipboard; exits 0 when its standard input closes, 3 when its window gets no focus.

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <unistd.h>

#include "clipboard_monitor.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QFile file(argc == 2 ? QString::fromLocal8Bit(argv[1]) : QString());
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "usage: copy_back_probe FILE\n");
        return 2;
    }
    const QString text = QString::fromUtf8(file.readAll());

    // Not activated by the program itself: wlroots passes an X selection on to Wayland programs
    // only while an X window has the focus the compositor gave, which a window that takes the
    // X focus on its own does not have.
    QWidget window;
    window.setWindowTitle(QStringLiteral("copy back probe"));
    window.resize(200, 100);
    window.show();

    const int focus_wait_ms = 10000;
    QTimer no_focus;
    no_focus.setSingleShot(true);
    QObject::connect(&no_focus, &QTimer::timeout, &app, [&app] {
        std::fprintf(stderr, "the window got no focus within %d ms\n", focus_wait_ms);
        app.exit(3);
    });
    no_focus.start(focus_wait_ms);
    auto copy_once_focused = [&] {
        if (!no_focus.isActive() || !window.isActiveWindow())
            return;
        no_focus.stop();
        put_own_clip_on(QApplication::clipboard(), text);
        std::printf("copied\n");
        std::fflush(stdout);
    };
    QObject::connect(&app, &QGuiApplication::focusWindowChanged, &app, copy_once_focused);
    copy_once_focused();

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&app] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            app.quit();
    });
    return app.exec();
}
