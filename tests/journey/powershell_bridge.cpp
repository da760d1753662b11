// Stands at %WINDIR%\System32\WindowsPowerShell\v1.0\powershell.exe in the
// journey suite's Wine prefix and hands the setup script over to the real
// PowerShell 7 on Linux.
//
// Wine starts a Linux program from CreateProcessW but gives no usable process
// handle for it, so its exit status cannot be waited for. This bridge starts the
// Linux bridge (powershell_bridge.py, whose Windows path is the one line of
// powershell-bridge.txt beside this program) with a status file name, and waits
// for that file: the Linux side writes it last, by rename, with the exit status
// of PowerShell. The bridge exits with that status.
//
// It accepts exactly the command line that the setup program passes and refuses
// any other, so the journeys still pin the hand-over:
//   -NoProfile -NonInteractive -STA -WindowStyle Hidden -ExecutionPolicy RemoteSigned
//   -File <dir>\installer\Setup-Player.ps1 -PayloadDir <dir>
//
// Exit statuses of its own: 90 refused command line, 91 no bridge configured,
// 92 the Linux bridge could not be started, 93 no status within the deadline
// (VOLMAR_JOURNEY_BRIDGE_SECONDS, default 300).
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kRefused = 90;
constexpr int kNoBridge = 91;
constexpr int kNotStarted = 92;
constexpr int kNoStatus = 93;

void Say(const std::wstring& text) {
  std::wstring line = L"powershell bridge: " + text + L"\n";
  int n = WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), out.data(), n, nullptr, nullptr);
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
}

std::wstring Quote(const std::wstring& word) {
  // None of the words carries a quote; a trailing backslash is doubled so that
  // it does not escape the closing quote.
  std::wstring out = L"\"" + word;
  size_t backslashes = 0;
  for (auto it = word.rbegin(); it != word.rend() && *it == L'\\'; ++it) ++backslashes;
  out.append(backslashes, L'\\');
  return out + L"\"";
}

std::wstring OwnFolder() {
  std::vector<wchar_t> path(32768);
  DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  std::wstring own(path.data(), n);
  return own.substr(0, own.find_last_of(L'\\'));
}

// The one line of powershell-bridge.txt (UTF-8), without its line end.
std::wstring BridgeScript(const std::wstring& folder) {
  const std::wstring file = folder + L"\\powershell-bridge.txt";
  std::ifstream in(file.c_str(), std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  int n = MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), out.data(), n);
  return out;
}

bool Accepted(int argc, wchar_t** argv) {
  static const wchar_t* const kFlags[] = {L"-NoProfile", L"-NonInteractive", L"-STA", L"-WindowStyle", L"Hidden",
                                          L"-ExecutionPolicy", L"RemoteSigned", L"-File"};
  constexpr int kCount = sizeof kFlags / sizeof kFlags[0];
  if (argc != kCount + 4) return false;
  for (int i = 0; i < kCount; ++i) {
    if (std::wstring(argv[i + 1]) != kFlags[i]) return false;
  }
  const std::wstring script = argv[kCount + 1];
  const std::wstring payload = argv[kCount + 3];
  return std::wstring(argv[kCount + 2]) == L"-PayloadDir" && !payload.empty() &&
         script == payload + L"\\installer\\Setup-Player.ps1";
}

int Deadline() {
  wchar_t text[32];
  DWORD n = GetEnvironmentVariableW(L"VOLMAR_JOURNEY_BRIDGE_SECONDS", text, 32);
  if (n > 0 && n < 32) {
    int seconds = _wtoi(text);
    if (seconds > 0) return seconds;
  }
  return 300;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || !Accepted(argc, argv)) {
    Say(L"refusing the command line: " + std::wstring(GetCommandLineW()));
    return kRefused;
  }
  const std::wstring folder = OwnFolder();
  const std::wstring bridge = BridgeScript(folder);
  if (bridge.empty()) {
    Say(L"no bridge named in " + folder + L"\\powershell-bridge.txt");
    return kNoBridge;
  }
  const std::wstring status = folder + L"\\status-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  DeleteFileW(status.c_str());

  std::wstring line = Quote(bridge) + L" " + Quote(status) + L" " + Quote(argv[9]) + L" " + Quote(argv[11]);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    Say(L"could not start " + line + L": error " + std::to_wstring(GetLastError()));
    return kNotStarted;
  }
  // For a Linux program these handles cannot be waited on; only the status file tells.
  if (process.hProcess) CloseHandle(process.hProcess);
  if (process.hThread) CloseHandle(process.hThread);

  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(Deadline()) * 1000;
  while (GetTickCount64() < end) {
    std::ifstream in(status.c_str(), std::ios::binary);
    std::string text;
    if (in && std::getline(in, text) && !text.empty()) {
      in.close();
      DeleteFileW(status.c_str());
      return std::atoi(text.c_str());
    }
    Sleep(100);
  }
  Say(L"no exit status from the Linux bridge within the deadline");
  return kNoStatus;
}
