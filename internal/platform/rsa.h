#pragma once
// RSA signature check (PKCS #1 v1.5, SHA-256): CNG on Windows, libcrypto elsewhere.

#include <cstdint>
#include <span>

#include "internal/errors/error.h"

namespace volmar::platform {

// `valid` tells whether `signature` is a signature of `message` under the key
// (modulus and exponent as big-endian bytes). An error means the check could
// not be made at all.
Error VerifyRsaSha256(std::span<const std::uint8_t> modulus, std::span<const std::uint8_t> exponent,
                      std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature,
                      bool& valid);

}  // namespace volmar::platform
