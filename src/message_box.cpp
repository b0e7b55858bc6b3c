#include "message_box.h"

namespace {

QMessageBox::StandardButton run_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                    const QString& text, QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton default_button) {
    QMessageBox box(icon, title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    if (default_button != QMessageBox::NoButton)
        box.setDefaultButton(default_button);
    if (box.exec() == -1)
        return QMessageBox::Cancel;
    return box.standardButton(box.clickedButton());
}

} // namespace

void show_message(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                  const QString& text) {
    run_box(parent, icon, title, text, QMessageBox::Ok, QMessageBox::NoButton);
}

QMessageBox::StandardButton ask(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                const QString& text) {
    return run_box(parent, icon, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
}
