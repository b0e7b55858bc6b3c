#pragma once

#include <QLatin1Char>
#include <QStringList>

#include "history_list.h"

// The clips the list's rows show, top to bottom, as stored.
inline QStringList rows(NumberedListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->row_widget(i)->raw_text;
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
