#include "cmd/setup/digest.h"

#include <string>

#include "internal/crypto/sha256.h"

namespace volmar::setup {

bool PayloadDigestMatches(std::span<const std::uint8_t> payload, std::string_view expected) {
  return Sha256Hex(payload) == expected;  // same length and identical bytes
}

}  // namespace volmar::setup
