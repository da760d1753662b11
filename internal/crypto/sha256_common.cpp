/*
 * Writes bytes as lowercase hex, two digits each with the high four bits first: 0x0f becomes "0f",
 * and a SHA-256 digest 64 characters.
 */
#include "internal/crypto/sha256.h"

namespace volmar {

std::string ToHex(std::span<const std::uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

std::string Sha256Hex(std::span<const std::uint8_t> data) {
  Sha256 h;
  h.update(data);
  const auto digest = h.finish();
  return ToHex(digest);
}

}  // namespace volmar
