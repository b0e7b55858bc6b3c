#include "row_sizer.h"

#include <QFontMetricsF>
#include <QGlyphRun>
#include <QLabel>
#include <QTextOption>
#include <algorithm>
#include <cmath>
#include <limits>

#include "clip_rendering.h"
#include "history_list.h"

using namespace clip_text;

namespace {

// Table entries: widths in 1/64 pixel (the text engine's own unit, so sums are exact), or one of
// these two marks.
constexpr qint32 kUnmeasured = std::numeric_limits<qint32>::min();
constexpr qint32 kNotSimple = kUnmeasured + 1;

// A label lays control characters (the tab among them) out in ways that a lone line does not
// show, tab stops for one: texts that hold them are measured on a real label.
bool is_control(char16_t c) {
    return c < 0x20 || (c >= 0x7F && c < 0xA0);
}

int pixels(qint64 units) {
    return int((units + 63) / 64);
}

} // namespace

RowSizer::RowSizer(QWidget* viewport)
    : probe(new NumberedRowWidget(1, QString())), advances(256, kUnmeasured), overhangs(256, 0),
      kernings(256 * 256, kUnmeasured) {
    // Built like the rows and kept hidden where they live, so fonts and styles resolve alike.
    probe->setParent(viewport);
    probe->hide();
    probe->ensurePolished();
    font = probe->text_label->font();
    empty_text = probe_text_size(QString());
    const QFontMetricsF digit_metrics(probe->num_label->font());
    for (char16_t digit = u'1'; digit <= u'9'; ++digit)
        uniform_digits = uniform_digits && digit_metrics.horizontalAdvance(QChar(digit)) ==
                                               digit_metrics.horizontalAdvance(QChar(u'0'));

    const Shape x = shape(QStringLiteral("x"));
    line_height = x.height;
    const QSize one_line = probe_text_size(QStringLiteral("x"));
    h_extra = one_line.width() - pixels(x.width);
    v_extra = one_line.height() - int(std::ceil(line_height));
    quick = true;
    const QString checks[] = {
        QStringLiteral("x\nx"), QStringLiteral("x\n\nx\n \t\n"),
        QStringLiteral("AV To fi Twww.example.com/T\n \u00e9t\u00e9 \u6f22\u5b57"),
        QString(64, u'x')};
    for (const QString& check : checks) {
        if (quick_text_size(check) != probe_text_size(check))
            quick = false;
    }
    probe->num_label->setText(QStringLiteral("1"));
    probe->text_label->setText(parse_clipboard_text(QStringLiteral("x")));
    const QSize number = probe->num_label->sizeHint();
    if (probe->sizeHint() !=
        QSize(number.width() + one_line.width(), std::max(number.height(), one_line.height())))
        quick = false;
}

RowSizer::~RowSizer() {
    delete probe;
}

QSize RowSizer::row_size(int number, const QString& text) {
    if (!quick) {
        probe->num_label->setText(QString::number(number));
        probe->text_label->setText(parse_clipboard_text(text));
        return probe->sizeHint();
    }
    const QSize n = number_size(number);
    const QSize t = text_size(text);
    return {n.width() + t.width(), std::max(n.height(), t.height())};
}

QSize RowSizer::text_size(const QString& text) {
    if (text.isEmpty())
        return empty_text;
    if (quick) {
        if (const std::optional<QSize> size = quick_text_size(text))
            return *size;
    }
    return probe_text_size(text);
}

QSize RowSizer::with_text_size(QSize hint, QSize measured, QSize actual) {
    return {hint.width() - measured.width() + actual.width(),
            std::max(number_size(1).height(), actual.height())};
}

QSize RowSizer::number_size(int number) {
    // In the number label's monospaced font all numbers of as many digits are as wide; should the
    // font not be monospaced after all, every number is measured.
    const QString digits = QString::number(number);
    const int key = uniform_digits ? int(digits.size()) : number;
    auto it = number_sizes.find(key);
    if (it == number_sizes.end()) {
        probe->num_label->setText(digits);
        it = number_sizes.insert(key, probe->num_label->sizeHint());
    }
    return *it;
}

QSize RowSizer::probe_text_size(const QString& text) {
    probe->text_label->setText(parse_clipboard_text(text));
    return probe->text_label->sizeHint();
}

RowSizer::Shape RowSizer::shape(const QString& text, const QList<QTextLayout::FormatRange>& formats,
                                bool count_glyphs) const {
    // One line as the label's document lays out a block: no wrapping, leading included.
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.setFormats(formats);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLeadingIncluded(true);
    layout.endLayout();
    Shape out;
    out.width = std::llround(line.naturalTextWidth() * 64);
    out.height = line.height();
    if (count_glyphs) {
        for (const QGlyphRun& run : layout.glyphRuns())
            out.glyphs += run.glyphIndexes().size();
    }
    return out;
}

qint32 RowSizer::advance(char16_t c) {
    qint32& entry = advances[c];
    if (entry == kUnmeasured) {
        const Shape alone = shape(QString(QChar(c)), {}, true);
        const QFontMetricsF metrics(font);
        const bool simple = !is_control(c) && c != 0xAD && metrics.inFont(QChar(c)) &&
                            alone.glyphs == 1 && alone.height == line_height;
        entry =
            simple ? qint32(std::llround(metrics.horizontalAdvance(QChar(c)) * 64)) : kNotSimple;
        // A line's width takes in how far its last glyph reaches past its advance.
        overhangs[c] = simple ? qint32(alone.width - entry) : 0;
    }
    return entry;
}

qint32 RowSizer::kerning(char16_t a, char16_t b) {
    qint32& entry = kernings[a * 256 + b];
    if (entry == kUnmeasured) {
        // Two glyphs or the pair is a ligature, whose neighbours kern differently.
        const QChar chars[] = {QChar(a), QChar(b)};
        const Shape pair = shape(QString(chars, 2), {}, true);
        entry = pair.glyphs == 2 ? qint32(pair.width - advance(a) - advance(b) - overhangs[b])
                                 : kNotSimple;
    }
    return entry;
}

std::optional<RowSizer::Shape> RowSizer::line_shape(QStringView line) {
    // The label shapes each address anchor apart from its neighbours (a format range of its
    // own): no kerning across an anchor's edges.
    QList<QTextLayout::FormatRange> anchors;
    for_each_address(line, [&anchors](qsizetype begin, qsizetype end) {
        QTextLayout::FormatRange range;
        range.start = int(begin);
        range.length = int(end - begin);
        range.format.setFontUnderline(true);
        anchors << range;
    });
    qint64 width = 0;
    bool simple = true;
    qsizetype next_anchor = 0;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const char16_t c = line[i].unicode();
        if (is_control(c))
            return std::nullopt;
        if (!simple)
            continue; // only looking for controls now
        bool at_edge = false;
        if (next_anchor < anchors.size()) {
            const QTextLayout::FormatRange& anchor = anchors[next_anchor];
            at_edge = i == anchor.start || i == anchor.start + anchor.length;
            if (i == anchor.start + anchor.length)
                ++next_anchor;
        }
        const qint32 a = c < 256 ? advance(c) : kNotSimple;
        const qint32 k =
            i > 0 && !at_edge && a != kNotSimple ? kerning(line[i - 1].unicode(), c) : 0;
        if (a == kNotSimple || k == kNotSimple)
            simple = false;
        else
            width += a + k;
    }
    if (simple)
        return Shape{width + overhangs[line.back().unicode()], line_height, 0};
    return shape(line.toString(), anchors);
}

std::optional<QSize> RowSizer::quick_text_size(QStringView text) {
    qint64 widest = 0;
    qreal height = 0;
    bool measured = true;
    for_each_line(text, [&](QStringView line) {
        if (!measured)
            return;
        if (is_blank(line)) {
            height += 2 * line_height;
            return;
        }
        const std::optional<Shape> s = line_shape(line);
        measured = s.has_value();
        if (measured) {
            widest = std::max(widest, s->width);
            height += s->height;
        }
    });
    if (!measured)
        return std::nullopt;
    return QSize(pixels(widest) + h_extra, int(std::ceil(height)) + v_extra);
}
