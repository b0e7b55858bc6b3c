#include "history_list.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QScopedValueRollback>
#include <QSizePolicy>
#include <QStringView>
#include <QTextDocument>

namespace {

const QString kBlankBlock = QStringLiteral(R"(<div style="margin: 0; padding: 0;"><br></div>)");
const QString kBlockOpen =
    QStringLiteral(R"(<div style="margin: 0; padding: 0; white-space: pre-wrap;">)");
const QString kBlockClose = QStringLiteral("</div>");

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

// The white-space set of clip text, written out: regex engines' \s sets differ from it and from
// each other (here U+001C..U+001F and U+0085 are white space, U+200B and U+FEFF are not).
constexpr bool is_clip_space(char16_t c) {
    if (c <= 0x20)
        return (c >= 0x09 && c <= 0x0D) || c >= 0x1C;
    if (c < 0x85)
        return false;
    switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// The caller takes CR LF as a single boundary.
constexpr bool is_line_boundary(char16_t c) {
    switch (c) {
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
        return true;
    default:
        return false;
    }
}

// Characters that end a web address: white space, '<', '>' and '"'.
constexpr bool ends_address(char16_t c) {
    return c == u'<' || c == u'>' || c == u'"' || is_clip_space(c);
}

bool has_prefix_at(QStringView s, qsizetype i, QStringView prefix) {
    return s.size() - i >= prefix.size() && s.sliced(i, prefix.size()) == prefix;
}

// Length of the address prefix ("http://", "https://" or "www.") at i, or 0.
qsizetype address_prefix_at(QStringView s, qsizetype i) {
    const char16_t c = s[i].unicode();
    if (c == u'h') {
        if (has_prefix_at(s, i, u"http://"))
            return 7;
        if (has_prefix_at(s, i, u"https://"))
            return 8;
    } else if (c == u'w' && has_prefix_at(s, i, u"www.")) {
        return 4;
    }
    return 0;
}

void append_escaped(QString& out, QStringView s) {
    const QChar* begin = s.data();
    const QChar* end = begin + s.size();
    const QChar* run = begin; // start of the pending stretch that needs no escaping
    for (const QChar* p = begin; p != end; ++p) {
        const char16_t c = p->unicode();
        if (c != u'&' && c != u'<' && c != u'>' && c != u'"' && c != u'\'')
            continue;
        out.append(run, p - run);
        switch (c) {
        case u'&':
            out.append(u"&amp;");
            break;
        case u'<':
            out.append(u"&lt;");
            break;
        case u'>':
            out.append(u"&gt;");
            break;
        case u'"':
            out.append(u"&quot;");
            break;
        default:
            out.append(u"&#x27;");
            break;
        }
        run = p + 1;
    }
    out.append(run, end - run);
}

void append_anchor(QString& out, QStringView url) {
    out.append(u"<a href=\"");
    if (url.startsWith(u"www."))
        out.append(u"http://");
    out.append(url);
    out.append(u"\" style=\"color: #0000EE; text-decoration: underline;\">");
    out.append(url);
    out.append(u"</a>");
}

// Anchors for the addresses of a line and the rest escaped. The stretches between the addresses are
// escaped on their own, so text in the clip that looks like an internal marker stays plain text.
void append_line_content(QString& out, QStringView line) {
    const qsizetype n = line.size();
    qsizetype copied = 0; // line[copied, i) is still to be escaped
    qsizetype i = 0;
    while (i < n) {
        const qsizetype prefix = address_prefix_at(line, i);
        if (prefix == 0) {
            ++i;
            continue;
        }
        qsizetype end = i + prefix;
        while (end < n && !ends_address(line[end].unicode()))
            ++end;
        if (end == i + prefix) { // a prefix alone is no address; look again one character on
            ++i;
            continue;
        }
        append_escaped(out, line.sliced(copied, i - copied));
        append_anchor(out, line.sliced(i, end - i));
        copied = i = end;
    }
    append_escaped(out, line.sliced(copied));
}

bool is_blank(QStringView line) {
    for (QChar c : line) {
        if (!is_clip_space(c.unicode()))
            return false;
    }
    return true;
}

} // namespace

QString parse_clipboard_text(const QString& text) {
    QString out;
    out.reserve(text.size() + text.size() / 4 + 64);
    const QStringView s(text);
    const qsizetype n = s.size();
    qsizetype start = 0;
    while (start < n) {
        qsizetype end = start;
        while (end < n && !is_line_boundary(s[end].unicode()))
            ++end;
        const QStringView line = s.sliced(start, end - start);
        if (is_blank(line)) {
            out.append(kBlankBlock);
        } else {
            out.append(kBlockOpen);
            append_line_content(out, line);
            out.append(kBlockClose);
        }
        // A boundary at the very end closes the last line without opening another.
        start = end + 1;
        if (end + 1 < n && s[end] == u'\r' && s[end + 1] == u'\n')
            ++start;
    }
    return out;
}

QString process_text_links(const QString& line_text) {
    QString out;
    out.reserve(line_text.size() + 32);
    append_line_content(out, line_text);
    return out;
}

QString format_strict_urls(const QString& url) {
    QString out;
    out.reserve(2 * url.size() + 80);
    append_anchor(out, url);
    return out;
}

namespace {

// A rich-text label lays its text out as soon as anything about its document changes: when it
// takes the text, the alignment and wrap mode, the frame margin and the text width, one full
// layout each, before the three measurements of its size hint (two layouts each) follow. A
// document with a null page size is not laid out until it gets a width, so the first layouts are
// skipped and the first width the label sets lays the text out. The label sets a width before
// anything reads a layout (size hints, painting, mouse handling), so the result is the same.
void defer_text_layout(QLabel* label) {
    if (auto* document = label->findChild<QTextDocument*>())
        document->setPageSize(QSizeF(0, 0));
}

} // namespace

LinkAwareLabel::LinkAwareLabel(QWidget* parent) : QLabel(parent) {}

void LinkAwareLabel::mousePressEvent(QMouseEvent* event) {
    press_pos = event->position().toPoint();
    QLabel::mousePressEvent(event);
}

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
    QWidget* row = parentWidget();
    QWidget* w = row;
    while (w && !qobject_cast<QListWidget*>(w))
        w = w->parentWidget();
    if (!w)
        return;
    auto* list = static_cast<QListWidget*>(w);
    // Widgets are looked up by model index, which stays quick in a long list (see _sync_numbers).
    const int n = list->count();
    for (int i = 0; i < n; ++i) {
        if (list->indexWidget(list->model()->index(i, 0)) == row) {
            QListWidgetItem* item = list->item(i);
            list->setCurrentItem(item);
            emit list->itemClicked(item);
            return;
        }
    }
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
    defer_text_layout(text_label);

    layout->addWidget(num_label);
    layout->addWidget(text_label);

    setStyleSheet(kRowStyle);
}

void NumberedRowWidget::update_number(int new_number) {
    num_label->setText(QString::number(new_number));
}

// Drops the repaint that a row or label asks for when it is shown while it lies outside the
// visible part of the list. The window's paint pass costs time for every sibling of every widget
// that asked, so showing thousands of rows at once made that pass quadratic. A row that is
// scrolled into view later is painted with the area that the scroll exposes.
class NumberedListWidget::OffscreenRepaintFilter : public QObject {
public:
    explicit OffscreenRepaintFilter(NumberedListWidget* list) : QObject(list), list(list) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        return event->type() == QEvent::UpdateLater && watched->isWidgetType() &&
               !list->shows_on_screen(static_cast<QWidget*>(watched));
    }

private:
    NumberedListWidget* list;
};

NumberedListWidget::NumberedListWidget(QWidget* parent)
    : QListWidget(parent), repaint_filter(new OffscreenRepaintFilter(this)) {
    setSelectionMode(QAbstractItemView::SingleSelection);
    setFocusPolicy(Qt::StrongFocus);
    setStyleSheet(kListStyle);
}

void NumberedListWidget::prepend_item(const QString& text) {
    insert_row(0, 1, text);
    _sync_numbers();
    scrollToTop();
}

void NumberedListWidget::append_item(const QString& text) {
    insert_row(count(), count() + 1, text);
}

void NumberedListWidget::append_items(const QStringList& texts) {
    for (const QString& text : texts)
        append_item(text);
}

void NumberedListWidget::insert_row(int row_index, int number, const QString& text) {
    auto* item = new QListWidgetItem;
    {
        const QScopedValueRollback guard(inserting_row, true);
        insertItem(row_index, item);
    }
    // Made inside the viewport, where setItemWidget would move it anyway: a row made without a
    // parent has its style worked out twice, once alone and once under the list's style sheet.
    auto* row = new NumberedRowWidget(number, text, viewport());
    setItemWidget(item, row);
    row->installEventFilter(repaint_filter);
    row->num_label->installEventFilter(repaint_filter);
    row->text_label->installEventFilter(repaint_filter);
    item->setSizeHint(row->sizeHint());
}

void NumberedListWidget::remove_item_at(int row_index) {
    if (row_index >= 0 && row_index < count())
        delete takeItem(row_index);
    _sync_numbers();
}

void NumberedListWidget::clear() {
    // The base list only schedules the row widgets for deletion. A reload clears and fills the
    // list in one go, so the old rows would still be alive beside the new ones: with a long
    // history that doubles the memory the rows take. They are destroyed here instead.
    const int n = count();
    for (int i = 0; i < n; ++i)
        delete indexWidget(model()->index(i, 0));
    QListWidget::clear();
}

void NumberedListWidget::_sync_numbers() {
    // By model index: looking a widget up by its item searches the list for every item whose
    // cached position went stale, which after an insertion at the top is every item.
    const int n = count();
    for (int i = 0; i < n; ++i) {
        auto* row = qobject_cast<NumberedRowWidget*>(indexWidget(model()->index(i, 0)));
        if (!row)
            continue;
        // A label asks for a repaint when its text changes; as with showing rows, thousands of
        // such requests from rows off screen would make the next paint pass quadratic.
        QLabel* label = row->num_label;
        const bool quiet = label->isVisible() && label->updatesEnabled() && !shows_on_screen(label);
        if (quiet)
            label->setAttribute(Qt::WA_UpdatesDisabled, true);
        row->update_number(i + 1);
        if (quiet)
            label->setAttribute(Qt::WA_UpdatesDisabled, false);
    }
}

bool NumberedListWidget::shows_on_screen(const QWidget* widget) {
    // Rows are placed first, so that their positions are the ones the next paint will use.
    executeDelayedItemsLayout();
    const QWidget* port = viewport();
    if (!port->isAncestorOf(widget))
        return true;
    return QRect(widget->mapTo(port, QPoint(0, 0)), widget->size()).intersects(port->rect());
}

void NumberedListWidget::updateEditorGeometries() {
    // The insertion has scheduled a layout pass, which places every row widget; until it runs
    // no row widget has moved.
    if (inserting_row)
        return;
    QListWidget::updateEditorGeometries();
}
