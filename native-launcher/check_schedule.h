#pragma once
// When the next update check is due. The launchers of millions of players
// must never ask the release service all at once: a current release is asked
// for again at a random time around its mean, a failing service is asked
// less and less often, at random within a growing window, and a service that
// says when to come back is not asked before then.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "internal/errors/error.h"

namespace volmar::launcher {

// The recheck of a current release: uniformly within these bounds (5 minutes
// on average).
inline constexpr std::chrono::minutes kRecheckEarliest{4};
inline constexpr std::chrono::minutes kRecheckLatest{6};
// After the k-th failure in a row, uniformly from the floor to
// min(cap, floor * 2^k): 1–2 minutes after the first, 1–4 after the second,
// and so on up to 1–60 minutes.
inline constexpr std::chrono::minutes kFailureFloor{1};
inline constexpr std::chrono::minutes kFailureCap{60};
// A service's own Retry-After is followed up to this long, and never sooner
// than the failure floor.
inline constexpr std::chrono::hours kRetryAfterCap{6};
// A check that the player asks for runs at once, but at most this often.
inline constexpr std::chrono::minutes kAskedCheckSpacing{1};

class CheckSchedule {
 public:
  using Duration = std::chrono::milliseconds;
  // A number drawn uniformly from [0, bound), bound > 0.
  using Draw = std::function<Error(std::uint64_t bound, std::uint64_t& out)>;

  // Draws from the platform's random source.
  CheckSchedule();
  explicit CheckSchedule(Draw draw);

  // After a check that found the release current (or a candidate): the
  // failures in a row are forgotten.
  Duration AfterSuccess();
  // After a failed check; `retryAfter` when the service answered with one.
  Duration AfterFailure(std::optional<std::chrono::seconds> retryAfter = std::nullopt);

  unsigned FailuresInARow() const { return failures_; }

 private:
  // Uniform within [low, high]; the middle when no number can be drawn.
  Duration Between(Duration low, Duration high);

  Draw draw_;
  unsigned failures_ = 0;
};

}  // namespace volmar::launcher
