#pragma once
// Phased rollout: a release can be offered to a share of the installations
// first. Each installation keeps a number from 0 to 99, drawn once at random
// and never sent anywhere; a release offered to `percent` reaches the
// installations whose number is below it, so 0 halts it and 100 reaches all.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/release/rollout.h"

namespace volmar::launcher {

using namespace volmar::release;

// The file in the update cache that keeps the installation's number.
inline constexpr char kRolloutNumberFile[] = "rollout-number";

// Whether `name` is a temporary file of the number, left when a launcher was
// ended between writing it and putting it in place, or between moving an
// unusable file aside and deleting it.
bool IsRolloutNumberTemporary(std::string_view name);

// The installation's number, kept in `folder` (the update cache, which must
// exist). A file that is unreadable, malformed or a link is moved aside; where
// there is none, a freshly drawn number is put in one rename that never
// replaces a number another launcher put there meanwhile, and the number is
// the one the file then holds. A number that cannot be kept is an error, since
// one drawn anew at every check would soon fall below any share.
Error LoadRolloutNumber(const std::string& folder, std::uint32_t& number);

}  // namespace volmar::launcher
