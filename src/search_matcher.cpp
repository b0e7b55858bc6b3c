#include "search_matcher.h"

#include <QChar>
#include <cstring>
#include <memory>

namespace {

// The case folding of every unit that is not half of a surrogate pair (those fold as pairs),
// made once: a look-up here is several times faster than QChar's own. Folding keeps every code
// point in its plane, so a unit folds to one unit.
const char16_t* unit_folds() {
    static const std::unique_ptr<char16_t[]> table = [] {
        auto folds = std::make_unique<char16_t[]>(0x10000);
        for (char32_t c = 0; c < 0x10000; ++c)
            folds[c] = QChar::isSurrogate(c) ? char16_t(c) : char16_t(QChar::toCaseFolded(c));
        return folds;
    }();
    return table.get();
}

// Four UTF-16 units in one 64-bit word, one lane each.
constexpr quint64 kLanes = 0x0001000100010001ULL;

// Whether a lane of x is zero; may also flag a lane above a zero one, which costs a look only.
constexpr bool any_zero_lane(quint64 x) {
    return ((x - kLanes) & ~x & (kLanes << 15)) != 0;
}

} // namespace

FoldedMatcher::FoldedMatcher(const QString& folded_part) : part(folded_part) {
    if (part.isEmpty())
        return; // found in every text, without a look
    folds = unit_folds();
    if (part.front().isSurrogate())
        return;
    // Every unit that folds to the part's first: the unit itself, its capital, sometimes a sign
    // or two (U+212A KELVIN SIGN folds to "k").
    const char16_t first = part.front().unicode();
    for (char32_t c = 0; c < 0x10000; ++c) {
        if (folds[c] != first)
            continue;
        if (start_count == int(starts.size())) {
            start_count = 0; // too many to test at once: every unit is looked at
            return;
        }
        starts[size_t(start_count++)] = kLanes * c;
    }
}

// The unit at `i` of text.toCaseFolded(). The folded text lines up with the clip unit for unit (one
// letter at a time: "ß" stays "ß"); a surrogate folds with its partner, a lone one stays as it is
// (the folded copy makes it U+FFFD once something before it changed: only a query holding half a
// pair or U+FFFD could see the difference).
char16_t FoldedMatcher::folded_unit(QStringView text, qsizetype i) const {
    const char16_t c = text[i].unicode();
    if (!QChar::isSurrogate(c))
        return folds[c];
    if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate())
        return QChar::highSurrogate(
            QChar::toCaseFolded(QChar::surrogateToUcs4(c, text[i + 1].unicode())));
    if (QChar::isLowSurrogate(c) && i > 0 && text[i - 1].isHighSurrogate())
        return QChar::lowSurrogate(
            QChar::toCaseFolded(QChar::surrogateToUcs4(text[i - 1].unicode(), c)));
    return c;
}

bool FoldedMatcher::found_in(QStringView text) const {
    const qsizetype length = part.size();
    if (length == 0)
        return true;
    const qsizetype last_start = text.size() - length;
    const auto found_at = [&](qsizetype at) {
        for (qsizetype j = 0; j < length; ++j) {
            if (folded_unit(text, at + j) != part[j].unicode())
                return false;
        }
        return true;
    };
    qsizetype at = 0;
    if (start_count > 0) {
        // Four units at a time are passed over when none of them can start a match, which is
        // almost always.
        const char16_t* units = text.utf16();
        for (; at + 3 <= last_start; at += 4) {
            quint64 four;
            std::memcpy(&four, units + at, sizeof four);
            bool may_start = false;
            for (int k = 0; k < start_count && !may_start; ++k)
                may_start = any_zero_lane(four ^ starts[size_t(k)]);
            if (!may_start)
                continue;
            for (qsizetype k = at; k < at + 4; ++k) {
                if (found_at(k))
                    return true;
            }
        }
    }
    for (; at <= last_start; ++at) {
        if (found_at(at))
            return true;
    }
    return false;
}
