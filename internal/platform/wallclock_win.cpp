/*
 * Reads the precise system time as one 64-bit count of 100-ns intervals and derives from it either
 * Unix seconds or a UTC text.
 */
#include <windows.h>

#include <cstdio>

#include "internal/platform/wallclock.h"

namespace volmar::platform {

namespace {
// 100-ns intervals since 1601-01-01 UTC.
std::uint64_t FileTimeNow() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
// 11644473600 seconds lie between 1601 and 1970, times ten million intervals each.
constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;
}  // namespace

std::int64_t UnixNow() {
  return static_cast<std::int64_t>((FileTimeNow() - kUnixEpochAsFileTime) / 10000000ULL);
}

std::string UtcRoundTripNow() {
  const std::uint64_t now = FileTimeNow();
  FILETIME ft{static_cast<DWORD>(now), static_cast<DWORD>(now >> 32)};
  SYSTEMTIME st{};
  FileTimeToSystemTime(&ft, &st);
  char buffer[64];
  // SYSTEMTIME stops at milliseconds, so the seven digits are taken from the count's remainder.
  std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02uT%02u:%02u:%02u.%07uZ", st.wYear, st.wMonth, st.wDay, st.wHour,
                st.wMinute, st.wSecond, static_cast<unsigned>(now % 10000000ULL));
  return buffer;
}

}  // namespace volmar::platform
