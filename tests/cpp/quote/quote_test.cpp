/*
 * Feeds hand-picked byte strings to Quote and ToValidUtf8 and compares the results byte for byte.
 * Quote must give printable text in double quotes, while ToValidUtf8 must give well-formed UTF-8
 * by putting U+FFFD in place of bytes that don't decode. The two tests share no state and can run
 * in any order.
 */
#include "internal/quote/quote.h"

#include <gtest/gtest.h>

#include "internal/quote/utf8.h"

namespace volmar {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(Quote, Table) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"launcher/a.txt", R"("launcher/a.txt")"},
      {R"(..\evil.ps1)", R"("..\\evil.ps1")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a b:c", R"("a b:c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3(", R"("a\xc3(")"},                     // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                 // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"}, // beyond U+10FFFF
      {"Привет.txt", R"("Привет.txt")"},
      {"日本語", R"("日本語")"},
      {"e\xcc\x81", "\"e\xcc\x81\""},                 // combining mark stays
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // a real U+FFFD is printable
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space
      {"\xc2\x85", R"("\u0085")"},                   // C1 control
      {"\xc2\xad", R"("\u00ad")"},                   // soft hyphen (format)
      {"\xe2\x80\xae", R"("\u202e")"},               // right-to-left override
      {"\xe2\x80\xa8", R"("\u2028")"},               // line separator
      {"\xee\x80\x80", R"("\ue000")"},               // private use
      {"\xef\xbb\xbf", R"("\ufeff")"},               // byte-order mark
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},   // emoji (symbol)
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // language tag (format)
      {"\xf0\x90\x80\x8c", R"("\U0001000c")"},       // unassigned
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in;
}

TEST(Utf8, ToValidReplacesEachBadByte) {
  EXPECT_EQ(ToValidUtf8("ok"), "ok");
  // The literals are split because "\xffb" would be read as one hex escape.
  EXPECT_EQ(ToValidUtf8("a\xff" "b"), "a\xef\xbf\xbd" "b");
  // One replacement for each byte, not one for the whole sequence.
  EXPECT_EQ(ToValidUtf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(ToValidUtf8("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(ToValidUtf8("ſ€"), "ſ€");
}

}  // namespace
}  // namespace volmar
