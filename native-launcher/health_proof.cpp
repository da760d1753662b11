/*
 * One mutex-guarded state decides the race: Expire sleeps while it is Writing, and EndWrite wakes
 * it.
 */
#include "native-launcher/health_proof.h"

namespace volmar::launcher {

bool ProofOrDeadline::BeginWrite() {
  std::lock_guard lock(mutex_);
  if (state_ != State::Pending) return false;
  state_ = State::Writing;
  return true;
}

void ProofOrDeadline::EndWrite(bool written) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Writing) return;
    // A failed attempt returns to Pending, so the window can try again or a waiting Expire can
    // win.
    state_ = written ? State::Proved : State::Pending;
  }
  settled_.notify_all();
}

bool ProofOrDeadline::Expire() {
  std::unique_lock lock(mutex_);
  settled_.wait(lock, [this] { return state_ != State::Writing; });
  if (state_ != State::Pending) return false;
  state_ = State::Expired;
  return true;
}

}  // namespace volmar::launcher
