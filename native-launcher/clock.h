#pragma once
// Time for the check loop, replaceable so that its schedule can be tested
// without waiting minutes.

#include <chrono>
#include <cstdint>

#include "internal/platform/https.h"

namespace volmar::launcher {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  // Waits `duration`, or less when `stop` is cancelled meanwhile.
  virtual void Wait(std::chrono::steady_clock::duration duration, const platform::CancelSource& stop) = 0;
  // Seconds since 1970-01-01 UTC.
  virtual std::int64_t UnixNow() = 0;
};

Clock& SystemClock();

}  // namespace volmar::launcher
