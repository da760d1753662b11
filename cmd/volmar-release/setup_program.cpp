#include "cmd/volmar-release/setup_program.h"

#include <string_view>

#include "internal/crypto/sha256.h"
#include "internal/release/text.h"

namespace volmar::release {

namespace {

constexpr std::size_t kEndRecordSize = 22;  // the ZIP end-of-central-directory record without its comment

std::uint64_t Little(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
  return v;
}

bool Contains(std::span<const std::uint8_t> haystack, std::string_view needle) {
  const std::string_view all(reinterpret_cast<const char*>(haystack.data()), haystack.size());
  return all.find(needle) != std::string_view::npos;
}

// The archive whose end record starts at `at`, if the build's framing holds.
bool ArchiveEndingAt(std::span<const std::uint8_t> program, std::size_t at, std::span<const std::uint8_t>& out) {
  if (at + kEndRecordSize > program.size()) return false;
  const std::uint64_t directorySize = Little(program, at + 12, 4);
  const std::uint64_t directoryOffset = Little(program, at + 16, 4);
  const std::uint64_t commentLength = Little(program, at + 20, 2);
  const std::uint64_t end = at + kEndRecordSize + commentLength;
  if (end > program.size() || directorySize + directoryOffset > at) return false;
  const std::uint64_t start = at - directorySize - directoryOffset;
  const std::uint64_t length = end - start;
  const std::uint64_t lengthAt = (end + 7) & ~std::uint64_t{7};
  if (lengthAt + 8 > program.size() || Little(program, static_cast<std::size_t>(lengthAt), 8) != length) return false;
  const auto archive = program.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(length));
  Sha256 hash;
  hash.update(archive);
  const auto digest = hash.finish();
  if (!Contains(program, LowerHex(digest))) return false;
  out = archive;
  return true;
}

}  // namespace

Error FindEmbeddedPayload(std::span<const std::uint8_t> program, std::span<const std::uint8_t>& archive) {
  // The last archive first: a payload may itself hold ZIP files.
  constexpr std::string_view kEndSignature("PK\x05\x06", 4);
  const std::string_view all(reinterpret_cast<const char*>(program.data()), program.size());
  for (std::size_t at = all.rfind(kEndSignature); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : all.rfind(kEndSignature, at - 1)) {
    if (ArchiveEndingAt(program, at, archive)) return {};
  }
  return Error::make("not a setup program with an embedded payload");
}

Error ReadSetupManifest(const std::string& setupPath, std::span<const std::uint8_t> program,
                        payload::Manifest& manifest) {
  std::span<const std::uint8_t> archive;
  if (Error e = FindEmbeddedPayload(program, archive)) return Error::make(setupPath + ": " + e.text());
  // Every check that the setup program makes before it hands over, every
  // entry's data read and proven, but nothing written out: a run that is
  // killed half-way leaves no copy of the payload behind.
  if (Error e = payload::Validate(archive, manifest)) {
    return Error::make(setupPath + ": the embedded payload is refused: " + e.text());
  }
  return {};
}

}  // namespace volmar::release
