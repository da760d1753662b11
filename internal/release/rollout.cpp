/*
 * Decides whether a phased release reaches an installation, and strictly reads that installation's
 * stored number.
 */
#include "internal/release/rollout.h"

namespace volmar::release {

bool RolloutReaches(std::uint32_t percent, std::uint32_t number, bool checkNow) {
  return checkNow || number < percent;
}

bool ParseRolloutNumber(std::string_view text, std::uint32_t& number) {
  // Two digits cap the value at 99; "07" gives 7.
  if (text.empty() || text.size() > 2) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  number = value;
  return true;
}

}  // namespace volmar::release
