// HTTPS GET with WinHTTP: TLS 1.2 or 1.3, redirects off, the launcher's user
// agent and time-outs. The session is asynchronous so that a cancellation never
// has to touch a handle that another thread is using: the checking thread makes
// every call on the request, waits for its completion, and, when the check is
// cancelled or runs out of time, closes the request itself and returns at once.
// What a pending operation may still touch (the read buffer, the completion
// state) is shared with WinHTTP's callback until it reports the handle's end.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "internal/platform/https.h"
#include "internal/platform/https_headers.h"
#include "internal/platform/https_protocols_win.h"
#include "internal/platform/syserror.h"
#include "internal/platform/wallclock.h"
#include "internal/platform/wide_win.h"
#include "internal/url/url.h"

namespace volmar::platform {

namespace {

struct InternetHandle {
  HINTERNET h = nullptr;
  ~InternetHandle() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};

// What WinHTTP's callback shares with the checking thread. It also owns the
// read buffer, which a pending read may still fill after a cancellation. Held
// by the checking thread and, until the request handle's end is reported, by
// the callback.
struct Completion {
  HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // one operation completed
  std::atomic<DWORD> error{0};
  std::atomic<DWORD> bytes{0};
  std::vector<std::uint8_t> buffer;
  ~Completion() {
    if (done != nullptr) CloseHandle(done);
  }
};
using CompletionRef = std::shared_ptr<Completion>;

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* ref = reinterpret_cast<CompletionRef*>(context);
  if (ref == nullptr) return;
  Completion& c = **ref;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      c.error = 0;
      SetEvent(c.done);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      c.error = 0;
      c.bytes = length;
      SetEvent(c.done);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      c.error = static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError;
      SetEvent(c.done);
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      // The last notification for the request: its share ends here.
      delete ref;
      break;
    default:
      break;
  }
}

Error Fail(DWORD code, const char* what) { return SystemError(code, std::string("HTTPS request failed: ") + what); }

std::optional<std::uint64_t> ContentLength(HINTERNET request) {
  wchar_t buffer[32];
  DWORD size = sizeof buffer;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, buffer, &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  const std::size_t n = size / sizeof(wchar_t);
  if (n == 0 || n > 19) return std::nullopt;
  return ParseContentLength(Narrow(std::wstring(buffer, n)));
}

// Every occurrence of one header field of the response, by index, so that a
// field sent twice is seen as such.
void QueryField(HINTERNET request, DWORD query, ResponseFields::Field& field) {
  for (DWORD index = 0; index < 2;) {
    const DWORD asked = index;
    DWORD size = 0;
    // Asked without a buffer, a present field fails for want of one; an empty
    // one (which would succeed) says nothing a download could use.
    if (WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                            &index) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0 || size > 16384) {
      return;
    }
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    index = asked;
    size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size, &index)) return;
    value.resize(size / sizeof(wchar_t));
    field.Add(Narrow(value));
    if (index == asked) return;  // no further occurrence to ask for
  }
}

HttpResponse ResponseHead(HINTERNET request, int status) {
  ResponseFields fields;
  QueryField(request, WINHTTP_QUERY_CONTENT_RANGE, fields.contentRange);
  QueryField(request, WINHTTP_QUERY_ETAG, fields.etag);
  QueryField(request, WINHTTP_QUERY_LAST_MODIFIED, fields.lastModified);
  QueryField(request, WINHTTP_QUERY_RETRY_AFTER, fields.retryAfter);
  QueryField(request, WINHTTP_QUERY_DATE, fields.date);
  return ReadResponse(status, ContentLength(request), fields, UnixNow());
}

// One request on an asynchronous session, used by one thread only.
class Request {
 public:
  explicit Request(const CancelToken& cancel) : cancel_(cancel), completion_(std::make_shared<Completion>()) {}
  ~Request() { Close(); }

  Error Open(HINTERNET connection, const std::wstring& pathAndQuery) {
    if (completion_->done == nullptr) return Fail(GetLastError(), "event");
    handle_ = WinHttpOpenRequest(connection, L"GET", pathAndQuery.c_str(), nullptr, WINHTTP_NO_REFERER,
                                 WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
    if (handle_ == nullptr) return Fail(GetLastError(), "WinHttpOpenRequest");
    auto* ref = new CompletionRef(completion_);
    context_ = reinterpret_cast<DWORD_PTR>(ref);
    if (!WinHttpSetOption(handle_, WINHTTP_OPTION_CONTEXT_VALUE, &context_, sizeof context_)) {
      const DWORD code = GetLastError();
      delete ref;
      return Fail(code, "context");
    }
    if (WinHttpSetStatusCallback(handle_, OnStatus,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      const DWORD code = GetLastError();
      delete ref;
      return Fail(code, "status callback");
    }
    return {};  // from here on the callback frees its share
  }

  HINTERNET handle() const { return handle_; }

  Error Send() {
    // The send's context becomes the request's context for every later
    // callback; a 0 here would leave the callback without its completion.
    if (!WinHttpSendRequest(handle_, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, context_)) {
      return Fail(GetLastError(), "send");
    }
    return Await("send");
  }

  Error ReceiveResponse() {
    if (!WinHttpReceiveResponse(handle_, nullptr)) return Fail(GetLastError(), "response");
    return Await("response");
  }

  // Reads up to `chunk` bytes; an empty span at the end of the body.
  Error Read(std::size_t chunk, std::span<const std::uint8_t>& data) {
    std::vector<std::uint8_t>& buffer = completion_->buffer;
    if (buffer.size() < chunk) buffer.resize(chunk);
    completion_->bytes = 0;
    if (!WinHttpReadData(handle_, buffer.data(), static_cast<DWORD>(chunk), nullptr)) {
      return ReadFailure(GetLastError());
    }
    if (Error e = Await(nullptr)) return e;
    if (const DWORD code = completion_->error) return ReadFailure(code);
    data = {buffer.data(), std::min<std::size_t>(completion_->bytes, chunk)};
    return {};
  }

 private:
  static Error ReadFailure(DWORD code) {
    // A body cut short simply ends; the caller judges the length it got.
    if (code == ERROR_WINHTTP_CONNECTION_ERROR) return {};
    return Fail(code, "read");
  }

  // Waits for the pending operation. A cancellation or the deadline closes the
  // request from this thread, the only one that uses it. Both are looked at
  // after a completion too, not only when a wait runs out: on a link that
  // keeps delivering, every read completes within the wait, and a check that
  // was cut must still end.
  Error Await(const char* what) {
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      const auto left = cancel_.deadline - now;
      DWORD wait = 100;
      if (left < std::chrono::milliseconds(100)) {
        wait = left <= std::chrono::steady_clock::duration::zero()
                   ? 0
                   : static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
      }
      const bool completed = WaitForSingleObject(completion_->done, wait) == WAIT_OBJECT_0;
      if (cancel_.Expired()) {
        Close();
        if (Error e = cancel_.Check()) return e;
        return Error::make(kCheckCancelled);
      }
      if (completed) break;
    }
    if (what != nullptr && completion_->error != 0) return Fail(completion_->error, what);
    return {};
  }

  // Not waiting for the pending operation's end: WinHTTP (Wine's at least)
  // may only report it when the operation's own time-out runs out.
  void Close() {
    if (handle_ == nullptr) return;
    WinHttpCloseHandle(handle_);
    handle_ = nullptr;
  }

  const CancelToken& cancel_;
  CompletionRef completion_;
  HINTERNET handle_ = nullptr;
  DWORD_PTR context_ = 0;  // the callback's share of the completion
};

// Range and If-Range, checked beforehand to hold nothing but visible ASCII
// and spaces.
Error AddRangeHeaders(HINTERNET request, const HttpRequest& r) {
  std::wstring lines;
  if (r.rangeFrom) lines += L"Range: bytes=" + std::to_wstring(*r.rangeFrom) + L"-\r\n";
  if (!r.ifRange.empty()) lines += L"If-Range: " + Wide(r.ifRange) + L"\r\n";
  if (lines.empty()) return {};
  if (!WinHttpAddRequestHeaders(request, lines.c_str(), static_cast<DWORD>(lines.size()),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return Fail(GetLastError(), "range headers");
  }
  return {};
}

class WinHttpClient final : public HttpsClient {
 public:
  Error Get(const HttpRequest& request, const CancelToken& cancel, HttpSink& sink) override {
    if (Error e = CheckRangeRequest(request)) return e;
    if (Error e = cancel.Check()) return e;
    const auto url = launcher::ParseHttpsUrl(request.url);
    if (!url) return Error::make(launcher::kInvalidUpdateUrl);

    InternetHandle session;
    session.h = WinHttpOpen(Wide(kUserAgent).c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                            WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (session.h == nullptr) {
      // Before Windows 8.1 the automatic proxy type does not exist.
      session.h = WinHttpOpen(Wide(kUserAgent).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    }
    if (session.h == nullptr) return Fail(GetLastError(), "WinHttpOpen");
    if (const DWORD code = AskForTls12OrNewer(session.h)) return Fail(code, "TLS 1.2");

    InternetHandle connection;
    connection.h = WinHttpConnect(session.h, Wide(url->host).c_str(), url->port, 0);
    if (connection.h == nullptr) return Fail(GetLastError(), "WinHttpConnect");

    Request req(cancel);
    if (Error e = req.Open(connection.h, Wide(url->pathAndQuery))) return e;
    DWORD disable = WINHTTP_DISABLE_REDIRECTS;
    if (!WinHttpSetOption(req.handle(), WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable)) {
      return Fail(GetLastError(), "redirects");
    }
    // Until the response's head is in, a receive may wait as long as the
    // response may take: the per-read limit must not cut that wait short.
    const int headWait = std::max(request.responseTimeoutMs, request.ioTimeoutMs);
    if (!WinHttpSetTimeouts(req.handle(), request.ioTimeoutMs, request.ioTimeoutMs, request.ioTimeoutMs,
                            headWait)) {
      return Fail(GetLastError(), "time-outs");
    }
    DWORD responseTimeout = static_cast<DWORD>(request.responseTimeoutMs);
    WinHttpSetOption(req.handle(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseTimeout,
                     sizeof responseTimeout);
    if (Error e = AddRangeHeaders(req.handle(), request)) return e;

    return Transfer(req, request, sink);
  }

 private:
  static Error Transfer(Request& req, const HttpRequest& request, HttpSink& sink) {
    if (Error e = req.Send()) return e;
    if (Error e = req.ReceiveResponse()) return e;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(req.handle(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return Fail(GetLastError(), "status");
    }
    if (Error e = sink.OnResponse(ResponseHead(req.handle(), static_cast<int>(status)))) return e;
    // From here on every read has its own limit.
    DWORD ioTimeout = static_cast<DWORD>(request.ioTimeoutMs);
    if (!WinHttpSetOption(req.handle(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &ioTimeout, sizeof ioTimeout)) {
      return Fail(GetLastError(), "time-outs");
    }
    const std::size_t chunk = std::max<std::size_t>(1, request.readChunk);
    for (;;) {
      std::span<const std::uint8_t> data;
      if (Error e = req.Read(chunk, data)) return e;
      if (data.empty()) return {};
      if (Error e = sink.OnData(data)) return e;
    }
  }
};

}  // namespace

DWORD AskForTls12OrNewer(HINTERNET session, SetOptionFunction set) {
  // A WinHTTP that does not know the TLS 1.3 flag (older Windows) refuses the
  // whole value, with ERROR_INVALID_PARAMETER or the like; TLS 1.2 alone is
  // what it can still do. Whatever made the first value fail, the second is
  // no weaker than 1.2, and its error is the one reported when it fails too.
  // 1.3 is never asked for alone: a WinHTTP that drops the flag it does not
  // know is left with no protocol and takes the system's defaults, older
  // ones included (Wine 8's does so).
  static constexpr DWORD kChoices[] = {WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3,
                                       WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2};
  DWORD code = 0;
  for (DWORD protocols : kChoices) {
    if (set(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) return 0;
    code = GetLastError();
  }
  // A refusal that sets no error is a refusal all the same: 0 would let the
  // session go on with the system's defaults.
  return code != 0 ? code : ERROR_NOT_SUPPORTED;
}

std::unique_ptr<HttpsClient> MakeHttpsClient() { return std::make_unique<WinHttpClient>(); }

}  // namespace volmar::platform
