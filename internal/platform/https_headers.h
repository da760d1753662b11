#pragma once
// The header fields of a request and a response that a resumed download, a
// server's Retry-After and its Date depend on, read and written the same way by both
// clients (WinHTTP and libcurl): nothing of it calls into the system.
//
// Every reader is strict: a value that is not exactly of its form is no
// value, and the caller behaves as if the server had not sent it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/platform/https.h"

namespace volmar::platform {

// The longest Retry-After that is reported: a larger delay, or one too large
// to hold, is taken as this one, as HTTP caches take an overflowing
// delta-seconds. It still fits every signed 32-bit and chrono seconds count.
inline constexpr std::uint64_t kLongestRetryAfterSeconds = 2147483648u;

// "bytes F-L/T" or "bytes F-L/*" with F <= L and, when T is known, L < T.
// The unsatisfied-range form "bytes */T" is not a range and yields nothing.
std::optional<ContentRange> ParseContentRange(std::string_view value);

// An HTTP date in its preferred form ("Sun, 06 Nov 1994 08:49:37 GMT") or
// one of the two obsolete ones ("Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov
// 6 08:49:37 1994"), as seconds since 1970-01-01 UTC. The day name must be
// the date's. A two-digit year is taken, as HTTP asks, as the year with those
// digits that lies no more than 50 years after `localNow` (Unix seconds).
std::optional<std::int64_t> ParseHttpDate(std::string_view value, std::int64_t localNow);

// Retry-After: delta-seconds, or an HTTP date taken relative to `reference`
// (the response's Date, or the local clock), 0 for one that is past.
std::optional<std::uint64_t> ParseRetryAfter(std::string_view value, std::int64_t reference,
                                             std::int64_t localNow);

// A Content-Length: digits only, and no more than a 64-bit count holds.
std::optional<std::uint64_t> ParseContentLength(std::string_view value);

// An entity tag ("..." or W/"...") of visible ASCII, so that it can be sent
// back in If-Range as it came.
bool IsEntityTag(std::string_view value);

// The fields of the final response that HttpResponse is made of, gathered by a
// client as they arrive.
class ResponseFields {
 public:
  class Field {
   public:
    // One occurrence of the field; its value without the surrounding blanks.
    void Add(std::string_view value);
    // A continued (folded) line: the field's value is no longer known.
    void Spoil() { count_ = 2; }
    // The value when the field came exactly once.
    std::optional<std::string_view> Single() const;

   private:
    std::string value_;
    int count_ = 0;
  };

  Field contentRange, etag, lastModified, retryAfter, date;

  // The field of that name, in any letter case; nullptr for a field that a
  // download does not use.
  Field* Named(std::string_view name);
};

// The response's head from its status, announced length and fields;
// `localNow` (Unix seconds) stands in for a missing or malformed Date where
// Retry-After counts from it.
HttpResponse ReadResponse(int status, std::optional<std::uint64_t> contentLength, const ResponseFields& fields,
                          std::int64_t localNow);

// Refuses a request whose range headers could not be sent as they are.
Error CheckRangeRequest(const HttpRequest& request);

}  // namespace volmar::platform
