// Addresses, Base64, UTF-8 and integers as the update check reads them.
#include <gtest/gtest.h>

#include "internal/release/json.h"
#include "internal/release/text.h"
#include "internal/url/url.h"

namespace volmar::release {
namespace {

using namespace volmar::launcher;  // the https address parser

// Refused rows hold filler in the host, port and path columns, because the loop moves on before
// comparing them.
TEST(Url, AcceptsAndRefuses) {
  struct Row {
    const char* url;
    bool ok;
    const char* host;
    int port;
    const char* path;
  };
  // The accepted rows fix the defaults: without a port 443 is used, and an empty path becomes "/".
  // The query stays out of the path, so "/v1/x?y=1" gives "/v1/x", and the brackets around an IPv6
  // host are dropped. Ports 0 and 65536 sit just outside the accepted range, and the scheme must
  // be in lower case.
  const Row rows[] = {
      {"https://updates.example.test/", true, "updates.example.test", 443, "/"},
      {"https://updates.example.test", true, "updates.example.test", 443, "/"},
      {"https://127.0.0.1:8443/v1/x?y=1", true, "127.0.0.1", 8443, "/v1/x"},
      {"https://[::1]:9/a", true, "::1", 9, "/a"},
      {"http://updates.example.test/", false, "", 0, ""},
      {"HTTPS://updates.example.test/", false, "", 0, ""},
      {"https://user@updates.example.test/", false, "", 0, ""},
      {"https://user:pw@updates.example.test/", false, "", 0, ""},
      {"https://updates.example.test/#top", false, "", 0, ""},
      {"https:///path", false, "", 0, ""},
      {"https://host:/", false, "", 0, ""},
      {"https://host:0/", false, "", 0, ""},
      {"https://host:65536/", false, "", 0, ""},
      {"https://ho st/", false, "", 0, ""},
      {"https://host/a b", false, "", 0, ""},
      {"https://host\\@evil/", false, "", 0, ""},
      {"https://h\xC3\xB6st/", false, "", 0, ""},
      {"//host/", false, "", 0, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.url);
    const auto u = ParseHttpsUrl(r.url);
    // The assertion ends the test on a mismatch, so the optional is not dereferenced when it is
    // empty.
    ASSERT_EQ(u.has_value(), r.ok);
    if (!r.ok) continue;
    EXPECT_EQ(u->host, r.host);
    EXPECT_EQ(u->port, r.port);
    EXPECT_EQ(u->path, r.path);
  }
  // A spelled-out 443 equals the default port, and the differing paths play no part.
  EXPECT_TRUE(SameAuthority(*ParseHttpsUrl("https://updates.example.test/"), *ParseHttpsUrl("https://updates.example.test:443/x")));
  EXPECT_FALSE(SameAuthority(*ParseHttpsUrl("https://Updates.Example.test/"), *ParseHttpsUrl("https://updates.example.test/x")))
      << "the host is compared exactly";
  EXPECT_FALSE(SameAuthority(*ParseHttpsUrl("https://a.test/"), *ParseHttpsUrl("https://a.test:444/")));
}

TEST(Base64, CanonicalOnly) {
  for (std::size_t n = 0; n < 8; ++n) {
    std::vector<std::uint8_t> bytes(n);
    // The values wrap past 255, giving 250, 31, 68 and so on, so high and low bytes are mixed.
    // Lengths 0 to 7 cover each amount of padding, including none.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 250);
    const std::string text = Base64Encode(bytes);
    EXPECT_EQ(Base64DecodeCanonical(text), bytes) << text;
  }
  // "QR==" has valid characters and length, but R is 17, binary 010001, and its last four bits
  // fall outside the single decoded byte. They must be zero, as in "QQ==", or two texts would
  // decode to the same bytes.
  for (const char* bad : {"QQ", "QQ=", "QQ===", "QR==", "QUI=A", "Q===", "QUJD\n", " QUJD", "QU=D", "QUJ-", "QUJ_"}) {
    EXPECT_FALSE(Base64DecodeCanonical(bad).has_value()) << bad;
  }
}

TEST(Utf8, StrictDecoding) {
  EXPECT_TRUE(IsStrictUtf8("plain"));
  EXPECT_TRUE(IsStrictUtf8("\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"));
  EXPECT_TRUE(IsStrictUtf8("\xF0\x9F\x98\x80"));
  // In order: overlong forms of two and three bytes, the surrogate U+D800, U+110000 just past the
  // last code point, a lead byte cut short, a lone continuation byte, and a byte UTF-8 does not
  // use.
  for (const char* bad : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xD0", "\x80", "\xFF"}) {
    EXPECT_FALSE(IsStrictUtf8(bad)) << testing::PrintToString(bad);
  }
}

TEST(JsonIntegers, AsWritten) {
  struct Row {
    const char* json;
    JsonInteger expected;
    std::uint64_t value;
  };
  // The number is judged by its text, so "1.0" and "1e2" are no integers although their values are
  // whole. The 23-digit row fits no 64-bit type and must be reported as out of range instead of
  // wrapping.
  const Row rows[] = {
      {"1", JsonInteger::Ok, 1},
      {"9007199254740991", JsonInteger::Ok, 9007199254740991ULL},
      {"9007199254740992", JsonInteger::OutOfRange, 0},
      {"99999999999999999999999", JsonInteger::OutOfRange, 0},
      {"0", JsonInteger::OutOfRange, 0},
      {"-1", JsonInteger::OutOfRange, 0},
      {"1.0", JsonInteger::NotInteger, 0},
      {"1e2", JsonInteger::NotInteger, 0},
      {"\"1\"", JsonInteger::NotInteger, 0},
      {"true", JsonInteger::NotInteger, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.json);
    JsonValue v;
    // ParseJson returns an error that tests true on failure, so ASSERT_FALSE means the text was
    // parsed.
    ASSERT_FALSE(ParseJson(r.json, {100, 4}, v));
    std::uint64_t out = 0;
    EXPECT_EQ(ReadJsonInteger(v, 1, 9007199254740991ULL, out), r.expected);
    if (r.expected == JsonInteger::Ok) {
      EXPECT_EQ(out, r.value);
    }
  }
}

TEST(Json, RefusesTrailingContentAndKeepsMemberOrder) {
  JsonValue v;
  EXPECT_TRUE(ParseJson("{} {}", {100, 4}, v));
  // The explicit length keeps the NUL and what follows in the view. Built from a plain pointer, it
  // would end at the NUL and hold a valid "{}".
  EXPECT_TRUE(ParseJson(std::string_view("{}\0{}", 5), {100, 4}, v)) << "a NUL byte ends nothing";
  EXPECT_TRUE(ParseJson(std::string_view("\"a\0\"", 4), {100, 4}, v));
  ASSERT_FALSE(ParseJson(" {\"b\":1,\"a\":[true,null,\"x\"]} ", {100, 4}, v));
  ASSERT_EQ(v.members.size(), 2u);
  // "b" was written first and stays first, so members are not sorted by name.
  EXPECT_EQ(v.members[0].first, "b");
  ASSERT_NE(v.find("a"), nullptr);
  EXPECT_EQ(v.find("a")->items.size(), 3u);
  EXPECT_TRUE(ParseJson("\"abc\"", {2, 4}, v)) << "longer than the character limit";
}

TEST(Json, EscapesThatMakeNoUtf8AreRefused) {
  struct Case {
    const char* json;
    bool ok;
  };
  // Raw strings leave the backslashes for the parser, which must decode the escapes itself.
  const Case cases[] = {
      {R"("\ud83d\ude00")", true},           // a surrogate pair
      {R"("\ud799")", true},                  // just below the surrogates
      {R"("\ud799\udc00")", false},          // a lone low surrogate after it
      {R"("\udc00")", false},
      {R"({"\udfff": 1})", false},            // in a member name too
      {R"("\ud800")", false},                 // a lone high surrogate
      {R"("\ud800\u0041")", false},
  };
  for (const Case& c : cases) {
    JsonValue v;
    const Error err = ParseJson(c.json, {100, 4}, v);
    EXPECT_EQ(!err, c.ok) << c.json;
    // Testing err again avoids reading a message from an empty error when the expectation above
    // has already failed.
    if (!c.ok && err) {
      EXPECT_NE(err.text().find("JSON"), std::string::npos) << c.json;
    }
  }
}

}  // namespace
}  // namespace volmar::release
