#include "native-launcher/update_monitor.h"

#include "native-launcher/messages.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/random.h"
#include "internal/platform/process.h"
#include "internal/platform/wallclock.h"

namespace volmar::launcher {

namespace {

constexpr std::chrono::seconds kTick{1};

class RealClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  void Wait(std::chrono::steady_clock::duration duration, const platform::CancelSource& stop) override {
    stop.WaitUntil(std::chrono::steady_clock::now() + duration);
  }
  std::int64_t UnixNow() override { return platform::UnixNow(); }
};

}  // namespace

Error StartHandOver(const std::string& program, const std::string& workingDirectory) {
  return platform::StartDetached(program, {"--automatic", "--wait-pid", std::to_string(platform::CurrentProcessId())},
                                 workingDirectory);
}

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

UpdateMonitor::UpdateMonitor(std::string home, UpdateTrust trust, CheckFunction check, Clock& clock)
    : home_(std::move(home)),
      trust_(std::move(trust)),
      check_(std::move(check)),
      clock_(clock),
      start_(StartHandOver) {}

UpdateMonitor::~UpdateMonitor() {
  Stop();
  if (!signalFolder_.empty()) (void)platform::RemoveAll(signalFolder_);
}

Error UpdateMonitor::Start() {
  std::string id;
  if (Error e = platform::NewGuidHex(id)) return e;
  const std::string updates = platform::Join(home_, "updates");
  // A linked `updates` would put the signal folder, and its deletion at the
  // end, somewhere else; the launcher then runs without its update check.
  platform::EntryKind kind;
  if (Error e = platform::Inspect(updates, kind)) return e;
  if (kind == platform::EntryKind::ReparsePoint) return Error::make(text::kUpdateDirectoryIsLink);
  const std::string folder = platform::Join(updates, "check-" + id);
  if (Error e = platform::MakeDirectories(folder)) return e;
  signalFolder_ = folder;
  thread_ = std::thread([this] {
    try {
      platform::NameCurrentThread(text::kUpdateThreadName);
      Loop();
    } catch (...) {
      // Not even a failure could be handled (out of memory in the loop's own
      // bookkeeping): the check ends for this run, the window keeps showing
      // its last state, and no candidate means no hand-over.
    }
  });
  return {};
}

void UpdateMonitor::Stop() {
  stop_.Cancel();
  if (thread_.joinable()) thread_.join();
}

std::optional<UpdateCandidate> UpdateMonitor::Candidate() const {
  std::lock_guard lock(candidateMutex_);
  return candidate_;
}

Error UpdateMonitor::WriteSignal(const char* name, std::string_view content) {
  return platform::WriteFileAtomic(platform::Join(signalFolder_, name), content);
}

void UpdateMonitor::Loop() {
  auto due = clock_.Now();
  const std::string checkNow = platform::Join(signalFolder_, text::kSignalCheckNow);
  // Asked for by the user interface and not yet answered: a check that fails
  // keeps the request for the next one.
  bool asked = false;
  bool found = false;
  // When the last check began: a player who keeps asking is answered at most
  // once a minute.
  std::optional<std::chrono::steady_clock::time_point> lastCheck;
  // Whether the pass that just ran has already set when the next check is due.
  bool scheduled = false;

  // One pass of the loop; an error here (the signal files cannot be written)
  // leaves the next check where the schedule put it.
  auto step = [&]() -> Error {
    scheduled = false;
    if (platform::Exists(checkNow)) {
      (void)platform::RemoveFile(checkNow);
      const auto now = clock_.Now();
      due = lastCheck ? std::min(due, std::max(now, *lastCheck + kAskedCheckSpacing)) : now;
      asked = true;
    }
    if (clock_.Now() < due) return {};
    lastCheck = clock_.Now();
    SignedUpdate::Outcome outcome = SignedUpdate::Outcome::Current;
    UpdateCandidate candidate;
    const Error failure = check_(platform::CancelToken{&stop_}, asked, outcome, candidate);
    if (stop_.IsCancelled()) return {};  // a cancelled check tells nothing
    if (failure) {
      due = clock_.Now() + schedule_.AfterFailure();
      scheduled = true;
      return WriteSignal(text::kSignalChecked, text::kCheckedUnavailable);
    }
    asked = false;
    if (outcome == SignedUpdate::Outcome::Current) {
      due = clock_.Now() + schedule_.AfterSuccess();
      scheduled = true;
      return WriteSignal(text::kSignalChecked, text::kCheckedCurrent);
    }
    Error e = WriteSignal(text::kSignalReady, candidate.Release.Version);
    if (!e) e = WriteSignal(text::kSignalChecked, text::kCheckedUpdate);
    if (e) {
      // Without both signals the interface must not act on a half-told result.
      (void)platform::RemoveFile(platform::Join(signalFolder_, text::kSignalReady));
      return e;
    }
    std::lock_guard lock(candidateMutex_);
    candidate_ = std::move(candidate);
    found = true;
    return {};
  };

  while (!stop_.IsCancelled()) {
    bool failed = false;
    try {
      failed = static_cast<bool>(step());
    } catch (...) {
      // A check that ended in an exception (out of memory, say) has failed
      // like any other.
      failed = true;
      try {
        if (!stop_.IsCancelled()) (void)WriteSignal(text::kSignalChecked, text::kCheckedUnavailable);
      } catch (...) {
        // The window keeps showing the last result until the next check.
      }
    }
    if (found) return;  // one candidate per run
    if (failed && !scheduled) due = clock_.Now() + schedule_.AfterFailure();
    clock_.Wait(kTick, stop_);
  }
}

Error UpdateMonitor::Finish(FinishResult& result) {
  result = FinishResult::Nothing;
  Stop();
  const std::optional<UpdateCandidate> candidate = Candidate();
  if (signalFolder_.empty() || !platform::Exists(platform::Join(signalFolder_, text::kSignalApply)) ||
      !candidate) {
    return {};
  }
  // A release that expired since it was found is not applied.
  UpdateManifest release;
  if (Error e = Verify(candidate->Envelope, trust_, clock_.UnixNow(), release)) return e;
  // The share of installations it is offered to, judged as the check judged it.
  if (!RolloutReaches(release.RolloutPercent, candidate->RolloutNumber, candidate->CheckNow)) {
    return Error::make(text::kReleaseNotRolledOut);
  }
  // The file stays open, unchangeable, until the setup program has started from it.
  platform::CheckedFile held;
  if (Error e = ValidateFile(candidate->Path, release, held)) return e;
  if (Error e = start_(candidate->Path, platform::Parent(candidate->Path))) return e;
  result = FinishResult::HandedOver;
  return {};
}

}  // namespace volmar::launcher
