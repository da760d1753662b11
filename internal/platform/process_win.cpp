/*
 * Starts child processes with CreateProcessW and wraps a few calls about the running process. The
 * waiting starter duplicates the standard handles as inheritable, names exactly those in an
 * attribute list, passes its own environment block and then blocks for the exit code. The detached
 * starter passes down no handles and lets go of the child at once. Text arrives as UTF-8 and is
 * widened before each call, and failures carry the GetLastError code.
 */
#include <windows.h>

#include <cstdlib>
#include <memory>

#include "internal/platform/cmdline.h"
#include "internal/platform/process.h"
#include "internal/platform/syserror.h"
#include "internal/platform/utf16.h"
#include "internal/platform/wide_win.h"

namespace volmar::platform {

namespace {

// unique_ptr skips its deleter for null but not for INVALID_HANDLE_VALUE, so that second "no
// handle" value is tested here.
struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// An inheritable duplicate of one of our standard handles, or none when the
// program has no such handle (a GUI program started from the shell).
OwnedHandle InheritableStdHandle(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return OwnedHandle(nullptr);
  HANDLE dup = nullptr;
  // TRUE makes the copy inheritable with the same access. Working on a copy leaves the inherit
  // flag of our own handle as it was, and the copy is closed when its owner goes.
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return OwnedHandle(nullptr);
  }
  return OwnedHandle(dup);
}

// Builds the block CreateProcessW expects: each entry ends in a null and one more null ends the
// block. "A=1" and "B=2" become A=1\0B=2\0\0; an empty list becomes two nulls.
std::wstring EnvironmentBlockText(const std::vector<std::string>& environment) {
  std::wstring block;
  for (const std::string& entry : environment) {
    std::u16string w = Utf8ToUtf16(entry);
    block.append(w.begin(), w.end());
    block.push_back(L'\0');
  }
  if (environment.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

}  // namespace

Error RunHiddenAndWait(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& environment, std::uint32_t& exitCode) {
  std::u16string wprogram16 = Utf8ToUtf16(program);
  std::wstring wprogram(wprogram16.begin(), wprogram16.end());
  std::u16string line16 = Utf8ToUtf16(WindowsCommandLine(program, args));
  std::wstring line(line16.begin(), line16.end());
  std::wstring env = EnvironmentBlockText(environment);

  OwnedHandle in = InheritableStdHandle(STD_INPUT_HANDLE);
  OwnedHandle out = InheritableStdHandle(STD_OUTPUT_HANDLE);
  OwnedHandle err = InheritableStdHandle(STD_ERROR_HANDLE);

  // Only the three standard handles are handed down, whatever else this process
  // may hold open as inheritable.
  HANDLE inherit[3];
  DWORD inheritCount = 0;
  // A missing handle is left out, so inherit holds only real handles and inheritCount ends between
  // 0 and 3. With 0 the attribute list is skipped and inheritance is switched off below.
  for (const OwnedHandle* h : {&in, &out, &err}) {
    if (*h) inherit[inheritCount++] = h->get();
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = out.get();
  si.StartupInfo.hStdError = err.get();

  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  std::unique_ptr<char[]> attributeStorage;
  LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
  if (inheritCount > 0) {
    SIZE_T size = 0;
    // This first call is expected to fail: with no buffer it only stores the number of bytes
    // needed in size, so its result is not checked.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributeStorage = std::make_unique<char[]>(size);
    attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStorage.get());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
      return SystemError(GetLastError(), "InitializeProcThreadAttributeList");
    }
    // The list keeps a pointer to inherit instead of copying it, so that array and the duplicated
    // handles must live until the process has been created.
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                   inheritCount * sizeof(HANDLE), nullptr, nullptr)) {
      // The code is read before the list is deleted, since a later call may overwrite the last
      // error.
      DWORD code = GetLastError();
      DeleteProcThreadAttributeList(attributes);
      return SystemError(code, "UpdateProcThreadAttribute");
    }
    si.lpAttributeList = attributes;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets the string's own mutable buffer.
  // The inherit argument must be TRUE for the handle list to take effect; the list then narrows
  // what is passed down.
  BOOL started = CreateProcessW(wprogram.c_str(), line.data(), nullptr, nullptr,
                                inheritCount > 0 ? TRUE : FALSE, flags, env.data(), nullptr,
                                &si.StartupInfo, &pi);
  // Taken before the cleanup call can change it; it only means something when started is false.
  DWORD startError = GetLastError();
  if (attributes != nullptr) DeleteProcThreadAttributeList(attributes);
  if (!started) return SystemError(startError, "CreateProcess " + program);

  // The thread handle is of no use here, while the process handle stays open for the wait and the
  // exit code.
  CloseHandle(pi.hThread);
  OwnedHandle process(pi.hProcess);
  if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
    return SystemError(GetLastError(), "WaitForSingleObject");
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) {
    return SystemError(GetLastError(), "GetExitCodeProcess");
  }
  // Written only on full success; every error return leaves the caller's exitCode untouched.
  exitCode = code;
  return {};
}

std::uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

Error ExecutablePath(std::string& out) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return SystemError(GetLastError(), "GetModuleFileName");
    // A path that does not fit is cut and n equals the buffer size, so only a smaller n proves the
    // path complete. The buffer doubles from 260 units up to 33,280, and a path too long even for
    // that ends in the error below.
    if (n < buffer.size()) {
      buffer.resize(n);
      out = Narrow(buffer);
      return {};
    }
    if (buffer.size() >= 32768) return Error::make("executable path too long");
    buffer.resize(buffer.size() * 2);
  }
}

void NameCurrentThread(std::string_view name) {
  // SetThreadDescription exists from Windows 10 1607; looked up so that the
  // launcher still starts where it is missing.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // kernel32.dll is loaded in every Win32 process; GetModuleHandleW adds no reference, so there is
  // nothing to free.
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
  if (set != nullptr) set(GetCurrentThread(), Wide(name).c_str());
}

void EndProcessNow(std::uint32_t code) {
  TerminateProcess(GetCurrentProcess(), code);
  // TerminateProcess on the own process does not return; should it ever, end
  // the hard way all the same.
  std::abort();
}

Error StartDetached(const std::string& program, const std::vector<std::string>& args,
                    const std::string& workingDirectory) {
  const std::wstring application = Wide(program);
  // The quotes keep a program path containing spaces together as the child's first argument.
  std::wstring commandLine = L"\"" + application + L"\"";
  for (const std::string& a : args) commandLine += L" " + Wide(QuoteWindowsArg(a));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // FALSE passes down no handles, and the null environment gives the child a copy of ours.
  if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, Wide(workingDirectory).c_str(),
                      &startup, &info)) {
    return SystemError(GetLastError(), program);
  }
  // Closing both handles does not end the child; it only gives up our means of watching it.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return {};
}

}  // namespace volmar::platform
