// Stands in for Windows PowerShell in the Wine tests. Installed as
// %WINDIR%\System32\WindowsPowerShell\v1.0\powershell.exe, it records how the
// setup program started it and exits with a chosen code:
//
//   VOLMAR_TEST_RECORD     file to write the record to (UTF-8 JSON): the raw
//                          command line, its words as the C runtime splits them,
//                          the current directory, the environment block, and the
//                          files found under the -PayloadDir folder; and the
//                          process that started it (the setup program): its id,
//                          its command line and the id of the process that
//                          started that one in turn
//   VOLMAR_TEST_EXIT_CODE  exit code (decimal, default 0)
//   VOLMAR_TEST_COPY_PAYLOAD  folder to copy the -PayloadDir files into before
//                          exiting (the setup program removes its work directory
//                          right after), so that tests can compare the bytes
//   VOLMAR_TEST_HOLD_STAGED  "PROGRAM|MILLISECONDS|LOG": before exiting, starts
//                          PROGRAM (volmar-hold-file.exe) on the staged
//                          installer\Setup-Player.ps1 and waits until it holds
//                          the file open, so that it is still open when the
//                          setup program removes its work directory
//
// It also writes one line to standard output and one to standard error, so that
// the tests can see that the setup program handed down its own handles.
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string Utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::string Json(const std::wstring& w) {
  std::string s = Utf8(w);
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out.append(buf);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// Starts the holder (see VOLMAR_TEST_HOLD_STAGED) and waits until it has the
// file open, at most ten seconds.
void HoldStaged(const std::wstring& spec, const std::wstring& file) {
  const std::size_t a = spec.find(L'|');
  const std::size_t b = a == std::wstring::npos ? a : spec.find(L'|', a + 1);
  if (b == std::wstring::npos) return;
  const std::wstring program = spec.substr(0, a);
  const std::wstring event = L"Local\\volmar-hold-" + std::to_wstring(GetCurrentProcessId());
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, event.c_str());
  std::wstring commandLine = L"\"" + program + L"\" \"" + file + L"\" " + spec.substr(a + 1, b - a - 1) + L" " +
                             event + L" \"" + spec.substr(b + 1) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                     &info)) {
    WaitForSingleObject(ready, 10000);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
  if (ready != nullptr) CloseHandle(ready);
}

std::wstring Env(const wchar_t* name) {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  if (n == 0 || n >= 32768) return {};
  return std::wstring(buf, n);
}

// The id of the process that started `pid`, 0 when unknown.
DWORD ParentOf(DWORD pid) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == pid) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snapshot);
  return parent;
}

// Another running process's command line, read from its process parameters;
// empty when it cannot be read.
std::wstring CommandLineOf(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (process == nullptr) return {};
  std::wstring line;
  PROCESS_BASIC_INFORMATION basic{};
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS params{};
  if (NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) == 0 &&
      ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, nullptr) &&
      ReadProcessMemory(process, peb.ProcessParameters, &params, sizeof params, nullptr)) {
    std::wstring text(params.CommandLine.Length / sizeof(wchar_t), L'\0');
    if (ReadProcessMemory(process, params.CommandLine.Buffer, text.data(), params.CommandLine.Length, nullptr)) {
      line = text;
    }
  }
  CloseHandle(process);
  return line;
}

void ListFiles(const std::wstring& root, const std::wstring& rel, std::vector<std::wstring>& out) {
  WIN32_FIND_DATAW data;
  std::wstring dir = rel.empty() ? root : root + L"\\" + rel;
  HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    std::wstring childRel = rel.empty() ? name : rel + L"/" + name;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      ListFiles(root, childRel, out);
    } else {
      out.push_back(childRel);
    }
  } while (FindNextFileW(h, &data));
  FindClose(h);
}

void WriteHandle(DWORD which, const char* text) {
  HANDLE h = GetStdHandle(which);
  DWORD written = 0;
  if (h != nullptr && h != INVALID_HANDLE_VALUE) WriteFile(h, text, lstrlenA(text), &written, nullptr);
}

}  // namespace

int main() {
  const wchar_t* line = GetCommandLineW();
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(line, &argc);

  wchar_t cwd[32768];
  DWORD cwdLen = GetCurrentDirectoryW(32768, cwd);

  std::wstring payloadDir;
  for (int i = 1; argv != nullptr && i + 1 < argc; ++i) {
    if (lstrcmpW(argv[i], L"-PayloadDir") == 0) payloadDir = argv[i + 1];
  }

  std::string json = "{\n  \"commandLine\": " + Json(line) + ",\n  \"argv\": [";
  for (int i = 0; argv != nullptr && i < argc; ++i) json += (i ? ", " : "") + Json(argv[i]);
  json += "],\n  \"cwd\": " + Json(std::wstring(cwd, cwdLen)) + ",\n  \"environment\": [";
  wchar_t* block = GetEnvironmentStringsW();
  bool first = true;
  for (const wchar_t* p = block; p && *p; p += lstrlenW(p) + 1) {
    json += (first ? "" : ", ") + Json(p);
    first = false;
  }
  FreeEnvironmentStringsW(block);
  const DWORD parent = ParentOf(GetCurrentProcessId());
  json += "],\n  \"parentId\": " + std::to_string(parent) +
          ",\n  \"parentCommandLine\": " + Json(parent ? CommandLineOf(parent) : std::wstring()) +
          ",\n  \"grandparentId\": " + std::to_string(parent ? ParentOf(parent) : 0);
  json += ",\n  \"payloadFiles\": [";
  std::vector<std::wstring> files;
  if (!payloadDir.empty()) ListFiles(payloadDir, L"", files);
  for (std::size_t i = 0; i < files.size(); ++i) json += (i ? ", " : "") + Json(files[i]);
  json += "]\n}\n";

  std::wstring record = Env(L"VOLMAR_TEST_RECORD");
  if (!record.empty()) {
    HANDLE f = CreateFileW(record.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      WriteFile(f, json.data(), static_cast<DWORD>(json.size()), &written, nullptr);
      CloseHandle(f);
    }
  }
  std::wstring copyTo = Env(L"VOLMAR_TEST_COPY_PAYLOAD");
  if (!copyTo.empty() && !payloadDir.empty()) {
    CreateDirectoryW(copyTo.c_str(), nullptr);
    for (std::wstring rel : files) {
      for (wchar_t& c : rel) {
        if (c == L'/') c = L'\\';
      }
      const std::wstring target = copyTo + L"\\" + rel;
      for (std::size_t i = copyTo.size() + 1; (i = target.find(L'\\', i)) != std::wstring::npos; ++i) {
        CreateDirectoryW(target.substr(0, i).c_str(), nullptr);
      }
      CopyFileW((payloadDir + L"\\" + rel).c_str(), target.c_str(), FALSE);
    }
  }
  std::wstring hold = Env(L"VOLMAR_TEST_HOLD_STAGED");
  if (!hold.empty() && !payloadDir.empty()) HoldStaged(hold, payloadDir + L"\\installer\\Setup-Player.ps1");
  WriteHandle(STD_OUTPUT_HANDLE, "stand-in powershell: stdout\n");
  WriteHandle(STD_ERROR_HANDLE, "stand-in powershell: stderr\n");

  std::wstring code = Env(L"VOLMAR_TEST_EXIT_CODE");
  return code.empty() ? 0 : static_cast<int>(std::wcstoul(code.c_str(), nullptr, 10));
}
