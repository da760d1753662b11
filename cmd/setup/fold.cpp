/*
 * Compares two UTF-8 texts in step, one decoded character at a time, folding only where the
 * characters differ. ASCII is folded by arithmetic, the rest through a table.
 */
#include "cmd/setup/fold.h"

#include <algorithm>
#include <iterator>

#include "internal/platform/utf16.h"

namespace volmar::setup {

namespace {

struct FoldPair {
  char32_t from;
  char32_t to;
};

// Must stay sorted by ascending `from`, or the binary search in SimpleFold misses entries.
constexpr FoldPair kFolds[] = {
#include "cmd/setup/fold_table.inc"
};

}  // namespace

char32_t SimpleFold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
  auto it = std::lower_bound(std::begin(kFolds), std::end(kFolds), c,
                             [](const FoldPair& p, char32_t v) { return p.from < v; });
  return (it != std::end(kFolds) && it->from == c) ? it->to : c;
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t x = platform::DecodeUtf8(a, i);
    char32_t y = platform::DecodeUtf8(b, j);
    if (x != y && SimpleFold(x) != SimpleFold(y)) return false;
  }
  // False when one text is only the beginning of the other.
  return i == a.size() && j == b.size();
}

}  // namespace volmar::setup
