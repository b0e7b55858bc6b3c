// Run by test_clipboard_wayland: the program's popup in a Wayland session, where the program runs
// on Qt's xcb platform through the compositor's Xwayland. The popup shows the clips of FILE
// (UTF-8, separated by NUL bytes, newest first) and copies back through the clipboard monitor, as
// the window's copy back does. It opens at start; keys come from the compositor (wtype).
//
// Usage: popup_probe FILE. Prints "open" once the popup has the compositor's focus, then
// "search TEXT" as the search field changes, "chosen N" when the clip at position N is on the
// clipboard and "outcome Pasted|FocusOnly|Manual"
// once the paste is done, with "note TEXT" before it when the note shows. Exits 0 when its
// standard input closes, 3 when the popup gets no focus.

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMetaEnum>
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <unistd.h>

#include "clipboard_monitor.h"
#include "history_list.h"
#include "paste_back.h"
#include "popup.h"

namespace {

void say(const QByteArray& line) {
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QFile file(argc == 2 ? QString::fromLocal8Bit(argv[1]) : QString());
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "usage: popup_probe FILE\n");
        return 2;
    }
    QStringList clips;
    for (const QByteArray& clip : file.readAll().split('\0'))
        clips << QString::fromUtf8(clip);

    NumberedListWidget list;
    list.append_items(clips);
    ClipboardMonitor monitor;
    Popup popup(&list, [&](int position) { monitor.put_own_clip(list.text_at(position)); });
    QObject::connect(&popup, &Popup::chosen, &app,
                     [](int position, bool) { say("chosen " + QByteArray::number(position)); });
    QObject::connect(popup.findChild<QLineEdit*>(QStringLiteral("popup_search_field")),
                     &QLineEdit::textChanged, &app,
                     [](const QString& text) { say("search " + text.toUtf8()); });
    auto* note = popup.findChild<QLabel*>(QStringLiteral("popup_note"));
    QObject::connect(popup.findChild<PasteBack*>(), &PasteBack::finished, &app,
                     [note](PasteBack::Outcome outcome) {
                         if (note->isVisible())
                             say("note " + note->text().toUtf8());
                         say(QByteArray("outcome ") +
                             QMetaEnum::fromType<PasteBack::Outcome>().valueToKey(int(outcome)));
                     });

    const int focus_wait_ms = 10000;
    QTimer no_focus;
    no_focus.setSingleShot(true);
    QObject::connect(&no_focus, &QTimer::timeout, &app, [&app] {
        std::fprintf(stderr, "the popup got no focus within %d ms\n", focus_wait_ms);
        app.exit(3);
    });
    no_focus.start(focus_wait_ms);
    const auto say_open = [&] {
        if (no_focus.isActive() && popup.isActiveWindow()) {
            no_focus.stop();
            say("open");
        }
    };
    QObject::connect(&app, &QGuiApplication::focusWindowChanged, &app, say_open);
    popup.open();
    say_open();

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&app] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            app.quit();
    });
    return app.exec();
}
