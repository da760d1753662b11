/*
 * Reads the system clock, either as whole Unix seconds or as a UTC text with seven fractional
 * digits.
 */
#include <chrono>
#include <cstdio>
#include <ctime>

#include "internal/platform/wallclock.h"

namespace volmar::platform {

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string UtcRoundTripNow() {
  const auto now = std::chrono::system_clock::now();
  // Seconds and fraction both come from this one count, so they belong to the same instant:
  // 15000001 ticks give second 1 and fraction 5000001.
  const auto ticks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() / 100;  // 100 ns
  const std::time_t seconds = static_cast<std::time_t>(ticks / 10000000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%07lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(ticks % 10000000));
  return buffer;
}

}  // namespace volmar::platform
