#pragma once
// Random numbers from the system's cryptographic source.

#include <cstdint>

#include "internal/errors/error.h"

namespace volmar::platform {

// Windows: BCryptGenRandom with the system-preferred generator. Elsewhere: getrandom.
Error RandomUint32(std::uint32_t& out);

}  // namespace volmar::platform
