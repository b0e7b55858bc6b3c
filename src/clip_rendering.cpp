#include "clip_rendering.h"

using namespace clip_text;

namespace {

const QString kBlankBlock = QStringLiteral(R"(<div style="margin: 0; padding: 0;"><br></div>)");
const QString kBlockOpen =
    QStringLiteral(R"(<div style="margin: 0; padding: 0; white-space: pre-wrap;">)");
const QString kBlockClose = QStringLiteral("</div>");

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
    qsizetype copied = 0; // line[copied, begin) is still to be escaped
    for_each_address(line, [&](qsizetype begin, qsizetype end) {
        append_escaped(out, line.sliced(copied, begin - copied));
        append_anchor(out, line.sliced(begin, end - begin));
        copied = end;
    });
    append_escaped(out, line.sliced(copied));
}

} // namespace

QString parse_clipboard_text(const QString& text) {
    QString out;
    out.reserve(text.size() + text.size() / 4 + 64);
    for_each_line(text, [&out](QStringView line) {
        if (is_blank(line)) {
            out.append(kBlankBlock);
        } else {
            out.append(kBlockOpen);
            append_line_content(out, line);
            out.append(kBlockClose);
        }
    });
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
