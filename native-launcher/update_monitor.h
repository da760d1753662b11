#pragma once
// The background update check of one native-launcher run and the hand-over to
// the setup program it found.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/errors/error.h"
#include "internal/platform/files.h"
#include "native-launcher/check_schedule.h"
#include "native-launcher/clock.h"
#include "native-launcher/signed_update.h"

namespace volmar::launcher {

class UpdateMonitor {
 public:
  // The release check that the loop runs; SignedUpdate::Check in the launcher.
  // The flag tells a check that `check-now` asked for.
  using CheckFunction =
      std::function<Error(const platform::CancelToken&, bool checkNow, SignedUpdate::Outcome&, UpdateCandidate&)>;

  // The release document as the service answers it now, unverified;
  // SignedUpdate::FetchEnvelope in the launcher.
  using FetchFunction = std::function<Error(const platform::CancelToken&, std::string& envelope)>;

  UpdateMonitor(std::string home, UpdateTrust trust, CheckFunction check, FetchFunction fetch, Clock& clock);
  // Disposal: stops the loop, waits for its thread and deletes the signal
  // folder with its contents.
  ~UpdateMonitor();
  UpdateMonitor(const UpdateMonitor&) = delete;
  UpdateMonitor& operator=(const UpdateMonitor&) = delete;

  // Creates the signal folder `updates\check-<32 hex>` with its `running`
  // file, held open until disposal, and starts the loop on the thread "VOLMAR
  // signed update". The thread first removes the signal folders that no
  // running launcher holds (left by runs that were killed).
  Error Start();
  const std::string& SignalFolder() const { return signalFolder_; }
  // For a process that ends at once, without the disposal (the render
  // deadline): deletes the signal folder in one pass, after letting go of the
  // `running` file, which Windows deletes with nobody holding it only.
  void RemoveSignalFolderNow();

  // Stops the loop and waits for its thread.
  void Stop();

  enum class FinishResult { Nothing, HandedOver };
  // After the user interface has returned: when it wrote `apply` and there is
  // a candidate, verifies both once more, asks the service whether it still
  // offers that release to this installation and starts the setup program.
  // Both documents are judged at the time of that last answer's Date, by the
  // check's rule (JudgementTime). A release withdrawn meanwhile is Nothing,
  // without an error: the next run checks afresh.
  Error Finish(FinishResult& result);

  // The candidate found by this run (after Stop).
  std::optional<UpdateCandidate> Candidate() const;

  // Replaces the program start of the hand-over (tests).
  using StartFunction = std::function<Error(const std::string& program, const std::string& workingDirectory)>;
  void SetStartFunction(StartFunction start) { start_ = std::move(start); }
  // Where the loop learns, after a failed check, how long the service asked
  // it to wait (SignedUpdate::RetryAfter in the launcher); before Start.
  using RetryAfterFunction = std::function<std::optional<std::chrono::seconds>()>;
  void SetRetryAfterSource(RetryAfterFunction source) { retryAfter_ = std::move(source); }
  // Where the hand-over learns the Date of the answer to its own fetch
  // (SignedUpdate::ServerDate in the launcher); without it, the hand-over
  // judges by the local clock.
  using ServerDateFunction = std::function<std::optional<std::int64_t>()>;
  void SetServerDateSource(ServerDateFunction source) { serverDate_ = std::move(source); }
  // Replaces the schedule's random source (tests); before Start.
  void SetScheduleDraw(CheckSchedule::Draw draw) { schedule_ = CheckSchedule(std::move(draw)); }

 private:
  void Loop();
  // `answer`: the document that the service gave at the hand-over, or
  // nullptr without one; judged at `at`.
  bool StillOffered(const UpdateCandidate& candidate, const std::string* answer, std::int64_t at);
  Error WriteSignal(const char* name, std::string_view content);

  std::string home_;
  UpdateTrust trust_;
  CheckFunction check_;
  FetchFunction fetch_;
  Clock& clock_;
  StartFunction start_;
  CheckSchedule schedule_;
  RetryAfterFunction retryAfter_;
  ServerDateFunction serverDate_;
  std::string signalFolder_;
  platform::NewFile running_;
  platform::CancelSource stop_;
  std::thread thread_;
  mutable std::mutex candidateMutex_;
  std::optional<UpdateCandidate> candidate_;
};

// Starts the setup program `program` with "--automatic", "--wait-pid" and this
// process's id, in `workingDirectory`, and returns at once.
Error StartHandOver(const std::string& program, const std::string& workingDirectory);

}  // namespace volmar::launcher
