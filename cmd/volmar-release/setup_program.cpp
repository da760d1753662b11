#include "cmd/volmar-release/setup_program.h"

#include <string_view>

#include "cmd/volmar-release/files.h"
#include "internal/crypto/sha256.h"
#include "internal/release/release.h"
#include "internal/release/text.h"
#include "internal/zip/zip.h"

namespace volmar::release {

namespace {

constexpr std::size_t kEndRecordSize = 22;  // the ZIP end-of-central-directory record without its comment

// The caller must have checked that `width` bytes exist at `at`. The bytes 34 12 give 0x1234. Each
// is widened before the shift, since the length field shifts by up to 56 bits.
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
  // The sum cannot wrap, as both fields are 32-bit values held in 64 bits. Passing this test also
  // keeps the subtraction below from going under zero.
  if (end > program.size() || directorySize + directoryOffset > at) return false;
  // For `at` 5000, directory size 300, offset 4000 and no comment, the archive starts at 700, ends
  // at 5022 and is 4322 bytes long. Its length must then stand at 5024, the next multiple of 8
  // counted from the program's start.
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

// The SHA-256 of the manifest entry of an archive that has been proven.
Error ManifestIdentity(std::span<const std::uint8_t> archive, std::string& identity) {
  zip::Reader reader;
  if (Error e = zip::Reader::Open(archive, reader)) return e;
  for (const zip::Entry& entry : reader.entries()) {
    if (entry.name != payload::kManifestName) continue;
    zip::EntryStream stream;
    zip::Buffer bytes;
    Error e = reader.OpenEntry(entry, stream);
    if (!e) e = zip::ReadAll(stream, static_cast<std::size_t>(entry.uncompressedSize), bytes);
    if (e) return e;
    identity = Sha256Hex(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    return {};
  }
  return Error::make(std::string("no ") + std::string(payload::kManifestName));
}

}  // namespace

Error ReadSetupProgram(const std::string& setupPath, std::string& program) {
  if (Error e = ReadWholeFile(setupPath, kMaxSetupSize, "larger than the 32 MiB that the launchers accept", program)) {
    return e;
  }
  if (program.size() < kMinSetupSize) return Error::make(setupPath + ": smaller than 2 bytes");
  if (program.compare(0, 2, "MZ") != 0) return Error::make(setupPath + ": not a Windows program");
  return {};
}

Error FindEmbeddedPayload(std::span<const std::uint8_t> program, std::span<const std::uint8_t>& archive) {
  // The last archive first: a payload may itself hold ZIP files.
  constexpr std::string_view kEndSignature("PK\x05\x06", 4);
  const std::string_view all(reinterpret_cast<const char*>(program.data()), program.size());
  // A match at 0 ends the search: `at - 1` would wrap to npos and start it again from the end.
  for (std::size_t at = all.rfind(kEndSignature); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : all.rfind(kEndSignature, at - 1)) {
    if (ArchiveEndingAt(program, at, archive)) return {};
  }
  return Error::make("not a setup program with an embedded payload");
}

Error ReadSetupManifest(const std::string& setupPath, std::span<const std::uint8_t> program,
                        payload::Manifest& manifest, std::string& identity) {
  std::span<const std::uint8_t> archive;
  if (Error e = FindEmbeddedPayload(program, archive)) return Error::make(setupPath + ": " + e.text());
  if (payload::IsDelta(archive)) {
    return Error::make(setupPath + ": a delta setup program; give it with --delta beside the full setup program");
  }
  // Every check that the setup program makes before it hands over, every
  // entry's data read and proven, but nothing written out: a run that is
  // killed half-way leaves no copy of the payload behind.
  if (Error e = payload::Validate(archive, manifest)) {
    return Error::make(setupPath + ": the embedded payload is refused: " + e.text());
  }
  if (Error e = ManifestIdentity(archive, identity)) return Error::make(setupPath + ": " + e.text());
  return {};
}

Error ReadDeltaSetup(const std::string& setupPath, std::span<const std::uint8_t> program,
                     payload::DeltaSummary& summary) {
  std::span<const std::uint8_t> archive;
  if (Error e = FindEmbeddedPayload(program, archive)) return Error::make(setupPath + ": " + e.text());
  if (!payload::IsDelta(archive)) {
    return Error::make(setupPath + ": not a delta setup program: its embedded payload is a full release");
  }
  if (Error e = payload::ValidateDelta(archive, summary)) {
    return Error::make(setupPath + ": the embedded delta payload is refused: " + e.text());
  }
  return {};
}

}  // namespace volmar::release
