// Windows test program for the native launcher's hand-over under Wine; never
// shipped. Two roles:
//
//   volmar-launcher-handover-test finish HOME ENVELOPE CANDIDATE [WAIT_SECONDS]
//       runs the launcher's real UpdateMonitor with the build's trust values:
//       a check that finds CANDIDATE (released by the signed ENVELOPE), the
//       interface's `apply`, then Finish after WAIT_SECONDS (no release
//       service answers its last question). Prints
//       "pid=<own id>" and then "handed-over", "nothing" or "error=<text>";
//       exits 0, 0 or 1.
//   volmar-launcher-handover-test hold FILE SECONDS
//       opens FILE (created when missing) the way the game engine does, shared
//       for reading and writing, prints "held" and keeps it open that long.
//   volmar-launcher-handover-test read-hold FILE SECONDS
//       opens FILE for reading as the window reads the signal files (shared
//       for reading, writing and deletion), prints "held" and keeps it open.
//   volmar-launcher-handover-test replace FILE TEXT
//       replaces FILE with TEXT through the launcher's atomic write; prints
//       "replaced" or "error=<text>" and exits 0 or 1.
//   any other command line (as the candidate the hand-over starts):
//       writes its command line and working folder, UTF-8, one per line, to
//       its own path + ".record", and exits 0.
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "internal/platform/console.h"
#include "native-launcher/messages.h"
#include "internal/platform/files.h"
#include "internal/platform/wide_win.h"
#include "native-launcher/signed_update.h"
#include "native-launcher/update_monitor.h"

namespace {

using namespace volmar::launcher;
namespace platform = volmar::platform;

void Print(const std::string& line) { volmar::platform::WriteStdout(line + "\n"); }

int Record() {
  wchar_t self[32768];
  const DWORD n = GetModuleFileNameW(nullptr, self, 32768);
  wchar_t cwd[32768];
  const DWORD m = GetCurrentDirectoryW(32768, cwd);
  const std::string content = platform::Narrow(GetCommandLineW()) + "\n" + platform::Narrow(std::wstring(cwd, m)) + "\n";
  return platform::WriteFileAtomic(platform::Narrow(std::wstring(self, n)) + ".record", content) ? 1 : 0;
}

int Finish(const std::string& home, const std::string& envelopePath, const std::string& candidatePath, int waitSeconds) {
  Print("pid=" + std::to_string(GetCurrentProcessId()));
  std::string envelope;
  bool missing = false;
  if (platform::ReadSmallFile(envelopePath, kMaxEnvelopeBytes, envelope, missing) || missing) {
    Print("error=cannot read the envelope");
    return 1;
  }
  const UpdateTrust trust = BuildInfo();
  UpdateManifest release;
  if (volmar::Error e = Verify(envelope, trust, SystemClock().UnixNow(), release)) {
    Print("error=" + e.text());
    return 1;
  }
  UpdateMonitor monitor(
      home, trust,
      [&](const platform::CancelToken&, bool, SignedUpdate::Outcome& outcome, UpdateCandidate& c) -> volmar::Error {
        c = UpdateCandidate{candidatePath, release, envelope};
        outcome = SignedUpdate::Outcome::Candidate;
        return {};
      },
      // No release service answers here: the hand-over goes by what the check found.
      [](const platform::CancelToken&, std::string&) -> volmar::Error {
        return volmar::Error::make("no release service in this test");
      },
      SystemClock());
  if (volmar::Error e = monitor.Start()) {
    Print("error=" + e.text());
    return 1;
  }
  for (int i = 0; i < 1000 && !monitor.Candidate(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The interface's side: it saw `ready` and closes its window.
  (void)platform::WriteFileAtomic(platform::Join(monitor.SignalFolder(), volmar::launcher::text::kSignalApply), volmar::launcher::text::kApplyRestart);
  std::this_thread::sleep_for(std::chrono::seconds(waitSeconds));
  UpdateMonitor::FinishResult result;
  if (volmar::Error e = monitor.Finish(result)) {
    Print("error=" + e.text());
    return 1;
  }
  Print(result == UpdateMonitor::FinishResult::HandedOver ? "handed-over" : "nothing");
  return 0;
}

int Hold(const std::wstring& path, int seconds, bool reader = false) {
  HANDLE h = reader ? CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
                    : CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    Print("error=cannot open");
    return 1;
  }
  Print("held");
  Sleep(static_cast<DWORD>(seconds) * 1000);
  CloseHandle(h);
  return 0;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc >= 5 && std::wstring(argv[1]) == L"finish") {
    const int wait = argc >= 6 ? _wtoi(argv[5]) : 0;
    return Finish(platform::Narrow(argv[2]), platform::Narrow(argv[3]), platform::Narrow(argv[4]), wait);
  }
  if (argc == 4 && std::wstring(argv[1]) == L"hold") return Hold(argv[2], _wtoi(argv[3]));
  if (argc == 4 && std::wstring(argv[1]) == L"read-hold") return Hold(argv[2], _wtoi(argv[3]), true);
  if (argc == 4 && std::wstring(argv[1]) == L"replace") {
    if (volmar::Error e = platform::WriteFileAtomic(platform::Narrow(argv[2]), platform::Narrow(argv[3]))) {
      Print("error=" + e.text());
      return 1;
    }
    Print("replaced");
    return 0;
  }
  return Record();
}
