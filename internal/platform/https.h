#pragma once
// HTTPS GET for the update check: TLS 1.2 or 1.3 (never older), no redirects, a
// fixed user agent and time-outs; WinHTTP on Windows, libcurl elsewhere.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "internal/errors/error.h"

namespace volmar::platform {

// The user agent of every request, and the texts of the failures that a
// request reports itself.
inline constexpr char kUserAgent[] = "VOLMAR-Launcher-Updater/2";
inline constexpr char kCheckCancelled[] = "Update check cancelled";
inline constexpr char kCheckTimedOut[] = "Update check timed out";
inline constexpr char kUnsendableIfRange[] =
    "HTTPS request refused: If-Range holds a character that a header line cannot carry";
inline constexpr char kIfRangeWithoutRange[] = "HTTPS request refused: If-Range without a range";


// Stop signal shared by a check and whoever may end it.
class CancelSource {
 public:
  void Cancel();
  bool IsCancelled() const;
  // Waits until cancelled or `until`; true when cancelled.
  bool WaitUntil(std::chrono::steady_clock::time_point until) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool cancelled_ = false;
};

// A cancellation source together with a deadline.
struct CancelToken {
  const CancelSource* source = nullptr;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  bool Expired() const;
  // Fails with the cancellation or time-out text, or succeeds.
  Error Check() const;
  // The same source with the earlier of both deadlines.
  CancelToken Within(std::chrono::steady_clock::duration limit) const;
};

// "Content-Range: bytes first-last/total" of a partial response. `total` is
// absent when the server sent "*" (it does not know the whole length).
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  std::optional<std::uint64_t> total = std::nullopt;

  bool operator==(const ContentRange&) const = default;
};

// The head of the final response, as far as a download needs to judge it. A
// field that is malformed, or that came more than once, is reported as absent:
// which of its values the server meant cannot be known.
struct HttpResponse {
  int status = 0;
  std::optional<std::uint64_t> contentLength = std::nullopt;
  std::optional<ContentRange> contentRange = std::nullopt;
  // Exactly as sent, for If-Range: the entity tag with its quotes and a weak
  // "W/", the modification time when it is an HTTP date; "" when none.
  std::string etag = {};
  std::string lastModified = {};
  // Retry-After in seconds from the response (0 for a time already past),
  // relative to the response's Date or, without one, to the local clock.
  std::optional<std::uint64_t> retryAfterSeconds = std::nullopt;
  // The response's Date (the server's clock when it answered) as Unix
  // seconds; absent when the field is missing, repeated or no HTTP date.
  std::optional<std::int64_t> date = std::nullopt;
};

class HttpSink {
 public:
  virtual ~HttpSink() = default;
  // The response's head, before any of its body.
  virtual Error OnResponse(const HttpResponse& response) = 0;
  virtual Error OnData(std::span<const std::uint8_t> data) = 0;
};

struct HttpRequest {
  std::string url;
  int responseTimeoutMs = 15000;  // waiting for the response's head
  int ioTimeoutMs = 15000;        // each read or write
  std::size_t readChunk = 4096;   // the body is passed on in pieces of at most this
  // A download resumed from this offset: "Range: bytes=<rangeFrom>-".
  std::optional<std::uint64_t> rangeFrom = std::nullopt;
  // "If-Range: <ifRange>" when not empty (an ETag or Last-Modified that the
  // kept bytes came with), so that a changed file comes whole instead. Only
  // visible ASCII and spaces, and only with `rangeFrom`: a request that asks
  // for anything else is refused before it is sent.
  std::string ifRange = {};
};

class HttpsClient {
 public:
  virtual ~HttpsClient() = default;
  // GET `request.url`; the body goes to the sink. A sink's error ends the
  // transfer and is returned as it is.
  virtual Error Get(const HttpRequest& request, const CancelToken& cancel, HttpSink& sink) = 0;
};

// The platform's client, trusting the system's certificate authorities.
std::unique_ptr<HttpsClient> MakeHttpsClient();

}  // namespace volmar::platform
