#pragma once

#include <QAbstractItemDelegate>
#include <QLatin1Char>
#include <QListWidget>
#include <QStringList>
#include <QStyleOptionViewItem>

#include "history_list.h"

// The clips the list's rows show, top to bottom, as stored.
inline QStringList rows(NumberedListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->row_widget(i)->raw_text;
    return out;
}

// The clips of every position, top to bottom, without making a row (text_at).
inline QStringList clip_texts(const NumberedListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->text_at(i);
    return out;
}

// The same, each after its row's number ("3 text").
inline QStringList numbered_rows(NumberedListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i) {
        const NumberedRowWidget* row = list->row_widget(i);
        out << row->num_label->text() + QLatin1Char(' ') + row->raw_text;
    }
    return out;
}

// The size the view lays a position out at: the size hint its delegate gives.
inline QSize laid_out_size(const QListWidget& list, int position) {
    const QModelIndex index = list.model()->index(position, 0);
    return list.itemDelegateForIndex(index)->sizeHint(QStyleOptionViewItem(), index);
}
