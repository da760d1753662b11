#include "native-launcher/launcher.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "native-launcher/boxes.h"
#include "native-launcher/integrity.h"
#include "native-launcher/messages.h"
#include "native-launcher/platform/files.h"
#include "native-launcher/platform/system.h"
#include "native-launcher/signed_update.h"
#include "native-launcher/text.h"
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

void ReportFailure(const std::string& home, const std::string& kind, const Error& error) {
  const std::string logs = platform::Join(home, "logs");
  if (!platform::MakeDirectories(logs)) {
    const std::string line = platform::UtcRoundTripNow() + " " + kind + ": " + error.text() + "\r\n";
    (void)platform::AppendToFile(platform::Join(logs, text::kHostLog), line);
  }
  if (BoxesAllowed()) platform::ShowErrorBox(text::kFailureBoxText, text::kFailureBoxCaption);
}

namespace {

// Ends the process when the window has not rendered in time while the
// installation procedure waits for the health proof: a launcher that cannot
// show itself must not leave the procedure waiting, nor block it with a dialog.
class RenderDeadline {
 public:
  RenderDeadline(std::string home, std::string signalFolder, std::chrono::steady_clock::time_point checked)
      : home_(std::move(home)), signalFolder_(std::move(signalFolder)) {
    thread_ = std::thread([this, checked] {
      if (done_.WaitUntil(checked + kRenderDeadline)) return;
      if (rendered_.load()) return;
      const std::string logs = platform::Join(home_, "logs");
      if (!platform::MakeDirectories(logs)) {
        (void)platform::AppendToFile(platform::Join(logs, text::kHostLog),
                                     platform::UtcRoundTripNow() + " " + kKindStart +
                                         ": the launcher window did not render within 25 seconds\r\n");
      }
      if (!signalFolder_.empty()) platform::RemoveTreeQuietly(signalFolder_);
      platform::EndProcessNow(1);
    });
  }
  ~RenderDeadline() {
    done_.Cancel();
    thread_.join();
  }
  void Rendered() {
    rendered_.store(true);
    done_.Cancel();
  }

 private:
  std::string home_;
  std::string signalFolder_;
  std::atomic<bool> rendered_{false};
  platform::CancelSource done_;
  std::thread thread_;
};

}  // namespace

int RunLauncher() {
  const std::optional<std::string> health = TakeHealthVariable();
  std::string executable;
  if (Error e = platform::ExecutablePath(executable)) {
    // No home to log into: only the box, under the same rule.
    if (BoxesAllowed()) platform::ShowErrorBox(text::kFailureBoxText, text::kFailureBoxCaption);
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
      SystemClock());
  if (Error e = monitor.Start()) {
    // The launcher still works without its update check; the window then
    // tells that updates are unavailable.
    const std::string logs = platform::Join(paths.home, "logs");
    if (!platform::MakeDirectories(logs)) {
      (void)platform::AppendToFile(platform::Join(logs, text::kHostLog),
                                   platform::UtcRoundTripNow() + " " + kKindUpdate + ": " + e.text() + "\r\n");
    }
  } else {
    signalFolder = monitor.SignalFolder();
    (void)platform::SetEnv(text::kSignalVariable, signalFolder);
  }

  std::unique_ptr<RenderDeadline> deadline;
  if (proveHealth) deadline = std::make_unique<RenderDeadline>(paths.home, signalFolder, checked);

  UiContext ui;
  ui.home = paths.home;
  ui.signalFolder = signalFolder;
  ui.installedVersion = InstalledLauncherVersion(paths.app, trust.Version);
  ui.onFirstRender = [&] {
    if (proveHealth) {
      // A scanner holding the fresh file may make a write fail; the proof keeps
      // trying until the render deadline, which ends the process when it never
      // gets written (a launcher that cannot prove itself must not stay on).
      const std::string proof = platform::Join(paths.home, "health-" + *health + ".ok");
      while (platform::WriteFileAtomic(proof, text::kHealthReady)) {
        if (std::chrono::steady_clock::now() >= checked + kRenderDeadline) return;
        std::this_thread::sleep_for(kProofRetryPause);
      }
      // Nobody waits for the launcher once the proof is there: later failures
      // of this session are shown again.
      AllowBoxes();
    }
    if (deadline) deadline->Rendered();
  };
  UiEnd end = UiEnd::Closed;
  const Error uiError = RunUserInterface(ui, end);
  deadline.reset();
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
