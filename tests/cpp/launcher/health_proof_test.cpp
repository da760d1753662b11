// The race between the health proof and the render deadline, driven step by
// step from both sides.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "native-launcher/health_proof.h"

namespace volmar::launcher {
namespace {

TEST(ProofOrDeadline, OneSideWinsWhateverTheOrder) {
  enum Step { Begin, WriteOk, WriteFailed, Expire };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::vector<bool> results;  // what each Begin or Expire returns
  };
  const std::vector<Row> rows = {
      {"proof before the deadline", {Begin, WriteOk, Expire}, {true, false}},
      {"first rendering after the deadline", {Expire, Begin}, {true, false}},
      {"retry after a failed write and the deadline", {Begin, WriteFailed, Expire, Begin}, {true, true, false}},
      {"failed write, then a retry in time", {Begin, WriteFailed, Begin, WriteOk, Expire}, {true, true, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProofOrDeadline race;
    std::vector<bool> results;
    for (Step step : row.steps) {
      switch (step) {
        case Begin:
          results.push_back(race.BeginWrite());
          break;
        case WriteOk:
          race.EndWrite(true);
          break;
        case WriteFailed:
          race.EndWrite(false);
          break;
        case Expire:
          results.push_back(race.Expire());
          break;
      }
    }
    EXPECT_EQ(results, row.results);
  }
}

// The deadline strikes while the proof is being written: its rename may
// already be done, so the deadline must wait for the outcome and follow it.
TEST(ProofOrDeadline, DeadlineDuringAWriteFollowsItsOutcome) {
  for (const bool written : {true, false}) {
    SCOPED_TRACE(written ? "the write succeeds" : "the write fails");
    ProofOrDeadline race;
    ASSERT_TRUE(race.BeginWrite());
    std::atomic<bool> outcomeKnown{false};
    bool expired = false;
    bool sawOutcome = false;
    std::thread deadline([&] {
      expired = race.Expire();
      sawOutcome = outcomeKnown.load();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    outcomeKnown.store(true);
    race.EndWrite(written);
    deadline.join();
    EXPECT_TRUE(sawOutcome) << "the deadline decided before the write ended";
    EXPECT_EQ(expired, !written);
    EXPECT_EQ(race.BeginWrite(), false) << "the race is settled either way";
  }
}

}  // namespace
}  // namespace volmar::launcher
