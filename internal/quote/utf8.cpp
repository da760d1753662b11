/*
 * Decodes UTF-8 strictly, one sequence at a time, and uses that decoder to copy valid sequences
 * and replace the bytes that fail.
 */
#include "internal/quote/utf8.h"

namespace volmar {

std::size_t DecodeUtf8(std::string_view s, char32_t& r) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  std::size_t n;
  char32_t v;
  char32_t min;
  // C0 and C1 could only begin overlong forms of ASCII, and F5 upwards would exceed U+10FFFF.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, v = c & 0x1f, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, v = c & 0x0f, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    v = (v << 6) | (b(i) & 0x3f);
  }
  // Catches what the first byte cannot show: E0 80 80 gives 0, below 0x800, and ED A0 80 gives the
  // surrogate 0xD800.
  if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  r = v;
  return n;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    char32_t r;
    std::size_t n = DecodeUtf8(s, r);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      // One byte at a time: E2 82 41 becomes two U+FFFD and "A".
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace volmar
