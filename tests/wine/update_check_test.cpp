// Windows test program for the launcher's update check under Wine; never
// shipped. It runs the launcher's own SignedUpdate with WinHTTP and CNG.
//
//   volmar-update-check-test trust-ca CERT.pem
//       adds a test certificate authority to the local machine's Root store,
//       which Wine keeps in the prefix's registry; prints "trusted".
//   volmar-update-check-test check HOME ORIGIN KEY_ID MODULUS_HEX EXPONENT_HEX CHANNEL SEQUENCE VERSION
//                                  [CANCEL_AFTER_MS [CLOCK_OFFSET_S]]
//       one release check with these trust values and this build's time;
//       with CANCEL_AFTER_MS (-1 for none) the check is cancelled from another
//       thread after that long; with CLOCK_OFFSET_S the local clock that the
//       check goes by is that many seconds off the system's. Prints
//       "current", "candidate=<path>" or "error=<text>", then
//       "elapsed-ms=<n>"; exits 0 (current, candidate) or 1.
//   volmar-update-check-test check-now HOME ORIGIN ... VERSION [CANCEL_AFTER_MS]
//       the same as a check that the user interface asked for.
//   volmar-update-check-test get URL BODY_FILE [RANGE_FROM [IF_RANGE]]
//       one GET with the platform's client, from RANGE_FROM on ("-" for the
//       whole) and with IF_RANGE (%XX stands for a byte, so that a test can
//       pass a line break); writes the body to BODY_FILE and prints the head
//       as "status=", "content-length=", "content-range=", "etag=",
//       "last-modified=", "retry-after=" and "date=" (Unix seconds) lines
//       ("none" for an absent value), or "error=<text>"; exits 0 or 1.
//   volmar-update-check-test protocols SYSTEM
//       sets the HTTPS client's TLS versions on a WinHTTP session, with the
//       system's WinHttpSetOption ("wine") or a stand-in for a system that
//       takes any value ("tls13"), refuses the TLS 1.3 flag ("tls12") or
//       refuses every value ("none"); prints "tried=<values in hex, in order>"
//       (not for "wine") and "result=<error, 0 when a value was taken>".
//   volmar-update-check-test handshake URL PROTOCOLS
//       one plain GET with WinHTTP itself, not the launcher's client, asking
//       for the WINHTTP_FLAG_SECURE_PROTOCOL_* bits PROTOCOLS (0x... for hex):
//       what this Wine can speak with a server. Prints "status=<n>" or
//       "error=<step>: <code>"; exits 0 or 1.
#include <windows.h>
#include <shellapi.h>
#include <wincrypt.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/console.h"
#include "native-launcher/clock.h"
#include "internal/platform/https.h"
#include "internal/platform/https_protocols_win.h"
#include "internal/platform/wide_win.h"
#include "native-launcher/signed_update.h"

namespace {

using namespace volmar::launcher;
namespace platform = volmar::platform;

void Print(const std::string& line) { volmar::platform::WriteStdout(line + "\n"); }

std::vector<std::uint8_t> FromHex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

int TrustCa(const std::wstring& path) {
  std::string pem;
  if (FILE* f = _wfopen(path.c_str(), L"rb")) {
    char chunk[4096];
    for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) pem.append(chunk, n);
    fclose(f);
  }
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                            nullptr, nullptr)) {
    Print("error=not a PEM certificate");
    return 1;
  }
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                       nullptr, nullptr);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (store == nullptr) {
    Print("error=cannot open the Root store: " + std::to_string(GetLastError()));
    return 1;
  }
  const BOOL ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                   CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  const DWORD code = GetLastError();
  CertCloseStore(store, 0);
  if (!ok) {
    Print("error=cannot add the certificate: " + std::to_string(code));
    return 1;
  }
  Print("trusted");
  return 0;
}

int Check(const std::vector<std::string>& a, bool checkNow) {
  UpdateTrust trust;
  trust.Origin = a[1];
  trust.KeyId = a[2];
  trust.Modulus = FromHex(a[3]);
  trust.Exponent = FromHex(a[4]);
  trust.Channel = a[5];
  trust.Sequence = std::stoull(a[6]);
  trust.Version = a[7];
  trust.BuiltAt = BuildInfo().BuiltAt;
  const int cancelAfterMs = a.size() > 8 ? std::stoi(a[8]) : -1;
  const std::int64_t clockOffset = a.size() > 9 ? std::stoll(a[9]) : 0;

  SignedUpdate update(trust, a[0], platform::MakeHttpsClient(),
                      [clockOffset] { return SystemClock().UnixNow() + clockOffset; });
  platform::CancelSource source;
  std::thread canceller;
  if (cancelAfterMs >= 0) {
    canceller = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(cancelAfterMs));
      source.Cancel();
    });
  }
  const auto start = std::chrono::steady_clock::now();
  SignedUpdate::Outcome outcome;
  UpdateCandidate candidate;
  const volmar::Error e = update.Check(platform::CancelToken{&source}, checkNow, outcome, candidate);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (canceller.joinable()) canceller.join();
  if (e) {
    Print("error=" + e.text());
  } else if (outcome == SignedUpdate::Outcome::Current) {
    Print("current");
  } else {
    Print("candidate=" + candidate.Path);
  }
  Print("elapsed-ms=" + std::to_string(elapsed));
  return e ? 1 : 0;
}

}  // namespace

// A system's WinHttpSetOption as the stand-ins of the "protocols" command
// see it: which secure-protocol values it takes, and the values asked for.
std::wstring standInSystem;
std::vector<DWORD> triedProtocols;

BOOL WINAPI StandInSetOption(HINTERNET, DWORD option, LPVOID buffer, DWORD size) {
  if (option != WINHTTP_OPTION_SECURE_PROTOCOLS || size != sizeof(DWORD)) {
    SetLastError(ERROR_WINHTTP_INVALID_OPTION);
    return FALSE;
  }
  const DWORD value = *static_cast<const DWORD*>(buffer);
  triedProtocols.push_back(value);
  if (standInSystem == L"none") {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return FALSE;
  }
  if (standInSystem == L"silent") {
    SetLastError(ERROR_SUCCESS);  // a failure that tells no reason
    return FALSE;
  }
  if (standInSystem == L"tls12" && (value & ~DWORD{WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2}) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

int Protocols(const std::wstring& system) {
  HINTERNET session = WinHttpOpen(L"volmar-update-check-test", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (session == nullptr) {
    Print("error=WinHttpOpen: " + std::to_string(GetLastError()));
    return 1;
  }
  DWORD result = 0;
  if (system == L"wine") {
    result = platform::AskForTls12OrNewer(session);
  } else {
    standInSystem = system;
    result = platform::AskForTls12OrNewer(session, StandInSetOption);
    std::string tried;
    for (const DWORD v : triedProtocols) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%04lx", static_cast<unsigned long>(v));
      if (!tried.empty()) tried += ',';
      tried += hex;
    }
    Print("tried=" + tried);
  }
  WinHttpCloseHandle(session);
  Print("result=" + std::to_string(result));
  return result == 0 ? 0 : 1;
}

// The handles of the "handshake" command, closed on every way out.
struct Handles {
  HINTERNET session = nullptr, connection = nullptr, request = nullptr;
  ~Handles() {
    for (HINTERNET h : {request, connection, session}) {
      if (h != nullptr) WinHttpCloseHandle(h);
    }
  }
};

int Handshake(const std::wstring& url, const std::wstring& protocolsText) {
  auto fail = [](const char* step) {
    Print(std::string("error=") + step + ": " + std::to_string(GetLastError()));
    return 1;
  };
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  wchar_t host[256], path[1024];
  parts.lpszHostName = host;
  parts.dwHostNameLength = ARRAYSIZE(host);
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = ARRAYSIZE(path);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return fail("WinHttpCrackUrl");
  Handles h;
  h.session = WinHttpOpen(L"volmar-update-check-test", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, 0);
  if (h.session == nullptr) return fail("WinHttpOpen");
  DWORD protocols = std::wcstoul(protocolsText.c_str(), nullptr, 0);
  if (!WinHttpSetOption(h.session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    return fail("protocols");
  }
  h.connection = WinHttpConnect(h.session, host, parts.nPort, 0);
  if (h.connection == nullptr) return fail("WinHttpConnect");
  h.request = WinHttpOpenRequest(h.connection, L"GET", path, nullptr, WINHTTP_NO_REFERER,
                                 WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
  if (h.request == nullptr) return fail("WinHttpOpenRequest");
  if (!WinHttpSendRequest(h.request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    return fail("send");
  }
  if (!WinHttpReceiveResponse(h.request, nullptr)) return fail("response");
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(h.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return fail("status");
  }
  Print("status=" + std::to_string(status));
  return 0;
}

// Writes the body to a file as it comes.
class FileSink final : public platform::HttpSink {
 public:
  explicit FileSink(FILE* file) : file_(file) {}
  volmar::Error OnResponse(const platform::HttpResponse& response) override {
    head = response;
    return {};
  }
  volmar::Error OnData(std::span<const std::uint8_t> data) override {
    if (fwrite(data.data(), 1, data.size(), file_) != data.size()) return volmar::Error::make("cannot write");
    return {};
  }
  platform::HttpResponse head;

 private:
  FILE* file_;
};

std::string PercentDecoded(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

template <typename Number>
std::string OrNone(const std::optional<Number>& v) {
  return v ? std::to_string(*v) : "none";
}

int Get(const std::vector<std::string>& a, const std::wstring& bodyPath) {
  platform::HttpRequest request{a[0]};
  if (a.size() > 2 && a[2] != "-") request.rangeFrom = std::stoull(a[2]);
  if (a.size() > 3) request.ifRange = PercentDecoded(a[3]);
  FILE* file = _wfopen(bodyPath.c_str(), L"wb");
  if (file == nullptr) {
    Print("error=cannot create the body file");
    return 1;
  }
  FileSink sink(file);
  const volmar::Error e = platform::MakeHttpsClient()->Get(request, platform::CancelToken{}, sink);
  fclose(file);
  if (e) {
    Print("error=" + e.text());
    return 1;
  }
  const platform::HttpResponse& r = sink.head;
  Print("status=" + std::to_string(r.status));
  Print("content-length=" + OrNone(r.contentLength));
  std::string range = "none";
  if (r.contentRange) {
    range = std::to_string(r.contentRange->first) + "-" + std::to_string(r.contentRange->last) + "/" +
            OrNone(r.contentRange->total);
  }
  Print("content-range=" + range);
  Print("etag=" + (r.etag.empty() ? std::string("none") : r.etag));
  Print("last-modified=" + (r.lastModified.empty() ? std::string("none") : r.lastModified));
  Print("retry-after=" + OrNone(r.retryAfterSeconds));
  Print("date=" + OrNone(r.date));
  return 0;
}

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 2; i < argc; ++i) args.push_back(platform::Narrow(argv[i]));
  const std::wstring command = argc > 1 ? argv[1] : L"";
  if (command == L"trust-ca" && args.size() == 1) return TrustCa(argv[2]);
  if ((command == L"check" || command == L"check-now") && args.size() >= 8 && args.size() <= 10) {
    return Check(args, command == L"check-now");
  }
  if (command == L"get" && args.size() >= 2 && args.size() <= 4) return Get(args, argv[3]);
  if (command == L"protocols" && args.size() == 1) return Protocols(argv[2]);
  if (command == L"handshake" && args.size() == 2) return Handshake(argv[2], argv[3]);
  Print("usage: volmar-update-check-test trust-ca CERT.pem | check|check-now HOME ORIGIN KEY_ID MODULUS_HEX "
        "EXPONENT_HEX CHANNEL SEQUENCE VERSION [CANCEL_AFTER_MS [CLOCK_OFFSET_S]] | get URL BODY_FILE "
        "[RANGE_FROM [IF_RANGE]] | protocols wine|tls13|tls12|none | handshake URL PROTOCOLS");
  return 2;
}
