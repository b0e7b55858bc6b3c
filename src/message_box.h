#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

// Modal message boxes like QMessageBox's static ones, but their text is always plain text: a
// server's error description may hold markup, which must show as it is and never be rendered
// (Qt's static boxes guess the format and would render it, links and images included).

// A report: the single button Ok, no named default.
void show_message(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                  const QString& text);
// A confirmation: Yes and No, No the default. Returns the button pressed (NoButton when the box
// was closed otherwise).
QMessageBox::StandardButton ask(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                const QString& text);
