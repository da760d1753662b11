#pragma once
// Process-level services of the native launcher.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace volmar::launcher::platform {

std::uint32_t CurrentProcessId();

// Fills `out` from the system's cryptographic random source.
Error RandomBytes(std::span<std::uint8_t> out);

// A fresh random version-4 GUID as 32 lowercase hexadecimal digits.
Error NewGuidHex(std::string& out);

std::optional<std::string> GetEnv(std::string_view name);
Error SetEnv(std::string_view name, std::string_view value);
Error UnsetEnv(std::string_view name);

// The full path of this program's executable file.
Error ExecutablePath(std::string& out);

// Seconds since 1970-01-01 UTC.
std::int64_t UnixNow();
// The current UTC time as "yyyy-MM-ddTHH:mm:ss.fffffffZ".
std::string UtcRoundTripNow();

void NameCurrentThread(std::string_view name);

// Ends the process at once with `code`: no destructors, no exit handlers and
// (on Windows) no DLL detach notifications, which could wait forever for a
// loader lock held by the very thread that is stuck.
[[noreturn]] void EndProcessNow(std::uint32_t code);

// Starts `program` with the arguments "--automatic", "--wait-pid" and this
// process's id: no shell, no window, no inherited handles, working folder
// `workingDirectory`.
Error StartHandOver(const std::string& program, const std::string& workingDirectory);

// Modal boxes of the launcher (nothing on the Linux stand-in but a line on
// standard error).
void ShowErrorBox(const std::string& text, const std::string& caption);
void ShowNoticeBox(const std::string& text, const std::string& caption);

// The launcher mutex: a named mutex taken with a zero timeout; an abandoned
// mutex counts as taken. Released and closed when the object goes.
class NamedMutex {
 public:
  NamedMutex();
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  Error TryAcquire(const std::string& name, bool& acquired);
  void Release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The error text of a system error code (GetLastError / errno), after a context.
Error SystemError(std::uint32_t code, std::string_view context);
std::uint32_t LastError();

}  // namespace volmar::launcher::platform
