#include "history_list.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QCursor>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QSizePolicy>
#include <QStyleOptionViewItem>
#include <QStyledItemDelegate>
#include <QTimer>
#include <algorithm>
#include <iterator>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "row_sizer.h"

namespace {

const QString kListStyle =
    QStringLiteral("QListWidget { border: 1px solid #dcdcdc; outline: none; }\n"
                   "QListWidget::item { background: transparent; padding: 0px; }\n"
                   "QListWidget::item:hover { background-color: #f2f7ff; }\n"
                   "QListWidget::item:selected { background-color: #e2eeff; }");

const QString kRowStyle =
    QStringLiteral("QWidget { background-color: transparent; border-bottom: 1px solid #e0e0e0; }\n"
                   "#numLabel { color: #b8b8b8; font-family: monospace; font-size: 11px; "
                   "padding: 10px; min-width: 15px; }\n"
                   "#textLabel { padding: 10px; color: #222222; }");

// The looks of a marked row, set on its labels alone: unmarked rows pay nothing for them. The
// mark's own sheet also keeps the row's bottom border off it.
const QString kMarkedTextStyle = QStringLiteral("color: #9E9E9E;");
const QString kMarkStyle = QStringLiteral("border: none; padding: 0px; background: transparent; "
                                          "color: #D32F2F; font-weight: bold; font-size: 11px;");

// A clock face of `side` pixels, drawn: many fonts (DejaVu among them) have no clock character.
QPixmap clock_mark(int side, qreal ratio) {
    QPixmap clock(QSize(side, side) * ratio);
    clock.setDevicePixelRatio(ratio);
    clock.fill(Qt::transparent);
    QPainter painter(&clock);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0x9E, 0x9E, 0x9E), 1.0));
    const QPointF centre(side / 2.0, side / 2.0);
    painter.drawEllipse(centre, side / 2.0 - 0.5, side / 2.0 - 0.5);
    painter.drawLine(centre, centre - QPointF(0, side / 2.0 - 2));
    painter.drawLine(centre, centre + QPointF(side / 2.0 - 2.5, 0));
    return clock;
}

} // namespace

LinkAwareLabel::LinkAwareLabel(QWidget* parent) : QLabel(parent) {}

void LinkAwareLabel::mousePressEvent(QMouseEvent* event) {
    press_pos = event->position().toPoint();
    QLabel::mousePressEvent(event);
}

namespace {

// The list that shows a label's row and the row's item; {nullptr, nullptr} when there is none.
std::pair<QListWidget*, QListWidgetItem*> row_item_of(QWidget* label) {
    QWidget* row = label->parentWidget();
    QWidget* w = row;
    while (w && !qobject_cast<QListWidget*>(w))
        w = w->parentWidget();
    if (!w)
        return {nullptr, nullptr};
    auto* list = static_cast<QListWidget*>(w);
    auto* numbered = qobject_cast<NumberedListWidget*>(list);
    int position = numbered ? numbered->row_of(row) : -1;
    // A row given to the list as an item widget.
    for (int i = 0; position < 0 && i < list->count(); ++i) {
        if (list->indexWidget(list->model()->index(i, 0)) == row)
            position = i;
    }
    if (position < 0)
        return {nullptr, nullptr};
    return {list, list->item(position)};
}

} // namespace

void LinkAwareLabel::mouseReleaseEvent(QMouseEvent* event) {
    // The base handling ends a selection or opens the link under the pointer; a plain click then
    // also selects the row, which the list cannot see because the label keeps the mouse events.
    // Opening a link marks the link as selected while the label has focus: that mark is made by
    // the release itself, and only text selected before the release stops the click.
    const bool selected_before = hasSelectedText();
    QLabel::mouseReleaseEvent(event);
    if ((selected_before && hasSelectedText()) || !press_pos)
        return;
    if ((event->position().toPoint() - *press_pos).manhattanLength() >= 4)
        return;
    const auto [list, item] = row_item_of(this);
    if (!item)
        return;
    list->setCurrentItem(item);
    emit list->itemClicked(item);
}

void LinkAwareLabel::mouseDoubleClickEvent(QMouseEvent* event) {
    QLabel::mouseDoubleClickEvent(event);
    if (event->button() != Qt::LeftButton)
        return;
    const auto [list, item] = row_item_of(this);
    if (item)
        emit list->itemDoubleClicked(item);
}

NumberedRowWidget::NumberedRowWidget(int number, const QString& text, QWidget* parent)
    : QWidget(parent), raw_text(text) {
    auto* layout = new QHBoxLayout(this);
    layout->setAlignment(Qt::AlignTop);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    num_label = new QLabel(QString::number(number));
    num_label->setObjectName(QStringLiteral("numLabel"));
    num_label->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    num_label->setAlignment(Qt::AlignTop | Qt::AlignLeft);

    text_label = new LinkAwareLabel(this);
    text_label->setObjectName(QStringLiteral("textLabel"));
    text_label->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    text_label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
    text_label->setOpenExternalLinks(true);
    text_label->setText(parse_clipboard_text(text));
    // The row's menu is the list's.
    num_label->setContextMenuPolicy(Qt::NoContextMenu);
    text_label->setContextMenuPolicy(Qt::NoContextMenu);

    layout->addWidget(num_label);
    layout->addWidget(text_label);

    setStyleSheet(kRowStyle);
}

void NumberedRowWidget::update_number(int new_number) {
    num_label->setText(QString::number(new_number));
}

void NumberedRowWidget::show_mark(NumberedListWidget::RowMark mark, const QString& why) {
    using RowMark = NumberedListWidget::RowMark;
    auto* badge =
        num_label->findChild<QLabel*>(QStringLiteral("markLabel"), Qt::FindDirectChildrenOnly);
    if (mark == RowMark::None) {
        if (badge) {
            delete badge;
            text_label->setStyleSheet(QString());
            setToolTip(QString());
        }
        return;
    }
    if (!badge) {
        // Beside the number, in the number label's left padding and outside every layout, so
        // that no size hint changes.
        num_label->ensurePolished();
        badge = new QLabel(num_label);
        badge->setObjectName(QStringLiteral("markLabel"));
        badge->setStyleSheet(kMarkStyle);
        badge->setAlignment(Qt::AlignCenter);
        const QRect inside = num_label->contentsRect();
        badge->setGeometry(0, inside.top(), inside.left(), num_label->fontMetrics().height());
        badge->show();
        text_label->setStyleSheet(kMarkedTextStyle);
    }
    if (mark == RowMark::Unsent) {
        badge->setText(QString());
        badge->setPixmap(clock_mark(std::min(badge->width(), 9), devicePixelRatioF()));
        setToolTip(QStringLiteral("Not stored yet: waiting for the backend"));
    } else {
        badge->setText(QStringLiteral("!"));
        setToolTip(why.isEmpty() ? QStringLiteral("Not stored")
                                 : QStringLiteral("Not stored: ") + why);
    }
}

namespace {

// Rows built per idle step: a step stays short, so input that arrives meanwhile waits little.
constexpr int kRowsPerIdleStep = 2;

// A row holds what the user is doing with it: keyboard focus or selected text.
bool holds_user_state(const NumberedRowWidget* row) {
    const QWidget* focus = QApplication::focusWidget();
    return (focus && row->isAncestorOf(focus)) || row->text_label->hasSelectedText();
}

// The first and last position of the items that meet the band [top, bottom] of viewport
// coordinates; first > last when none does. Items lie top to bottom in position order.
std::pair<int, int> rows_meeting(const QListWidget& list, int top, int bottom) {
    const QAbstractItemModel* model = list.model();
    const auto rect = [&](int r) {
        return list.visualRect(model->index(r, 0));
    };
    int lo = 0;
    int hi = model->rowCount();
    while (lo < hi) { // the first item whose bottom reaches top
        const int mid = lo + (hi - lo) / 2;
        if (rect(mid).bottom() < top)
            lo = mid + 1;
        else
            hi = mid;
    }
    const int first = lo;
    hi = model->rowCount();
    while (lo < hi) { // the first item that starts below bottom
        const int mid = lo + (hi - lo) / 2;
        if (rect(mid).top() <= bottom)
            lo = mid + 1;
        else
            hi = mid;
    }
    return {first, lo - 1};
}

} // namespace

// Items that the filter hides take no room: the view lays them out with no height. Sizes come
// from the list's own table.
class NumberedListWidget::FilterDelegate : public QStyledItemDelegate {
public:
    explicit FilterDelegate(NumberedListWidget* list) : QStyledItemDelegate(list), list(list) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const size_t row = size_t(index.row());
        if (row < list->facts.size()) {
            const RowFacts& facts = list->facts[row];
            if (facts.hidden)
                return {0, 0};
            if (facts.size.isValid())
                return facts.size;
        }
        return QStyledItemDelegate::sizeHint(option, index);
    }

private:
    NumberedListWidget* list;
};

NumberedListWidget::NumberedListWidget(QWidget* parent)
    : QListWidget(parent), idle_timer(new QTimer(this)) {
    idle_timer->setSingleShot(true);
    idle_timer->setInterval(0);
    connect(idle_timer, &QTimer::timeout, this, &NumberedListWidget::idle_step);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setFocusPolicy(Qt::StrongFocus);
    setStyleSheet(kListStyle);
    setItemDelegate(new FilterDelegate(this));
    QAbstractItemModel* items = model();
    connect(items, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex&, int first, int last) { rows_inserted(first, last); });
    connect(items, &QAbstractItemModel::rowsRemoved, this,
            [this](const QModelIndex&, int first, int last) { rows_removed(first, last); });
    connect(items, &QAbstractItemModel::modelReset, this, &NumberedListWidget::rows_reset);
    connect(this, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* clicked) {
        const int position = row(clicked);
        if (is_shown(position))
            emit copy_requested(position);
    });
}

NumberedListWidget::~NumberedListWidget() {
    // The model outlives this part of the list (the base deletes it) and says so as it goes.
    disconnect(model(), nullptr, this, nullptr);
}

RowSizer& NumberedListWidget::sizer() {
    if (!row_sizer)
        row_sizer = std::make_unique<RowSizer>(viewport());
    return *row_sizer;
}

void NumberedListWidget::prepend_item(const QString& text, qint64 id) {
    insert_clip(0, 1, text, id);
    _sync_numbers();
    keep_current_shown();
    scrollToTop();
}

void NumberedListWidget::insert_item(int row_index, const QString& text, qint64 id) {
    if (row_index <= 0) {
        prepend_item(text, id);
        return;
    }
    want_clips(row_index);
    insert_clip(std::min(row_index, count()), row_index + 1, text, id);
    _sync_numbers();
    keep_current_shown();
}

void NumberedListWidget::insert_items(int row_index, const QStringList& texts,
                                      const QList<qint64>& ids) {
    if (texts.isEmpty())
        return;
    if (row_index > 0)
        want_clips(row_index);
    row_index = std::clamp(row_index, 0, count());
    incoming.reserve(size_t(texts.size()));
    for (qsizetype i = 0; i < texts.size(); ++i)
        incoming.push_back(clip_facts(row_index + 1 + int(i), texts[i], ids.value(i)));
    insertItems(row_index, QStringList(texts.size(), QString()));
    _sync_numbers();
    keep_current_shown();
    if (row_index == 0)
        scrollToTop();
}

void NumberedListWidget::append_item(const QString& text, qint64 id) {
    want_clips(); // they go below the rows still to come
    insert_clip(count(), count() + 1, text, id);
}

void NumberedListWidget::append_items(const QStringList& texts, const QList<qint64>& ids) {
    if (texts.isEmpty())
        return;
    want_clips();
    // One insertion for all: the view hears of them once, and the items are bare.
    incoming.reserve(size_t(texts.size()));
    const int first_number = count() + 1;
    for (qsizetype i = 0; i < texts.size(); ++i)
        incoming.push_back(clip_facts(first_number + int(i), texts[i], ids.value(i)));
    insertItems(count(), QStringList(texts.size(), QString()));
    keep_current_shown();
}

NumberedListWidget::RowFacts NumberedListWidget::clip_facts(int number, const QString& text,
                                                            qint64 id) {
    return {text, sizer().row_size(number, text), id, true, false};
}

void NumberedListWidget::append_pending(int rows, std::function<void()> source) {
    if (rows <= 0)
        return;
    pending_source = std::move(source);
    RowFacts row;
    row.size = sizer().row_size(count() + rows, QStringLiteral("x"));
    row.pending = true;
    incoming.assign(size_t(rows), row);
    insertItems(count(), QStringList(rows, QString()));
}

void NumberedListWidget::fill_pending(const QStringList& texts, const QList<qint64>& ids) {
    const qsizetype rows = std::min<qsizetype>(texts.size(), pending_rows);
    const int first = count() - pending_rows;
    for (qsizetype i = 0; i < rows; ++i) {
        const int position = first + int(i);
        RowFacts& row = facts[size_t(position)];
        const bool was_hidden = row.hidden;
        row = clip_facts(position + 1, texts[i], ids.value(i));
        if (id_index && row.id != 0)
            id_index->insert(row.id);
        if (!filter_text.isEmpty())
            row.hidden = !matches(position);
        hidden_count += int(row.hidden) - int(was_hidden);
    }
    pending_rows -= int(rows);
    if (pending_rows == 0)
        pending_source = nullptr;
    scheduleDelayedItemsLayout();
    if (!filter_text.isEmpty())
        emit filter_changed();
}

void NumberedListWidget::drop_pending() {
    pending_source = nullptr;
    if (pending_rows > 0)
        model()->removeRows(count() - pending_rows, pending_rows);
}

void NumberedListWidget::want_clips(int row_index) const {
    if (pending_rows == 0 || !pending_source)
        return;
    if (row_index >= 0 && (size_t(row_index) >= facts.size() || !facts[size_t(row_index)].pending))
        return;
    // The source puts the clips in and lets go of itself; the list is the same history after.
    const std::function<void()> source =
        std::exchange(const_cast<NumberedListWidget*>(this)->pending_source, nullptr);
    source();
}

void NumberedListWidget::insert_clip(int row_index, int number, const QString& text, qint64 id) {
    incoming.push_back(clip_facts(number, text, id));
    insertItem(row_index, new QListWidgetItem); // the clip reaches the table in rows_inserted
}

void NumberedListWidget::take_row(int row_index) {
    for (qsizetype i = 0; i < built_rows.size(); ++i) {
        if (built_rows[i].index.row() == row_index) {
            release_row(i);
            break;
        }
    }
    delete takeItem(row_index);
}

void NumberedListWidget::remove_item_at(int row_index) {
    if (row_index >= 0 && row_index < count())
        take_row(row_index);
    _sync_numbers();
}

void NumberedListWidget::clear() {
    // The rows go at once, so that a reload never holds two sets of them.
    while (!built_rows.isEmpty())
        release_row(built_rows.size() - 1);
    QListWidget::clear();
}

qint64 NumberedListWidget::id_at(int row_index) const {
    want_clips(row_index);
    return row_index >= 0 && size_t(row_index) < facts.size() ? facts[size_t(row_index)].id : 0;
}

bool NumberedListWidget::holds_id(qint64 id) const {
    if (id == 0)
        return false;
    want_clips();
    // Made at the first question rather than row by row while a long history goes in.
    if (!id_index) {
        id_index.emplace();
        id_index->reserve(qsizetype(facts.size()));
        for (const RowFacts& row : facts) {
            if (row.id != 0)
                id_index->insert(row.id);
        }
    }
    return id_index->contains(id);
}

bool NumberedListWidget::holds_clip(int row_index) const {
    return row_index >= 0 && size_t(row_index) < facts.size() && facts[size_t(row_index)].clip;
}

int NumberedListWidget::remove_ids(const QList<qint64>& ids) {
    QSet<qint64> gone;
    for (qint64 id : ids)
        if (holds_id(id))
            gone.insert(id);
    if (gone.isEmpty())
        return 0;
    // Each removal moves every row below it: a few go one by one, more in one refill.
    constexpr qsizetype one_by_one = 64;
    if (gone.size() <= one_by_one) {
        int removed = 0;
        for (int row = count() - 1; row >= 0 && !gone.isEmpty(); --row) {
            if (gone.remove(id_at(row))) {
                take_row(row);
                ++removed;
            }
        }
        _sync_numbers();
        return removed;
    }
    QStringList texts;
    QList<qint64> kept_ids;
    QList<std::pair<int, RowMark>> kept_marks; // by position among the rows kept
    for (int row = 0; row < count(); ++row) {
        const qint64 id = id_at(row);
        if (gone.contains(id))
            continue;
        if (facts[size_t(row)].mark != RowMark::None)
            kept_marks.append({int(texts.size()), facts[size_t(row)].mark});
        texts << facts[size_t(row)].text;
        kept_ids << id;
    }
    const int removed = count() - int(texts.size());
    const QHash<qint64, QString> reasons = failure_reasons;
    clear();
    append_items(texts, kept_ids);
    for (const auto& [position, mark] : kept_marks) {
        RowFacts& row = facts[size_t(position)];
        row.mark = mark;
        if (mark == RowMark::Failed)
            failure_reasons.insert(row.id, reasons.value(row.id));
        show_mark_at(position);
    }
    return removed;
}

int NumberedListWidget::position_of(qint64 id) const {
    if (id == 0)
        return -1;
    const auto find = [this, id] {
        for (size_t position = 0; position < facts.size(); ++position) {
            if (facts[position].id == id)
                return int(position);
        }
        return -1;
    };
    // The rows still to come hold no ids yet; a marked clip is mostly one put on top.
    int position = find();
    if (position < 0 && pending_rows > 0) {
        want_clips();
        position = find();
    }
    return position;
}

void NumberedListWidget::show_mark_at(int position) {
    for (const BuiltRow& built : built_rows) {
        if (built.index.row() == position) {
            const RowFacts& row = facts[size_t(position)];
            built.widget->show_mark(row.mark, failure_reasons.value(row.id));
            return;
        }
    }
}

bool NumberedListWidget::set_row_mark(qint64 id, RowMark mark, const QString& why) {
    const int position = position_of(id);
    if (position < 0)
        return false;
    facts[size_t(position)].mark = mark;
    if (mark == RowMark::Failed)
        failure_reasons.insert(id, why);
    else
        failure_reasons.remove(id);
    show_mark_at(position);
    return true;
}

bool NumberedListWidget::replace_id(qint64 old_id, qint64 new_id) {
    const int position = position_of(old_id);
    if (position < 0)
        return false;
    RowFacts& row = facts[size_t(position)];
    row.id = new_id;
    if (id_index) {
        id_index->remove(old_id);
        if (new_id != 0)
            id_index->insert(new_id);
    }
    failure_reasons.remove(old_id);
    if (row.mark != RowMark::None) {
        row.mark = RowMark::None;
        show_mark_at(position);
    }
    return true;
}

QList<std::pair<qint64, QString>> NumberedListWidget::marked_rows() const {
    QList<std::pair<qint64, QString>> out;
    for (const RowFacts& row : facts) {
        if (row.mark != RowMark::None)
            out.append({row.id, row.text});
    }
    return out;
}

void NumberedListWidget::_sync_numbers() {
    for (const BuiltRow& row : built_rows) {
        const int position = row.index.row();
        if (position >= 0 && row.widget->num_label->text() != QString::number(position + 1))
            row.widget->update_number(position + 1);
    }
}

QString NumberedListWidget::text_at(int row_index) const {
    want_clips(row_index);
    return holds_clip(row_index) ? facts[size_t(row_index)].text : QString();
}

bool NumberedListWidget::is_shown(int row_index) const {
    return row_index < 0 || size_t(row_index) >= facts.size() || !facts[size_t(row_index)].hidden;
}

bool NumberedListWidget::matches(int row_index) const {
    return filter_matcher.found_in(facts[size_t(row_index)].text);
}

void NumberedListWidget::set_filter(const QString& text) {
    if (text == filter_text)
        return;
    want_clips();
    const bool was_set = !filter_text.isEmpty();
    if (!was_set)
        unfiltered_scroll = verticalScrollBar()->value();
    const QString folded = text.toCaseFolded();
    // A text that holds the previous one shows some of the clips shown now: only those are read.
    const bool narrows = was_set && folded.contains(filter_matcher.folded_part());
    filter_text = text;
    filter_matcher = FoldedMatcher(folded);
    int hidden_now = 0;
    for (size_t position = 0; position < facts.size(); ++position) {
        RowFacts& row = facts[position];
        if (!narrows || !row.hidden)
            row.hidden = !matches(int(position));
        hidden_now += row.hidden;
    }
    hidden_count = hidden_now;
    // Every item's height may have changed: lay them all out again now, then place the view.
    scheduleDelayedItemsLayout();
    executeDelayedItemsLayout();
    if (filter_text.isEmpty())
        verticalScrollBar()->setValue(unfiltered_scroll);
    else
        scrollToTop();
    keep_current_shown();
    emit filter_changed();
}

void NumberedListWidget::rows_inserted(int first, int last) {
    if (size_t(first) > facts.size())
        facts.resize(size_t(first));
    std::vector<RowFacts> added;
    if (incoming.size() == size_t(last - first + 1)) {
        added.swap(incoming);
    } else {
        // Items put in through the base list hold no clip.
        incoming.clear();
        added.resize(size_t(last - first + 1));
        for (int position = first; position <= last; ++position)
            added[size_t(position - first)].size = item(position)->sizeHint();
    }
    for (const RowFacts& row : added) {
        pending_rows += row.pending;
        if (id_index && row.id != 0)
            id_index->insert(row.id);
    }
    facts.insert(facts.begin() + first, std::make_move_iterator(added.begin()),
                 std::make_move_iterator(added.end()));
    if (filter_text.isEmpty())
        return;
    for (int position = first; position <= last; ++position) {
        const bool hide = !matches(position);
        facts[size_t(position)].hidden = hide;
        hidden_count += hide;
    }
    emit filter_changed();
}

void NumberedListWidget::rows_removed(int first, int last) {
    const size_t end = std::min(facts.size(), size_t(last) + 1);
    if (size_t(first) >= end)
        return;
    for (size_t i = size_t(first); i < end; ++i) {
        hidden_count -= facts[i].hidden;
        pending_rows -= facts[i].pending;
        if (id_index)
            id_index->remove(facts[i].id);
        if (facts[i].mark == RowMark::Failed)
            failure_reasons.remove(facts[i].id);
    }
    facts.erase(facts.begin() + first, facts.begin() + qsizetype(end));
    if (!filter_text.isEmpty())
        emit filter_changed();
}

void NumberedListWidget::rows_reset() {
    facts.clear();
    id_index.reset();
    failure_reasons.clear();
    pending_rows = 0;
    pending_source = nullptr;
    hidden_count = 0;
    if (count() > 0)
        rows_inserted(0, count() - 1);
    else if (!filter_text.isEmpty())
        emit filter_changed();
}

int NumberedListWidget::shown_from(int from, int step) const {
    for (int position = from; position >= 0 && position < count(); position += step) {
        if (is_shown(position))
            return position;
    }
    return -1;
}

void NumberedListWidget::keep_current_shown() {
    const int current = currentRow();
    if (current >= 0 && is_shown(current))
        return;
    const int first = shown_from(0, 1);
    // Current without being selected: the look of a list just loaded stays as it was.
    selectionModel()->setCurrentIndex(first < 0 ? QModelIndex() : model()->index(first, 0),
                                      QItemSelectionModel::NoUpdate);
}

QModelIndex NumberedListWidget::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) {
    const int current = currentRow();
    int target = -1;
    switch (action) {
    case MoveUp:
    case MovePrevious:
        target = current < 0 ? shown_from(0, 1) : shown_from(current - 1, -1);
        break;
    case MoveDown:
    case MoveNext:
        target = current < 0 ? shown_from(0, 1) : shown_from(current + 1, 1);
        break;
    case MoveHome:
        target = shown_from(0, 1);
        break;
    case MoveEnd:
        target = shown_from(count() - 1, -1);
        break;
    case MovePageUp:
    case MovePageDown: {
        // The base pages by geometry and may land on a hidden item, which has no height.
        const QModelIndex paged = QListWidget::moveCursor(action, modifiers);
        const int step = action == MovePageDown ? 1 : -1;
        if (paged.isValid()) {
            target = shown_from(paged.row(), step);
            if (target < 0)
                target = shown_from(paged.row(), -step);
        }
        break;
    }
    default:
        return QListWidget::moveCursor(action, modifiers);
    }
    if (target < 0)
        target = current;
    return target < 0 ? QModelIndex() : model()->index(target, 0);
}

void NumberedListWidget::keyPressEvent(QKeyEvent* event) {
    const int current = currentRow();
    const bool on_row = current >= 0 && is_shown(current);
    if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
        switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (on_row)
                emit copy_requested(current);
            event->accept();
            return;
        case Qt::Key_Delete:
            if (on_row)
                emit delete_requested(current);
            event->accept();
            return;
        default:
            break;
        }
    }
    QListWidget::keyPressEvent(event);
}

void NumberedListWidget::contextMenuEvent(QContextMenuEvent* event) {
    const int position =
        event->reason() == QContextMenuEvent::Mouse ? indexAt(event->pos()).row() : currentRow();
    if (position < 0 || !is_shown(position)) {
        event->ignore();
        return;
    }
    setCurrentRow(position);
    QPoint at = event->globalPos();
    if (event->reason() != QContextMenuEvent::Mouse)
        at = viewport()->mapToGlobal(visualRect(model()->index(position, 0)).center());
    row_menu(position)->popup(at);
}

void NumberedListWidget::paintEvent(QPaintEvent* event) {
    if (hidden_count == 0) {
        QListWidget::paintEvent(event);
        return;
    }
    // The hidden items lie stacked where the shown ones are, and the base paints every item it
    // finds in the area: all of them. Only the shown ones in the area are painted here, as the
    // base paints an item (this list neither wraps, alternates colours nor drags).
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    const QStyle::State state = option.state;
    QPainter painter(viewport());
    const QRect area = event->rect();
    const auto [first, last] = rows_meeting(*this, area.top(), area.bottom());
    const QModelIndex current = currentIndex();
    const bool focus = (hasFocus() || viewport()->hasFocus()) && current.isValid();
    const QModelIndex hover = viewport()->underMouse()
                                  ? indexAt(viewport()->mapFromGlobal(QCursor::pos()))
                                  : QModelIndex();
    const int width = std::max(viewport()->width(), contentsSize().width()) - 2 * spacing();
    for (int position = first; position <= last; ++position) {
        if (!is_shown(position))
            continue;
        const QModelIndex index = model()->index(position, 0);
        option.rect = visualRect(index);
        option.rect.setWidth(std::min(width, option.rect.width()));
        option.state = state;
        if (selectionModel()->isSelected(index))
            option.state |= QStyle::State_Selected;
        if (focus && index == current)
            option.state |= QStyle::State_HasFocus;
        option.state.setFlag(QStyle::State_MouseOver, index == hover);
        itemDelegateForIndex(index)->paint(&painter, option, index);
    }
}

QMenu* NumberedListWidget::row_menu(int row_index) {
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // The clip may move while the menu is open (a clip put on top, one deleted elsewhere).
    const QPersistentModelIndex clip(model()->index(row_index, 0));
    connect(menu->addAction(QStringLiteral("Copy")), &QAction::triggered, this, [this, clip] {
        if (clip.isValid())
            emit copy_requested(clip.row());
    });
    connect(menu->addAction(QStringLiteral("Delete")), &QAction::triggered, this, [this, clip] {
        if (clip.isValid())
            emit delete_requested(clip.row());
    });
    return menu;
}

NumberedRowWidget* NumberedListWidget::row_widget(int row_index) {
    if (row_index < 0 || row_index >= count() || !is_shown(row_index))
        return nullptr;
    want_clips(row_index);
    if (row_index >= count())
        return nullptr; // the clips came, and there were fewer than rows
    // Positions first: the layout pass may build rows itself, and one that ran after this row was
    // built could release it at once.
    executeDelayedItemsLayout();
    for (const BuiltRow& row : built_rows) {
        if (row.index.row() == row_index)
            return row.widget;
    }
    return holds_clip(row_index) ? build_row(model()->index(row_index, 0)) : nullptr;
}

int NumberedListWidget::row_of(const QWidget* row) const {
    for (const BuiltRow& built : built_rows) {
        if (built.widget == row)
            return built.index.row();
    }
    return -1;
}

NumberedRowWidget* NumberedListWidget::build_row(const QModelIndex& index) {
    const QString text = facts[size_t(index.row())].text;
    auto* row = new NumberedRowWidget(index.row() + 1, text);
    row->setParent(viewport());
    built_rows.append({QPersistentModelIndex(index), row});
    place_row(built_rows.last());
    row->show();
    // The measure is checked against the real row: should they differ, the item takes the
    // row's own size, so that every row seen has exactly its size.
    const QSize measured = sizer().text_size(text);
    const QSize actual = row->text_label->sizeHint();
    if (measured != actual) {
        QSize& size = facts[size_t(index.row())].size;
        size = sizer().with_text_size(size, measured, actual);
        scheduleDelayedItemsLayout();
    }
    const RowFacts& facts_of_row = facts[size_t(index.row())];
    if (facts_of_row.mark != RowMark::None)
        row->show_mark(facts_of_row.mark, failure_reasons.value(facts_of_row.id));
    return row;
}

void NumberedListWidget::place_row(const BuiltRow& row) {
    // Where the view puts the widget of an item (setIndexWidget).
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.rect = visualRect(row.index);
    if (QAbstractItemDelegate* delegate = itemDelegateForIndex(row.index))
        delegate->updateEditorGeometry(row.widget, option, row.index);
}

void NumberedListWidget::release_row(qsizetype built_index) {
    NumberedRowWidget* row = built_rows.takeAt(built_index).widget;
    delete row;
}

bool NumberedListWidget::has_row(int position) const {
    for (const BuiltRow& row : built_rows) {
        if (row.index.row() == position)
            return true;
    }
    return false;
}

void NumberedListWidget::sync_rows(bool items_moved) {
    if (syncing)
        return;
    const QScopedValueRollback guard(syncing, true);
    executeDelayedItemsLayout();
    for (qsizetype i = built_rows.size() - 1; i >= 0; --i) {
        // Its item is gone, or hidden by the filter.
        if (!built_rows[i].index.isValid() || !is_shown(built_rows[i].index.row()))
            release_row(i);
    }
    // The items in the view get their rows now. Rows near the view are built, and rows far from
    // it destroyed, in idle steps once the view has been painted (see viewportEvent).
    auto [first, last] = rows_meeting(*this, 0, viewport()->height());
    if (pending_rows > 0 && first <= last && last >= count() - pending_rows) {
        // Scrolled ahead of the clips still to come: all of them now, then the view again.
        want_clips();
        executeDelayedItemsLayout();
        std::tie(first, last) = rows_meeting(*this, 0, viewport()->height());
    }
    for (int position = first; position <= last; ++position) {
        if (!has_row(position) && is_shown(position) && holds_clip(position))
            build_row(model()->index(position, 0));
    }
    // A scroll moves the rows that are already built along with the viewport; after a layout
    // pass they may all stand elsewhere. New rows were placed when they were built.
    if (items_moved) {
        for (const BuiltRow& row : built_rows)
            place_row(row);
    }
    _sync_numbers();
}

void NumberedListWidget::idle_step() {
    executeDelayedItemsLayout(); // may run sync_rows first
    const QScopedValueRollback guard(syncing, true);
    // Rows more than two views above or below the view go, unless the user is doing something
    // with them; the views above and below get rows, so that paging on finds them built.
    const int view = viewport()->height();
    const auto [keep_first, keep_last] = rows_meeting(*this, -2 * view, 3 * view);
    bool released = false;
    for (qsizetype i = built_rows.size() - 1; i >= 0; --i) {
        const int position = built_rows[i].index.row();
        if ((position < keep_first || position > keep_last) &&
            !holds_user_state(built_rows[i].widget)) {
            release_row(i);
            released = true;
        }
    }
    const auto [first, last] = rows_meeting(*this, 0, view);
    const auto [near_first, near_last] = rows_meeting(*this, -view, 2 * view);
    // Nearest first, the view below before the view above: lists are mostly read downwards.
    std::vector<int> wanted;
    for (int position = last + 1; position <= near_last; ++position)
        wanted.push_back(position);
    for (int position = first - 1; position >= near_first; --position)
        wanted.push_back(position);
    int built_now = released ? kRowsPerIdleStep : 0; // a step that released builds nothing
    for (const int position : wanted) {
        if (has_row(position) || !is_shown(position) || !holds_clip(position))
            continue;
        if (built_now == kRowsPerIdleStep) {
            idle_timer->start();
            return;
        }
        build_row(model()->index(position, 0));
        ++built_now;
    }
}

void NumberedListWidget::updateGeometries() {
    QListWidget::updateGeometries();
    sync_rows(true);
}

bool NumberedListWidget::viewportEvent(QEvent* event) {
    const bool handled = QListWidget::viewportEvent(event);
    // Idle work waits until the view is painted, so that it never delays a frame.
    if (event->type() == QEvent::Paint)
        idle_timer->start();
    return handled;
}

void NumberedListWidget::scrollContentsBy(int dx, int dy) {
    QListWidget::scrollContentsBy(dx, dy);
    if (dy != 0)
        sync_rows(false);
}

void NumberedListWidget::changeEvent(QEvent* event) {
    QListWidget::changeEvent(event);
    // Items inserted from now on are measured in the new font and style.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        row_sizer.reset();
}
