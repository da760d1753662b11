#include "cmd/setup/run.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>

#include "cmd/setup/digest.h"
#include "cmd/setup/embedded.h"
#include "cmd/setup/handover.h"
#include "cmd/setup/paths.h"
#include "cmd/setup/stage.h"
#include "cmd/setup/texts.h"
#include "cmd/setup/wait_launcher.h"
#include "cmd/setup/workdir.h"
#include "internal/platform/console.h"
#include "internal/platform/dialog.h"
#include "internal/platform/dirs.h"
#include "internal/platform/environment.h"
#include "internal/platform/process.h"
#include "internal/platform/temp.h"

namespace volmar::setup {

namespace {

void WriteLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  platform::WriteStdout(line);
}

// Removes the work directory with everything in it when the run returns; what
// cannot be removed (a file still in use) stays behind silently.
//
// Walking the tree takes memory of its own (directory streams, paths). When
// the run failed because memory ran out, what is left may not be enough,
// and the work directory would stay. So the guard takes a reserve before the
// directory exists (a run that cannot have it fails with nothing on disk)
// and gives it back just before it removes the tree.
class WorkDirGuard {
 public:
  WorkDirGuard() : reserve_(new std::uint8_t[kRemovalReserve]) {}
  ~WorkDirGuard() {
    if (path_.empty()) return;
    reserve_.reset();
    // Also run while a failed allocation unwinds the run, so it must not
    // throw in turn.
    try {
      (void)platform::RemoveAll(path_);
    } catch (const std::bad_alloc&) {
    }
  }
  WorkDirGuard(const WorkDirGuard&) = delete;
  WorkDirGuard& operator=(const WorkDirGuard&) = delete;

  // The directory, just created, is the guard's to remove from now on.
  // Takes the path over without allocating, so that nothing can fail
  // between the directory's creation and its guard.
  void Own(std::string&& path) noexcept { path_ = std::move(path); }
  const std::string& path() const { return path_; }

 private:
  // Far more than removing the staged tree needs at any depth.
  static constexpr std::size_t kRemovalReserve = std::size_t{1} << 20;
  std::unique_ptr<std::uint8_t[]> reserve_;
  std::string path_;
};

}  // namespace

Error run(const Options& options) {
  if (options.automatic) {
    if (options.waitPid == 0) return Error::make(std::string(kErrMissingPid));
    if (Error e = waitForLauncher(static_cast<std::uint32_t>(options.waitPid))) return e;
  }

  // Nothing touches the disk before the embedded bytes are proven.
  std::span<const std::uint8_t> payloadBytes = EmbeddedPayload();
  if (!PayloadDigestMatches(payloadBytes, ExpectedPayloadDigest())) {
    return Error::make(std::string(kErrDigestMismatch));
  }

  // From here on the process holds no directory of the installation home: the
  // native launcher starts us inside its `updates` folder.
  std::string tempFolder;
  if (Error e = platform::TempFolder(tempFolder)) return Error::wrap(kErrReleaseDirectory, e);
  if (Error e = platform::ChangeDir(tempFolder)) return Error::wrap(kErrReleaseDirectory, e);

  WorkDirGuard guard;
  {
    std::string created;
    if (Error e = CreateWorkDir(tempFolder, created)) return e;
    guard.Own(std::move(created));
  }
  const std::string& workDir = guard.path();

  WriteLine(kLineChecking);

  std::string_view stagingName[] = {kStagingName};
  std::string stagingDir = JoinNative(workDir, stagingName);
  if (Error e = StagePayload(payloadBytes, stagingDir, platform::LookupEnv(kEnvLocalAppData))) {
    return Error::wrap(kErrExtraction, e);
  }

  std::optional<std::string> windir = platform::LookupEnv(kEnvWindir);
  if (!windir || windir->empty()) return Error::make(std::string(kErrWindowsFolderMissing));
  std::string powershell = JoinNative(*windir, kPowerShellRelative);
  if (Error e = platform::StatPath(powershell)) return Error::wrap(kErrPowerShell, e);

  WriteLine(kLineInstalling);

  std::vector<std::string> environment = platform::EnvironmentBlock();
  if (options.automatic) environment = WithAutomaticUpdate(std::move(environment));
  std::uint32_t exitCode = 0;
  if (Error e = platform::RunHiddenAndWait(powershell, SetupScriptArguments(stagingDir),
                                           environment, exitCode)) {
    return Error::wrap(kErrInstallFailed, e);
  }
  if (exitCode != 0) {
    return Error::wrap(kErrInstallFailed, Error::make(ExitStatusText(exitCode)));
  }

  WriteLine(kLineInstalled);
  return {};
}

void reportUpdateFailure() { platform::ShowMessageBox(kDialogText, kDialogCaption, kDialogStyle); }

int programMain(const std::vector<std::string>& argv) {
  Options options;
  std::string diagnostics;
  switch (ParseFlags(argv, options, diagnostics)) {
    case FlagsOutcome::Help:
      platform::WriteStderr(diagnostics);
      return kExitSuccess;
    case FlagsOutcome::Bad:
      platform::WriteStderr(diagnostics);
      return kExitUsage;
    case FlagsOutcome::Run:
      break;
  }
  std::string_view failure;
  Error e;
  try {
    e = run(options);
    if (!e) return kExitSuccess;
    failure = e.text();
  } catch (const std::bad_alloc&) {
    // Running out of memory is a failure like any other; the work directory
    // is already gone.
    failure = kErrOutOfMemory;
  }
  const int status = reportFailure(failure);
  if (options.automatic) reportUpdateFailure();
  return status;
}

int reportFailure(std::string_view failure) {
  // In pieces: joining them would take memory, which may be what ran out.
  platform::WriteStderr(kFailurePrefix);
  platform::WriteStderr(failure);
  platform::WriteStderr("\n");
  return kExitFailure;
}

}  // namespace volmar::setup
