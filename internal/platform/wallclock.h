#pragma once
// The time of day, in UTC.

#include <cstdint>
#include <string>

namespace volmar::platform {

// Seconds since 1970-01-01 UTC.
std::int64_t UnixNow();
// The current UTC time as "yyyy-MM-ddTHH:mm:ss.fffffffZ".
std::string UtcRoundTripNow();

}  // namespace volmar::platform
