// HTTPS GET with WinHTTP: TLS 1.2 only, redirects off, the launcher's user
// agent and time-outs. Cancelling closes the request handle from a watcher
// thread, which ends the blocking call at once.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "native-launcher/messages.h"
#include "native-launcher/platform/https.h"
#include "native-launcher/platform/system.h"
#include "native-launcher/platform/wide_win.h"
#include "native-launcher/url.h"

namespace volmar::launcher::platform {

namespace {

// Closes its handle at the end of the scope. Get declares the session before the connection, so
// the connection closes first.
struct InternetHandle {
  HINTERNET h = nullptr;
  ~InternetHandle() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};

// Closes the request when the check is cancelled or runs out of time.
class Watcher {
 public:
  // The token is held by reference and has to outlive the watcher. Finish must run before the
  // object goes, because destroying a std::thread that is still joinable ends the program.
  Watcher(HINTERNET request, const CancelToken& cancel) : request_(request), cancel_(cancel) {
    thread_ = std::thread([this] {
      for (;;) {
        {
          // The lock makes setting done_ and closing the handle exclude each other: once Finish
          // has set done_, the handle can no longer be closed here, so exactly one side closes it.
          std::lock_guard lock(mutex_);
          if (done_) return;
          if (cancel_.Expired()) {
            fired_ = true;
            WinHttpCloseHandle(request_);
            return;
          }
        }
        if (cancel_.source != nullptr) {
          // Waking after at most 100 ms lets the loop see done_ even when the deadline is minutes
          // away; a deadline 30 ms ahead shortens the wait to 30 ms.
          cancel_.source->WaitUntil(std::min(cancel_.deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
    });
  }
  // Stops watching; true when the watcher closed the request itself.
  bool Finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    thread_.join();
    return fired_;
  }

 private:
  HINTERNET request_;
  const CancelToken& cancel_;
  std::mutex mutex_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

Error Fail(DWORD code, const char* what) { return SystemError(code, std::string("HTTPS request failed: ") + what); }

// Reads the header as text, since WinHTTP's plain numeric query yields only 32 bits. A missing,
// overlong or non-digit value gives nullopt: the length is then unknown, but the request goes on.
std::optional<std::uint64_t> ContentLength(HINTERNET request) {
  wchar_t buffer[32];
  DWORD size = sizeof buffer;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, buffer, &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  // On success size is the byte count without the terminator: "1048576" gives 14 bytes and n = 7.
  // With at most 19 digits the value cannot overflow 64 bits.
  const std::size_t n = size / sizeof(wchar_t);
  if (n == 0 || n > 19) return std::nullopt;
  for (std::size_t i = 0; i < n; ++i) {
    if (buffer[i] < L'0' || buffer[i] > L'9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(buffer[i] - L'0');
  }
  return value;
}

// Keeps no state between calls: each Get opens its own session, connection and request.
class WinHttpClient final : public HttpsClient {
 public:
  Error Get(const HttpRequest& request, const CancelToken& cancel, HttpSink& sink) override {
    if (Error e = cancel.Check()) return e;
    const auto url = ParseHttpsUrl(request.url);
    if (!url) return Error::make(text::kInvalidUpdateUrl);

    InternetHandle session;
    session.h = WinHttpOpen(Wide(text::kUserAgent).c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                            WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (session.h == nullptr) {
      // Before Windows 8.1 the automatic proxy type does not exist.
      session.h = WinHttpOpen(Wide(text::kUserAgent).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    }
    if (session.h == nullptr) return Fail(GetLastError(), "WinHttpOpen");
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    if (!WinHttpSetOption(session.h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      return Fail(GetLastError(), "TLS 1.2");
    }
    // The four limits cover name resolution, connecting, sending and receiving. Each applies to a
    // single step, so a slow but steady transfer is stopped by the token's deadline, not by these.
    if (!WinHttpSetTimeouts(session.h, request.ioTimeoutMs, request.ioTimeoutMs, request.ioTimeoutMs,
                            request.ioTimeoutMs)) {
      return Fail(GetLastError(), "time-outs");
    }
    DWORD responseTimeout = static_cast<DWORD>(request.responseTimeoutMs);
    WinHttpSetOption(session.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseTimeout, sizeof responseTimeout);

    InternetHandle connection;
    connection.h = WinHttpConnect(session.h, Wide(url->host).c_str(), url->port, 0);
    if (connection.h == nullptr) return Fail(GetLastError(), "WinHttpConnect");

    // A bare HINTERNET instead of an InternetHandle, because the watcher may close it first and a
    // second close must not follow.
    HINTERNET req = WinHttpOpenRequest(connection.h, L"GET", Wide(url->pathAndQuery).c_str(), nullptr,
                                       WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
    if (req == nullptr) return Fail(GetLastError(), "WinHttpOpenRequest");
    DWORD disable = WINHTTP_DISABLE_REDIRECTS;
    // With redirects off, a 3xx answer reaches the sink as a status like any other.
    if (!WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable)) {
      const DWORD code = GetLastError();
      WinHttpCloseHandle(req);
      return Fail(code, "redirects");
    }

    Watcher watcher(req, cancel);
    Error result = Transfer(req, request, sink);
    if (watcher.Finish()) {
      // Whatever Transfer returned, even success, gives way to the token's own reason; the error
      // from a closed handle would not tell a cancel from a time-out.
      result = cancel.Check();  // the watcher closed the handle
      if (!result) result = Error::make(text::kCheckCancelled);
    } else {
      WinHttpCloseHandle(req);
    }
    return result;
  }

 private:
  static Error Transfer(HINTERNET req, const HttpRequest& request, HttpSink& sink) {
    if (!WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
      return Fail(GetLastError(), "send");
    }
    if (!WinHttpReceiveResponse(req, nullptr)) return Fail(GetLastError(), "response");
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return Fail(GetLastError(), "status");
    }
    if (Error e = sink.OnResponse(static_cast<int>(status), ContentLength(req))) return e;
    // At least one byte: a read into an empty buffer would bring 0 bytes, which the loop takes for
    // the end of the body.
    std::vector<std::uint8_t> buffer(std::max<std::size_t>(1, request.readChunk));
    for (;;) {
      DWORD got = 0;
      if (!WinHttpReadData(req, buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
        const DWORD code = GetLastError();
        // A body cut short simply ends; the caller judges the length it got.
        if (code == ERROR_WINHTTP_CONNECTION_ERROR) return {};
        return Fail(code, "read");
      }
      if (got == 0) return {};
      // The sink gets a view into a buffer that the next read overwrites, so it must use or copy
      // the bytes during the call. Its error stops the transfer and is returned unchanged.
      if (Error e = sink.OnData({buffer.data(), got})) return e;
    }
  }
};

}  // namespace

std::unique_ptr<HttpsClient> MakeHttpsClient() { return std::make_unique<WinHttpClient>(); }

}  // namespace volmar::launcher::platform
