#pragma once
// The wait for the previous launcher in an automatic run: the native launcher
// starts the setup program and exits; the setup program must not touch anything
// before that process is gone, and must not wait for a process that is not the
// installed native launcher.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/platform/procwait.h"

namespace volmar::setup {

// What the wait needs of the system, so that its decisions can be exercised with
// scripted answers as well as with real processes.
class LauncherProbe {
 public:
  virtual ~LauncherProbe() = default;
  // Opens the process; systemCode() == platform::kErrorInvalidParameter when no
  // process has the id. Everything below is called only after a successful open.
  virtual Error open(std::uint32_t pid) = 0;
  virtual Error wait(std::uint32_t milliseconds, platform::WaitOutcome& outcome) = 0;
  virtual Error imageName(std::string& out) = 0;
  virtual void close() = 0;
  virtual std::optional<std::string> env(std::string_view name) = 0;
};

// The probe over the real process and environment.
class SystemLauncherProbe final : public LauncherProbe {
 public:
  Error open(std::uint32_t pid) override;
  Error wait(std::uint32_t milliseconds, platform::WaitOutcome& outcome) override;
  Error imageName(std::string& out) override;
  void close() override;
  std::optional<std::string> env(std::string_view name) override;

 private:
  platform::WatchedProcess process_;
};

// Where the installation chain puts the native launcher, from LOCALAPPDATA
// (relative, and so never matching, when that is unset or empty).
std::string ExpectedLauncherPath(const std::optional<std::string>& localAppData);

// Success when the process has ended or never existed; "unexpected launcher
// process" when it runs another image; "launcher is still running" after 90
// seconds; a system error otherwise. The process is never signalled.
Error waitForLauncher(LauncherProbe& probe, std::uint32_t pid);
Error waitForLauncher(std::uint32_t pid);

}  // namespace volmar::setup
