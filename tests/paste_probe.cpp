// Run by test_popup_x11: the program the user came from when the popup opened, a window with a
// text field that has the focus. It answers commands on standard input, one a line:
//   text      -> "text <the field's text, UTF-8, base64>"
//   active    -> "active 1" while its window has the focus, else "active 0"
//   clear     -> empties the field, then "cleared"
// At start it places its window at 0,0 (400 x 200), takes the focus and prints "ready" once it
// has it. Exits when its standard input closes.

#include <QApplication>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <unistd.h>

namespace {

void say(const QByteArray& line) {
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("paste probe"));
    auto* layout = new QVBoxLayout(&window);
    // Plain text keeps a pasted clip exactly, line breaks and tabs included.
    auto* field = new QPlainTextEdit(&window);
    layout->addWidget(field);
    window.setGeometry(0, 0, 400, 200);
    window.show();
    window.activateWindow();
    field->setFocus();

    bool ready = false;
    const auto say_ready = [&] {
        if (!ready && window.isActiveWindow()) {
            ready = true;
            say("ready");
        }
    };
    QObject::connect(&app, &QGuiApplication::focusWindowChanged, &app, say_ready);
    QTimer::singleShot(0, &app, say_ready);

    QByteArray input;
    QSocketNotifier notifier(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            app.quit();
            return;
        }
        input.append(buffer, n);
        qsizetype end;
        while ((end = input.indexOf('\n')) >= 0) {
            const QByteArray command = input.left(end);
            input.remove(0, end + 1);
            if (command == "text") {
                say("text " + field->toPlainText().toUtf8().toBase64());
            } else if (command == "active") {
                say(window.isActiveWindow() ? "active 1" : "active 0");
            } else if (command == "clear") {
                field->clear();
                say("cleared");
            }
        }
    });
    return app.exec();
}
