#pragma once

#include <QHash>
#include <QLabel>
#include <QList>
#include <QListWidget>
#include <QPersistentModelIndex>
#include <QPoint>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "clip_rendering.h"
#include "search_matcher.h"

class NumberedRowWidget;
class QMenu;
class RowSizer;

// A rich-text label that passes a plain click (and a double click) on to the list as one on its
// row.
class LinkAwareLabel : public QLabel {
    Q_OBJECT
public:
    explicit LinkAwareLabel(QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    std::optional<QPoint> press_pos;
};

// The numbered history list. Each item stands for one clip, kept beside the items; the row widget
// that shows it exists only while the item lies in or near the visible part of the list: it is
// built when the item scrolls into view and destroyed once it lies far away. Numbers come from
// positions, so a clip put on top renumbers only the rows that exist. Each item's size hint is
// the size its row has when the item is inserted, worked out without building the row (RowSizer).
// Rows are children of the viewport placed where item widgets would be, but not item widgets:
// reach them with row_widget and row_of.
//
// A filter shows only the clips that contain a text. The other items stay in the list with no
// height, so that every position, and with it every number, stays that of the full history.
// (The view's own hidden rows are looked up in a list, one search per row: far too slow for
// 100,000 clips.)
// The list keeps a current row among the shown ones; Enter, a double click or "Copy" in a row's
// context menu ask for its copy, Delete or "Delete" for its removal.
class NumberedListWidget : public QListWidget {
    Q_OBJECT
public:
    explicit NumberedListWidget(QWidget* parent = nullptr);
    ~NumberedListWidget() override;

    // How a row shows a clip the backend has not stored: Unsent while it waits for the backend,
    // Failed once it refused.
    enum class RowMark { None, Unsent, Failed };
    Q_ENUM(RowMark)

    // id: the clip's row id at the backend; 0 for a clip that has none; negative: a key of the
    // caller's for a clip shown before the backend has stored it.
    void prepend_item(const QString& text, qint64 id = 0);
    // A row at a position (0 to count(), above the rows still to come); the rows below move down.
    void insert_item(int row_index, const QString& text, qint64 id = 0);
    // The same for many rows at once, in the order given (the first at row_index): one insertion,
    // so that a burst of clips costs no pass over the list for each.
    void insert_items(int row_index, const QStringList& texts, const QList<qint64>& ids = {});
    void append_item(const QString& text, qint64 id = 0);
    // The same as append_item for each text in order; ids, when given, pairs with texts.
    void append_items(const QStringList& texts, const QList<qint64>& ids = {});
    void remove_item_at(int row_index);
    void clear();
    // The id of the clip at a position; 0 when it has none or the position is outside.
    qint64 id_at(int row_index) const;
    // Whether a row holds the clip with this id (not 0).
    bool holds_id(qint64 id) const;
    // Removes the rows of these ids (the others close up, their marks kept); returns how many
    // went. Many at once (a wipe elsewhere) cost one refill, not one removal each.
    int remove_ids(const QList<qint64>& ids);

    // Marks the row that holds the id (`why`: the reason a Failed clip was not stored); None gives
    // it its normal look again. The mark stays with the clip, also while its row is not built;
    // it never changes the row's height. False when no row holds the id.
    bool set_row_mark(qint64 id, RowMark mark, const QString& why = {});
    // The row of old_id holds new_id from now on (the backend stored its clip), unmarked. False
    // when no row holds old_id.
    bool replace_id(qint64 old_id, qint64 new_id);
    // The id and text of every marked row, top to bottom. The rows still to come hold no marks:
    // this does not ask for them.
    QList<std::pair<qint64, QString>> marked_rows() const;
    void _sync_numbers();
    // The clip text of a position (as stored, not as shown); empty outside the list.
    QString text_at(int row_index) const;

    // Shows only the clips that contain the text, case-insensitively; an empty text shows all
    // again, at the scroll position the list had before the filter was set.
    void set_filter(const QString& text);
    QString filter() const { return filter_text; }
    // Whether the position is shown under the filter (every position is when none is set).
    bool is_shown(int row_index) const;
    // How many clips the filter shows.
    int shown_count() const { return count() - hidden_count; }

    // Rows whose clips are still to come, while a long history goes in: the list holds the whole
    // history at once, each such row as tall as a one-line row until its clip arrives. They stay
    // below every other row. Whatever needs their clips (their text, id or row widget, a filter,
    // an id look-up, a row below them, a pending row coming into view) first asks the source for
    // all of them.
    void append_pending(int rows, std::function<void()> source);
    // Gives the first pending rows these clips.
    void fill_pending(const QStringList& texts, const QList<qint64>& ids);
    // Removes the pending rows that are left and forgets the source.
    void drop_pending();
    int pending_count() const { return pending_rows; }

    // The context menu of a position: "Copy" and "Delete". It deletes itself once closed, and
    // its actions follow the clip should it move meanwhile.
    QMenu* row_menu(int row_index);

    // The row widget at a position, built now if it has none (it is destroyed again once it lies
    // far from the view); nullptr outside the list, for an item that holds no clip and for one
    // that the filter hides.
    NumberedRowWidget* row_widget(int row_index);
    // The position of one of this list's row widgets, or -1.
    int row_of(const QWidget* row) const;

signals:
    void copy_requested(int row_index);
    void delete_requested(int row_index);
    // The shown rows changed under a set filter, or the filter itself changed.
    void filter_changed();

protected:
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void updateGeometries() override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    class FilterDelegate;
    struct BuiltRow {
        QPersistentModelIndex index;
        NumberedRowWidget* widget;
    };

    void insert_clip(int row_index, int number, const QString& text, qint64 id);
    void take_row(int row_index);
    NumberedRowWidget* build_row(const QModelIndex& index);
    void place_row(const BuiltRow& row);
    void release_row(qsizetype built_index);
    bool has_row(int position) const;
    // Builds the rows in the view and, after a layout pass, moves them.
    void sync_rows(bool items_moved);
    // Destroys the rows far from the view, or else builds a few of those near it.
    void idle_step();
    RowSizer& sizer();
    bool matches(int row_index) const;
    bool holds_clip(int row_index) const;
    // Asks the source for the pending clips when there are any (at `row_index`, when given).
    void want_clips(int row_index = -1) const;
    // The position of the first row that holds the id, or -1; asks for the pending clips only
    // when the rows there already do not hold it.
    int position_of(qint64 id) const;
    // Gives the row at the position its mark, if it is built.
    void show_mark_at(int position);
    void rows_inserted(int first, int last);
    void rows_removed(int first, int last);
    void rows_reset();
    // The next shown position from `from` in steps of `step` (from itself included); -1 if none.
    int shown_from(int from, int step) const;
    // Makes a shown row current when none is, or the current one is filtered out.
    void keep_current_shown();

    std::unique_ptr<RowSizer> row_sizer;
    QList<BuiltRow> built_rows;
    QTimer* idle_timer;
    bool syncing = false;
    QString filter_text;
    FoldedMatcher filter_matcher;
    // Each item's clip, by position. The items themselves are bare: item data is slow to set and
    // to reach for every one of 100,000.
    struct RowFacts {
        QString text;
        QSize size; // the item's size hint, as the delegate gives it
        qint64 id = 0;
        bool clip = false; // items put in through the base list hold none
        bool pending = false;
        bool hidden = false;
        RowMark mark = RowMark::None; // fits beside the flags: the table grows by no byte
    };
    RowFacts clip_facts(int number, const QString& text, qint64 id);
    std::vector<RowFacts> facts;
    std::vector<RowFacts> incoming; // the clips of the items being inserted
    int pending_rows = 0;
    std::function<void()> pending_source;
    // The ids of the rows; made when first asked for.
    mutable std::optional<QSet<qint64>> id_index;
    // Why each Failed row's clip was not stored, by id: few rows have one.
    QHash<qint64, QString> failure_reasons;
    int hidden_count = 0;
    int unfiltered_scroll = 0; // where the list stood when the filter was set
};

// One row of the list: the clip's number beside its text.
class NumberedRowWidget : public QWidget {
    Q_OBJECT
public:
    NumberedRowWidget(int number, const QString& text, QWidget* parent = nullptr);
    void update_number(int new_number);
    // Shows the row's mark: the clip text grey, a clock (Unsent) or a red "!" (Failed) in the
    // number's left padding, and a tool tip that says why. The row's size hint stays as it is.
    void show_mark(NumberedListWidget::RowMark mark, const QString& why = {});

    QString raw_text;
    QLabel* num_label;
    LinkAwareLabel* text_label;
};
