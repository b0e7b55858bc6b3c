#include "status_note.h"

#include <QLabel>

StatusNote::StatusNote(QLabel* label, QObject* parent) : QObject(parent), label(label) {
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, &StatusNote::restore);
}

void StatusNote::show(const QString& text, const QString& style, int duration_ms) {
    // A note shown again before its time is up keeps the text from before the first.
    if (!timer.isActive() || label->text() != note_text || label->styleSheet() != note_style) {
        earlier_text = label->text();
        earlier_style = label->styleSheet();
    }
    note_text = text;
    note_style = style;
    label->setText(text);
    label->setStyleSheet(style);
    timer.start(duration_ms);
}

void StatusNote::restore() {
    if (label->text() == note_text && label->styleSheet() == note_style) {
        label->setText(earlier_text);
        label->setStyleSheet(earlier_style);
        return;
    }
    // A status in the note's style is a busy one over it, which puts the note back when its work
    // is done: the earlier status follows then. Any other status (a sign-out, say) stays.
    if (label->styleSheet() == note_style)
        timer.start(recheck_ms);
}

BusyStatus::BusyStatus(QLabel* label, const QString& style, const QString& busy_text)
    : label(label), busy_text(busy_text), previous_text(label->text()),
      previous_style(label->styleSheet()) {
    label->setText(busy_text);
    label->setStyleSheet(style);
}

BusyStatus::~BusyStatus() {
    if (label->text() != busy_text)
        return;
    label->setText(previous_text);
    label->setStyleSheet(previous_style);
}
