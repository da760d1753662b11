#include "internal/payload/payload.h"

#include <algorithm>
#include <array>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/crypto/sha256.h"
#include "internal/fs/fs.h"
#include "internal/payload/messages.h"
#include "internal/payload/pipeline.h"
#include "internal/quote/quote.h"
#include "internal/zip/zip.h"

namespace volmar::payload {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kMaxArchive = 110 * kMiB;
constexpr std::size_t kMinEntries = 2;
constexpr std::size_t kMaxEntries = 500;
constexpr std::uint64_t kMaxEntrySize = 80 * kMiB;
constexpr std::uint64_t kMaxTotalSize = 250 * kMiB;
constexpr std::size_t kReadCap = 80 * kMiB + 1;
constexpr std::size_t kMaxManifest = 2 * kMiB;

constexpr std::int64_t kSchema = 1;
constexpr std::string_view kProject = "VOLMAR";

constexpr std::array<std::string_view, 22> kReservedNames = {
    "AUX",  "CON",  "NUL",  "PRN",  "COM1", "COM2", "COM3", "COM4", "COM5",
    "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5",
    "LPT6", "LPT7", "LPT8", "LPT9",
};

struct Required {
  std::string_view name;
  std::string_view message;
};
constexpr Required kRequired[] = {
    {"launcher/PlayerLauncher.ps1", "missing launcher"},
    {"launcher/VOLMAR-Launcher.exe", "missing launcher executable"},
    {"installer/app_update.py", "missing updater"},
};

// Unix file types in the mode's top four bits.
constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixRegular = 0100000;
constexpr std::uint32_t kMsDosDirectory = 0x10;

Error Fail(std::string_view text) { return Error::make(std::string(text)); }

// Entry-name pattern ^[A-Za-z0-9_./-]+$.
bool MatchesNamePattern(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '/' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Digest pattern ^[0-9a-f]{64}$.
bool MatchesDigestPattern(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool IsRegularFile(const zip::Entry& e) {
  switch (e.host()) {
    case zip::kHostUnix:
    case zip::kHostMacOs: {
      const std::uint32_t type = (e.externalAttributes >> 16) & kUnixTypeMask;
      return type == 0 || type == kUnixRegular;
    }
    case zip::kHostMsDos:
    case zip::kHostNtfs:
    case zip::kHostVfat:
      return (e.externalAttributes & kMsDosDirectory) == 0;
    default:
      return true;
  }
}

std::string ParentOf(const std::string& path) {
  const auto at = path.find_last_of(fs::Separator());
  return at == std::string::npos ? std::string() : path.substr(0, at);
}

struct Recorded {
  std::string digest;
  std::uint64_t size = 0;
};

}  // namespace

Error CheckName(std::string_view name) {
  if (!MatchesNamePattern(name) || name.front() == '/') return Fail(msg::kInvalidName);
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view part =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == ".." || part.back() == '.') return Fail(msg::kTraversal);
    std::string base(part.substr(0, part.find('.')));
    for (auto& c : base)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (std::string_view reserved : kReservedNames)
      if (base == reserved) return Fail(msg::kReserved);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

namespace {

Error Stage(std::span<const std::uint8_t> archive, const std::string& stagingDir) {
  if (archive.empty() || archive.size() > kMaxArchive) return Fail(msg::kSizeLimit);

  if (Error err = fs::MakeDir(stagingDir)) return Error::wrap(msg::kStaging, err);

  zip::Reader reader;
  if (Error err = zip::Reader::Open(archive, reader)) return err;
  const auto& entries = reader.entries();
  if (entries.size() < kMinEntries || entries.size() > kMaxEntries) return Fail(msg::kEntryCount);

  std::unordered_set<std::string> seen;
  std::unordered_map<std::string, Recorded> inventory;
  std::uint64_t total = 0;
  std::vector<std::uint8_t> manifest;
  bool manifestTooLarge = false;
  Pipeline pipeline;  // one entry at a time, in pieces

  for (const zip::Entry& e : entries) {
    if (Error err = CheckName(e.name)) {
      // The quoted name may itself hold "%w", so the text is put together here.
      std::string text(msg::kNamed);
      text.replace(text.find("%w"), 2, err.text());
      text.replace(text.find("%q"), 2, Quote(e.name));
      return Error::wrapText(std::move(text), err);
    }
    if (!seen.insert(AsciiLower(e.name)).second) return Fail(std::string(msg::kDuplicate) + Quote(e.name));
    if (!IsRegularFile(e)) return Fail(msg::kNotRegular);
    if (e.uncompressedSize > kMaxEntrySize || e.uncompressedSize > kMaxTotalSize - total)
      return Fail(msg::kUncompressedLimit);
    total += e.uncompressedSize;

    zip::EntryStream stream;
    if (Error err = reader.OpenEntry(e, stream)) return err;

    if (e.name == kManifestName) {
      // Kept in memory, and only as much as can pass the length check, which
      // itself comes after the last entry.
      manifest.clear();
      // No more than the declared size is ever handed on.
      manifest.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(e.uncompressedSize, kMaxManifest)));
      std::uint64_t handed = 0, read = 0;
      Error err = pipeline.Run(stream, kReadCap, [&](std::span<const std::uint8_t> piece) {
        handed += piece.size();
        if (handed <= kMaxManifest) manifest.insert(manifest.end(), piece.begin(), piece.end());
      }, read);
      if (err) return err;
      if (read != e.uncompressedSize) return Fail(msg::kSizeMismatch);
      manifestTooLarge = read > kMaxManifest;
      continue;
    }

    // The file is written as its bytes arrive. The reader's verdict on them
    // (CRC-32, length) comes only at the end of the entry, so a failure to
    // write does not stop the read: a damaged entry is reported as damaged
    // whether or not its file could be written, as if it had been read whole
    // before anything was written.
    const std::string target = fs::JoinSlashPath(stagingDir, e.name);
    fs::File file;
    Error writeErr = fs::MakeDirAll(ParentOf(target));
    if (!writeErr) writeErr = fs::File::Create(target, file);
    // The digest is of exactly the bytes that are written.
    Sha256 hash;
    std::uint64_t read = 0;
    if (Error err = pipeline.Run(stream, kReadCap, [&](std::span<const std::uint8_t> piece) {
          hash.update(piece);
          if (!writeErr) writeErr = file.Write(piece);
        }, read))
      return err;
    if (read != e.uncompressedSize) return Fail(msg::kSizeMismatch);
    if (!writeErr) writeErr = file.Close();
    if (writeErr) return writeErr;

    const auto digest = hash.finish();
    inventory[e.name] = Recorded{ToHex(digest), e.uncompressedSize};
  }

  if (manifest.empty() || manifestTooLarge) return Fail(msg::kInventoryMissing);

  Manifest m;
  if (Error err = DecodeManifest(manifest, m)) return err;
  if (m.Schema != kSchema || m.Project != kProject || m.Sequence <= 0 || m.Files.size() != inventory.size())
    return Fail(msg::kInventoryMismatch);

  for (const auto& [key, spec] : m.Files) {
    if (Error err = CheckName(key)) return err;
    auto it = inventory.find(key);
    const bool ok = it != inventory.end() && MatchesDigestPattern(spec.SHA256) &&
                    spec.SHA256.size() == it->second.digest.size() && spec.SHA256 == it->second.digest &&
                    spec.Size >= 0 && static_cast<std::uint64_t>(spec.Size) == it->second.size;
    if (!ok) return Fail(std::string(msg::kIntegrity) + key);
  }

  for (const Required& r : kRequired)
    if (!inventory.contains(std::string(r.name))) return Fail(r.message);

  return fs::WriteFile(fs::JoinSlashPath(stagingDir, kManifestName), manifest);
}

}  // namespace

Error ValidateAndExtract(std::span<const std::uint8_t> archive, const std::string& stagingDir) {
  // The pipeline's few pieces, or the manifest's bytes, may not be
  // available; that is a failure like any other, not the end of the program.
  try {
    return Stage(archive, stagingDir);
  } catch (const std::bad_alloc&) {
    return Fail(msg::kOutOfMemory);
  }
}

}  // namespace volmar::payload
