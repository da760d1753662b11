// The check loop's schedule (with a clock that the test drives), the signal
// files, disposal and the hand-over decision of Finish.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <condition_variable>
#include <map>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "internal/release/messages.h"
#include "native-launcher/messages.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/platform/wallclock.h"
#include "native-launcher/ui.h"
#include "native-launcher/update_monitor.h"
#include "test_support.h"

namespace volmar::launcher {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Virtual time: each wait moves it on at once. `onWait` runs at every step.
class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override {
    std::lock_guard lock(mutex_);
    return start_ + elapsed_;
  }
  void Wait(std::chrono::steady_clock::duration d, const platform::CancelSource& stop) override {
    if (stop.IsCancelled()) return;
    std::this_thread::sleep_for(200us);  // keep a spinning loop from starving the test
    std::function<void(std::chrono::seconds)> hook;
    {
      std::lock_guard lock(mutex_);
      elapsed_ += d;
      hook = onWait;
    }
    if (hook) hook(Seconds());
  }
  std::int64_t UnixNow() override { return unixNow; }
  // Time that passes while nothing waits (the window open after the loop ended).
  void Advance(std::chrono::seconds d) {
    std::lock_guard lock(mutex_);
    elapsed_ += d;
    unixNow += d.count();
  }
  std::chrono::seconds Seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(Now() - start_);
  }

  std::function<void(std::chrono::seconds)> onWait;
  std::atomic<std::int64_t> unixNow = 0;

 private:
  std::mutex mutex_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::time_point{} + 1000h;
  std::chrono::steady_clock::duration elapsed_{};
};

// Fail is returned as an Error, while OutOfMemory and ForeignThrow leave the check as exceptions,
// so both ways of failing can be scripted.
enum class Result { Fail, Current, Candidate, OutOfMemory, ForeignThrow };

// Runs scripted results and records when each check ran and what `checked`
// held at that moment.
struct ScriptedCheck {
  // Make fills in `clock` and `signalFolder`. The function handed to the monitor captures `this`,
  // so a ScriptedCheck must outlive its monitor; the tests declare it first for that reason of
  // destruction order.
  FakeClock* clock;
  std::vector<Result> script;
  UpdateCandidate candidate;
  std::string* signalFolder = nullptr;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::int64_t> times;
  std::vector<std::string> checkedBefore;
  std::vector<bool> checkNow;

  UpdateMonitor::CheckFunction Function() {
    return [this](const platform::CancelToken&, bool asked, SignedUpdate::Outcome& outcome,
                  UpdateCandidate& c) -> Error {
      // The mutex is held for the whole check. MonitorTest::Start relies on this to hold back the
      // first check until the folder's name is known.
      std::lock_guard lock(mutex);
      const std::size_t i = times.size();
      times.push_back(clock->Seconds().count());
      checkNow.push_back(asked);
      checkedBefore.push_back(ReadBytes(*signalFolder + "/" + text::kSignalChecked));
      changed.notify_all();
      // Past the end of the script each check answers Current, so the loop keeps running and may
      // record more checks than the script has entries.
      const Result r = i < script.size() ? script[i] : Result::Current;
      if (r == Result::Fail) return Error::make("network down");
      if (r == Result::OutOfMemory) throw std::bad_alloc();
      if (r == Result::ForeignThrow) throw 7;  // not even a std::exception
      outcome = r == Result::Candidate ? SignedUpdate::Outcome::Candidate : SignedUpdate::Outcome::Current;
      if (r == Result::Candidate) c = candidate;
      return {};
    };
  }
  // The count rises before the check returns, so success means that check n has begun, not that
  // the loop has acted on its result. The limit of 20 seconds is real time, and running into it
  // gives false.
  bool WaitForChecks(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return times.size() >= n; });
  }
};

class MonitorTest : public ::testing::Test {
 protected:
  std::unique_ptr<UpdateMonitor> Make(ScriptedCheck& check) {
    check.clock = &clock_;
    check.signalFolder = &folder_;
    // No release service answers the hand-over's last question: it goes by
    // what the scripted check found.
    auto m = std::make_unique<UpdateMonitor>(
        home_.path(), TrustFor(ReleaseKey()), check.Function(),
        [](const platform::CancelToken&, std::string&) { return Error::make("network down"); }, clock_);
    // Each random delay falls at the same place of its window: the schedule
    // becomes exact enough to assert.
    m->SetScheduleDraw([this](std::uint64_t bound, std::uint64_t& out) -> Error {
      out = static_cast<std::uint64_t>(drawAt_ * static_cast<double>(bound - 1));
      return {};
    });
    m->SetStartFunction([this](const std::string& program, const std::string& dir) -> Error {
      started_.emplace_back(program, dir);
      return {};
    });
    return m;
  }
  // Starts the monitor and publishes the folder before the loop can read it.
  void Start(UpdateMonitor& m, ScriptedCheck& check) {
    std::unique_lock lock(check.mutex);
    ASSERT_FALSE(m.Start());
    folder_ = m.SignalFolder();
  }

  // Writes `check-now` once, when the virtual clock has reached `at`.
  void WriteCheckNowAt(std::chrono::seconds at) {
    // FakeClock copies the hook at every wait. The shared pointer lets all copies see the same
    // flag; a plain bool captured by value would be false again in each copy, and the request
    // would be written repeatedly.
    auto written = std::make_shared<bool>(false);
    // The hook is assigned without the clock's lock, so this must be called before the monitor
    // starts.
    clock_.onWait = [this, at, written](std::chrono::seconds t) {
      // The comparison is not for equality because a wait may carry the virtual time past `at`.
      if (!*written && t >= at) {
        *written = true;
        WriteBytes(folder_ + "/check-now", "check");
      }
    };
  }

  double drawAt_ = 0.5;  // where in its window each delay falls, 0 to 1
  FakeClock clock_;
  TempDir home_;
  std::string folder_;
  std::vector<std::pair<std::string, std::string>> started_;
};

TEST_F(MonitorTest, ScheduleAfterFailureCurrentAndCandidate) {
  drawAt_ = 0;
  ScriptedCheck check;
  check.script = {Result::Fail, Result::Fail, Result::Current, Result::Current, Result::Candidate};
  check.candidate.Release.Version = "0.2.0";
  auto monitor = Make(check);
  Start(*monitor, check);
  ASSERT_TRUE(check.WaitForChecks(5));
  // The loop ends by itself once it has told about the candidate.
  for (int i = 0; i < 5000 && !monitor->Candidate(); ++i) std::this_thread::sleep_for(1ms);
  monitor->Stop();

  // At once; at the earliest, a minute after each failure and four after each
  // "current".
  EXPECT_EQ(check.times, (std::vector<std::int64_t>{0, 60, 120, 360, 600}));
  EXPECT_EQ(check.checkedBefore,
            (std::vector<std::string>{"", "unavailable", "unavailable", "current", "current"}));
  EXPECT_EQ(ReadBytes(folder_ + "/checked"), "update");
  EXPECT_EQ(ReadBytes(folder_ + "/ready"), "0.2.0");
  ASSERT_TRUE(monitor->Candidate().has_value());
  EXPECT_EQ(check.times.size(), 5u) << "one candidate per run: no check after it";
}

TEST_F(MonitorTest, CheckThatThrowsFailsLikeAnyOtherAndTheLoopGoesOn) {
  drawAt_ = 0;
  ScriptedCheck check;
  check.script = {Result::OutOfMemory, Result::ForeignThrow, Result::Current};
  auto monitor = Make(check);
  Start(*monitor, check);
  ASSERT_TRUE(check.WaitForChecks(3));
  monitor->Stop();
  EXPECT_EQ(check.times, (std::vector<std::int64_t>{0, 60, 120}));
  EXPECT_EQ(check.checkedBefore, (std::vector<std::string>{"", "unavailable", "unavailable"}));
}

TEST_F(MonitorTest, CheckNowMakesTheNextCheckRunWithinASecond) {
  ScriptedCheck check;
  check.script = {Result::Current, Result::Current, Result::Current};
  // The first check at 0 s answers Current, so without the request the next would be due at 300 s.
  WriteCheckNowAt(100s);
  auto monitor = Make(check);
  Start(*monitor, check);
  ASSERT_TRUE(check.WaitForChecks(3));
  monitor->Stop();
  ASSERT_GE(check.times.size(), 3u);
  EXPECT_EQ(check.times[0], 0);
  EXPECT_GE(check.times[1], 100);
  EXPECT_LE(check.times[1], 101);
  // The five minutes count from the requested check, not from the old schedule: a check at 100 s
  // is followed by one at 400 s, not at 300 s.
  EXPECT_EQ(check.times[2], check.times[1] + 300);
  EXPECT_FALSE(fs::exists(folder_ + "/check-now")) << "the request is consumed";
}

// Only a check that `check-now` asked for may pass over a release's share; the
// request holds until a check has answered it, through failed ones.
TEST_F(MonitorTest, CheckNowIsToldToTheCheckUntilOneSucceeds) {
  ScriptedCheck check;
  check.script = {Result::Current, Result::Fail, Result::Current, Result::Current};
  WriteCheckNowAt(100s);
  auto monitor = Make(check);
  Start(*monitor, check);
  ASSERT_TRUE(check.WaitForChecks(4));
  monitor->Stop();
  // At start; asked at 100 s and failed; retried a minute and a half later
  // (the middle of the first failure's window), still asked; then the usual
  // check five minutes on, not asked.
  ASSERT_GE(check.times.size(), 4u);
  EXPECT_EQ(check.times[2], check.times[1] + 90);
  EXPECT_EQ(check.times[3], check.times[2] + 300);
  EXPECT_EQ(std::vector<bool>(check.checkNow.begin(), check.checkNow.begin() + 4),
            (std::vector<bool>{false, true, true, false}));
}

// A failing service is asked less and less often, up to once an hour; one
// success brings the usual rhythm back.
TEST_F(MonitorTest, FailuresBackOffUpToAnHourAndASuccessResets) {
  drawAt_ = 1;  // the latest of each window
  ScriptedCheck check;
  check.script = {Result::Fail, Result::Fail, Result::Fail, Result::Fail, Result::Fail,
                  Result::Fail, Result::Fail, Result::Current, Result::Fail, Result::Current};
  auto monitor = Make(check);
  Start(*monitor, check);
  ASSERT_TRUE(check.WaitForChecks(11));
  monitor->Stop();
  std::vector<std::int64_t> gaps;
  for (std::size_t i = 1; i < 11; ++i) gaps.push_back(check.times[i] - check.times[i - 1]);
  EXPECT_EQ(gaps, (std::vector<std::int64_t>{120, 240, 480, 960, 1920, 3600, 3600, 360, 120, 360}));
}

// A service that answers 503 or 429 with Retry-After is asked again when it
// said, not before, and a failure without it backs off as before.
TEST_F(MonitorTest, AServicesRetryAfterDecidesTheNextCheck) {
  drawAt_ = 0;
  ScriptedCheck check;
  check.script = {Result::Fail, Result::Fail, Result::Fail, Result::Current};
  auto answers = std::make_shared<std::vector<std::optional<std::chrono::seconds>>>(
      std::vector<std::optional<std::chrono::seconds>>{600s, std::nullopt, 48h});
  auto monitor = Make(check);
  monitor->SetRetryAfterSource([answers]() -> std::optional<std::chrono::seconds> {
    if (answers->empty()) return std::nullopt;
    const auto next = answers->front();
    answers->erase(answers->begin());
    return next;
  });
  Start(*monitor, check);
  ASSERT_TRUE(check.WaitForChecks(4));
  monitor->Stop();
  // 600 s as asked; a minute (the second failure's earliest); six hours at
  // most of the two days asked for.
  EXPECT_EQ(std::vector<std::int64_t>(check.times.begin(), check.times.begin() + 4),
            (std::vector<std::int64_t>{0, 600, 660, 660 + 6 * 3600}));
}

// The player may ask again and again: a check runs at once, but never
// sooner than a minute after the one before.
TEST_F(MonitorTest, CheckNowRunsAtMostOnceAMinute) {
  ScriptedCheck check;
  check.script = {Result::Current, Result::Current, Result::Current, Result::Current};
  auto asks = std::make_shared<std::vector<std::int64_t>>(std::vector<std::int64_t>{10, 20, 130});
  clock_.onWait = [this, asks](std::chrono::seconds t) {
    if (!asks->empty() && t.count() >= asks->front()) {
      asks->erase(asks->begin());
      WriteBytes(folder_ + "/check-now", "check");
    }
  };
  auto monitor = Make(check);
  Start(*monitor, check);
  ASSERT_TRUE(check.WaitForChecks(3));
  monitor->Stop();
  // Asked at 10 s and 20 s: one check at 60 s. Asked at 130 s: at once.
  ASSERT_GE(check.times.size(), 3u);
  EXPECT_EQ(std::vector<std::int64_t>(check.times.begin(), check.times.begin() + 3),
            (std::vector<std::int64_t>{0, 60, 130}));
  EXPECT_EQ(std::vector<bool>(check.checkNow.begin(), check.checkNow.begin() + 3),
            (std::vector<bool>{false, true, true}));
}

TEST_F(MonitorTest, SignalFolderLivesAsLongAsTheMonitor) {
  ScriptedCheck check;
  auto monitor = Make(check);
  Start(*monitor, check);
  const fs::path folder = folder_;
  EXPECT_EQ(folder.parent_path(), fs::path(home_ / "updates"));
  EXPECT_TRUE(std::regex_match(folder.filename().string(), std::regex("check-[0-9a-f]{32}")));
  EXPECT_TRUE(fs::is_directory(folder));
  // A file in the folder makes sure that the cleanup also removes a folder that is not empty.
  WriteBytes(folder_ + "/apply", "restart");
  // Stop is not called here, so the destructor alone has to end the running loop and remove the
  // folder. The parent folder stays.
  monitor.reset();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::is_directory(home_ / "updates"));
}

// A run that is killed leaves its signal folder; the next run removes every
// one that no running launcher holds, and nothing that only looks like one.
TEST_F(MonitorTest, SignalFoldersOfEndedRunsAreSweptAndLiveOnesStay) {
  const fs::path updates = home_ / "updates";
  // A launcher that runs: its folder must outlive the next one's sweep.
  ScriptedCheck first;
  std::string firstFolder;
  auto running = Make(first);
  first.signalFolder = &firstFolder;
  {
    std::unique_lock lock(first.mutex);
    ASSERT_FALSE(running->Start());
    firstFolder = running->SignalFolder();
  }
  ASSERT_TRUE(first.WaitForChecks(1));

  // Runs that were killed: their `running` file is there and nobody holds it.
  const std::vector<std::string> dead = {"check-0123456789abcdef0123456789abcdef", "check-" + std::string(32, 'a'),
                                         "check-" + std::string(32, '9')};
  for (const std::string& name : dead) {
    fs::create_directories(updates / name);
    WriteBytes(updates / name / "running", "");
    WriteBytes(updates / name / "checked", "update");
    WriteBytes(updates / name / "ready", "0.2.0");
  }
  // One killed before it made its `running` file.
  const std::string early = "check-" + std::string(32, 'b');
  fs::create_directories(updates / early);
  WriteBytes(updates / early / "checked", "unavailable");
  // Look-alikes: left as they are, and a link is not followed.
  TempDir elsewhere;
  WriteBytes(elsewhere / "running", "");
  const std::vector<std::string> others = {"check-0123456789ABCDEF0123456789ABCDEF",
                                           "check-" + std::string(31, 'c'), "check-" + std::string(32, 'c') + ".old",
                                           "xcheck-" + std::string(32, 'c')};
  for (const std::string& name : others) {
    fs::create_directories(updates / name);
    WriteBytes(updates / name / "running", "");
  }
  const std::string linked = "check-" + std::string(32, 'd');
  fs::create_directory_symlink(elsewhere.path(), updates / linked);
  const std::string file = "check-" + std::string(32, 'e');
  WriteBytes(updates / file, "");
  // A folder whose `running` is a link: not ours to judge.
  const std::string linkedRunning = "check-" + std::string(32, 'f');
  fs::create_directories(updates / linkedRunning);
  fs::create_symlink(elsewhere / "running", updates / linkedRunning / "running");

  ScriptedCheck second;
  auto next = Make(second);
  Start(*next, second);
  ASSERT_TRUE(second.WaitForChecks(1));

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(updates)) names.push_back(e.path().filename().string());
  std::vector<std::string> expected = others;
  for (const std::string& name : {linked, file, linkedRunning}) expected.push_back(name);
  expected.push_back(fs::path(firstFolder).filename().string());
  expected.push_back(fs::path(folder_).filename().string());
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(fs::exists(fs::path(firstFolder) / "running"));
  EXPECT_TRUE(fs::exists(fs::path(firstFolder) / "checked"));
  EXPECT_TRUE(fs::exists(elsewhere / "running"));

  // Each run takes its own folder with it at its end.
  running.reset();
  next.reset();
  EXPECT_FALSE(fs::exists(firstFolder));
  EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(MonitorTest, LinkedUpdatesFolderIsNotFollowed) {
  TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), home_ / "updates");
  ScriptedCheck check;
  auto monitor = Make(check);
  const Error e = monitor->Start();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), text::kUpdateDirectoryIsLink);
  EXPECT_TRUE(monitor->SignalFolder().empty());
  // The refusal must come before anything is created, or the signal folder would appear at the
  // link's target.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

class FinishTest : public MonitorTest {
 protected:
  // A proven candidate in the cache, found by the loop.
  // `rollout`, `checkNow` and `number`: the share the release is offered to
  // and how the check that found it judged it.
  void FindCandidate(ScriptedCheck& check, std::unique_ptr<UpdateMonitor>& monitor, std::int64_t expiresAt,
                     const std::string& rollout = "", bool checkNow = false, std::uint32_t number = 0) {
    setup_ = "MZ" + std::string(4000, 'q');
    ReleaseSpec spec;
    spec.rollout = rollout;
    spec.expiresAt = expiresAt;
    spec.sha256 = Sha256HexOf(setup_);
    spec.size = setup_.size();
    spec.url = "https://updates.example.test/s.exe";
    const std::string envelope = SignedEnvelope(ReleaseJson(ReleaseMembers(spec), SetupMembers(spec)));
    path_ = home_ / ("updates/VOLMAR-Setup-" + spec.sha256 + ".exe");
    WriteBytes(path_, setup_);
    clock_.unixNow = expiresAt - 10;
    UpdateManifest release;
    ASSERT_FALSE(Verify(envelope, TrustFor(ReleaseKey()), clock_.unixNow, release));
    check.script = {Result::Candidate};
    check.candidate = UpdateCandidate{path_, release, envelope, checkNow, number, {}};
    monitor = Make(check);
    Start(*monitor, check);
    ASSERT_TRUE(check.WaitForChecks(1));
    for (int i = 0; i < 2000 && !monitor->Candidate(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(monitor->Candidate());
  }
  std::string setup_, path_;
};

TEST_F(FinishTest, StartsTheCandidateWhenApplyWasWritten) {
  ScriptedCheck check;
  std::unique_ptr<UpdateMonitor> monitor;
  FindCandidate(check, monitor, 2000000000);
  WriteBytes(folder_ + "/apply", "restart");
  UpdateMonitor::FinishResult result;
  ASSERT_FALSE(monitor->Finish(result));
  EXPECT_EQ(result, UpdateMonitor::FinishResult::HandedOver);
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].first, path_);
  EXPECT_EQ(started_[0].second, home_ / "updates");
}

TEST_F(FinishTest, DoesNothingWithoutApply) {
  ScriptedCheck check;
  std::unique_ptr<UpdateMonitor> monitor;
  FindCandidate(check, monitor, 2000000000);
  UpdateMonitor::FinishResult result;
  ASSERT_FALSE(monitor->Finish(result));
  EXPECT_EQ(result, UpdateMonitor::FinishResult::Nothing);
  EXPECT_TRUE(started_.empty());
  EXPECT_TRUE(fs::exists(path_)) << "the proven setup program stays in the cache";
}

TEST_F(FinishTest, RefusesAReleaseThatExpiredMeanwhile) {
  ScriptedCheck check;
  std::unique_ptr<UpdateMonitor> monitor;
  FindCandidate(check, monitor, 2000000000);
  WriteBytes(folder_ + "/apply", "restart");
  // The time equals `expiresAt` exactly, so a release already counts as expired in that second,
  // not just after it.
  clock_.unixNow = 2000000000;
  UpdateMonitor::FinishResult result;
  const Error e = monitor->Finish(result);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), text::kReleasePolicyRejected);
  // `result` was declared without a value, so Finish has to set it even when it returns an error.
  EXPECT_EQ(result, UpdateMonitor::FinishResult::Nothing);
  EXPECT_TRUE(started_.empty());
}

// The hand-over judges the release's share as the check that found it did: a
// candidate that check-now took is started whatever its share; one that an
// ordinary check could not have taken is refused.
TEST_F(FinishTest, JudgesTheShareAsTheCheckDid) {
  struct Row {
    const char* rollout;
    bool checkNow;
    std::uint32_t number;
    bool started;
  };
  // An ordinary check takes a release when its number is below the percentage: at 10 percent, 9 is
  // taken and 10 is not, and at 0 percent not even 0 is. Without a rollout member 99 is taken too.
  // With check-now the number does not matter.
  const std::vector<Row> rows = {
      {R"({"percent": 0})", true, 0, true},
      {R"({"percent": 10})", true, 50, true},
      {R"({"percent": 10})", false, 9, true},
      {"", false, 99, true},
      {R"({"percent": 0})", false, 0, false},
      {R"({"percent": 10})", false, 10, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.rollout) + (row.checkNow ? " check-now" : "") + " number " +
                 std::to_string(row.number));
    // All rows share one fixture, so an earlier row's start would otherwise be counted again.
    started_.clear();
    ScriptedCheck check;
    std::unique_ptr<UpdateMonitor> monitor;
    FindCandidate(check, monitor, 2000000000, row.rollout, row.checkNow, row.number);
    WriteBytes(folder_ + "/apply", "restart");
    UpdateMonitor::FinishResult result;
    const Error e = monitor->Finish(result);
    if (row.started) {
      EXPECT_FALSE(e) << e.text();
      EXPECT_EQ(result, UpdateMonitor::FinishResult::HandedOver);
      EXPECT_EQ(started_.size(), 1u);
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.text(), text::kReleaseNotRolledOut);
      EXPECT_EQ(result, UpdateMonitor::FinishResult::Nothing);
      EXPECT_TRUE(started_.empty());
    }
  }
}

TEST_F(FinishTest, RefusesAFileChangedMeanwhile) {
  ScriptedCheck check;
  std::unique_ptr<UpdateMonitor> monitor;
  FindCandidate(check, monitor, 2000000000);
  WriteBytes(folder_ + "/apply", "restart");
  std::string changed = setup_;
  // Changing only the last byte from q to r keeps the size and the MZ start, so the digest is the
  // only rule left to refuse the file.
  changed.back() = 'r';
  WriteBytes(path_, changed);
  UpdateMonitor::FinishResult result;
  const Error e = monitor->Finish(result);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), text::kSetupChecksumMismatch);
  EXPECT_TRUE(started_.empty());
}

// The release service as the launcher's HTTPS client meets it: the release
// document as the test publishes it (or no answer at all) and setup programs
// by their addresses. Counts the fetches of the document.
class ServiceStandIn final : public platform::HttpsClient {
 public:
  void Publish(std::string envelope, int status = 200) {
    std::lock_guard lock(mutex_);
    envelope_ = std::move(envelope);
    status_ = status;
    down_ = false;
  }
  void GoDown() {
    std::lock_guard lock(mutex_);
    down_ = true;
  }
  // The Date that every answer carries from now on (none by default).
  void SetDate(std::optional<std::int64_t> date) {
    std::lock_guard lock(mutex_);
    date_ = date;
  }
  void Host(const std::string& url, std::string bytes) {
    std::lock_guard lock(mutex_);
    files_[url] = std::move(bytes);
  }
  int DocumentFetches() {
    std::lock_guard lock(mutex_);
    return fetches_;
  }
  // How often the file at `url` was asked for.
  int Fetches(const std::string& url) {
    std::lock_guard lock(mutex_);
    return fileFetches_[url];
  }

  Error Get(const platform::HttpRequest& request, const platform::CancelToken&, platform::HttpSink& sink) override {
    std::string body;
    int status = 404;
    std::optional<std::int64_t> date;
    {
      std::lock_guard lock(mutex_);
      date = date_;
      if (request.url == std::string("https://updates.example.test") + release::text::kReleasePath) {
        ++fetches_;
        if (down_) return Error::make("network down");
        body = envelope_;
        status = status_;
      } else if (auto it = files_.find(request.url); it != files_.end()) {
        ++fileFetches_[request.url];
        body = it->second;
        status = 200;
      }
    }
    if (Error e = sink.OnResponse(platform::HttpResponse{.status = status, .contentLength = body.size(), .date = date})) {
      return e;
    }
    for (std::size_t at = 0; at < body.size(); at += request.readChunk) {
      const std::size_t n = std::min(request.readChunk, body.size() - at);
      if (Error e = sink.OnData({reinterpret_cast<const std::uint8_t*>(body.data() + at), n})) return e;
    }
    return {};
  }

 private:
  std::mutex mutex_;
  std::string envelope_;
  int status_ = 200;
  bool down_ = false;
  std::optional<std::int64_t> date_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> fileFetches_;
  int fetches_ = 0;
};

// A release found hours before the window lets it in is handed over only
// while the service still offers it to this installation (number 17). The
// real check and monitor, the service and the time stood in for.
TEST(HandOverAsksTheServiceAgain, OnlyAReleaseStillOfferedIsHandedOver) {
  constexpr std::int64_t kExpires = 2000000000;
  const std::string setup = "MZ" + std::string(3000, 's');
  const std::string next = "MZ" + std::string(3000, 't');
  auto urlOf = [](const std::string& bytes) { return "https://updates.example.test/files/" + Sha256HexOf(bytes); };
  auto document = [&](const std::string& bytes, std::uint64_t sequence, const std::string& version,
                      const std::string& rollout, EVP_PKEY* key = nullptr) {
    ReleaseSpec spec;
    spec.sequence = sequence;
    spec.version = version;
    spec.rollout = rollout;
    spec.expiresAt = kExpires;
    spec.url = urlOf(bytes);
    spec.sha256 = Sha256HexOf(bytes);
    spec.size = bytes.size();
    return SignedEnvelope(ReleaseJson(ReleaseMembers(spec), SetupMembers(spec)), key);
  };
  const std::string half = R"({"percent": 50})";
  enum class Answer { Document, Status503, Down };
  struct Row {
    const char* name;
    std::string found;  // the document when the check found the release
    bool checkNow;      // found by a check that check-now asked for
    Answer answer;      // what the service answers at the hand-over
    std::string now;
    bool handedOver;
  };
  const std::vector<Row> rows = {
      {"halted", document(setup, 8, "0.2.0", half), false, Answer::Document,
       document(setup, 8, "0.2.0", R"({"percent": 0})"), false},
      {"narrowed to a share below the number", document(setup, 8, "0.2.0", half), false, Answer::Document,
       document(setup, 8, "0.2.0", R"({"percent": 17})"), false},
      {"a higher sequence", document(setup, 8, "0.2.0", half), false, Answer::Document,
       document(next, 9, "0.3.0", half), false},
      {"another setup program", document(setup, 8, "0.2.0", half), false, Answer::Document,
       document(next, 8, "0.2.0", half), false},
      {"offered to everyone then, to a share without it now", document(setup, 8, "0.2.0", ""), false,
       Answer::Document, document(setup, 8, "0.2.0", R"({"percent": 10})"), false},
      {"still offered", document(setup, 8, "0.2.0", half), false, Answer::Document,
       document(setup, 8, "0.2.0", half), true},
      {"widened to everyone", document(setup, 8, "0.2.0", half), false, Answer::Document,
       document(setup, 8, "0.2.0", ""), true},
      {"offered to everyone then, to a share with it now", document(setup, 8, "0.2.0", ""), false,
       Answer::Document, document(setup, 8, "0.2.0", half), true},
      // check-now passes over the share, as the check did when it took it.
      {"taken by check-now while halted, still halted", document(setup, 8, "0.2.0", R"({"percent": 0})"), true,
       Answer::Document, document(setup, 8, "0.2.0", R"({"percent": 0})"), true},
      {"taken by check-now, then another release", document(setup, 8, "0.2.0", R"({"percent": 0})"), true,
       Answer::Document, document(next, 9, "0.3.0", ""), false},
      // No trustworthy answer: the check's finding stands.
      {"service unreachable", document(setup, 8, "0.2.0", half), false, Answer::Down, "", true},
      {"status 503", document(setup, 8, "0.2.0", half), false, Answer::Status503, "", true},
      {"halt signed by a stranger", document(setup, 8, "0.2.0", half), false, Answer::Document,
       document(setup, 8, "0.2.0", R"({"percent": 0})", OtherKey()), true},
      {"not a release document", document(setup, 8, "0.2.0", half), false, Answer::Document, "halted", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir home;
    fs::create_directories(home / "updates");
    WriteBytes(home / "updates/rollout-number", "17");
    auto service = std::make_shared<ServiceStandIn>();
    service->Host(urlOf(setup), setup);
    service->Host(urlOf(next), next);
    // A check that check-now asks for comes after an ordinary one that found
    // the release halted.
    service->Publish(row.checkNow ? document(setup, 8, "0.2.0", R"({"percent": 0})") : row.found);
    FakeClock clock;
    clock.unixNow = kExpires - 100000;
    const UpdateTrust trust = TrustFor(ReleaseKey());
    SignedUpdate update(trust, home.path(), service, [&clock] { return clock.UnixNow(); });
    UpdateMonitor monitor(
        home.path(), trust,
        [&update](const platform::CancelToken& cancel, bool checkNow, SignedUpdate::Outcome& outcome,
                  UpdateCandidate& c) { return update.Check(cancel, checkNow, outcome, c); },
        [&update](const platform::CancelToken& cancel, std::string& envelope) {
          return update.FetchEnvelope(cancel, envelope);
        },
        clock);
    std::vector<std::string> started;
    monitor.SetStartFunction([&started](const std::string& program, const std::string&) -> Error {
      started.push_back(program);
      return {};
    });
    ASSERT_FALSE(monitor.Start());
    const std::string signals = monitor.SignalFolder();
    if (row.checkNow) {
      for (int i = 0; i < 20000 && ReadBytes(signals + "/checked") != "current"; ++i) std::this_thread::sleep_for(1ms);
      ASSERT_EQ(ReadBytes(signals + "/checked"), "current");
      WriteBytes(signals + "/check-now", "check");
    }
    for (int i = 0; i < 20000 && !monitor.Candidate(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(monitor.Candidate().has_value());
    const int fetchesByTheLoop = service->DocumentFetches();

    // The service changes; the player lets the update in two hours later.
    switch (row.answer) {
      case Answer::Document: service->Publish(row.now); break;
      case Answer::Status503: service->Publish(row.found, 503); break;
      case Answer::Down: service->GoDown(); break;
    }
    clock.Advance(2h);
    WriteBytes(signals + "/apply", "restart");
    UpdateMonitor::FinishResult result = UpdateMonitor::FinishResult::HandedOver;
    const Error e = monitor.Finish(result);
    EXPECT_FALSE(e) << e.text();
    EXPECT_EQ(service->DocumentFetches(), fetchesByTheLoop + 1) << "asked once more at the hand-over";
    if (row.handedOver) {
      EXPECT_EQ(result, UpdateMonitor::FinishResult::HandedOver);
      EXPECT_EQ(started, std::vector<std::string>{monitor.Candidate()->Path});
    } else {
      EXPECT_EQ(result, UpdateMonitor::FinishResult::Nothing);
      EXPECT_TRUE(started.empty());
      EXPECT_TRUE(fs::exists(monitor.Candidate()->Path)) << "the proven setup program stays in the cache";
    }
    EXPECT_EQ(ReadBytes(home / "updates/rollout-number"), "17");
  }
}

// One launcher run in `home` against `service`: the real check and monitor,
// wired as the launcher wires them, the time stood in for. Starting it waits
// until the check has found its candidate; Apply lets the update in as the
// window does.
class LauncherRun {
 public:
  LauncherRun(const std::string& home, std::shared_ptr<ServiceStandIn> service, FakeClock& clock,
              const UpdateTrust& trust = TrustFor(ReleaseKey()))
      : update_(trust, home, service, [&clock] { return clock.UnixNow(); }),
        monitor_(
            home, trust,
            [this](const platform::CancelToken& cancel, bool checkNow, SignedUpdate::Outcome& outcome,
                   UpdateCandidate& c) { return update_.Check(cancel, checkNow, outcome, c); },
            [this](const platform::CancelToken& cancel, std::string& envelope) {
              return update_.FetchEnvelope(cancel, envelope);
            },
            clock) {
    monitor_.SetServerDateSource([this] { return update_.ServerDate(); });
    monitor_.SetStartFunction([this](const std::string& program, const std::string&) -> Error {
      started.push_back(program);
      if (onStart) onStart();
      return {};
    });
  }
  // The candidate that the loop found, or nothing within 20 s.
  std::optional<UpdateCandidate> Find() {
    if (monitor_.Start()) return std::nullopt;
    for (int i = 0; i < 20000 && !monitor_.Candidate(); ++i) std::this_thread::sleep_for(1ms);
    return monitor_.Candidate();
  }
  Error Apply(UpdateMonitor::FinishResult& result) {
    WriteBytes(monitor_.SignalFolder() + "/apply", "restart");
    return monitor_.Finish(result);
  }

  std::vector<std::string> started;
  std::function<void()> onStart;

 private:
  SignedUpdate update_;
  UpdateMonitor monitor_;
};

// A release that offers a delta from the installed release 7 of `home`.
struct DeltaService {
  static constexpr std::int64_t kExpires = 2000000000;
  std::string setup = "MZ" + std::string(5000, 'f');
  std::string delta = "MZ" + std::string(700, 'd');
  std::string from;
  std::shared_ptr<ServiceStandIn> service = std::make_shared<ServiceStandIn>();

  static std::string Url(const std::string& bytes) {
    return "https://updates.example.test/files/" + Sha256HexOf(bytes);
  }
  std::string Document(const std::string& deltaBytes, bool offered = true) const {
    ReleaseSpec spec;
    spec.expiresAt = kExpires;
    spec.url = Url(setup);
    spec.sha256 = Sha256HexOf(setup);
    spec.size = setup.size();
    if (offered) spec.deltas = DeltasJson({{from, 7, Url(deltaBytes), Sha256HexOf(deltaBytes), deltaBytes.size()}});
    return SignedEnvelope(ReleaseJson(ReleaseMembers(spec), SetupMembers(spec)));
  }
  explicit DeltaService(const std::string& home)
      : from(InstallRelease(home, 7, {{"launcher/PlayerLauncher.ps1", "release 7"}, {"data/a.bin", "abc"}})) {
    service->Host(Url(setup), setup);
    service->Host(Url(delta), delta);
    service->Publish(Document(delta));
  }
};

// A delta is handed over once for its release and this installation: the
// record is in place when its setup program starts, and when that program
// failed (the installation is still on release 7 at the next start), the
// next run hands over the release's own setup program, without fetching the
// delta again.
TEST(DeltaHandOver, ADeltaIsHandedOverOnceAndTheNextRunTakesTheReleasesOwnProgram) {
  TempDir home;
  DeltaService s(home.path());
  FakeClock clock;
  clock.unixNow = DeltaService::kExpires - 100000;
  const std::string record = home / "updates/delta-spent.json";
  {
    LauncherRun run(home.path(), s.service, clock);
    std::string recordAtStart;
    run.onStart = [&] { recordAtStart = ReadBytes(record); };
    const auto candidate = run.Find();
    ASSERT_TRUE(candidate.has_value());
    EXPECT_EQ(candidate->Path, home / ("updates/VOLMAR-Setup-" + Sha256HexOf(s.delta) + ".exe"));
    EXPECT_EQ(candidate->Release.Sha256, Sha256HexOf(s.setup));
    EXPECT_FALSE(fs::exists(record)) << "nothing is recorded before the hand-over";
    UpdateMonitor::FinishResult result = UpdateMonitor::FinishResult::Nothing;
    const Error e = run.Apply(result);
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(result, UpdateMonitor::FinishResult::HandedOver);
    EXPECT_EQ(run.started, std::vector<std::string>{candidate->Path});
    EXPECT_EQ(recordAtStart, "{\"sequence\": 8, \"sha256\": \"" + Sha256HexOf(s.setup) + "\", \"from\": \"" + s.from +
                                 "\"}");
  }
  EXPECT_EQ(s.service->Fetches(DeltaService::Url(s.delta)), 1);
  for (int next = 0; next < 2; ++next) {
    SCOPED_TRACE(next);
    LauncherRun run(home.path(), s.service, clock);
    const auto candidate = run.Find();
    ASSERT_TRUE(candidate.has_value());
    EXPECT_EQ(candidate->Path, home / ("updates/VOLMAR-Setup-" + Sha256HexOf(s.setup) + ".exe"));
    EXPECT_EQ(candidate->DeltaFrom, "");
    UpdateMonitor::FinishResult result = UpdateMonitor::FinishResult::Nothing;
    ASSERT_FALSE(run.Apply(result));
    EXPECT_EQ(result, UpdateMonitor::FinishResult::HandedOver);
    EXPECT_EQ(run.started, std::vector<std::string>{candidate->Path});
  }
  EXPECT_EQ(s.service->Fetches(DeltaService::Url(s.delta)), 1) << "the delta is not fetched again";
  EXPECT_EQ(s.service->Fetches(DeltaService::Url(s.setup)), 1);
}

// Two launcher runs of one installation: the second found the delta before
// the first handed it over (started as the first one's window closed). The
// first run's hand-over spends it; the second hands over nothing, and the
// run after it takes the release's own setup program.
TEST(DeltaHandOver, ADeltaSpentByAnotherRunSinceItWasFoundIsNotHandedOverAgain) {
  TempDir home;
  DeltaService s(home.path());
  FakeClock clock;
  clock.unixNow = DeltaService::kExpires - 100000;
  LauncherRun first(home.path(), s.service, clock);
  LauncherRun second(home.path(), s.service, clock);
  const auto found = first.Find();
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->DeltaFrom, s.from);
  const auto foundToo = second.Find();
  ASSERT_TRUE(foundToo.has_value());
  ASSERT_EQ(foundToo->DeltaFrom, s.from);

  UpdateMonitor::FinishResult result = UpdateMonitor::FinishResult::Nothing;
  ASSERT_FALSE(first.Apply(result));
  EXPECT_EQ(result, UpdateMonitor::FinishResult::HandedOver);
  EXPECT_EQ(first.started, std::vector<std::string>{found->Path});
  const Error e = second.Apply(result);
  EXPECT_FALSE(e) << e.text();
  EXPECT_EQ(result, UpdateMonitor::FinishResult::Nothing);
  EXPECT_TRUE(second.started.empty()) << "the delta was handed over a second time";

  LauncherRun next(home.path(), s.service, clock);
  const auto candidate = next.Find();
  ASSERT_TRUE(candidate.has_value());
  EXPECT_EQ(candidate->DeltaFrom, "");
  EXPECT_EQ(candidate->Path, home / ("updates/VOLMAR-Setup-" + Sha256HexOf(s.setup) + ".exe"));
}

// The hand-over asks the service once more, and proves the file once more,
// as the delta that the release names now; a delta withdrawn or replaced
// meanwhile is not handed over, and one whose record cannot be put in place
// is not handed over either.
TEST(DeltaHandOver, OnlyADeltaStillOfferedAndRecordedIsHandedOver) {
  const std::string other = "MZ" + std::string(700, 'e');
  enum class Change { None, Withdrawn, Replaced, ServiceDown, FileChanged, RecordUnwritable };
  struct Row {
    const char* name;
    Change change;
    bool handedOver;
    const char* error;  // the hand-over's failure ("": whatever the system's words), or nullptr
  };
  const std::vector<Row> rows = {
      {"still offered", Change::None, true, nullptr},
      {"service unreachable: the finding stands", Change::ServiceDown, true, nullptr},
      {"the delta withdrawn, the release still offered", Change::Withdrawn, false, nullptr},
      {"another delta from the same base", Change::Replaced, false, nullptr},
      {"the cached delta changed", Change::FileChanged, false, text::kSetupChecksumMismatch},
      {"the record cannot be put in place", Change::RecordUnwritable, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir home;
    DeltaService s(home.path());
    s.service->Host(DeltaService::Url(other), other);
    FakeClock clock;
    clock.unixNow = DeltaService::kExpires - 100000;
    LauncherRun run(home.path(), s.service, clock);
    const auto candidate = run.Find();
    ASSERT_TRUE(candidate.has_value());
    ASSERT_EQ(candidate->DeltaFrom, s.from);
    switch (row.change) {
      case Change::None: break;
      case Change::Withdrawn: s.service->Publish(s.Document(s.delta, false)); break;
      case Change::Replaced: s.service->Publish(s.Document(other)); break;
      case Change::ServiceDown: s.service->GoDown(); break;
      case Change::FileChanged: WriteBytes(candidate->Path, "MZ" + std::string(700, 'x')); break;
      case Change::RecordUnwritable: fs::create_directories(home / "updates/delta-spent.json"); break;
    }
    clock.Advance(2h);
    UpdateMonitor::FinishResult result = UpdateMonitor::FinishResult::HandedOver;
    const Error e = run.Apply(result);
    if (row.error) {
      ASSERT_TRUE(e);
      if (*row.error) {
        EXPECT_EQ(e.text(), row.error);
      }
    } else {
      EXPECT_FALSE(e) << e.text();
    }
    EXPECT_EQ(result, row.handedOver ? UpdateMonitor::FinishResult::HandedOver : UpdateMonitor::FinishResult::Nothing);
    EXPECT_EQ(run.started.size(), row.handedOver ? 1u : 0u);
    EXPECT_EQ(fs::is_regular_file(home / "updates/delta-spent.json"), row.handedOver);
  }
}

// A player whose clock runs two months ahead: the check takes the next
// release by the service's Date, and the hand-over judges the candidate and
// the service's answer by the Date of its own fetch, or without one by the
// player's clock.
TEST(HandOverAsksTheServiceAgain, JudgesByTheDateOfItsOwnAnswer) {
  constexpr std::int64_t kDay = 86400;
  constexpr std::int64_t kTrue = 1798920000;  // the service's clock when the check runs
  constexpr std::int64_t kBuilt = kTrue - 30 * kDay;
  const std::string setup = "MZ" + std::string(3000, 's');
  const std::string url = "https://updates.example.test/files/" + Sha256HexOf(setup);
  auto document = [&](const std::string& rollout) {
    ReleaseSpec spec;
    spec.rollout = rollout;
    spec.expiresAt = kTrue + kDay;
    spec.url = url;
    spec.sha256 = Sha256HexOf(setup);
    spec.size = setup.size();
    return SignedEnvelope(ReleaseJson(ReleaseMembers(spec), SetupMembers(spec)));
  };
  const std::string halted = document(R"({"percent": 0})");
  struct Row {
    const char* name;
    std::string now;                   // the document at the hand-over; "" for no answer
    std::optional<std::int64_t> date;  // the Date of that answer
    bool handedOver;
    const char* error;
  };
  const std::vector<Row> rows = {
      {"still offered, by the service's date", document(""), kTrue + 2 * 3600, true, ""},
      {"halted, by the service's date", halted, kTrue + 2 * 3600, false, ""},
      {"expired by the service's date", document(""), kTrue + 2 * kDay, false, text::kReleasePolicyRejected},
      {"an answer without a Date", document(""), std::nullopt, false, text::kReleasePolicyRejected},
      {"a Date before the build", document(""), kBuilt - 1, false, text::kReleasePolicyRejected},
      {"no answer", "", std::nullopt, false, text::kReleasePolicyRejected},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir home;
    auto service = std::make_shared<ServiceStandIn>();
    service->Host(url, setup);
    service->Publish(document(""));
    service->SetDate(kTrue);
    FakeClock clock;
    clock.unixNow = kTrue + 60 * kDay;
    UpdateTrust trust = TrustFor(ReleaseKey());
    trust.BuiltAt = kBuilt;
    LauncherRun run(home.path(), service, clock, trust);
    const auto candidate = run.Find();
    ASSERT_TRUE(candidate.has_value()) << "the check took no release by the service's date";
    EXPECT_EQ(ReadBytes(candidate->Path), setup);

    if (row.now.empty()) {
      service->GoDown();
    } else {
      service->Publish(row.now);
    }
    service->SetDate(row.date);
    clock.Advance(2h);
    UpdateMonitor::FinishResult result = UpdateMonitor::FinishResult::HandedOver;
    const Error e = run.Apply(result);
    EXPECT_EQ(e.text(), row.error);
    EXPECT_EQ(result, row.handedOver ? UpdateMonitor::FinishResult::HandedOver : UpdateMonitor::FinishResult::Nothing);
    EXPECT_EQ(run.started.size(), row.handedOver ? 1u : 0u);
  }
}

TEST(HandOverStart, PassesThreeArgumentsAndTheWorkingFolder) {
  TempDir dir;
  const std::string script = dir / "record.sh";
  // The script writes its working folder and then each argument in brackets on its own line, so a
  // joined, split or extra argument would show in the output.
  WriteBytes(script, "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"[$a]\"; done; } > \"$0.out\"\n");
  fs::permissions(script, fs::perms::owner_all);
  const std::string work = dir / "updates";
  fs::create_directory(work);
  ASSERT_FALSE(StartHandOver(script, work));
  for (int i = 0; i < 500 && ReadBytes(script + ".out").empty(); ++i) std::this_thread::sleep_for(10ms);
  // The shell creates the output file first and may fill it in several writes. The loop above
  // stops at the first bytes, so this pause lets the remaining lines arrive.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ReadBytes(script + ".out"),
            work + "\n[--automatic]\n[--wait-pid]\n[" + std::to_string(::getpid()) + "]\n");
}

// The interface side: both lock files opened without sharing before `apply`.
TEST(LetUpdateIn, WritesApplyOnlyWhenBothLocksOpen) {
  TempDir home;
  const std::string folder = home / "signals";
  fs::create_directory(folder);

  // Another process holds the game lock the way the engines do (first byte).
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  // Locks taken with fcntl belong to a process and never conflict within it, so the holder has to
  // be a separate process.
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open((home / "game-operation.lock").c_str(), O_RDWR | O_CREAT, 0600);
    // The braces zero the structure, so the lock starts at offset 0 from the beginning of the
    // file, and the length of 1 covers just the first byte.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_len = 1;
    // _Exit ends the child without running destructors or exit handlers, so it does not tear down
    // its copies of the test's objects.
    if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0) std::_Exit(1);
    (void)!::write(ready[1], "x", 1);
    char c;
    (void)!::read(release[0], &c, 1);
    std::_Exit(0);
  }
  char c;
  // The child sends this byte only after its lock is in place, so the first attempt below is sure
  // to meet a held lock.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  platform::ExclusiveHandle app, game;
  EXPECT_TRUE(TryLetUpdateIn(home.path(), folder, app, game));
  EXPECT_FALSE(app.IsOpen()) << "the first lock is given back when the second fails";
  EXPECT_FALSE(fs::exists(folder + "/apply"));

  // The child's exit drops its lock, and waiting for that exit makes sure the lock is gone before
  // the second attempt.
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_FALSE(TryLetUpdateIn(home.path(), folder, app, game));
  EXPECT_TRUE(app.IsOpen());
  EXPECT_TRUE(game.IsOpen());
  EXPECT_EQ(ReadBytes(folder + "/apply"), "restart");
}

TEST(UiSignalsTest, StateTextFollowsTheSignalFiles) {
  TempDir dir;
  // An empty folder means that no check has finished yet, which reads as checking and not as an
  // error.
  EXPECT_EQ(StateText(ReadSignals(dir.path()), false), text::kUiStateChecking);
  WriteBytes(dir / "checked", "current");
  EXPECT_EQ(StateText(ReadSignals(dir.path()), false), text::kUiStateCurrent);
  WriteBytes(dir / "checked", "unavailable");
  EXPECT_EQ(StateText(ReadSignals(dir.path()), false), text::kUiStateUnavailable);
  WriteBytes(dir / "ready", "0.3.1");
  // `checked` still says "unavailable" here, so the text below shows that a ready version outranks
  // it.
  const UiSignals s = ReadSignals(dir.path());
  EXPECT_TRUE(s.hasReady);
  EXPECT_EQ(s.readyVersion, "0.3.1");
  EXPECT_EQ(StateText(s, false), std::string(text::kUiStateReady) + "0.3.1.");
}

// One tick of either window form: the state line while the update has to wait,
// then the hand-over once both locks can be taken.
TEST(UiTickTest, WaitsForTheLocksThenLetsTheUpdateIn) {
  TempDir home;
  const std::string folder = home / "signals";
  fs::create_directory(folder);
  UiContext context;
  context.home = home.path();
  context.signalFolder = folder;
  // The handles live outside the ticks, because a successful tick leaves both locks open in the
  // caller's hands.
  platform::ExclusiveHandle app, game;
  std::string state;

  // Without a `ready` file the tick only refreshes the state text and returns false.
  EXPECT_FALSE(UiTick(context, app, game, state));
  EXPECT_EQ(state, text::kUiStateChecking);

  WriteBytes(folder + "/ready", "0.3.1");
  // The folder stands in for a lock held by a running game: opening it fails, so the tick has to
  // give back the first lock and write no `apply`.
  fs::create_directory(home / "game-operation.lock");  // cannot be opened as a file
  EXPECT_FALSE(UiTick(context, app, game, state));
  EXPECT_EQ(state, std::string(text::kUiStateReady) + "0.3.1. " + text::kUiStateWaiting);
  EXPECT_FALSE(app.IsOpen());
  EXPECT_FALSE(fs::exists(folder + "/apply"));

  fs::remove(home / "game-operation.lock");
  // True is returned only on the tick that took both locks and wrote `apply`; the two earlier
  // ticks returned false.
  EXPECT_TRUE(UiTick(context, app, game, state));
  EXPECT_TRUE(app.IsOpen());
  EXPECT_TRUE(game.IsOpen());
  EXPECT_EQ(ReadBytes(folder + "/apply"), "restart");
}

}  // namespace
}  // namespace volmar::launcher
