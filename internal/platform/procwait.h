#pragma once
// Another process, opened only to watch it end and to read its image path.

#include <cstdint>
#include <string>

#include "internal/errors/error.h"

namespace volmar::platform {

enum class WaitOutcome { Ended, TimedOut };

class WatchedProcess {
 public:
  WatchedProcess() = default;
  ~WatchedProcess() { Close(); }
  WatchedProcess(const WatchedProcess&) = delete;
  WatchedProcess& operator=(const WatchedProcess&) = delete;

  // Windows: OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION), not
  // inheritable. An id that no process has gives systemCode() ==
  // kErrorInvalidParameter (Windows reports it that way; the Linux stand-in
  // maps ESRCH to the same code).
  Error Open(std::uint32_t pid);

  // Waits at most `milliseconds` (0: a mere test) for the process to end.
  Error Wait(std::uint32_t milliseconds, WaitOutcome& outcome) const;

  // The full path of the process's image as an ordinary Win32 path
  // (QueryFullProcessImageNameW, flags 0, a buffer of 32,768 units).
  Error ImageName(std::string& out) const;

  void Close();

 private:
  std::intptr_t native_ = -1;  // HANDLE on Windows, a pidfd elsewhere
  std::uint32_t pid_ = 0;
};

}  // namespace volmar::platform
