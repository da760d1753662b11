// The launcher's process services on Win32.
#include <windows.h>
#include <bcrypt.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "internal/platform/syserror.h"
#include "native-launcher/messages.h"
#include "native-launcher/platform/system.h"
#include "native-launcher/platform/wide_win.h"
#include "native-launcher/text.h"

namespace volmar::launcher::platform {

std::uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

// The null algorithm handle is valid only together with BCRYPT_USE_SYSTEM_PREFERRED_RNG.
Error RandomBytes(std::span<std::uint8_t> out) {
  const NTSTATUS status =
      BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status != 0) return Error::make("BCryptGenRandom failed", static_cast<std::uint32_t>(status));
  return {};
}

Error NewGuidHex(std::string& out) {
  std::array<std::uint8_t, 16> bytes{};
  if (Error e = RandomBytes(bytes)) return e;
  // The high half of byte 6 becomes 4 and the top two bits of byte 8 become 10, so 0x12 turns into
  // 0x42 and 0x92 respectively; the other 122 bits stay random.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  out = LowerHex(bytes);
  return {};
}

std::optional<std::string> GetEnv(std::string_view name) {
  const std::wstring wname = Wide(name);
  // A result of 0 means either a missing or an empty variable, and only the last error tells them
  // apart; a stale code from an earlier call must not be mistaken for the answer.
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  // The first call counts the terminator, the second does not: for "abc" n is 4, then 3, and the
  // resize drops the surplus character.
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return Narrow(value);
}

Error SetEnv(std::string_view name, std::string_view value) {
  if (!SetEnvironmentVariableW(Wide(name).c_str(), Wide(value).c_str())) return SystemError(GetLastError(), "SetEnvironmentVariable");
  return {};
}

Error UnsetEnv(std::string_view name) {
  // A null value deletes the variable. One that does not exist is already in the wanted state and
  // counts as success.
  if (!SetEnvironmentVariableW(Wide(name).c_str(), nullptr) && GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return SystemError(GetLastError(), "SetEnvironmentVariable");
  }
  return {};
}

// A path that does not fit is cut and n equals the buffer's size, so only n below the size proves
// it whole. The buffer doubles from 260 to 33280 characters; if even that is full, the call gives
// up.
Error ExecutablePath(std::string& out) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return SystemError(GetLastError(), "GetModuleFileName");
    if (n < buffer.size()) {
      buffer.resize(n);
      out = Narrow(buffer);
      return {};
    }
    if (buffer.size() >= 32768) return Error::make("executable path too long");
    buffer.resize(buffer.size() * 2);
  }
}

namespace {
// 100-ns intervals since 1601-01-01 UTC.
std::uint64_t FileTimeNow() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
// 11644473600 seconds, in the 100-ns units of FileTimeNow.
constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;
}  // namespace

// The division drops the fraction: 25000000 intervals past the epoch give 2. The subtraction is
// unsigned and relies on a clock set no earlier than 1970.
std::int64_t UnixNow() {
  return static_cast<std::int64_t>((FileTimeNow() - kUnixEpochAsFileTime) / 10000000ULL);
}

// SYSTEMTIME stops at milliseconds, so the seven fraction digits come from the raw count. Both use
// the same reading; a second one could fall into the next second and pair the wrong fraction with
// it.
std::string UtcRoundTripNow() {
  const std::uint64_t now = FileTimeNow();
  FILETIME ft{static_cast<DWORD>(now), static_cast<DWORD>(now >> 32)};
  SYSTEMTIME st{};
  FileTimeToSystemTime(&ft, &st);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02uT%02u:%02u:%02u.%07uZ", st.wYear, st.wMonth, st.wDay, st.wHour,
                st.wMinute, st.wSecond, static_cast<unsigned>(now % 10000000ULL));
  return buffer;
}

void NameCurrentThread(std::string_view name) {
  // SetThreadDescription exists from Windows 10 1607; looked up so that the
  // launcher still starts where it is missing.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // The handle adds no reference to the module, so it needs no FreeLibrary.
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
  if (set != nullptr) set(GetCurrentThread(), Wide(name).c_str());
}

// The quotes keep a path with spaces in one word. The process id follows kHandOverArguments
// directly, so that text has to bring its own trailing separator.
Error StartHandOver(const std::string& program, const std::string& workingDirectory) {
  const std::wstring application = Wide(program);
  // The program's own path as the first word, then the three arguments.
  std::wstring commandLine = L"\"" + application + L"\" " + Wide(text::kHandOverArguments) +
                             std::to_wstring(GetCurrentProcessId());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into the command line, hence the mutable buffer. The null environment
  // passes on this process's own block, including what SetEnv has put there.
  if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, Wide(workingDirectory).c_str(),
                      &startup, &info)) {
    return SystemError(GetLastError(), program);
  }
  // Closing both handles only gives up this process's references; the started program runs on.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return {};
}

// Blocks the calling thread until the player closes the box.
void ShowErrorBox(const std::string& text, const std::string& caption) {
  MessageBoxW(nullptr, Wide(text).c_str(), Wide(caption).c_str(), MB_OK | MB_ICONERROR);
}

void ShowNoticeBox(const std::string& text, const std::string& caption) {
  MessageBoxW(nullptr, Wide(text).c_str(), Wide(caption).c_str(), MB_OK | MB_ICONINFORMATION);
}

void EndProcessNow(std::uint32_t code) {
  TerminateProcess(GetCurrentProcess(), code);
  // TerminateProcess on the own process does not return; should it ever, end
  // the hard way all the same.
  std::abort();
}

struct NamedMutex::Impl {
  HANDLE mutex = nullptr;
  bool owned = false;
};
NamedMutex::NamedMutex() : impl_(std::make_unique<Impl>()) {}
NamedMutex::~NamedMutex() { Release(); }

// CreateMutexW opens the mutex if it already exists. It is asked for no initial ownership, so the
// wait alone decides who holds it. Windows ties ownership to the thread: Release has to run on the
// thread that acquired, and that same thread would not be refused a second time.
Error NamedMutex::TryAcquire(const std::string& name, bool& acquired) {
  acquired = false;
  HANDLE h = CreateMutexW(nullptr, FALSE, Wide(name).c_str());
  if (h == nullptr) {
    const DWORD code = GetLastError();
    // The mutex exists but its security does not let us have it: a launcher
    // started "as administrator" made it with a high integrity label. It is
    // another launcher's mutex all the same.
    if (code == ERROR_ACCESS_DENIED) return {};
    return SystemError(code, name);
  }
  const DWORD wait = WaitForSingleObject(h, 0);
  if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
    impl_->mutex = h;
    impl_->owned = true;
    acquired = true;
    return {};
  }
  // Read before CloseHandle can change it; it is used only when the wait itself failed. A time-out
  // means another holder and returns no error, with `acquired` still false.
  const DWORD code = GetLastError();
  CloseHandle(h);
  if (wait == WAIT_TIMEOUT) return {};
  return SystemError(code, name);
}

// Ownership is given up before the handle, since closing alone does not release a mutex. The
// cleared fields turn a second call, such as the destructor's, into a no-op.
void NamedMutex::Release() {
  if (!impl_ || impl_->mutex == nullptr) return;
  if (impl_->owned) ReleaseMutex(impl_->mutex);
  CloseHandle(impl_->mutex);
  impl_->mutex = nullptr;
  impl_->owned = false;
}

Error SystemError(std::uint32_t code, std::string_view context) {
  return volmar::platform::SystemError(code, context);
}

// Meaningful only right after the failed call, before another one replaces the thread's last
// error.
std::uint32_t LastError() { return GetLastError(); }

}  // namespace volmar::launcher::platform
