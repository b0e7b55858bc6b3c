#include "popup.h"

#include <QCursor>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QScreen>
#include <QSortFilterProxyModel>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <utility>

#include "history_list.h"
#include "preferences.h"
#include "search_matcher.h"

namespace {

// Rows of the popup: a clip's number beside one or two of its lines.
constexpr int row_padding = 5;
constexpr int number_gap = 8;
// Units of a line looked at, and of a clip searched for lines: more than a row can show.
constexpr qsizetype line_units = 400;
constexpr qsizetype scan_units = 4000;
constexpr int note_ms = 2500;

const QColor text_colour(0x22, 0x22, 0x22);
const QColor unsent_colour(0x9E, 0x9E, 0x9E);
const QColor number_colour(0xb8, 0xb8, 0xb8);
const QColor selected_colour(0xe2, 0xee, 0xff);
const QColor hover_colour(0xf2, 0xf7, 0xff);
const QColor rule_colour(0xe8, 0xe8, 0xe8);

// The first two lines of a clip that hold more than blanks, tabs as spaces.
QStringList shown_lines(const QString& clip) {
    QStringList lines;
    const QStringView text = QStringView(clip).left(scan_units);
    qsizetype start = 0;
    while (lines.size() < 2 && start < text.size()) {
        qsizetype end = text.indexOf(u'\n', start);
        if (end < 0)
            end = text.size();
        const QStringView line = text.mid(start, std::min(end - start, line_units));
        start = end + 1;
        if (line.trimmed().isEmpty())
            continue;
        QString shown = line.toString();
        for (QChar& c : shown) {
            if (c.category() == QChar::Other_Control)
                c = u' ';
        }
        lines << shown;
    }
    return lines;
}

// Asks the list for its clips still to come: it asks its source for all of them at once.
void bring_all_clips(NumberedListWidget* list) {
    if (list->pending_count() > 0)
        (void)list->text_at(list->count() - 1);
}

} // namespace

// The main list's rows that the popup's search shows, with the main search's rules. Rows whose
// clips are still to come (a long history going in) are fetched before a filter reads them;
// a filter never reads them in the middle of the model's own work.
class PopupRows : public QSortFilterProxyModel {
public:
    PopupRows(NumberedListWidget* list, QObject* parent)
        : QSortFilterProxyModel(parent), list(list) {
        setSourceModel(list->model());
    }

    void set_filter(const QString& text) {
        if (text == filter)
            return;
        if (!text.isEmpty())
            bring_all_clips(list);
        filter = text;
        matcher = FoldedMatcher(text.toCaseFolded());
        // Every row read again in one pass; invalidateFilter() would take out each run of rows
        // the text hides on its own, with a signal and a move of the proxy's table each.
        invalidate();
    }

    int position_of(int shown_row) const { return mapToSource(index(shown_row, 0)).row(); }

    bool still_to_come(int position) const {
        return list->pending_count() > 0 && position >= list->count() - list->pending_count();
    }

    // Fetches the clips still to come once the event loop is back, then shows them.
    void want_clips() const {
        if (fetch_queued)
            return;
        fetch_queued = true;
        auto* self = const_cast<PopupRows*>(this);
        QTimer::singleShot(0, self, [self] {
            self->fetch_queued = false;
            bring_all_clips(self->list);
            if (!self->filter.isEmpty())
                self->invalidate();
            else if (self->rowCount() > 0)
                emit self->dataChanged(self->index(0, 0), self->index(self->rowCount() - 1, 0));
        });
    }

    QVariant data(const QModelIndex& index, int role) const override {
        if ((role != Qt::DisplayRole && role != Qt::UserRole) || !index.isValid())
            return QSortFilterProxyModel::data(index, role);
        const int position = mapToSource(index).row();
        if (role == Qt::UserRole)
            return position + 1;
        return still_to_come(position) ? QVariant() : QVariant(list->text_at(position));
    }

protected:
    bool filterAcceptsRow(int position, const QModelIndex&) const override {
        if (filter.isEmpty())
            return true;
        if (still_to_come(position)) {
            want_clips();
            return false;
        }
        return matcher.found_in(list->text_at(position));
    }

private:
    NumberedListWidget* list;
    QString filter;
    FoldedMatcher matcher;
    mutable bool fetch_queued = false;
};

namespace {

// Draws a row: the clip's number in the whole history, then its first one or two lines, cut
// to the row's width; a clip the backend has not stored yet in grey.
class PopupRowDelegate : public QStyledItemDelegate {
public:
    PopupRowDelegate(NumberedListWidget* list, PopupRows* rows, QObject* parent)
        : QStyledItemDelegate(parent), list(list), rows(rows),
          number_font(QFontDatabase::systemFont(QFontDatabase::FixedFont)) {
        number_font.setPixelSize(11);
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        // Narrow: the view makes each row as wide as itself.
        return {1, 2 * QFontMetrics(option.font).lineSpacing() + 2 * row_padding};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const int position = rows->mapToSource(index).row();
        const QRect rect = option.rect;
        painter->save();
        if (option.state & QStyle::State_Selected)
            painter->fillRect(rect, selected_colour);
        else if (option.state & QStyle::State_MouseOver)
            painter->fillRect(rect, hover_colour);
        painter->setPen(rule_colour);
        painter->drawLine(rect.bottomLeft(), rect.bottomRight());

        // As wide as the largest number of the history, so that the texts line up.
        const QFontMetrics number_metrics(number_font);
        const int number_width =
            number_metrics.horizontalAdvance(QString(QString::number(list->count()).size(), u'9'));
        const QRect inner = rect.adjusted(row_padding, row_padding, -row_padding, -row_padding);
        const QFontMetrics text_metrics(option.font);
        painter->setFont(number_font);
        painter->setPen(number_colour);
        painter->drawText(QRect(inner.left(), inner.top(), number_width, text_metrics.height()),
                          Qt::AlignRight | Qt::AlignVCenter, QString::number(position + 1));

        const int text_left = inner.left() + number_width + number_gap;
        const int text_width = inner.right() - text_left;
        if (rows->still_to_come(position)) {
            rows->want_clips();
        } else {
            painter->setFont(option.font);
            painter->setPen(list->id_at(position) < 0 ? unsent_colour : text_colour);
            const QStringList lines = shown_lines(list->text_at(position));
            for (qsizetype i = 0; i < lines.size(); ++i) {
                const QString line = text_metrics.elidedText(lines[i], Qt::ElideRight, text_width);
                painter->drawText(text_left,
                                  inner.top() + int(i) * text_metrics.lineSpacing() +
                                      text_metrics.ascent(),
                                  line);
            }
        }
        painter->restore();
    }

private:
    NumberedListWidget* list;
    PopupRows* rows;
    QFont number_font;
};

} // namespace

Popup::Popup(NumberedListWidget* list, std::function<void(int)> copy_back, QWidget* parent)
    : QFrame(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), list(list),
      copy_back(std::move(copy_back)), field(new QLineEdit(this)), view(new QListView(this)),
      rows(new PopupRows(list, this)), paste_back(new PasteBack(this)),
      note(new QLabel(this, Qt::ToolTip | Qt::FramelessWindowHint)), note_timer(new QTimer(this)) {
    setObjectName(QStringLiteral("popup"));
    setWindowTitle(QStringLiteral("Vantrel Cloud"));
    // Without the window manager's frame, an edge of its own.
    setFrameStyle(QFrame::Box | QFrame::Plain);
    setFixedSize(fixed_size);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(6);
    field->setObjectName(QStringLiteral("popup_search_field"));
    field->setPlaceholderText(QStringLiteral("Search history..."));
    field->installEventFilter(this);
    layout->addWidget(field);

    view->setObjectName(QStringLiteral("popup_list"));
    view->setModel(rows);
    view->setItemDelegate(new PopupRowDelegate(list, rows, view));
    // Every row is as tall as two lines: the view lays out 10,000 rows without asking each.
    view->setUniformItemSizes(true);
    view->setFocusPolicy(Qt::NoFocus); // the keys stay in the search field
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setMouseTracking(true);
    layout->addWidget(view);

    connect(field, &QLineEdit::textChanged, this, [this](const QString& text) {
        rows->set_filter(text);
        set_current(0);
    });
    // A history that was empty, or cleared and filled again (a wipe elsewhere), gets a current
    // row again.
    connect(rows, &QAbstractItemModel::rowsInserted, this, [this] {
        if (!view->currentIndex().isValid())
            set_current(0);
    });
    connect(view, &QListView::clicked, this,
            [this](const QModelIndex& index) { choose(index.row(), Choice::Paste); });
    // Qt takes a window's loss of the focus for real only a moment later (a focus that comes
    // back at once is no change). Opened again within that moment (Esc, then the shortcut at
    // once), the popup's window is still Qt's focus window from before: Qt never activates the
    // popup again, so it is not deactivated either when the focus goes elsewhere. Its window
    // ceasing to be the focus window closes it then.
    connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* focused) {
        const bool had_focus = focus_is_ours;
        focus_is_ours = focused && focused == windowHandle();
        if (had_focus && !focus_is_ours && isVisible())
            close_popup(false);
    });

    note->setObjectName(QStringLiteral("popup_note"));
    note->setAttribute(Qt::WA_ShowWithoutActivating);
    note->setStyleSheet(QStringLiteral(
        "QLabel { background: #333333; color: white; padding: 6px 10px; border-radius: 4px; }"));
    note_timer->setSingleShot(true);
    note_timer->setInterval(note_ms);
    connect(note_timer, &QTimer::timeout, note, &QWidget::hide);
    connect(paste_back, &PasteBack::finished, this, &Popup::show_note);
}

Popup::~Popup() = default;

QRect Popup::place(QPoint pointer, QSize size, const QRect& area) {
    QRect placed(pointer, size);
    if (placed.right() > area.right())
        placed.moveRight(area.right());
    if (placed.bottom() > area.bottom())
        placed.moveBottom(area.bottom());
    // A screen smaller than the popup shows its top left part.
    if (placed.left() < area.left())
        placed.moveLeft(area.left());
    if (placed.top() < area.top())
        placed.moveTop(area.top());
    return placed;
}

void Popup::open() {
    if (isVisible()) {
        raise();
        activateWindow();
        field->setFocus(Qt::ActiveWindowFocusReason);
        return;
    }
    note_timer->stop();
    note->hide();
    paste_back->remember();
    const QPoint pointer = QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(pointer);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen)
        move(place(pointer, size(), screen->availableGeometry()).topLeft());
    set_current(0);
    show();
    raise();
    activateWindow();
    field->setFocus(Qt::ActiveWindowFocusReason);
}

void Popup::set_current(int shown_row) {
    const QModelIndex index = rows->index(shown_row, 0);
    view->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    if (index.isValid())
        view->scrollTo(index);
}

void Popup::move_current(int key) {
    const int count = rows->rowCount();
    if (count == 0)
        return;
    const int current = view->currentIndex().isValid() ? view->currentIndex().row() : -1;
    const int row_height = std::max(1, view->visualRect(rows->index(0, 0)).height());
    const int page = std::max(1, view->viewport()->height() / row_height - 1);
    int target = current;
    switch (key) {
    case Qt::Key_Up:
        target = current - 1;
        break;
    case Qt::Key_Down:
        target = current + 1;
        break;
    case Qt::Key_PageUp:
        target = current - page;
        break;
    case Qt::Key_PageDown:
        target = current + page;
        break;
    case Qt::Key_Home:
        target = 0;
        break;
    case Qt::Key_End:
        target = count - 1;
        break;
    default:
        break;
    }
    set_current(std::clamp(target, 0, count - 1));
}

void Popup::choose(int shown_row, Choice how) {
    // One choice at a time: the first may still wait for the desktop to take its copy.
    if (choosing || shown_row < 0 || shown_row >= rows->rowCount())
        return;
    const int position = rows->position_of(shown_row);
    // Read when it is needed: the settings dialog writes it as the user clicks.
    const Preferences preferences = Preferences::load(Preferences::default_path());
    const bool paste = how == Choice::Paste && preferences.paste_after_choosing;
    note_keys = PasteBack::keys_from_text(preferences.paste_keys);
    const PasteBack::Keys keys = paste ? note_keys : PasteBack::Keys::None;
    // While the popup still has the focus: in a Wayland session the compositor takes a copy
    // made in Xwayland only from the window it has given the focus, and not while the focus
    // moves on.
    choosing = true;
    paste_back->copy_then(
        [&] {
            copy_back(position);
            emit chosen(position, paste);
        },
        [this, keys] {
            choosing = false;
            hide();
            paste_back->give_back(keys);
        });
}

void Popup::close_popup(bool give_focus_back) {
    if (!isVisible())
        return;
    hide();
    if (give_focus_back)
        paste_back->give_back(PasteBack::Keys::None);
}

void Popup::show_note(PasteBack::Outcome outcome) {
    if (outcome != PasteBack::Outcome::Manual)
        return;
    note->setText(QStringLiteral("Copied: press %1").arg(PasteBack::text_of(note_keys)));
    note->adjustSize();
    const QPoint pointer = QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(pointer);
    const QRect area = screen ? screen->availableGeometry() : QRect(pointer, note->size());
    note->move(place(pointer + QPoint(12, 16), note->size(), area).topLeft());
    note->show();
    note_timer->start();
}

bool Popup::eventFilter(QObject* watched, QEvent* event) {
    if (watched != field || event->type() != QEvent::KeyPress)
        return QFrame::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
    const int current = view->currentIndex().isValid() ? view->currentIndex().row() : -1;
    switch (key->key()) {
    case Qt::Key_Escape:
        close_popup(true);
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (modifiers == Qt::NoModifier)
            choose(current, Choice::Paste);
        else if (modifiers == Qt::ShiftModifier)
            choose(current, Choice::Copy);
        return true;
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End:
        if (modifiers != Qt::NoModifier)
            break;
        move_current(key->key());
        return true;
    default:
        if (modifiers == Qt::AltModifier && key->key() >= Qt::Key_1 && key->key() <= Qt::Key_9) {
            choose(key->key() - Qt::Key_1, Choice::Paste);
            return true;
        }
        break;
    }
    return QFrame::eventFilter(watched, event);
}

void Popup::changeEvent(QEvent* event) {
    QFrame::changeEvent(event);
    // Another window took the focus: a click elsewhere, a switch of windows.
    if (event->type() == QEvent::ActivationChange && isVisible() && !isActiveWindow())
        close_popup(false);
}

void Popup::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    // The next opening starts from the whole history; the work is done now, not then.
    field->clear();
}
