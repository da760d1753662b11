/*
 * Builds the quoted text from front to back: Quote decodes one code point, escapes it or copies
 * its bytes, then drops them from the view. IsPrintable decides between the two, by a range table
 * beyond ASCII, and AppendHex writes the digits of numeric escapes.
 */
#include "internal/quote/quote.h"

#include "internal/quote/utf8.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace volmar {
namespace {

struct Range {
  char32_t lo, hi;
};

constexpr Range kPrintable[] = {
#include "internal/quote/printable_table.inc"
};

bool IsPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  // The table must be sorted by lo without overlaps, so only the range before the first one
  // starting above r can hold it. With ranges 10-20 and 30-40, 25 steps back to 10-20 and fails on
  // hi.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const Range& x) { return v < x.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r <= it->hi;
}

void AppendHex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Highest digit first: four digits start at shift 12, so 0x200b gives "200b".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xf]);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    char32_t r = 0;
    const std::size_t n = DecodeUtf8(s, r);
    // Only one byte is dropped, so what follows a bad byte is decoded afresh: C3 28 becomes \xc3
    // and then "(".
    if (n == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintable(r)) {
      out.append(s.substr(0, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7f) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(n);
  }
  out.push_back('"');
  return out;
}

}  // namespace volmar
