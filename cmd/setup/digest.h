#pragma once
// The proof that the embedded payload is the one the program was built with.

#include <cstdint>
#include <span>
#include <string_view>

namespace volmar::setup {

// True when the SHA-256 of `payload`, written as 64 lowercase hexadecimal
// characters, is byte for byte `expected` (so a digest in capitals never is).
bool PayloadDigestMatches(std::span<const std::uint8_t> payload, std::string_view expected);

}  // namespace volmar::setup
