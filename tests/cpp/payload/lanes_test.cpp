// Jobs run two at a time, yet the outcome is the one that running them one
// after the other, by number, would give.

#include "internal/payload/lanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace volmar::payload {
namespace {

// Lets one job wait, with a generous bound, for what another job does.
class Signal {
 public:
  void Raise() {
    std::lock_guard lock(mutex_);
    raised_ = true;
    changed_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

TEST(Lanes, TheLowestNumberedFailureIsReportedWhicheverFailsFirst) {
  // Job 5 fails first, then job 1, then job 3.
  const std::vector<std::size_t> order = {5, 4, 3, 2, 1, 0};
  std::vector<std::atomic<int>> runs(order.size());
  Signal fiveFailed, oneFailed;
  Error err = RunInLanes(order, [&](std::size_t number, Pipeline&) -> Error {
    ++runs[number];
    switch (number) {
      case 5:
        fiveFailed.Raise();
        return Error::make("five");
      case 3:
        if (!oneFailed.Wait()) return Error::make("job 1 never ran");
        return Error::make("three");
      case 1:
        if (!fiveFailed.Wait()) return Error::make("job 5 never ran");
        oneFailed.Raise();
        return Error::make("one");
      default:
        return {};
    }
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "one");
  // Every job below the reported one ran, once; none ran twice.
  EXPECT_EQ(runs[0].load(), 1);
  EXPECT_EQ(runs[1].load(), 1);
  for (const auto& r : runs) EXPECT_LE(r.load(), 1);
}

TEST(Lanes, EveryJobRunsOnceAndTwoRunAtOnce) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < 50; ++i) order.push_back(i);
  std::vector<std::atomic<int>> runs(order.size());
  Signal zeroStarted, oneStarted;
  std::atomic<bool> overlapped{true};
  Error err = RunInLanes(order, [&](std::size_t number, Pipeline&) -> Error {
    ++runs[number];
    // Jobs 0 and 1 each wait for the other to start: only two lanes let
    // both finish.
    if (number == 0) {
      zeroStarted.Raise();
      if (!oneStarted.Wait()) overlapped = false;
    } else if (number == 1) {
      oneStarted.Raise();
      if (!zeroStarted.Wait()) overlapped = false;
    }
    return {};
  });
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(overlapped);
  for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
}

TEST(Lanes, AnExceptionIsThrownAgainOnceBothLanesAreIdle) {
  const std::vector<std::size_t> order = {0, 1};
  Signal oneStarted, zeroThrowing;
  std::atomic<bool> oneFinished{false};
  auto run = [&] {
    return RunInLanes(order, [&](std::size_t number, Pipeline&) -> Error {
      if (number == 0) {
        oneStarted.Wait();
        zeroThrowing.Raise();
        throw std::runtime_error("job 0 gave up");
      }
      oneStarted.Raise();
      zeroThrowing.Wait();
      oneFinished = true;
      return {};
    });
  };
  EXPECT_THROW((void)run(), std::runtime_error);
  // Job 1 was still running when job 0 threw; it finished first.
  EXPECT_TRUE(oneFinished);
}

TEST(Lanes, AnExceptionCountsAsItsJobsFailureInNumberOrder) {
  // The larger job 3 is taken first and throws; job 0, run meanwhile, fails
  // in the ordinary way. Run one after the other, job 0 would have been
  // reported and job 3 never reached. The other way round, job 0 throwing
  // after job 3 failed, the exception is what is reported.
  struct Case {
    bool lowThrows;
    const char* want;
  };
  for (const Case c : {Case{false, "zero"}, Case{true, "thrown by zero"}}) {
    SCOPED_TRACE(c.want);
    const std::vector<std::size_t> order = {3, 2, 1, 0};
    Signal zeroDone, threeTaken;
    std::vector<std::atomic<int>> runs(order.size());
    std::string outcome;
    try {
      const Error err = RunInLanes(order, [&](std::size_t number, Pipeline&) -> Error {
        ++runs[number];
        if (number == 3) {
          threeTaken.Raise();
          if (!c.lowThrows) {
            zeroDone.Wait();
            throw std::bad_alloc();
          }
          return Error::make("three");
        }
        if (number == 0) {
          threeTaken.Wait();
          zeroDone.Raise();
          if (c.lowThrows) throw std::runtime_error("thrown by zero");
          return Error::make("zero");
        }
        return {};
      });
      outcome = err ? err.text() : "success";
    } catch (const std::bad_alloc&) {
      outcome = "bad_alloc";
    } catch (const std::runtime_error& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.want);
    // Every job below the reported one ran, once.
    for (std::size_t n = 0; n < 3; ++n) EXPECT_EQ(runs[n].load(), 1) << n;
  }
}

// A job that stands for several numbers fails at the one it was at: a job
// numbered between its own and that one still runs, and its failure comes
// first, whichever of the two fails first and whether the spanning job
// returns its failure or throws it.
TEST(Lanes, AJobThatStandsForSeveralNumbersFailsAtTheOneItWasAt) {
  struct Case {
    const char* name;
    bool spanningFailsFirst;
    bool spanningThrows;
    bool middleFails;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the spanning job fails first", true, false, true, "middle"},
      {"the middle job fails first", false, false, true, "middle"},
      {"the spanning job throws first", true, true, true, "middle"},
      {"only the spanning job fails", true, false, false, "spanning at 3"},
      {"only the spanning job throws", true, true, false, "thrown at 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Job 0 stands for 0 and 3, and is taken first; job 1 stands for 1, and
    // job 2 for 2 and 4; job 5 comes last.
    const std::vector<std::size_t> order = {0, 1, 2, 5};
    std::vector<std::atomic<int>> runs(6);
    Signal spanningFailed, middleFailed;
    std::string outcome;
    try {
      const Error err = RunInLanes(order, [&](std::size_t number, Pipeline&, std::size_t& at) -> Error {
        ++runs[number];
        if (number == 0) {
          if (!c.spanningFailsFirst && c.middleFails && !middleFailed.Wait()) return Error::make("job 1 never ran");
          at = 3;
          spanningFailed.Raise();
          if (c.spanningThrows) throw std::runtime_error("thrown at 3");
          return Error::make("spanning at 3");
        }
        if (number == 1) {
          if (c.spanningFailsFirst && !spanningFailed.Wait()) return Error::make("job 0 never ran");
          if (!c.middleFails) return {};
          middleFailed.Raise();
          return Error::make("middle");
        }
        if (number == 2) at = 4;  // it succeeds
        return {};
      });
      outcome = err ? err.text() : "success";
    } catch (const std::runtime_error& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.want);
    // Jobs below the reported number ran once: without a failure of job 1,
    // job 2 among them, although it comes after the spanning job's number.
    EXPECT_EQ(runs[0].load(), 1);
    EXPECT_EQ(runs[1].load(), 1);
    if (!c.middleFails) {
      EXPECT_EQ(runs[2].load(), 1);
    }
    for (const auto& r : runs) EXPECT_LE(r.load(), 1);
  }
}

}  // namespace
}  // namespace volmar::payload
