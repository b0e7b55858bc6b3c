#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

class QLabel;

// Shows a short note in a status label for a while, then puts back the text and style the label
// had before, unless something else has been shown there meanwhile. The note's style is that of
// the busy statuses, which give back what they covered when they end.
class StatusNote : public QObject {
    Q_OBJECT
public:
    StatusNote(QLabel* label, QObject* parent);

    void show(const QString& text, const QString& style, int duration_ms);

private:
    static constexpr int recheck_ms = 250;
    void restore();

    QLabel* label;
    QTimer timer;
    QString earlier_text;
    QString earlier_style;
    QString note_text;
    QString note_style;
};

// A busy text while a request runs; the text and style from before come back when it ends,
// unless the status has been set to something else meanwhile (the session's state changed).
class BusyStatus {
public:
    BusyStatus(QLabel* label, const QString& style, const QString& busy_text);
    ~BusyStatus();
    BusyStatus(const BusyStatus&) = delete;
    BusyStatus& operator=(const BusyStatus&) = delete;

private:
    QLabel* label;
    QString busy_text;
    QString previous_text;
    QString previous_style;
};
