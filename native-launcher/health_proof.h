#pragma once
// A launcher started to prove its health has two ways to end that wait: the
// window writes the proof at its first rendering, or the render deadline ends
// the process because none came in time. The installation procedure reads a
// proof as success even when the process then ends with 1, so exactly one of
// the two may win: no proof is written once the deadline has struck, and the
// process is not ended once a proof is there.

#include <condition_variable>
#include <mutex>

namespace volmar::launcher {

class ProofOrDeadline {
 public:
  // The window, before each attempt at writing the proof: false once the
  // deadline has won (nothing may be written then).
  bool BeginWrite();
  // The window, after that attempt: a written proof settles the race.
  void EndWrite(bool written);
  // The deadline: true when it has won and the process is to end. An attempt
  // in progress is waited for, since its rename may already have happened.
  bool Expire();

 private:
  enum class State { Pending, Writing, Proved, Expired };
  std::mutex mutex_;
  std::condition_variable settled_;
  State state_ = State::Pending;
};

}  // namespace volmar::launcher
