#include "native-launcher/check_schedule.h"

#include <algorithm>
#include <array>
#include <limits>

#include "internal/platform/random.h"

namespace volmar::launcher {

namespace {

// Uniform over [0, bound): draws that fall into the last, incomplete run of
// `bound` values are thrown away, so that no number comes more often.
Error DrawFromPlatform(std::uint64_t bound, std::uint64_t& out) {
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % bound;
  for (;;) {
    std::array<std::uint8_t, 8> bytes{};
    if (Error e = platform::RandomBytes(bytes)) return e;
    std::uint64_t v = 0;
    for (std::uint8_t b : bytes) v = (v << 8) | b;
    if (v < limit) {
      out = v % bound;
      return {};
    }
  }
}

}  // namespace

CheckSchedule::CheckSchedule() : draw_(DrawFromPlatform) {}
CheckSchedule::CheckSchedule(Draw draw) : draw_(std::move(draw)) {}

CheckSchedule::Duration CheckSchedule::Between(Duration low, Duration high) {
  const auto span = static_cast<std::uint64_t>((high - low).count());
  std::uint64_t offset = span / 2;
  std::uint64_t drawn = 0;
  if (!draw_(span + 1, drawn) && drawn <= span) offset = drawn;
  return low + Duration(static_cast<Duration::rep>(offset));
}

CheckSchedule::Duration CheckSchedule::AfterSuccess() {
  failures_ = 0;
  return Between(kRecheckEarliest, kRecheckLatest);
}

CheckSchedule::Duration CheckSchedule::AfterFailure(std::optional<std::chrono::seconds> retryAfter) {
  if (failures_ < std::numeric_limits<unsigned>::max()) ++failures_;
  if (retryAfter) {
    return std::clamp<Duration>(*retryAfter, kFailureFloor, kRetryAfterCap);
  }
  // The window doubles with each failure until it reaches the cap; the shift
  // stops long before it could overflow.
  const unsigned doublings = std::min(failures_, 16u);
  const Duration window = std::min<Duration>(kFailureFloor * (std::int64_t{1} << doublings), kFailureCap);
  return Between(kFailureFloor, window);
}

}  // namespace volmar::launcher
