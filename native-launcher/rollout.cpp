#include "native-launcher/rollout.h"

#include <array>

#include "internal/platform/files.h"
#include "internal/platform/random.h"

namespace volmar::launcher {

namespace {

constexpr std::size_t kMaxNumberFileBytes = 16;

// Uniform over 0 to 99: bytes of 200 and above are thrown away, so that no
// number is drawn more often than another.
Error DrawNumber(std::uint32_t& number) {
  for (;;) {
    std::array<std::uint8_t, 16> bytes{};
    if (Error e = platform::RandomBytes(bytes)) return e;
    for (std::uint8_t b : bytes) {
      if (b < 2 * kRolloutNumbers) {
        number = b % kRolloutNumbers;
        return {};
      }
    }
  }
}

}  // namespace

Error LoadRolloutNumber(const std::string& folder, std::uint32_t& number) {
  const std::string path = platform::Join(folder, kRolloutNumberFile);
  std::string content;
  bool missing = false;
  // A read error (a link, a folder, a file too long) counts as no number.
  if (!platform::ReadSmallFile(path, kMaxNumberFileBytes, content, missing) && !missing &&
      ParseRolloutNumber(content, number)) {
    return {};
  }
  std::uint32_t drawn = 0;
  if (Error e = DrawNumber(drawn)) return e;
  if (Error e = platform::WriteFileAtomic(path, std::to_string(drawn))) return e;
  number = drawn;
  return {};
}

}  // namespace volmar::launcher
