#include "internal/payload/lanes.h"

#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

namespace volmar::payload {
namespace {

// What the lanes share: the next job to take and the failures so far.
class Board {
 public:
  Board(std::span<const std::size_t> order, const Job& job) : order_(order), job_(job) {}

  // Takes jobs until none is left; never throws.
  void Work(Pipeline& pipeline) {
    for (;;) {
      std::size_t number = 0;
      {
        std::lock_guard lock(mutex_);
        if (next_ == order_.size() || thrown_) return;
        number = order_[next_++];
        if (number > firstFailed_) continue;
      }
      Error err;
      try {
        err = job_(number, pipeline);
      } catch (...) {
        Thrown(std::current_exception());
        return;
      }
      if (err) {
        std::lock_guard lock(mutex_);
        if (number < firstFailed_) {
          firstFailed_ = number;
          firstError_ = std::move(err);
        }
      }
    }
  }

  // A job that threw, or a lane that could not start, records why here.
  void Thrown(std::exception_ptr thrown) {
    std::lock_guard lock(mutex_);
    if (!thrown_) thrown_ = thrown;
  }

  // Once every lane is idle.
  Error Verdict() {
    if (thrown_) std::rethrow_exception(thrown_);
    return firstError_;
  }

 private:
  std::span<const std::size_t> order_;
  const Job& job_;
  std::mutex mutex_;
  std::size_t next_ = 0;
  std::size_t firstFailed_ = std::numeric_limits<std::size_t>::max();
  Error firstError_;  // the error of job firstFailed_
  std::exception_ptr thrown_;
};

}  // namespace

Error RunInLanes(std::span<const std::size_t> order, const Job& job) {
  Board board(order, job);
  std::thread second;
  if (order.size() > 1) {
    try {
      second = std::thread([&board] {
        try {
          Pipeline pipeline;
          board.Work(pipeline);
        } catch (...) {
          // Without its pipeline this lane does nothing; the caller's lane
          // takes every job.
        }
      });
    } catch (const std::system_error&) {
      // No second thread: the caller's lane does it all.
    }
  }
  try {
    Pipeline pipeline;
    board.Work(pipeline);
  } catch (...) {
    board.Thrown(std::current_exception());
  }
  if (second.joinable()) second.join();
  return board.Verdict();
}

}  // namespace volmar::payload
