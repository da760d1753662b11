#pragma once
// HTTPS GET for the update check: TLS 1.2, no redirects, a fixed user agent and
// time-outs; WinHTTP on Windows, libcurl elsewhere.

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

class HttpSink {
 public:
  virtual ~HttpSink() = default;
  // The status line and the announced length (when there is one).
  virtual Error OnResponse(int status, std::optional<std::uint64_t> contentLength) = 0;
  virtual Error OnData(std::span<const std::uint8_t> data) = 0;
};

struct HttpRequest {
  std::string url;
  int responseTimeoutMs = 15000;  // waiting for the response's head
  int ioTimeoutMs = 15000;        // each read or write
  std::size_t readChunk = 4096;   // the body is passed on in pieces of at most this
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
