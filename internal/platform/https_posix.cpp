// HTTPS GET with libcurl, set up like the WinHTTP client of the Windows build:
// TLS 1.2 or 1.3, https only, no redirects, the same user agent and time-outs.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>

#include "internal/platform/https_headers.h"
#include "internal/platform/https_posix.h"
#include "internal/platform/wallclock.h"

namespace volmar::platform {

namespace {

struct Transfer {
  const HttpRequest* request = nullptr;
  const CancelToken* cancel = nullptr;
  HttpSink* sink = nullptr;
  CURL* curl = nullptr;
  bool responseSeen = false;
  Error sinkError;
  bool cancelled = false;
  bool responseTimedOut = false;
  std::chrono::steady_clock::time_point started;
  // The header fields of the response being received: a new status line (an
  // interim 1xx answer, a proxy's) starts them afresh, and lines after the
  // head's end (trailers) are not the head's.
  ResponseFields fields;
  bool inHead = false;
  ResponseFields::Field* lastField = nullptr;
  // An exception of a callback (a failed allocation, in the sink or here):
  // it must not pass through libcurl, which would leave the transfer and its
  // connection open, so it ends the transfer and is thrown again after it.
  std::exception_ptr thrown;

  Error Announce() {
    if (responseSeen) return {};
    responseSeen = true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> announced;
    if (length >= 0) announced = static_cast<std::uint64_t>(length);
    return sink->OnResponse(ReadResponse(static_cast<int>(status), announced, fields, UnixNow()));
  }
};

std::size_t HeaderLine(Transfer* t, char* data, std::size_t total) {
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->fields = ResponseFields{};
    t->inHead = true;
    t->lastField = nullptr;
    return total;
  }
  if (!t->inHead) return total;
  if (line.empty()) {
    t->inHead = false;
    return total;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // A folded continuation of the field before it.
    if (t->lastField != nullptr) t->lastField->Spoil();
    return total;
  }
  const std::size_t colon = line.find(':');
  t->lastField = colon == std::string_view::npos ? nullptr : t->fields.Named(line.substr(0, colon));
  if (t->lastField != nullptr) t->lastField->Add(line.substr(colon + 1));
  return total;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    return HeaderLine(t, data, size * count);
  } catch (...) {
    t->thrown = std::current_exception();
    return 0;
  }
}

// The progress callback looks at the cancellation and the deadline as well,
// but a body that keeps arriving is cut here too, before anything more of it
// is passed on.
bool Cut(Transfer* t) {
  if (!t->cancel->Expired()) return false;
  t->cancelled = true;
  return true;
}

std::size_t Body(Transfer* t, char* data, std::size_t total) {
  if (Cut(t)) return 0;
  if ((t->sinkError = t->Announce())) return 0;
  const std::size_t chunk = std::max<std::size_t>(1, t->request->readChunk);
  for (std::size_t offset = 0; offset < total; offset += chunk) {
    const std::size_t n = std::min(chunk, total - offset);
    if ((t->sinkError = t->sink->OnData({reinterpret_cast<const std::uint8_t*>(data + offset), n}))) return 0;
  }
  return total;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    return Body(t, data, size * count);
  } catch (...) {
    t->thrown = std::current_exception();
    return 0;
  }
}

// The transfer's handles, released on every way out of it, an exception's
// included.
struct CurlHandles {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  CurlHandles() = default;
  CurlHandles(const CurlHandles&) = delete;
  CurlHandles& operator=(const CurlHandles&) = delete;
  ~CurlHandles() {
    if (curl != nullptr) curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
  }
};

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (Cut(t)) return 1;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status == 0 && std::chrono::steady_clock::now() - t->started >
                         std::chrono::milliseconds(t->request->responseTimeoutMs)) {
    t->responseTimedOut = true;
    return 1;
  }
  return 0;
}

class CurlClient final : public HttpsClient {
 public:
  explicit CurlClient(std::string caFile) : caFile_(std::move(caFile)) {
    static std::once_flag once;
    // Global initialisation must precede every transfer. call_once makes clients constructed at
    // the same time wait for a single run.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  Error Get(const HttpRequest& request, const CancelToken& cancel, HttpSink& sink) override {
    if (Error e = CheckRangeRequest(request)) return e;
    if (Error e = cancel.Check()) return e;
    Transfer t;
    char errorText[CURL_ERROR_SIZE] = {};
    // After what the transfer points to, so that it ends before they go.
    CurlHandles handles;
    CURL* curl = handles.curl = curl_easy_init();
    if (curl == nullptr) return Error::make("libcurl could not start a transfer");
    t.request = &request;
    t.cancel = &cancel;
    t.sink = &sink;
    t.curl = curl;
    t.started = std::chrono::steady_clock::now();

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.ioTimeoutMs));
    // A read that brings nothing for the read time-out ends the transfer.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>((request.ioTimeoutMs + 999) / 1000));
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(std::max<std::size_t>(1024, request.readChunk)));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    std::string range;
    if (request.rangeFrom) {
      range = std::to_string(*request.rangeFrom) + "-";  // sent as "Range: bytes=<from>-"
      curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    }
    if (!request.ifRange.empty()) {
      handles.headers = curl_slist_append(nullptr, ("If-Range: " + request.ifRange).c_str());
      if (handles.headers == nullptr) return Error::make("libcurl could not start a transfer");
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handles.headers);
    }

    const CURLcode rc = curl_easy_perform(curl);
    if (t.thrown) std::rethrow_exception(t.thrown);
    Error result;
    if (t.sinkError) {
      result = t.sinkError;
    } else if (t.cancelled) {
      result = cancel.Check();
      if (!result) result = Error::make(kCheckCancelled);
    } else if (t.responseTimedOut) {
      result = Error::make(kCheckTimedOut);
    } else if (rc == CURLE_OK || rc == CURLE_PARTIAL_FILE) {
      // A body cut short simply ends; the caller judges the length it got.
      result = t.Announce();
    } else {
      result = Error::make(std::string("HTTPS request failed: ") +
                           (errorText[0] != '\0' ? errorText : curl_easy_strerror(rc)));
    }
    return result;
  }

 private:
  std::string caFile_;
};

}  // namespace

std::unique_ptr<HttpsClient> MakeCurlHttpsClient(std::string caFile) {
  return std::make_unique<CurlClient>(std::move(caFile));
}

std::unique_ptr<HttpsClient> MakeHttpsClient() { return MakeCurlHttpsClient({}); }

}  // namespace volmar::platform
