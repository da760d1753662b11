#pragma once
// What a release service laid out by `publish` offers right now.

#include <cstdint>
#include <ostream>
#include <string>

#include "internal/errors/error.h"

namespace volmar::release {

// Prints the published release's sequence, launcher version, channel, rollout
// percent and expiry (judged at Unix time `now`). Fails when nothing is
// published under `root` or the document there cannot be read.
Error PrintStatus(const std::string& root, std::int64_t now, std::ostream& out);

}  // namespace volmar::release
