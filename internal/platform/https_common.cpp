/*
 * Implements the stop signal and deadline that requests poll or wait on. One mutex guards the
 * flag, which is only ever set, so a cancellation is permanent. Cancel wakes the threads in
 * WaitUntil, while tokens read the flag and the steady clock; Check reports a cancellation ahead
 * of a time-out.
 */
#include "internal/platform/https.h"

namespace volmar::platform {

void CancelSource::Cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  changed_.notify_all();
}

bool CancelSource::IsCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool CancelSource::WaitUntil(std::chrono::steady_clock::time_point until) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, until, [this] { return cancelled_; });
}

bool CancelToken::Expired() const {
  return (source != nullptr && source->IsCancelled()) || std::chrono::steady_clock::now() >= deadline;
}

Error CancelToken::Check() const {
  if (source != nullptr && source->IsCancelled()) return Error::make(kCheckCancelled);
  if (std::chrono::steady_clock::now() >= deadline) return Error::make(kCheckTimedOut);
  return {};
}

// Can only shorten the time: with 60 s left a limit of 15 s gives 15 s, and with 10 s left the
// deadline stays.
CancelToken CancelToken::Within(std::chrono::steady_clock::duration limit) const {
  CancelToken inner = *this;
  const auto now = std::chrono::steady_clock::now();
  if (deadline - now > limit) inner.deadline = now + limit;
  return inner;
}

}  // namespace volmar::platform
