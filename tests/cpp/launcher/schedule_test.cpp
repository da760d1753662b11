// When the next check is due: the windows of the schedule, its back-off and
// reset, the service's Retry-After, and the spread of the platform's draws.
#include <gtest/gtest.h>

#include <vector>

#include "native-launcher/check_schedule.h"

namespace volmar::launcher {
namespace {

using namespace std::chrono_literals;
using Duration = CheckSchedule::Duration;

// Every draw at the same place of its window: 0 the earliest, 1 the latest.
CheckSchedule At(double place) {
  return CheckSchedule([place](std::uint64_t bound, std::uint64_t& out) -> Error {
    out = static_cast<std::uint64_t>(place * static_cast<double>(bound - 1));
    return {};
  });
}

TEST(CheckSchedule, WindowsGrowWithFailuresInARowAndASuccessStartsThemAgain) {
  struct Case {
    const char* name;
    double place;
    std::vector<Duration> failures;  // after the 1st, 2nd, ... failure in a row
    Duration success;
  };
  const std::vector<Case> cases = {
      {"earliest", 0, {1min, 1min, 1min, 1min, 1min, 1min, 1min, 1min}, 4min},
      {"latest", 1, {2min, 4min, 8min, 16min, 32min, 60min, 60min, 60min}, 6min},
      {"middle", 0.5, {90s, 150s, 270s, 510s, 990s, 1830s, 1830s, 1830s}, 5min},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckSchedule schedule = At(c.place);
    for (int round = 0; round < 2; ++round) {
      std::vector<Duration> got;
      for (std::size_t i = 0; i < c.failures.size(); ++i) got.push_back(schedule.AfterFailure());
      EXPECT_EQ(got, c.failures);
      EXPECT_EQ(schedule.AfterSuccess(), c.success);
      EXPECT_EQ(schedule.FailuresInARow(), 0u);
    }
  }
}

TEST(CheckSchedule, RetryAfterIsFollowedWithinItsBoundsAndCountsAsAFailure) {
  struct Case {
    std::chrono::seconds retryAfter;
    Duration wait;
  };
  const std::vector<Case> cases = {
      {0s, 1min}, {30s, 1min}, {90s, 90s}, {2h, 2h}, {6h, 6h}, {6h + 1s, 6h}, {std::chrono::seconds(1LL << 40), 6h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retryAfter.count());
    CheckSchedule schedule = At(1);
    EXPECT_EQ(schedule.AfterFailure(c.retryAfter), c.wait);
    // The next plain failure is the second in a row.
    EXPECT_EQ(schedule.AfterFailure(), 4min);
  }
}

TEST(CheckSchedule, WithoutARandomNumberTheMiddleOfTheWindowIsTaken) {
  CheckSchedule schedule([](std::uint64_t, std::uint64_t&) { return Error::make("no random source"); });
  EXPECT_EQ(schedule.AfterSuccess(), 5min);
  EXPECT_EQ(schedule.AfterFailure(), 90s);
}

// The system's random source spreads the delays over their whole window,
// evenly: launchers started together part at their first recheck.
TEST(CheckSchedule, ThePlatformsDrawsSpreadOverTheWholeWindow) {
  CheckSchedule schedule;
  constexpr int kDraws = 20000;
  std::vector<int> quarters(4);
  double sum = 0;
  for (int i = 0; i < kDraws; ++i) {
    const Duration d = schedule.AfterSuccess();
    ASSERT_GE(d, 4min);
    ASSERT_LE(d, 6min);
    sum += static_cast<double>(d.count());
    ++quarters[std::min<std::size_t>(3, static_cast<std::size_t>((d - 4min) / 30s))];
  }
  // Mean 300 s, with a standard error of 0.25 s here.
  EXPECT_NEAR(sum / kDraws / 1000.0, 300.0, 3.0);
  for (int q : quarters) EXPECT_NEAR(q, kDraws / 4, kDraws / 20) << "one quarter of the window is favoured";
}

}  // namespace
}  // namespace volmar::launcher
