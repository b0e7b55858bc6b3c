#pragma once

#include <QWidget>

class QLabel;
class QLineEdit;
class NumberedListWidget;

// The search field above the history. Typing filters the list to the clips that contain the text;
// "N of M" stands beside the field while a filter is set. Ctrl+F anywhere in the window focuses
// the field, Esc in it clears it, Down moves on into the list and Enter copies the current clip.
class HistorySearch : public QWidget {
    Q_OBJECT
public:
    HistorySearch(NumberedListWidget* list, QWidget* parent);

    // Empties the field, and with it the filter.
    void clear();

    QLineEdit* field;
    QLabel* count;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void show_count();

    NumberedListWidget* list;
};
