#pragma once

#include <QFont>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QStringView>
#include <QTextLayout>
#include <optional>
#include <vector>

class NumberedRowWidget;
class QWidget;

// Works out the size hint a row would have, from its number and clip text, without building it.
// A row is its number label beside its text label. A number label's size depends only on the
// count of digits and is measured once per count. The text label is as wide as its widest line
// and as tall as its lines together (a blank line is a block holding a line break: two lines),
// plus fixed extras (padding, border, indent) taken from a real row, the probe. A line's width is
// the sum of its characters' advances and kerning when every character and every pair of them is
// a plain glyph of the label's own font; other lines are laid out with QTextLayout, as the label
// lays them out, address anchors as separate format ranges. Texts with control characters and
// the empty text (which a label shows as plain text) are measured on the probe.
//
// The sizer checks itself against the probe when it starts and measures everything on the probe
// if any check fails.
class RowSizer {
public:
    // The probe lives hidden in `viewport`, where the rows live.
    explicit RowSizer(QWidget* viewport);
    ~RowSizer();
    RowSizer(const RowSizer&) = delete;
    RowSizer& operator=(const RowSizer&) = delete;

    QSize row_size(int number, const QString& text);
    // The size hint of a text label showing the text.
    QSize text_size(const QString& text);
    // A row's size hint worked out with the text label size `measured`, given `actual` instead.
    QSize with_text_size(QSize hint, QSize measured, QSize actual);

private:
    struct Shape {
        qint64 width = 0; // 1/64 pixel
        qreal height = 0;
        qsizetype glyphs = 0;
    };

    Shape shape(const QString& text, const QList<QTextLayout::FormatRange>& formats = {},
                bool count_glyphs = false) const;
    QSize number_size(int number);
    QSize probe_text_size(const QString& text);
    std::optional<QSize> quick_text_size(QStringView text);
    std::optional<Shape> line_shape(QStringView line);
    qint32 advance(char16_t c);
    qint32 kerning(char16_t a, char16_t b);

    QPointer<NumberedRowWidget> probe;
    QFont font;
    bool quick = false; // quick measures agreed with the probe
    int h_extra = 0;
    int v_extra = 0;
    qreal line_height = 0;
    QSize empty_text;
    bool uniform_digits = true;     // all ten digits equally wide
    QHash<int, QSize> number_sizes; // by count of digits, or else by number
    std::vector<qint32> advances;   // by Latin-1 character
    std::vector<qint32> overhangs;  // likewise
    std::vector<qint32> kernings;   // by pair of Latin-1 characters
};
