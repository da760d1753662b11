#pragma once
// Comparison of texts without regard to letter case, by Unicode simple case
// folding, one character at a time (no normalisation, no multi-character folds).

#include <string_view>

namespace volmar::setup {

// The simple case folding of one code point (itself when it has none).
char32_t SimpleFold(char32_t c);

// True when `a` and `b` have the same number of characters and each pair folds
// to the same character. Bytes that are not UTF-8 count as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace volmar::setup
