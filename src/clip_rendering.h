#pragma once

#include <QString>
#include <QStringView>

// Rich text of one clip: one block per line, web addresses as anchors, everything else escaped.
QString parse_clipboard_text(const QString& text);
// The link pass over one non-blank line: the line's block content.
QString process_text_links(const QString& line_text);
// The anchor of one matched web address.
QString format_strict_urls(const QString& url);

// How the rendering reads a clip: its lines, its blank lines and its web addresses. The row sizing
// reads clips by the same rules, so that it works out the size of exactly what is shown.
namespace clip_text {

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

inline bool has_prefix_at(QStringView s, qsizetype i, QStringView prefix) {
    return s.size() - i >= prefix.size() && s.sliced(i, prefix.size()) == prefix;
}

// Length of the address prefix ("http://", "https://" or "www.") at i, or 0.
inline qsizetype address_prefix_at(QStringView s, qsizetype i) {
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

// Calls found(begin, end) for each web address of a line, left to right.
template <typename F> void for_each_address(QStringView line, F&& found) {
    const qsizetype n = line.size();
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
        found(i, end);
        i = end;
    }
}

// Calls each(line) for each line of a clip. A boundary at the very end closes the last line
// without opening another, and CR LF is one boundary.
template <typename F> void for_each_line(QStringView s, F&& each) {
    const qsizetype n = s.size();
    qsizetype start = 0;
    while (start < n) {
        qsizetype end = start;
        while (end < n && !is_line_boundary(s[end].unicode()))
            ++end;
        each(s.sliced(start, end - start));
        start = end + 1;
        if (end + 1 < n && s[end] == u'\r' && s[end + 1] == u'\n')
            ++start;
    }
}

inline bool is_blank(QStringView line) {
    for (QChar c : line) {
        if (!is_clip_space(c.unicode()))
            return false;
    }
    return true;
}

} // namespace clip_text
