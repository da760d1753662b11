#include "native-launcher/launcher.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "native-launcher/boxes.h"
#include "native-launcher/health_proof.h"
#include "native-launcher/integrity.h"
#include "native-launcher/messages.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/environment.h"
#include "internal/platform/process.h"
#include "internal/platform/wallclock.h"
#include "internal/platform/dialog.h"
#include "native-launcher/signed_update.h"
#include "internal/release/text.h"
#include "native-launcher/ui.h"
#include "native-launcher/update_monitor.h"

namespace volmar::launcher {

namespace {
constexpr std::chrono::seconds kRenderDeadline{25};
constexpr std::chrono::milliseconds kProofRetryPause{250};
constexpr char kKindIntegrity[] = "IntegrityError";
constexpr char kKindUpdate[] = "UpdateError";
constexpr char kKindStart[] = "StartError";
}  // namespace

LauncherPaths PathsFromExecutable(const std::string& executable) {
  const std::string launcherDir = platform::Parent(executable);
  LauncherPaths paths;
  paths.app = platform::Parent(launcherDir);
  paths.home = platform::Parent(paths.app);
  return paths;
}

bool IsHealthNonce(const std::string& value) { return IsLowerHex(value, 32); }

void AppendHostLog(const std::string& home, const std::string& kind, const std::string& message) {
  const std::string logs = platform::Join(home, "logs");
  if (!platform::MakeDirectories(logs)) {
    const std::string line = platform::UtcRoundTripNow() + " " + kind + ": " + message + "\r\n";
    (void)platform::AppendToFile(platform::Join(logs, text::kHostLog), line);
  }
}

void ReportFailure(const std::string& home, const std::string& kind, const Error& error) {
  AppendHostLog(home, kind, error.text());
  if (BoxesAllowed()) platform::ShowMessageBox(text::kFailureBoxText, text::kFailureBoxCaption, platform::kMessageBoxError);
}

int RefuseUnrestrictedStart(const Error& error) {
  // Logged only: a message box would load further DLLs through the very
  // search that could not be restricted.
  std::string executable;
  if (!platform::ExecutablePath(executable)) {
    AppendHostLog(PathsFromExecutable(executable).home, kKindStart, error.text());
  }
  return 1;
}

int EndAfterUnexpectedFailure(const char* what) noexcept {
  try {
    std::string executable;
    if (!platform::ExecutablePath(executable)) {
      ReportFailure(PathsFromExecutable(executable).home, kKindStart,
                    Error::make(std::string(text::kUnexpectedFailure) + what));
    } else if (BoxesAllowed()) {
      platform::ShowMessageBox(text::kFailureBoxText, text::kFailureBoxCaption, platform::kMessageBoxError);
    }
  } catch (...) {
    // Not even the report could be made; the exit code still tells.
  }
  return 1;
}

namespace {

// Proves the launcher's health at the first rendering of its window, and ends
// the process when that has not happened in time while the installation
// procedure waits for the proof: a launcher that cannot show itself must not
// leave the procedure waiting, nor block it with a dialog.
class HealthProof {
 public:
  HealthProof(std::string home, const std::string& nonce, UpdateMonitor& monitor,
              std::chrono::steady_clock::time_point checked)
      : home_(std::move(home)), proof_(platform::Join(home_, "health-" + nonce + ".ok")), monitor_(monitor) {
    thread_ = std::thread([this, until = checked + kRenderDeadline] { Watch(until); });
  }
  ~HealthProof() {
    done_.Cancel();
    thread_.join();
  }

  // At the first rendering. A scanner holding the fresh file may make a write
  // fail; the proof keeps trying until the deadline has struck.
  void Write() {
    while (race_.BeginWrite()) {
      bool written = false;
      try {
        written = !platform::WriteFileAtomic(proof_, text::kHealthReady);
      } catch (...) {
        // Out of memory: an attempt that failed like any other.
      }
      race_.EndWrite(written);
      if (written) {
        // Nobody waits for the launcher once the proof is there: later
        // failures of this session are shown again.
        AllowBoxes();
        done_.Cancel();
        return;
      }
      std::this_thread::sleep_for(kProofRetryPause);
    }
  }

 private:
  void Watch(std::chrono::steady_clock::time_point until) {
    try {
      if (done_.WaitUntil(until) || !race_.Expire()) return;
    } catch (...) {
      return;  // no decision could be made: nothing is ended on a guess
    }
    try {
      AppendHostLog(home_, kKindStart, "the launcher window did not render within 25 seconds");
      // One pass: waiting out a scanner here could keep the process alive
      // past the moment the installation procedure decides on a rollback.
      monitor_.RemoveSignalFolderNow();
    } catch (...) {
      // The log line and the signal folder are a courtesy; the end is not.
    }
    platform::EndProcessNow(1);
  }

  std::string home_;
  std::string proof_;
  UpdateMonitor& monitor_;
  ProofOrDeadline race_;
  platform::CancelSource done_;
  std::thread thread_;
};

}  // namespace

int RunLauncher() {
  const std::optional<std::string> health = TakeHealthVariable();
  std::string executable;
  if (Error e = platform::ExecutablePath(executable)) {
    // No home to log into: only the box, under the same rule.
    if (BoxesAllowed()) platform::ShowMessageBox(text::kFailureBoxText, text::kFailureBoxCaption, platform::kMessageBoxError);
    return 1;
  }
  const LauncherPaths paths = PathsFromExecutable(executable);

  if (Error e = CheckInstalledFiles(paths.app, InstalledFileList())) {
    ReportFailure(paths.home, kKindIntegrity, e);
    return 1;
  }

  // The render deadline counts from here.
  const auto checked = std::chrono::steady_clock::now();
  const bool proveHealth = health && IsHealthNonce(*health);
  std::string signalFolder;

  const UpdateTrust trust = BuildInfo();
  std::shared_ptr<platform::HttpsClient> http = platform::MakeHttpsClient();
  auto signedUpdate = std::make_shared<SignedUpdate>(trust, paths.home, http, [] { return platform::UnixNow(); });
  UpdateMonitor monitor(
      paths.home, trust,
      [signedUpdate](const platform::CancelToken& cancel, bool checkNow, SignedUpdate::Outcome& outcome,
                     UpdateCandidate& c) { return signedUpdate->Check(cancel, checkNow, outcome, c); },
      [signedUpdate](const platform::CancelToken& cancel, std::string& envelope) {
        return signedUpdate->FetchEnvelope(cancel, envelope);
      },
      SystemClock());
  monitor.SetRetryAfterSource([signedUpdate] { return signedUpdate->RetryAfter(); });
  monitor.SetServerDateSource([signedUpdate] { return signedUpdate->ServerDate(); });
  if (Error e = monitor.Start()) {
    // The launcher still works without its update check; the window then
    // tells that updates are unavailable.
    AppendHostLog(paths.home, kKindUpdate, e.text());
  } else {
    signalFolder = monitor.SignalFolder();
    (void)platform::SetEnv(text::kSignalVariable, signalFolder);
  }

  std::unique_ptr<HealthProof> healthProof;
  if (proveHealth) healthProof = std::make_unique<HealthProof>(paths.home, *health, monitor, checked);

  UiContext ui;
  ui.home = paths.home;
  ui.signalFolder = signalFolder;
  ui.installedVersion = InstalledLauncherVersion(paths.app, trust.Version);
  ui.onFirstRender = [&] {
    if (healthProof) healthProof->Write();
  };
  UiEnd end = UiEnd::Closed;
  const Error uiError = RunUserInterface(ui, end);
  healthProof.reset();
  if (uiError) {
    ReportFailure(paths.home, kKindStart, uiError);
    return 1;
  }
  if (end == UiEnd::AlreadyRunning) return 0;

  UpdateMonitor::FinishResult result = UpdateMonitor::FinishResult::Nothing;
  if (Error e = monitor.Finish(result)) {
    ReportFailure(paths.home, kKindUpdate, e);
    return 1;
  }
  return 0;  // the monitor's disposal deletes the signal folder
}

}  // namespace volmar::launcher
