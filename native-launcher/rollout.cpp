#include "native-launcher/rollout.h"

#include <array>

#include "internal/platform/files.h"
#include "internal/platform/random.h"
#include "internal/release/text.h"

namespace volmar::launcher {

namespace {

constexpr std::size_t kMaxNumberFileBytes = 16;
// The number on its way into place: the file's name, this and 32 lowercase
// hexadecimal digits (the same form as WriteFileAtomic's temporary files).
constexpr std::string_view kTemporaryInfix = ".new-";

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

enum class Kept { Number, Missing, Unusable };

// What `path` holds: a number (put into `number`), nothing, or a file that
// cannot be used (a link, a folder, a file too long or malformed, unreadable).
Kept ReadKept(const std::string& path, std::uint32_t& number) {
  std::string content;
  bool missing = false;
  if (platform::ReadSmallFile(path, kMaxNumberFileBytes, content, missing)) return Kept::Unusable;
  if (missing) return Kept::Missing;
  return ParseRolloutNumber(content, number) ? Kept::Number : Kept::Unusable;
}

// Puts a first number in place where there is none yet, never over one that
// another launcher put there meanwhile.
Error PlaceFirst(const std::string& folder, const std::string& path, std::uint32_t number) {
  std::string id;
  if (Error e = platform::NewGuidHex(id)) return e;
  const std::string temp = platform::Join(folder, kRolloutNumberFile + std::string(kTemporaryInfix) + id);
  Error e = platform::WriteNewFile(temp, std::to_string(number));
  if (!e) e = platform::RenameNoReplace(temp, path);
  if (e) (void)platform::RemoveFile(temp);
  return e;
}

}  // namespace

bool IsRolloutNumberTemporary(std::string_view name) {
  const std::string prefix = kRolloutNumberFile + std::string(kTemporaryInfix);
  return name.starts_with(prefix) && IsLowerHex(name.substr(prefix.size()), 32);
}

Error LoadRolloutNumber(const std::string& folder, std::uint32_t& number) {
  const std::string path = platform::Join(folder, kRolloutNumberFile);
  const Kept kept = ReadKept(path, number);
  if (kept == Kept::Number) return {};
  std::uint32_t drawn = 0;
  if (Error e = DrawNumber(drawn)) return e;
  if (kept == Kept::Missing) {
    // Two launchers may find none at once (the second one checks until it
    // finds the first one's window): the number placed first is the one kept,
    // and the one that every launcher judges by.
    const Error placed = PlaceFirst(folder, path, drawn);
    if (!placed) {
      number = drawn;
      return {};
    }
    if (ReadKept(path, number) == Kept::Number) return {};
    return placed;
  }
  if (Error e = platform::WriteFileAtomic(path, std::to_string(drawn))) return e;
  number = drawn;
  return {};
}

}  // namespace volmar::launcher
