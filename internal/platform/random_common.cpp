/*
 * Turns bytes from RandomBytes into an integer and a GUID text; when that call fails, its error is
 * passed on and the output stays unchanged.
 */
#include <array>

#include "internal/platform/random.h"

namespace volmar::platform {

Error RandomUint32(std::uint32_t& out) {
  std::array<std::uint8_t, sizeof out> bytes{};
  if (Error e = RandomBytes(bytes)) return e;
  out = 0;
  // The first byte ends up highest: 01 02 03 04 gives 0x01020304.
  for (std::uint8_t b : bytes) out = (out << 8) | b;
  return {};
}

Error NewGuidHex(std::string& out) {
  std::array<std::uint8_t, 16> bytes{};
  if (Error e = RandomBytes(bytes)) return e;
  // Only the high four bits change, so 0xAB becomes 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0x0F]);
  }
  out = std::move(hex);
  return {};
}

}  // namespace volmar::platform
