#pragma once
// Random numbers from the system's cryptographic source.

#include <cstdint>
#include <span>
#include <string>

#include "internal/errors/error.h"

namespace volmar::platform {

// Fills `out`. Windows: BCryptGenRandom with the system-preferred generator.
// Elsewhere: getrandom.
Error RandomBytes(std::span<std::uint8_t> out);

Error RandomUint32(std::uint32_t& out);

// A fresh random version-4 GUID as 32 lowercase hexadecimal digits.
Error NewGuidHex(std::string& out);

}  // namespace volmar::platform
