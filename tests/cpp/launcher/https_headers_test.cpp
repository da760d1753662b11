// The header fields that a resumed download and Retry-After rest on, as both
// HTTPS clients read and write them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/platform/https_headers.h"

namespace volmar::platform {
namespace {

// The local clock that the rows assume unless they say otherwise. It falls exactly on midnight, so
// expected values are easy to derive: a Retry-After date of 00:05:00 that day must give 300.
constexpr std::int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z
// The same instant in all three HTTP date forms below. Rows that count from it use round offsets,
// such as 08:51:37 for 120 seconds.
constexpr std::int64_t kRfcExample = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// Checks that a Content-Range value is parsed whole or refused whole. The unit may be in any
// letter case and blanks around the value are dropped, but inside it exactly one space after the
// unit is accepted.
TEST(HttpsHeadersTest, ContentRange) {
  struct Row {
    std::string value;
    // Two levels of "nothing" meet here: an empty optional means the value was refused, while a
    // ContentRange whose last member is nullopt was accepted with an unknown length, written as
    // "*".
    std::optional<ContentRange> expected;
  };
  // Both offsets are inclusive, so the last one must be below the length: 100-199/200 ends on the
  // final byte, while 0-10/10 names an eleventh byte of ten. For the same reason the largest last
  // offset beside a known length is 18446744073709551614, one less than the largest 64-bit length.
  // A number one past 64 bits is refused even when the length is "*", so it can't wrap round to a
  // small offset.
  const std::vector<Row> rows = {
      {"bytes 0-0/1", ContentRange{0, 0, 1}},
      {"bytes 100-199/200", ContentRange{100, 199, 200}},
      {"bytes 5-9/*", ContentRange{5, 9, std::nullopt}},
      {"Bytes 1-2/3", ContentRange{1, 2, 3}},  // the unit in any letter case
      {" bytes 1-2/3\t", ContentRange{1, 2, 3}},
      {"bytes 0-18446744073709551614/18446744073709551615", ContentRange{0, 18446744073709551614u,
                                                                         18446744073709551615u}},
      {"bytes 007-8/9", ContentRange{7, 8, 9}},
      // Malformed.
      {"", std::nullopt},
      {"bytes", std::nullopt},
      {"bytes ", std::nullopt},
      {"bytes 0-1", std::nullopt},
      {"bytes 0-1/", std::nullopt},
      {"bytes */100", std::nullopt},  // unsatisfied: no range
      {"bytes -1/5", std::nullopt},
      {"bytes 1-/5", std::nullopt},
      {"bytes  1-2/3", std::nullopt},
      {"bytes 1 -2/3", std::nullopt},
      {"bytes 1- 2/3", std::nullopt},
      {"bytes 1-2 /3", std::nullopt},
      {"bytes 1-2/ 3", std::nullopt},
      {"bytes=1-2/3", std::nullopt},
      {"items 1-2/3", std::nullopt},
      {"bytes +1-2/3", std::nullopt},
      {"bytes 1-2/3/4", std::nullopt},
      {"bytes 1-2-3/4", std::nullopt},
      {"bytes 0x1-2/3", std::nullopt},
      {"bytes 1-2,4-5/9", std::nullopt},
      {"bytes 1-2/3\r\nX-Other: 1", std::nullopt},
      // Not a range of the resource.
      {"bytes 5-4/10", std::nullopt},   // last before first
      {"bytes 0-10/10", std::nullopt},  // last beyond the length
      {"bytes 0-0/0", std::nullopt},
      // Numbers that no 64-bit count holds.
      {"bytes 0-18446744073709551616/*", std::nullopt},
      {"bytes 18446744073709551616-18446744073709551617/*", std::nullopt},
      {"bytes 0-1/18446744073709551616", std::nullopt},
      {"bytes 0-1/99999999999999999999999999", std::nullopt},
  };
  for (const Row& row : rows) {
    // The rows share one expectation, so the trace tells which value failed. EXPECT_EQ doesn't end
    // the test, and the remaining rows still run.
    SCOPED_TRACE(row.value);
    EXPECT_EQ(ParseContentRange(row.value), row.expected);
  }
}

// Covers the three date forms and how strictly each is read: names in their exact case, fixed
// digit counts, GMT as the zone, and a weekday that fits the date. 6 November 1994 was a Sunday,
// so the same date under "Mon" is refused.
TEST(HttpsHeadersTest, HttpDate) {
  struct Row {
    std::string value;
    // Zero and negative results are real instants: 1969-12-31 23:59:59 gives -1. Failure therefore
    // has to be an empty optional and not a special number.
    std::optional<std::int64_t> expected;
    // Matters for the form with two-digit years, where the century is chosen from the clock. Rows
    // that leave it out are read as seen from kNow.
    std::int64_t localNow = kNow;
  };
  // Seen from 2026, the year 76 is read as 2076, exactly 50 years ahead and still allowed; 77
  // would be 51 years ahead in 2077, so it falls back to 1977. Second 60 is accepted and runs into
  // the next minute, which makes 23:59:60 on 31 December equal to kNow, but second 61 is refused.
  // 29 February passes in 2024 and fails in 2023.
  const std::vector<Row> rows = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kRfcExample},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kRfcExample},
      {"Sun Nov  6 08:49:37 1994", kRfcExample},
      {"Sun Nov 06 08:49:37 1994", kRfcExample},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
      {"Wed, 31 Dec 2025 23:59:60 GMT", kNow},  // a leap second
      // Two-digit years: no more than 50 years ahead of the local clock.
      {"Wednesday, 01-Jan-76 00:00:00 GMT", 3345062400},
      {"Saturday, 01-Jan-77 00:00:00 GMT", 220924800},
      // Seen from 2100: 2094 is the year with those digits; 2105 is not too far ahead.
      {"Saturday, 06-Nov-94 08:49:37 GMT", 3939871777, 4102444800},
      {"Friday, 06-Nov-05 08:49:37 GMT", 4286940577, 4102444800},
      // Malformed.
      {"", std::nullopt},
      {"784111777", std::nullopt},
      {"Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},  // not that date's day
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
      {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun,06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT x", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
      {"Wed, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Wed, 29 Feb 2023 00:00:00 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:3x GMT", std::nullopt},
      {"Sun, 06 Nov -994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sunday, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
      {"Sun Nov  0 08:49:37 1994", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(ParseHttpDate(row.value, row.localNow), row.expected);
  }
}

// Retry-After is either a number of seconds or a date, and both come back as a wait in seconds. A
// date is turned into its distance from the reference.
TEST(HttpsHeadersTest, RetryAfter) {
  struct Row {
    std::string value;
    // The instant a date is measured from: 08:51:37 against a reference of 08:49:37 gives 120.
    // Plain seconds don't depend on it.
    std::int64_t reference;
    std::optional<std::uint64_t> expected;
  };
  // Unlike a length or a range, a number too big for 64 bits is not an error here: it is still a
  // clear request to wait long, so it is cut to kLongestRetryAfterSeconds. A date that has passed
  // gives 0, since the unsigned result can't hold a negative wait. Signs, fractions and units are
  // refused.
  const std::vector<Row> rows = {
      {"120", kNow, 120},
      {"0", kNow, 0},
      {" 7\t", kNow, 7},
      {"0000000042", kNow, 42},
      {"2147483648", kNow, kLongestRetryAfterSeconds},
      // Longer than is reported, or than any count holds: the longest wait.
      {"2147483649", kNow, kLongestRetryAfterSeconds},
      {"18446744073709551616", kNow, kLongestRetryAfterSeconds},
      {"99999999999999999999999999999999", kNow, kLongestRetryAfterSeconds},
      // A date, from the reference.
      {"Sun, 06 Nov 1994 08:51:37 GMT", kRfcExample, 120},
      {"Sun Nov  6 08:51:37 1994", kRfcExample, 120},
      {"Sunday, 06-Nov-94 08:51:37 GMT", kRfcExample, 120},
      {"Sun, 06 Nov 1994 08:49:37 GMT", kRfcExample, 0},
      {"Sun, 06 Nov 1994 08:49:36 GMT", kRfcExample, 0},  // already past
      {"Fri, 31 Dec 9999 23:59:59 GMT", 0, kLongestRetryAfterSeconds},
      // Malformed.
      {"", kNow, std::nullopt},
      {"-1", kNow, std::nullopt},
      {"+1", kNow, std::nullopt},
      {"1.5", kNow, std::nullopt},
      {"1 2", kNow, std::nullopt},
      {"120s", kNow, std::nullopt},
      {"0x10", kNow, std::nullopt},
      {"Mon, 06 Nov 1994 08:51:37 GMT", kRfcExample, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    // The reference and the local clock are separate arguments: the rows with dates count from
    // 1994 while the local clock stays in 2026.
    EXPECT_EQ(ParseRetryAfter(row.value, row.reference, kNow), row.expected);
  }
}

TEST(HttpsHeadersTest, ContentLengthAndEntityTags) {
  EXPECT_EQ(ParseContentLength("0"), 0u);
  // The largest value that 64 bits hold is accepted; the list below adds one to it, which must be
  // refused and not wrap to 0.
  EXPECT_EQ(ParseContentLength("18446744073709551615"), 18446744073709551615u);
  for (const char* bad : {"", "18446744073709551616", "-1", "1 2", "12a", "+3"}) {
    EXPECT_EQ(ParseContentLength(bad), std::nullopt) << bad;
  }
  // The quotes belong to the tag, so an empty pair is a valid tag. The weak prefix is accepted as
  // a capital W followed by a slash, directly before the opening quote.
  for (const char* good : {R"("abc")", R"(W/"abc")", R"("")", R"("6790a1b2-1817e")", R"("a/b:c!#~")"}) {
    EXPECT_TRUE(IsEntityTag(good)) << good;
  }
  // Ordinary literals stand beside the raw ones because a raw string would keep \t, \r\n and \xC3
  // as backslashes and letters. The last entry is a single quote mark, which a test of just the
  // first and last characters would take for both ends of a tag.
  for (const char* bad : {"abc", R"("abc)", R"(abc")", R"(w/"abc")", R"(W/abc)", R"("a"b")", R"("a b")",
                          "\"a\tb\"", "\"a\r\nb\"", "\"\xC3\xA9\"", R"(W/ "abc")", R"("abc" )", "\""}) {
    EXPECT_FALSE(IsEntityTag(bad)) << bad;
  }
}

// The fields as a client gathers them: one occurrence each, or the field is
// reported as absent; Retry-After's date counts from the response's Date.
TEST(HttpsHeadersTest, ResponseHead) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    // Holds what the header fields should yield; members that a row doesn't name keep their
    // defaults, so the comparison also shows that a refused field leaves no trace. Status and
    // length are not taken from here.
    HttpResponse expected;
  };
  // A repeated field is dropped even when both values agree. Retry-After dates count from a usable
  // Date, so 08:59:37 against 08:49:37 gives 600; when Date is absent, malformed or repeated, they
  // count from the local clock, and 00:05:00 against kNow gives 300.
  const std::vector<Row> rows = {
      {"nothing", {}, {}},
      {"all of them",
       {{"Content-Range", "bytes 10-19/20"},
        {"etag", R"("x1")"},
        {"LAST-MODIFIED", "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"Retry-After", "30"},
        {"Content-Type", "application/octet-stream"}},
       {.contentRange = ContentRange{10, 19, 20},
        .etag = R"("x1")",
        .lastModified = "Sun, 06 Nov 1994 08:49:37 GMT",
        .retryAfterSeconds = 30}},
      {"weak tag", {{"ETag", R"(W/"x1")"}}, {.etag = R"(W/"x1")"}},
      {"tag without quotes", {{"ETag", "x1"}}, {}},
      {"modification time that is no date", {{"Last-Modified", "yesterday"}}, {}},
      {"range twice",
       {{"Content-Range", "bytes 10-19/20"}, {"Content-Range", "bytes 0-19/20"}},
       {}},
      {"same range twice",
       {{"Content-Range", "bytes 10-19/20"}, {"Content-Range", "bytes 10-19/20"}},
       {}},
      {"tag twice", {{"ETag", R"("a")"}, {"ETag", R"("b")"}}, {}},
      {"malformed range", {{"Content-Range", "bytes 19-10/20"}}, {}},
      {"date after the server's own",
       {{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}, {"Retry-After", "Sun, 06 Nov 1994 08:59:37 GMT"}},
       {.retryAfterSeconds = 600, .date = kRfcExample}},
      {"date after the local clock, without a Date",
       {{"Retry-After", "Thu, 01 Jan 2026 00:05:00 GMT"}},
       {.retryAfterSeconds = 300}},
      {"date after the local clock, with a malformed Date",
       {{"Date", "soon"}, {"Retry-After", "Thu, 01 Jan 2026 00:05:00 GMT"}},
       {.retryAfterSeconds = 300}},
      {"date after the local clock, with two Dates",
       {{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"Date", "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"Retry-After", "Thu, 01 Jan 2026 00:05:00 GMT"}},
       {.retryAfterSeconds = 300}},
      {"Retry-After twice", {{"Retry-After", "5"}, {"Retry-After", "5"}}, {}},
      {"malformed Retry-After", {{"Retry-After", "5 minutes"}}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResponseFields fields;
    for (const auto& [name, value] : row.fields) {
      // Named ignores letter case and returns null for a field that isn't gathered, such as the
      // Content-Type in the second row, so the pointer must be checked before Add.
      if (ResponseFields::Field* f = fields.Named(name)) f->Add(value);
    }
    // Status and body length are handed in by the caller beside the gathered fields, and the next
    // two checks expect them back unchanged whatever the row's fields hold.
    const HttpResponse r = ReadResponse(206, 10, fields, kNow);
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.contentLength, 10u);
    EXPECT_EQ(r.contentRange, row.expected.contentRange);
    EXPECT_EQ(r.etag, row.expected.etag);
    EXPECT_EQ(r.lastModified, row.expected.lastModified);
    EXPECT_EQ(r.retryAfterSeconds, row.expected.retryAfterSeconds);
    EXPECT_EQ(r.date, row.expected.date);
  }
  // A folded continuation line leaves the field's value unknown.
  ResponseFields folded;
  folded.Named("ETag")->Add(R"("a")");
  // The tag was valid and came once, so it is Spoil alone that must make ReadResponse drop it,
  // although the value had already been added.
  folded.etag.Spoil();
  EXPECT_EQ(ReadResponse(200, std::nullopt, folded, kNow).etag, "");
  // The length reaches ReadResponse as an argument and is not among the gathered fields. The ETag2
  // check below shows that a name must match in full, not just by its beginning.
  EXPECT_EQ(folded.Named("Content-Length"), nullptr);
  EXPECT_EQ(folded.Named("ETag2"), nullptr);
}

// The response's Date, which a release document's expiry is judged by: the
// server's clock when it came once as an HTTP date, else nothing (the local
// clock then stands in, see JudgementTime).
TEST(HttpsHeadersTest, ResponseDate) {
  struct Row {
    const char* name;
    // An empty list stands for a response without a Date; two entries stand for a repeated field,
    // which counts as no Date even if they are equal.
    std::vector<std::string> values;  // each a Date field of the response
    std::optional<std::int64_t> expected;
    bool folded = false;              // a continuation line follows the last one
  };
  // A valid date is reported however far it is from the local clock: 0 for the start of 1970 is a
  // result, distinct from nothing. The upper end is the last second of 9999, since the year has
  // four digits.
  const std::vector<Row> rows = {
      {"absent", {}, std::nullopt},
      {"valid", {"Thu, 01 Jan 2026 00:00:00 GMT"}, kNow},
      {"valid, with blanks around it", {" Thu, 01 Jan 2026 00:00:00 GMT\t"}, kNow},
      {"the obsolete RFC 850 form", {"Thursday, 01-Jan-26 00:00:00 GMT"}, kNow},
      {"the obsolete asctime form", {"Thu Jan  1 00:00:00 2026"}, kNow},
      {"far in the past", {"Thu, 01 Jan 1970 00:00:00 GMT"}, 0},
      {"before 1970", {"Wed, 31 Dec 1969 23:59:59 GMT"}, -1},
      {"far in the future", {"Fri, 31 Dec 9999 23:59:59 GMT"}, 253402300799},
      {"malformed", {"soon"}, std::nullopt},
      {"Unix seconds", {"1767225600"}, std::nullopt},
      {"not that date's day", {"Fri, 01 Jan 2026 00:00:00 GMT"}, std::nullopt},
      {"another zone", {"Thu, 01 Jan 2026 00:00:00 UTC"}, std::nullopt},
      {"out of range", {"Thu, 32 Jan 2026 00:00:00 GMT"}, std::nullopt},
      {"a five-digit year", {"Sat, 01 Jan 10000 00:00:00 GMT"}, std::nullopt},
      {"twice, the same", {"Thu, 01 Jan 2026 00:00:00 GMT", "Thu, 01 Jan 2026 00:00:00 GMT"}, std::nullopt},
      {"twice, different", {"Thu, 01 Jan 2026 00:00:00 GMT", "Sun, 06 Nov 1994 08:49:37 GMT"}, std::nullopt},
      {"folded", {"Thu, 01 Jan 2026 00:00:00 GMT"}, std::nullopt, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResponseFields fields;
    for (const std::string& value : row.values) fields.Named("date")->Add(value);
    if (row.folded) fields.date.Spoil();
    // The local clock two months ahead changes nothing of what the server said.
    for (const std::int64_t localNow : {kNow, kNow + 60 * 86400}) {
      EXPECT_EQ(ReadResponse(200, std::nullopt, fields, localNow).date, row.expected);
    }
  }
}

// Range headers are sent only as they are meant: nothing from a file or a
// server can add a line to the request.
TEST(HttpsHeadersTest, RangeRequestsThatCannotBeSent) {
  struct Row {
    // Offset 0 is a range that was asked for, while nullopt means none was. The difference counts
    // because an If-Range value without a range is refused.
    std::optional<std::uint64_t> rangeFrom;
    std::string ifRange;
    const char* expected;  // "" for a request that is sent
  };
  // Tags, weak tags and dates with their spaces pass. A lone carriage return or a lone line feed
  // is refused just like the pair, as are other control characters and bytes beyond ASCII. The
  // last row passes its length of 5 explicitly, because otherwise the string would end at the
  // embedded NUL and that byte would go untested.
  const std::vector<Row> rows = {
      {std::nullopt, "", ""},
      {0, "", ""},
      {18446744073709551615u, "", ""},
      {5, R"("abc")", ""},
      {5, R"(W/"abc")", ""},
      {5, "Sun, 06 Nov 1994 08:49:37 GMT", ""},
      {std::nullopt, R"("abc")", kIfRangeWithoutRange},
      {5, "\"a\"\r\nX-Injected: 1", kUnsendableIfRange},
      {5, "\"a\"\nX-Injected: 1", kUnsendableIfRange},
      {5, "\"a\"\r", kUnsendableIfRange},
      {5, "\"a\tb\"", kUnsendableIfRange},
      {5, "\"a\x01\"", kUnsendableIfRange},
      {5, "\"a\x7F\"", kUnsendableIfRange},
      {5, "\"\xC3\xA9\"", kUnsendableIfRange},
      {5, std::string("\"a\0b\"", 5), kUnsendableIfRange},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ifRange);
    HttpRequest request;
    request.rangeFrom = row.rangeFrom;
    request.ifRange = row.ifRange;
    const Error e = CheckRangeRequest(request);
    // Comparing the text checks the reason as well as the refusal, so a row can't pass by being
    // turned down for the wrong cause.
    EXPECT_EQ(e.text(), row.expected);
  }
}

}  // namespace
}  // namespace volmar::platform
