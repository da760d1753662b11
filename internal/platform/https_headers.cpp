#include "internal/platform/https_headers.h"

#include <array>
#include <limits>

namespace volmar::platform {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view TrimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// 1*DIGIT that fits 64 bits.
std::optional<std::uint64_t> Number(std::string_view v) {
  if (v.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : v) {
    if (!IsDigit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Exactly `width` digits.
std::optional<int> Fixed(std::string_view v, std::size_t width) {
  if (v.size() != width) return std::nullopt;
  int value = 0;
  for (const char c : v) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

template <std::size_t N>
int IndexOf(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int month, std::int64_t year) {
  constexpr int kLength[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 1 && IsLeap(year) ? 29 : kLength[month];
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar
// (month 1-12).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::int64_t YearOf(std::int64_t unixSeconds) {
  // The civil year of a day count, the inverse of DaysFromCivil for the year.
  std::int64_t z = (unixSeconds >= 0 ? unixSeconds : unixSeconds - 86399) / 86400 + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  return yoe + era * 400 + (mp >= 10 ? 1 : 0);
}

struct DateParts {
  int weekday = -1;  // 0 = Sunday
  std::int64_t year = 0;
  int month = -1;  // 0-11
  int day = 0, hour = 0, minute = 0, second = 0;
};

// "HH:MM:SS"
bool TimeOfDay(std::string_view v, DateParts& p) {
  if (v.size() != 8 || v[2] != ':' || v[5] != ':') return false;
  const auto h = Fixed(v.substr(0, 2), 2), m = Fixed(v.substr(3, 2), 2), s = Fixed(v.substr(6, 2), 2);
  if (!h || !m || !s) return false;
  p.hour = *h;
  p.minute = *m;
  p.second = *s;
  return true;
}

std::optional<std::int64_t> Assemble(const DateParts& p) {
  if (p.month < 0 || p.day < 1 || p.day > DaysIn(p.month, p.year)) return std::nullopt;
  if (p.hour > 23 || p.minute > 59 || p.second > 60) return std::nullopt;  // 60: a leap second
  const std::int64_t days = DaysFromCivil(p.year, p.month + 1, p.day);
  // 1970-01-01 was a Thursday.
  const std::int64_t weekday = ((days % 7) + 7 + 4) % 7;
  if (weekday != p.weekday) return std::nullopt;
  return days * 86400 + p.hour * 3600 + p.minute * 60 + p.second;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::int64_t> ImfFixdate(std::string_view v) {
  if (v.size() != 29 || v.substr(3, 2) != ", " || v[7] != ' ' || v[11] != ' ' || v[16] != ' ' ||
      v.substr(25) != " GMT") {
    return std::nullopt;
  }
  DateParts p;
  p.weekday = IndexOf(kDays, v.substr(0, 3));
  const auto day = Fixed(v.substr(5, 2), 2);
  p.month = IndexOf(kMonths, v.substr(8, 3));
  const auto year = Fixed(v.substr(12, 4), 4);
  if (!day || !year || !TimeOfDay(v.substr(17, 8), p)) return std::nullopt;
  p.day = *day;
  p.year = *year;
  return Assemble(p);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<std::int64_t> Rfc850Date(std::string_view v, std::int64_t localNow) {
  const std::size_t comma = v.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  DateParts p;
  p.weekday = IndexOf(kLongDays, v.substr(0, comma));
  const std::string_view rest = v.substr(comma);
  if (rest.size() != 24 || rest.substr(0, 2) != ", " || rest[4] != '-' || rest[8] != '-' || rest[11] != ' ' ||
      rest.substr(20) != " GMT") {
    return std::nullopt;
  }
  const auto day = Fixed(rest.substr(2, 2), 2);
  p.month = IndexOf(kMonths, rest.substr(5, 3));
  const auto yy = Fixed(rest.substr(9, 2), 2);
  if (!day || !yy || !TimeOfDay(rest.substr(12, 8), p)) return std::nullopt;
  p.day = *day;
  const std::int64_t now = YearOf(localNow);
  std::int64_t year = now - ((now % 100) + 100) % 100 + *yy;
  if (year > now + 50) {
    year -= 100;
  } else if (year + 100 <= now + 50) {
    year += 100;
  }
  p.year = year;
  return Assemble(p);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::int64_t> AsctimeDate(std::string_view v) {
  if (v.size() != 24 || v[3] != ' ' || v[7] != ' ' || v[10] != ' ' || v[19] != ' ') return std::nullopt;
  DateParts p;
  p.weekday = IndexOf(kDays, v.substr(0, 3));
  p.month = IndexOf(kMonths, v.substr(4, 3));
  // The day as two digits or as a blank and one digit.
  const std::optional<int> day = v[8] == ' ' ? Fixed(v.substr(9, 1), 1) : Fixed(v.substr(8, 2), 2);
  const auto year = Fixed(v.substr(20, 4), 4);
  if (!day || !year || !TimeOfDay(v.substr(11, 8), p)) return std::nullopt;
  p.day = *day;
  p.year = *year;
  return Assemble(p);
}

}  // namespace

std::optional<ContentRange> ParseContentRange(std::string_view value) {
  value = TrimBlanks(value);
  if (value.size() < 6 || !EqualsIgnoringCase(value.substr(0, 5), "bytes") || value[5] != ' ') return std::nullopt;
  const std::string_view range = value.substr(6);
  const std::size_t dash = range.find('-');
  const std::size_t slash = range.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  const auto first = Number(range.substr(0, dash));
  const auto last = Number(range.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange result{*first, *last, std::nullopt};
  const std::string_view complete = range.substr(slash + 1);
  if (complete != "*") {
    result.total = Number(complete);
    if (!result.total || *last >= *result.total) return std::nullopt;
  }
  return result;
}

std::optional<std::int64_t> ParseHttpDate(std::string_view value, std::int64_t localNow) {
  value = TrimBlanks(value);
  if (auto t = ImfFixdate(value)) return t;
  if (auto t = Rfc850Date(value, localNow)) return t;
  return AsctimeDate(value);
}

std::optional<std::uint64_t> ParseRetryAfter(std::string_view value, std::int64_t reference,
                                             std::int64_t localNow) {
  value = TrimBlanks(value);
  if (value.empty()) return std::nullopt;
  bool digits = true;
  for (const char c : value) digits = digits && IsDigit(c);
  if (digits) {
    // Only digits, but perhaps more than any count holds: a very long wait.
    const auto seconds = Number(value);
    if (!seconds || *seconds > kLongestRetryAfterSeconds) return kLongestRetryAfterSeconds;
    return *seconds;
  }
  const auto at = ParseHttpDate(value, localNow);
  if (!at) return std::nullopt;
  if (*at <= reference) return 0;
  const auto wait = static_cast<std::uint64_t>(*at - reference);
  return wait > kLongestRetryAfterSeconds ? kLongestRetryAfterSeconds : wait;
}

std::optional<std::uint64_t> ParseContentLength(std::string_view value) { return Number(TrimBlanks(value)); }

bool IsEntityTag(std::string_view value) {
  if (value.starts_with("W/")) value.remove_prefix(2);
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return false;
  for (const char c : value.substr(1, value.size() - 2)) {
    if (c < 0x21 || c > 0x7E || c == '"') return false;
  }
  return true;
}

void ResponseFields::Field::Add(std::string_view value) {
  if (count_ < 2) ++count_;
  value_.assign(TrimBlanks(value));
}

std::optional<std::string_view> ResponseFields::Field::Single() const {
  if (count_ != 1) return std::nullopt;
  return std::string_view(value_);
}

ResponseFields::Field* ResponseFields::Named(std::string_view name) {
  if (EqualsIgnoringCase(name, "Content-Range")) return &contentRange;
  if (EqualsIgnoringCase(name, "ETag")) return &etag;
  if (EqualsIgnoringCase(name, "Last-Modified")) return &lastModified;
  if (EqualsIgnoringCase(name, "Retry-After")) return &retryAfter;
  if (EqualsIgnoringCase(name, "Date")) return &date;
  return nullptr;
}

HttpResponse ReadResponse(int status, std::optional<std::uint64_t> contentLength, const ResponseFields& fields,
                          std::int64_t localNow) {
  HttpResponse r;
  r.status = status;
  r.contentLength = contentLength;
  if (const auto v = fields.contentRange.Single()) r.contentRange = ParseContentRange(*v);
  if (const auto v = fields.etag.Single(); v && IsEntityTag(*v)) r.etag = *v;
  if (const auto v = fields.lastModified.Single(); v && ParseHttpDate(*v, localNow)) r.lastModified = *v;
  if (const auto v = fields.date.Single()) r.date = ParseHttpDate(*v, localNow);
  if (const auto v = fields.retryAfter.Single()) {
    r.retryAfterSeconds = ParseRetryAfter(*v, r.date.value_or(localNow), localNow);
  }
  return r;
}

Error CheckRangeRequest(const HttpRequest& request) {
  if (request.ifRange.empty()) return {};
  if (!request.rangeFrom) return Error::make(kIfRangeWithoutRange);
  for (const char c : request.ifRange) {
    // Visible ASCII and the space: no line break, no control character, no
    // byte that a header line would have to carry in some encoding.
    if (c < 0x20 || c > 0x7E) return Error::make(kUnsendableIfRange);
  }
  return {};
}

}  // namespace volmar::platform
