// Windows test program for the launcher's update check under Wine; never
// shipped. It runs the launcher's own SignedUpdate with WinHTTP and CNG.
//
//   volmar-update-check-test trust-ca CERT.pem
//       adds a test certificate authority to the local machine's Root store,
//       which Wine keeps in the prefix's registry; prints "trusted".
//   volmar-update-check-test check HOME ORIGIN KEY_ID MODULUS_HEX EXPONENT_HEX CHANNEL SEQUENCE VERSION
//                                  [CANCEL_AFTER_MS]
//       one release check with these trust values; with CANCEL_AFTER_MS the
//       check is cancelled from another thread after that long. Prints
//       "current", "candidate=<path>" or "error=<text>", then
//       "elapsed-ms=<n>"; exits 0 (current, candidate) or 1.
//   volmar-update-check-test check-now HOME ORIGIN ... VERSION [CANCEL_AFTER_MS]
//       the same as a check that the user interface asked for.
#include <windows.h>
#include <shellapi.h>
#include <wincrypt.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/console.h"
#include "native-launcher/clock.h"
#include "internal/platform/https.h"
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
  const int cancelAfterMs = a.size() > 8 ? std::stoi(a[8]) : -1;

  SignedUpdate update(trust, a[0], platform::MakeHttpsClient(), [] { return SystemClock().UnixNow(); });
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

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 2; i < argc; ++i) args.push_back(platform::Narrow(argv[i]));
  const std::wstring command = argc > 1 ? argv[1] : L"";
  if (command == L"trust-ca" && args.size() == 1) return TrustCa(argv[2]);
  if ((command == L"check" || command == L"check-now") && (args.size() == 8 || args.size() == 9)) {
    return Check(args, command == L"check-now");
  }
  Print("usage: volmar-update-check-test trust-ca CERT.pem | check|check-now HOME ORIGIN KEY_ID MODULUS_HEX "
        "EXPONENT_HEX CHANNEL SEQUENCE VERSION [CANCEL_AFTER_MS]");
  return 2;
}
