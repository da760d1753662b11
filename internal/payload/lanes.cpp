#include "internal/payload/lanes.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace volmar::payload {
namespace {

// What the lanes share: the next job to take and the first failure so far
// in the order of the numbers. A job that throws has failed like one that
// returns an error: the exception counts from its number, so that an earlier
// job's ordinary failure still comes first.
class Board {
 public:
  Board(std::span<const std::size_t> order, const SpanningJob& job) : order_(order), job_(job) {}

  // Takes jobs until none is left; never throws.
  void Work(Pipeline& pipeline) {
    for (;;) {
      std::size_t number = 0;
      {
        std::lock_guard lock(mutex_);
        if (next_ == order_.size()) {
          LaneIdle();
          return;
        }
        number = order_[next_++];
        if (number > firstFailed_) continue;
      }
      Error err;
      std::exception_ptr thrown;
      std::size_t at = number;
      try {
        err = job_(number, pipeline, at);
      } catch (...) {
        thrown = std::current_exception();
      }
      if (err || thrown) {
        at = std::max(at, number);
        std::lock_guard lock(mutex_);
        if (at < firstFailed_) {
          firstFailed_ = at;
          firstError_ = std::move(err);
          firstThrown_ = std::move(thrown);
        }
      }
    }
  }

  // A lane has run out of jobs, or never started: its core is free for the
  // busy lanes' second threads.
  void LaneIdle() { idleLanes_.fetch_add(1, std::memory_order_relaxed); }
  bool SpareCore() const { return idleLanes_.load(std::memory_order_relaxed) > 0; }

  // A lane that could not start records why here; it matters only when no
  // lane could take the jobs.
  void LaneFailed(std::exception_ptr thrown) {
    std::lock_guard lock(mutex_);
    if (!laneThrown_) laneThrown_ = std::move(thrown);
    LaneIdle();
  }

  // Once every lane is idle.
  Error Verdict() {
    if (firstThrown_) std::rethrow_exception(firstThrown_);
    if (next_ < order_.size() && laneThrown_) std::rethrow_exception(laneThrown_);
    return firstError_;
  }

 private:
  std::span<const std::size_t> order_;
  const SpanningJob& job_;
  std::mutex mutex_;
  std::size_t next_ = 0;
  std::size_t firstFailed_ = std::numeric_limits<std::size_t>::max();
  Error firstError_;                // the error of job firstFailed_, or
  std::exception_ptr firstThrown_;  // what it threw
  std::exception_ptr laneThrown_;
  std::atomic<int> idleLanes_{0};
};

}  // namespace

Error RunInLanes(std::span<const std::size_t> order, const Job& job) {
  return RunInLanes(order, SpanningJob([&job](std::size_t number, Pipeline& pipeline, std::size_t&) {
    return job(number, pipeline);
  }));
}

Error RunInLanes(std::span<const std::size_t> order, const SpanningJob& job) {
  Board board(order, job);
  // With more cores than lanes, the lanes' second threads have cores of
  // their own from the start.
  const bool coresBeyondLanes = std::thread::hardware_concurrency() > 2;
  const Pipeline::SpareCore spareCore = [&board, coresBeyondLanes] {
    return coresBeyondLanes || board.SpareCore();
  };
  std::thread second;
  if (order.size() > 1) {
    try {
      second = std::thread([&board, &spareCore] {
        try {
          Pipeline pipeline(spareCore);
          board.Work(pipeline);
        } catch (...) {
          // Without its pipeline this lane does nothing; the caller's lane
          // takes every job.
          board.LaneFailed(std::current_exception());
        }
      });
    } catch (const std::system_error&) {
      // No second thread: the caller's lane does it all.
    } catch (const std::bad_alloc&) {
      // Likewise when the thread's own state cannot be allocated.
    }
  }
  if (!second.joinable()) board.LaneIdle();  // the other core, if any, is free
  try {
    Pipeline pipeline(spareCore);
    board.Work(pipeline);
  } catch (...) {
    // Only the pipeline can throw here: the second lane takes every job.
    board.LaneFailed(std::current_exception());
  }
  if (second.joinable()) second.join();
  return board.Verdict();
}

}  // namespace volmar::payload
