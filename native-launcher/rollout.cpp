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
// An unusable file moved out of the number's way, in the same form.
constexpr std::string_view kAsideInfix = ".old-";
// Each round finds a number, places one or moves an unusable file aside; a
// launcher that another one overtakes goes on with what that one left.
constexpr int kRounds = 8;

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
  Error e = platform::WriteNewFile(temp, std::to_string(number), platform::Flush::ToDisk);
  if (!e) e = platform::RenameNoReplace(temp, path);
  if (e) (void)platform::RemoveFile(temp);
  return e;
}

}  // namespace

bool IsRolloutNumberTemporary(std::string_view name) {
  for (std::string_view infix : {kTemporaryInfix, kAsideInfix}) {
    const std::string prefix = kRolloutNumberFile + std::string(infix);
    if (name.starts_with(prefix) && IsLowerHex(name.substr(prefix.size()), 32)) return true;
  }
  return false;
}

Error LoadRolloutNumber(const std::string& folder, std::uint32_t& number) {
  const std::string path = platform::Join(folder, kRolloutNumberFile);
  // Two launchers may look at once (the second one checks until it finds the
  // first one's window). The number placed first is the one kept, and the one
  // that every launcher judges by: a number is only ever put where there is
  // none, and only the unusable file that a launcher itself read is moved out
  // of its way, never a number that another one placed since.
  Error last;
  for (int round = 0; round < kRounds; ++round) {
    const Kept kept = ReadKept(path, number);
    if (kept == Kept::Number) return {};
    if (kept == Kept::Missing) {
      std::uint32_t drawn = 0;
      if (Error e = DrawNumber(drawn)) return e;
      last = PlaceFirst(folder, path, drawn);
      if (!last) {
        number = drawn;
        return {};
      }
      continue;  // placed by another launcher meanwhile, or a failure that the next round shows
    }
    platform::HeldEntry entry;
    bool missing = false;
    if (Error e = entry.Open(path, missing)) return e;
    if (missing) continue;
    // A folder in the file's place: a number drawn now would be drawn anew
    // at every check, so there is none.
    if (entry.Kind() == platform::EntryKind::Directory) return Error::make("rollout number cannot be kept: " + path);
    // What is held now may be a number that another launcher has just placed.
    std::string content;
    if (entry.Kind() == platform::EntryKind::File && !entry.Read(kMaxNumberFileBytes, content) &&
        ParseRolloutNumber(content, number)) {
      return {};
    }
    std::string id;
    if (Error e = platform::NewGuidHex(id)) return e;
    const std::string aside = platform::Join(folder, kRolloutNumberFile + std::string(kAsideInfix) + id);
    // Fails when another launcher moved it first, which is as good.
    last = entry.MoveTo(aside);
    entry.Close();
    // A link goes itself, never what it points at; the sweep of the cache
    // takes a file left here by a launcher that ended before this line.
    if (!last) (void)platform::RemoveFile(aside);
  }
  return last ? last : Error::make("rollout number cannot be kept: " + path);
}

}  // namespace volmar::launcher
