// Clip rendering: any text (as UTF-8, invalid sequences included) becomes rich text whose only
// markup is the renderer's own blocks, line breaks and anchors; everything else is escaped.

#include "history_list.h"

#include <QString>
#include <cstdint>
#include <cstdlib>

namespace {

const QString block_open =
    QStringLiteral(R"(<div style="margin: 0; padding: 0; white-space: pre-wrap;">)");
const QString blank_block = QStringLiteral(R"(<div style="margin: 0; padding: 0;"><br></div>)");
const QString block_close = QStringLiteral("</div>");
const QString anchor_open = QStringLiteral(R"(<a href=")");
const QString anchor_middle =
    QStringLiteral(R"(" style="color: #0000EE; text-decoration: underline;">)");
const QString anchor_close = QStringLiteral("</a>");

bool markup_char(QChar c) {
    return c == u'<' || c == u'>' || c == u'"';
}

// The length of the text up to the next markup character.
qsizetype plain_run(QStringView s, qsizetype i) {
    qsizetype j = i;
    while (j < s.size() && !markup_char(s[j]))
        ++j;
    return j - i;
}

// Blocks of escaped text and anchors, nothing else.
bool well_formed(QStringView s) {
    qsizetype i = 0;
    while (i < s.size()) {
        if (s.sliced(i).startsWith(blank_block)) {
            i += blank_block.size();
            continue;
        }
        if (!s.sliced(i).startsWith(block_open))
            return false;
        i += block_open.size();
        for (;;) {
            i += plain_run(s, i);
            if (s.sliced(i).startsWith(block_close)) {
                i += block_close.size();
                break;
            }
            if (!s.sliced(i).startsWith(anchor_open))
                return false;
            i += anchor_open.size();
            i += plain_run(s, i);
            if (!s.sliced(i).startsWith(anchor_middle))
                return false;
            i += anchor_middle.size();
            i += plain_run(s, i);
            if (!s.sliced(i).startsWith(anchor_close))
                return false;
            i += anchor_close.size();
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString html = parse_clipboard_text(text);
    if (!well_formed(html))
        abort();
    return 0;
}
