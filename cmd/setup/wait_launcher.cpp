#include "cmd/setup/wait_launcher.h"

#include "cmd/setup/fold.h"
#include "cmd/setup/paths.h"
#include "cmd/setup/texts.h"
#include "internal/platform/environment.h"
#include "internal/platform/syserror.h"

namespace volmar::setup {

Error SystemLauncherProbe::open(std::uint32_t pid) { return process_.Open(pid); }
Error SystemLauncherProbe::wait(std::uint32_t milliseconds, platform::WaitOutcome& outcome) {
  return process_.Wait(milliseconds, outcome);
}
Error SystemLauncherProbe::imageName(std::string& out) { return process_.ImageName(out); }
void SystemLauncherProbe::close() { process_.Close(); }
std::optional<std::string> SystemLauncherProbe::env(std::string_view name) {
  return platform::LookupEnv(name);
}

std::string ExpectedLauncherPath(const std::optional<std::string>& localAppData) {
  return JoinNative(localAppData.value_or(std::string()), kLauncherRelative);
}

Error waitForLauncher(LauncherProbe& probe, std::uint32_t pid) {
  if (Error e = probe.open(pid)) {
    if (e.systemCode() == platform::kErrorInvalidParameter) return {};  // no such process
    return e;
  }
  struct Closer {
    LauncherProbe& probe;
    ~Closer() { probe.close(); }
  } closer{probe};

  platform::WaitOutcome outcome{};
  if (Error e = probe.wait(0, outcome)) return e;
  if (outcome == platform::WaitOutcome::Ended) return {};

  // Still running: it must be the installed native launcher, and nothing else,
  // before it is waited for.
  std::string image;
  Error queryError = probe.imageName(image);
  std::string expected = ExpectedLauncherPath(probe.env(kEnvLocalAppData));

  if (!queryError) {
    if (!EqualFold(image, expected)) return Error::make(std::string(kErrUnexpectedLauncher));
    if (Error e = probe.wait(kLauncherWaitMilliseconds, outcome)) return e;
    if (outcome == platform::WaitOutcome::TimedOut) {
      return Error::make(std::string(kErrLauncherStillRunning));
    }
    return {};
  }

  // The image could not be read; a process that has ended meanwhile is fine,
  // otherwise the query's own error is what the user needs to see.
  if (Error e = probe.wait(0, outcome); !e && outcome == platform::WaitOutcome::Ended) return {};
  return queryError;
}

Error waitForLauncher(std::uint32_t pid) {
  SystemLauncherProbe probe;
  return waitForLauncher(probe, pid);
}

}  // namespace volmar::setup
