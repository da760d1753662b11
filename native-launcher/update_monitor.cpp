#include "native-launcher/update_monitor.h"

#include "native-launcher/delta_record.h"
#include "native-launcher/messages.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/random.h"
#include "internal/platform/process.h"
#include "internal/platform/wallclock.h"
#include "internal/release/text.h"
#include "native-launcher/rollout.h"

namespace volmar::launcher {

namespace {

constexpr std::chrono::seconds kTick{1};
// A run whose signal folder has just been taken by another launcher's sweep
// (see below) starts again with a fresh one.
constexpr int kSignalFolderAttempts = 4;

// "check-<32 lowercase hex>", a signal folder's name.
constexpr std::string_view kSignalFolderPrefix = "check-";
bool IsSignalFolderName(std::string_view name) {
  return name.size() == kSignalFolderPrefix.size() + 32 && name.starts_with(kSignalFolderPrefix) &&
         IsLowerHex(name.substr(kSignalFolderPrefix.size()), 32);
}

// Signal folders of runs that ended without their disposal (killed, or the
// machine went down). A run holds its `running` file open, shared with
// nobody, from right after it made its folder to its end; a folder whose
// `running` file nobody holds is no running launcher's and goes. A link by
// such a name, or in the place of `running`, is left alone, never followed.
void SweepDeadSignalFolders(const std::string& updates, const std::string& own) {
  std::vector<std::string> names;
  if (platform::ListFolder(updates, names)) return;
  for (const std::string& name : names) {
    if (!IsSignalFolderName(name)) continue;
    const std::string folder = platform::Join(updates, name);
    platform::EntryKind kind;
    if (folder == own || platform::Inspect(folder, kind) || kind != platform::EntryKind::Directory) continue;
    const std::string running = platform::Join(folder, text::kSignalRunning);
    if (!platform::RemoveFileNotInUse(running)) {
      // Held, a link, or none: a run killed before it made its `running`
      // file, or one that is making it now. Making it here claims the folder
      // (the name must be new): a run that is still starting then fails to
      // make its own and takes another folder.
      if (platform::Inspect(running, kind) || kind != platform::EntryKind::Missing) continue;
      platform::NewFile claim;
      if (claim.Create(running)) continue;
    }
    (void)platform::RemoveAll(folder);
  }
}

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

UpdateMonitor::UpdateMonitor(std::string home, UpdateTrust trust, CheckFunction check, FetchFunction fetch,
                             Clock& clock)
    : home_(std::move(home)),
      trust_(std::move(trust)),
      check_(std::move(check)),
      fetch_(std::move(fetch)),
      clock_(clock),
      start_(StartHandOver) {}

UpdateMonitor::~UpdateMonitor() {
  Stop();
  running_.Close();  // unshared, it would keep the folder from being deleted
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
  std::string folder;
  for (int attempt = 1;; ++attempt) {
    if (attempt > 1) {
      if (Error e = platform::NewGuidHex(id)) return e;
    }
    folder = platform::Join(updates, std::string(kSignalFolderPrefix) + id);
    if (Error e = platform::MakeDirectories(folder)) return e;
    const Error held = running_.Create(platform::Join(folder, text::kSignalRunning));
    if (!held) break;
    (void)platform::RemoveAll(folder);  // unless the sweep that took it removes it first
    if (attempt == kSignalFolderAttempts) return held;
  }
  signalFolder_ = folder;
  thread_ = std::thread([this, updates] {
    try {
      platform::NameCurrentThread(text::kUpdateThreadName);
      SweepDeadSignalFolders(updates, signalFolder_);
      Loop();
    } catch (...) {
      // Not even a failure could be handled (out of memory in the loop's own
      // bookkeeping): the check ends for this run, the window keeps showing
      // its last state, and no candidate means no hand-over.
    }
  });
  return {};
}

void UpdateMonitor::RemoveSignalFolderNow() {
  if (signalFolder_.empty()) return;
  running_.Close();
  (void)platform::RemoveAllOnce(signalFolder_);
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
      due = clock_.Now() + schedule_.AfterFailure(retryAfter_ ? retryAfter_() : std::nullopt);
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

bool UpdateMonitor::StillOffered(const UpdateCandidate& candidate, const std::string* answer, std::int64_t at) {
  // The check ends at its first candidate, and the window may stay open for
  // hours after it: a release halted since (published again at 0 %), narrowed
  // to a share without this installation or followed by another would still
  // be installed. So the service is asked once more, right before the
  // hand-over. Without a trustworthy answer (no network, another status, a
  // document that does not verify) the check's finding stands: the release
  // was offered, and proven, when it was found.
  if (answer == nullptr) return true;
  UpdateManifest now;
  if (Verify(*answer, trust_, at, now)) return true;
  const UpdateManifest& found = candidate.Release;
  if (now.Sequence != found.Sequence || now.Sha256 != found.Sha256 || now.Version != found.Version) return false;
  // A delta withdrawn or replaced since is not handed over either: the next
  // run takes what the service offers then.
  UpdateManifest setupThen, setupNow;
  if (CandidateSetup(found, candidate, setupThen) || CandidateSetup(now, candidate, setupNow) ||
      setupNow.Sha256 != setupThen.Sha256 || setupNow.Size != setupThen.Size)
    return false;
  // Judged as the check judged: check-now passes over the share, as it did
  // when it took the release. The check read the installation's number only
  // for a release offered to a share; one offered to everyone then and to a
  // share now needs it read here.
  std::uint32_t number = candidate.RolloutNumber;
  const bool checkReadNumber = !candidate.CheckNow && found.RolloutPercent < kRolloutEveryone;
  if (!candidate.CheckNow && now.RolloutPercent < kRolloutEveryone && !checkReadNumber) {
    // A number that cannot be kept fails the check, which then takes no
    // release; nor does the hand-over.
    if (LoadRolloutNumber(platform::Join(home_, "updates"), number)) return false;
  }
  return RolloutReaches(now.RolloutPercent, number, candidate.CheckNow);
}

Error UpdateMonitor::Finish(FinishResult& result) {
  result = FinishResult::Nothing;
  Stop();
  const std::optional<UpdateCandidate> candidate = Candidate();
  if (signalFolder_.empty() || !platform::Exists(platform::Join(signalFolder_, text::kSignalApply)) ||
      !candidate) {
    return {};
  }
  // The service is asked once more (StillOffered). Its answer's Date, by the
  // check's rule, is the time at which the candidate and that answer are judged.
  std::string answer;
  const bool answered = !fetch_(platform::CancelToken{}, answer);
  const std::int64_t at =
      JudgementTime(serverDate_ ? serverDate_() : std::nullopt, trust_.BuiltAt, clock_.UnixNow());
  // A release that expired since it was found is not applied.
  UpdateManifest release;
  if (Error e = Verify(candidate->Envelope, trust_, at, release)) return e;
  // The share of installations it is offered to, judged as the check judged it.
  if (!RolloutReaches(release.RolloutPercent, candidate->RolloutNumber, candidate->CheckNow)) {
    return Error::make(text::kReleaseNotRolledOut);
  }
  if (!StillOffered(*candidate, answered ? &answer : nullptr, at)) return {};
  UpdateManifest setup;
  if (Error e = CandidateSetup(release, *candidate, setup)) return e;
  // The file stays open, unchangeable, until the setup program has started from it.
  platform::CheckedFile held;
  if (Error e = ValidateFile(candidate->Path, setup, held)) return e;
  // A delta has one chance for this release and installation: the record is
  // in place before its setup program can fail, or no hand-over happens.
  if (!candidate->DeltaFrom.empty()) {
    // Another run of this installation may have handed it over since this
    // run's check found it: its chance is gone, and the next run takes the
    // release's own setup program.
    const std::string updates = platform::Join(home_, "updates");
    bool damaged = false;
    if (IsDeltaSpent(updates, release, candidate->DeltaFrom, damaged) && !damaged) return {};
    if (Error e = RecordDeltaSpent(updates, release, candidate->DeltaFrom)) return e;
  }
  if (Error e = start_(candidate->Path, platform::Parent(candidate->Path))) return e;
  result = FinishResult::HandedOver;
  return {};
}

}  // namespace volmar::launcher
