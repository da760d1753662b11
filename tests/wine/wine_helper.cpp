// Small Windows helper for the Wine tests, which cannot set Windows-side
// environment variables such as WINDIR or LOCALAPPDATA from Linux and need a
// Windows process id to hand to the setup program:
//
//   volmar-wine-helper sleep SECONDS [quiet]
//       prints "pid=<its Windows process id>" (unless quiet), then sleeps
//   volmar-wine-helper run [--hold-exited] [--no-handles] [NAME=VALUE | -NAME]... -- PROGRAM [ARG]...
//       runs PROGRAM with the environment changed (NAME= sets an empty value,
//       -NAME removes the variable), the helper's own standard handles (none at
//       all with --no-handles, as when the shell starts a program), and exits
//       with its exit code. --hold-exited first starts "sleep 0", waits for
//       it to end and keeps its handle open, so that its id stays taken by an
//       ended process; "{held-pid}" in the arguments becomes that id.
//   volmar-wine-helper dialog CAPTION SECONDS
//       waits for a window with that caption, prints its texts ("text=",
//       "button=", "icon=") as UTF-8 lines, presses OK and exits 0; exits 3 when
//       no such window appears in time.
//   volmar-wine-helper message CODE
//       prints the program's text for the Windows error CODE
//   volmar-wine-helper hold-mutex-denied NAME SECONDS
//       creates and takes the named mutex with an access list that lets others
//       only wait on it (what a high integrity label does to a normal start),
//       prints "held" and sleeps
//   volmar-wine-helper start-hidden PROGRAM [ARG]...
//       starts PROGRAM exactly as the setup program starts PowerShell, waits
//       and exits with its exit code
//   volmar-wine-helper make-private-dir PATH
//       creates PATH as the setup program creates its work folder and prints
//       the folder's access list as "dacl=<SDDL>" and the user as "user=<SID>"
//   volmar-wine-helper first-show
//       creates a top-level window, calls ShowWindow(SW_SHOWNORMAL) once and
//       prints "visible=1" or "visible=0"
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "internal/platform/cmdline.h"
#include "internal/platform/dirs.h"
#include "internal/platform/environment.h"
#include "internal/platform/process.h"
#include "internal/platform/syserror.h"
#include "internal/platform/wide_win.h"

namespace {

using volmar::platform::Narrow;
using volmar::platform::Wide;

void Print(const std::string& line) {
  std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
            &written, nullptr);
}

std::wstring SelfPath() {
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  return std::wstring(buf, n);
}

int Sleep(const std::vector<std::wstring>& args) {
  if (args.size() < 2 || args[1] != L"quiet") Print("pid=" + std::to_string(GetCurrentProcessId()));
  ::Sleep(args.empty() ? 0 : static_cast<DWORD>(std::wcstoul(args[0].c_str(), nullptr, 10) * 1000));
  return 0;
}

// Starts a program with inherited standard handles (or none); returns its
// process handle.
HANDLE Start(const std::wstring& program, const std::vector<std::string>& args, bool handles = true) {
  std::wstring line = Wide(volmar::platform::WindowsCommandLine(Narrow(program), args));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (!handles) si.dwFlags = STARTF_USESTDHANDLES;  // all three left empty
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, handles ? TRUE : FALSE,
                      CREATE_UNICODE_ENVIRONMENT | (handles ? 0 : DETACHED_PROCESS), nullptr,
                      nullptr, &si, &pi)) {
    std::fprintf(stderr, "volmar-wine-helper: cannot start %s (error %lu)\n", Narrow(program).c_str(),
                 GetLastError());
    return nullptr;
  }
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

int Run(const std::vector<std::wstring>& args) {
  std::size_t i = 0;
  bool holdExited = false;
  bool handles = true;
  std::vector<std::pair<std::wstring, std::wstring>> sets;  // value empty + flag for removal
  std::vector<std::wstring> removes;
  for (; i < args.size() && args[i] != L"--"; ++i) {
    if (args[i] == L"--hold-exited") {
      holdExited = true;
    } else if (args[i] == L"--no-handles") {
      handles = false;
    } else if (!args[i].empty() && args[i][0] == L'-') {
      removes.push_back(args[i].substr(1));
    } else {
      std::size_t eq = args[i].find(L'=');
      sets.emplace_back(args[i].substr(0, eq), eq == std::wstring::npos ? L"" : args[i].substr(eq + 1));
    }
  }
  if (i + 1 >= args.size()) {
    std::fprintf(stderr, "volmar-wine-helper run: missing -- PROGRAM\n");
    return 2;
  }

  HANDLE held = nullptr;
  std::string heldPid;
  if (holdExited) {
    held = Start(SelfPath(), {"sleep", "0", "quiet"});
    if (held == nullptr) return 2;
    WaitForSingleObject(held, INFINITE);
    heldPid = std::to_string(GetProcessId(held));
  }

  for (auto& [name, value] : sets) SetEnvironmentVariableW(name.c_str(), value.c_str());
  for (auto& name : removes) SetEnvironmentVariableW(name.c_str(), nullptr);

  std::wstring program = args[i + 1];
  std::vector<std::string> rest;
  for (std::size_t k = i + 2; k < args.size(); ++k) {
    std::string a = Narrow(args[k]);
    if (a == "{held-pid}") a = heldPid;
    rest.push_back(a);
  }
  HANDLE child = Start(program, rest, handles);
  if (child == nullptr) return 2;
  WaitForSingleObject(child, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(child, &code);
  CloseHandle(child);
  if (held != nullptr) CloseHandle(held);
  return static_cast<int>(code);
}

struct Found {
  std::wstring caption;
  HWND window = nullptr;
};

BOOL CALLBACK FindTop(HWND hwnd, LPARAM param) {
  auto* found = reinterpret_cast<Found*>(param);
  wchar_t text[512];
  int n = GetWindowTextW(hwnd, text, 512);
  if (IsWindowVisible(hwnd) && found->caption == std::wstring(text, n)) {
    found->window = hwnd;
    return FALSE;
  }
  return TRUE;
}

BOOL CALLBACK Describe(HWND hwnd, LPARAM param) {
  auto* ok = reinterpret_cast<HWND*>(param);
  wchar_t cls[64];
  GetClassNameW(hwnd, cls, 64);
  wchar_t text[2048];
  int n = GetWindowTextW(hwnd, text, 2048);
  std::wstring t(text, n);
  if (lstrcmpiW(cls, L"Static") == 0) {
    LONG style = GetWindowLongW(hwnd, GWL_STYLE);
    if ((style & SS_TYPEMASK) == SS_ICON) {
      Print("icon=1");
    } else if (!t.empty()) {
      Print("text=" + Narrow(t));
    }
  } else if (lstrcmpiW(cls, L"Button") == 0) {
    Print("button=" + Narrow(t));
    if (GetDlgCtrlID(hwnd) == IDOK) *ok = hwnd;
  }
  return TRUE;
}

int Dialog(const std::vector<std::wstring>& args) {
  if (args.size() < 2) return 2;
  Found found{args[0]};
  DWORD deadline = GetTickCount() + static_cast<DWORD>(std::wcstoul(args[1].c_str(), nullptr, 10) * 1000);
  while (found.window == nullptr) {
    EnumWindows(FindTop, reinterpret_cast<LPARAM>(&found));
    if (found.window != nullptr) break;
    if (static_cast<LONG>(GetTickCount() - deadline) > 0) return 3;
    ::Sleep(100);
  }
  HWND ok = nullptr;
  EnumChildWindows(found.window, Describe, reinterpret_cast<LPARAM>(&ok));
  PostMessageW(found.window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
  return 0;
}

}  // namespace

int Message(const std::vector<std::wstring>& args) {
  if (args.empty()) return 2;
  Print(volmar::platform::SystemMessage(static_cast<std::uint32_t>(std::wcstoul(args[0].c_str(), nullptr, 10))));
  return 0;
}

int HoldMutexDenied(const std::vector<std::wstring>& args) {
  if (args.size() < 2) return 2;
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  // Everyone may wait on it (SYNCHRONIZE) and nothing more.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;0x00100000;;;WD)", SDDL_REVISION_1,
                                                            &sa.lpSecurityDescriptor, nullptr)) {
    return 3;
  }
  HANDLE h = CreateMutexW(&sa, TRUE, args[0].c_str());
  if (h == nullptr) return 3;
  Print("held");
  ::Sleep(static_cast<DWORD>(std::wcstoul(args[1].c_str(), nullptr, 10) * 1000));
  return 0;
}

int StartHidden(const std::vector<std::wstring>& args) {
  if (args.empty()) return 2;
  std::vector<std::string> rest;
  for (std::size_t i = 1; i < args.size(); ++i) rest.push_back(Narrow(args[i]));
  std::uint32_t code = 0;
  if (volmar::platform::RunHiddenAndWait(Narrow(args[0]), rest, volmar::platform::EnvironmentBlock(), code)) {
    return 3;
  }
  return static_cast<int>(code);
}

int MakePrivateDir(const std::vector<std::wstring>& args) {
  if (args.empty()) return 2;
  if (volmar::platform::CreateDirExclusive(Narrow(args[0]))) return 3;
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  if (GetNamedSecurityInfoW(args[0].c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd) != ERROR_SUCCESS) {
    return 4;
  }
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                            nullptr)) {
    return 5;
  }
  Print("dacl=" + Narrow(text));
  LocalFree(text);
  LocalFree(sd);
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  unsigned char buffer[512];
  DWORD size = 0;
  wchar_t* sid = nullptr;
  if (token && GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
    Print("user=" + Narrow(sid));
    LocalFree(sid);
  }
  if (token) CloseHandle(token);
  return 0;
}

int FirstShow() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"VolmarFirstShow";
  RegisterClassW(&wc);
  HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"first show", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                              CW_USEDEFAULT, 200, 100, nullptr, nullptr, wc.hInstance, nullptr);
  if (hwnd == nullptr) return 3;
  ShowWindow(hwnd, SW_SHOWNORMAL);
  Print(IsWindowVisible(hwnd) ? "visible=1" : "visible=0");
  DestroyWindow(hwnd);
  return 0;
}

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::wstring> args;
  for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
  std::wstring command = argc > 1 ? argv[1] : L"";
  if (command == L"sleep") return Sleep(args);
  if (command == L"run") return Run(args);
  if (command == L"dialog") return Dialog(args);
  if (command == L"message") return Message(args);
  if (command == L"hold-mutex-denied") return HoldMutexDenied(args);
  if (command == L"start-hidden") return StartHidden(args);
  if (command == L"first-show") return FirstShow();
  if (command == L"make-private-dir") return MakePrivateDir(args);
  std::fprintf(stderr, "usage: volmar-wine-helper sleep|run|dialog|message|hold-mutex-denied|start-hidden|first-show|make-private-dir ...\n");
  return 2;
}
