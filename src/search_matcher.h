#pragma once

#include <QString>
#include <QStringView>
#include <array>

// Finds a case-folded text in texts as they stand: found_in(text) answers
// text.toCaseFolded().contains(folded_part) without making the folded copy. Made once per search.
class FoldedMatcher {
public:
    explicit FoldedMatcher(const QString& folded_part = {});
    const QString& folded_part() const { return part; }
    bool found_in(QStringView text) const;

private:
    char16_t folded_unit(QStringView text, qsizetype i) const;

    QString part;
    const char16_t* folds = nullptr; // the folding of each unit
    // The units that fold to the part's first, each in every lane of a word; none: every unit
    // of a text is looked at.
    std::array<quint64, 4> starts{};
    int start_count = 0;
};
