#include "history_search.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QShortcut>

#include "history_list.h"

HistorySearch::HistorySearch(NumberedListWidget* list, QWidget* parent)
    : QWidget(parent), field(new QLineEdit(this)), count(new QLabel(this)), list(list) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    field->setObjectName(QStringLiteral("history_search_field"));
    field->setPlaceholderText(QStringLiteral("Search history..."));
    field->setClearButtonEnabled(true);
    field->installEventFilter(this);
    count->setObjectName(QStringLiteral("history_search_count"));
    count->setStyleSheet(QStringLiteral("color: #888888;"));
    count->hide();
    layout->addWidget(field);
    layout->addWidget(count);

    connect(field, &QLineEdit::textChanged, list, &NumberedListWidget::set_filter);
    connect(list, &NumberedListWidget::filter_changed, this, &HistorySearch::show_count);
    // Ctrl+F works wherever the focus is in the window.
    auto* find = new QShortcut(QKeySequence::Find, parent);
    find->setContext(Qt::WindowShortcut);
    connect(find, &QShortcut::activated, this, [this] {
        if (!isVisible())
            return;
        field->setFocus(Qt::ShortcutFocusReason);
        field->selectAll();
    });
}

void HistorySearch::clear() {
    field->clear();
}

void HistorySearch::show_count() {
    const bool filtered = !list->filter().isEmpty();
    if (filtered)
        count->setText(QStringLiteral("%1 of %2").arg(list->shown_count()).arg(list->count()));
    count->setVisible(filtered);
}

bool HistorySearch::eventFilter(QObject* watched, QEvent* event) {
    if (watched != field || event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    switch (key->key()) {
    case Qt::Key_Escape:
        field->clear();
        return true;
    case Qt::Key_Down:
    case Qt::Key_PageDown:
        list->setFocus(Qt::TabFocusReason);
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter: {
        const int current = list->currentRow();
        if (current >= 0 && list->is_shown(current))
            emit list->copy_requested(current);
        return true;
    }
    default:
        return QWidget::eventFilter(watched, event);
    }
}
