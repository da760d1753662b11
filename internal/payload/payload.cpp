#include "internal/payload/payload.h"

#include <algorithm>
#include <new>
#include <numeric>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/crypto/sha256.h"
#include "internal/payload/messages.h"
#include "internal/payload/lanes.h"
#include "internal/payload/pipeline.h"
#include "internal/payload/staging.h"
#include "internal/platform/files.h"
#include "internal/quote/quote.h"
#include "internal/zip/zip.h"

namespace volmar::payload {

using namespace staging;

namespace {

// Unix file types in the mode's top four bits.
constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixRegular = 0100000;
constexpr std::uint32_t kMsDosDirectory = 0x10;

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

}  // namespace

namespace staging {

bool Paths::Take(std::string_view name) {
  const std::string path = AsciiLower(name);
  if (folders_.contains(path)) return false;
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    if (files_.contains(path.substr(0, slash))) return false;
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    folders_.insert(path.substr(0, slash));
  files_.insert(path);
  return true;
}

// Staging fails there when it writes the entry, with the file system's words.
Error Collision(std::string_view name) { return Fail(std::string(msg::kPathCollision) + Quote(name)); }

Error CreateStagedFile(const std::string& stagingDir, std::string_view slashPath, platform::NewFile& out) {
  const std::string target = platform::Join(stagingDir, slashPath);
  if (Error err = platform::MakeDirectories(platform::Parent(target))) return err;
  return out.Create(target);
}

Error WriteStagedFile(const std::string& stagingDir, std::string_view slashPath,
                      std::span<const std::uint8_t> bytes) {
  const std::string target = platform::Join(stagingDir, slashPath);
  if (Error err = platform::MakeDirectories(platform::Parent(target))) return err;
  return platform::WriteNewFile(target, {reinterpret_cast<const char*>(bytes.data()), bytes.size()},
                                platform::Flush::Skip);
}

namespace {

// The checks of one entry that the central directory decides, in their
// order: name, duplicate, file type, size limits. `seen` and `total` carry
// what the entries before it claimed. The local header's checks come after
// them, when the entry is opened.
Error CheckListed(const zip::Entry& e, std::unordered_set<std::string>& seen, std::uint64_t& total) {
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
  return {};
}

}  // namespace

Error StageData(const zip::Reader& reader, const zip::Entry& e, const std::string* stagingDir,
                IsDocument isDocument, Pipeline& pipeline, Staged& out) {
  zip::EntryStream stream;
  if (Error err = reader.OpenEntry(e, stream)) return err;

  if (isDocument(e.name)) {
    // No more than the declared size is ever handed on.
    out.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(e.uncompressedSize, kMaxManifest)));
    std::uint64_t handed = 0, read = 0;
    Error err = pipeline.Run(stream, kReadCap, [&](std::span<const std::uint8_t> piece) {
      handed += piece.size();
      if (handed <= kMaxManifest) out.bytes.insert(out.bytes.end(), piece.begin(), piece.end());
    }, read);
    if (err) return err;
    if (read != e.uncompressedSize) return Fail(msg::kSizeMismatch);
    out.tooLarge = read > kMaxManifest;
    return {};
  }

  // The file is written as its bytes arrive. The reader's verdict on them
  // (CRC-32, length) comes only at the end of the entry, so a failure to
  // write does not stop the read: a damaged entry is reported as damaged
  // whether or not its file could be written, as if it had been read whole
  // before anything was written.
  platform::NewFile file;
  Error writeErr;
  if (stagingDir) writeErr = CreateStagedFile(*stagingDir, e.name, file);
  // The digest is of exactly the bytes that are written.
  Sha256 hash;
  std::uint64_t read = 0;
  if (Error err = pipeline.Run(stream, kReadCap, [&](std::span<const std::uint8_t> piece) {
        hash.update(piece);
        if (stagingDir && !writeErr) writeErr = file.Write(piece);
      }, read))
    return err;
  if (read != e.uncompressedSize) return Fail(msg::kSizeMismatch);
  if (stagingDir && !writeErr) writeErr = file.Finish(platform::Flush::Skip);
  if (writeErr) return writeErr;
  out.recorded = Recorded{ToHex(hash.finish()), e.uncompressedSize};
  return {};
}

Error ReadArchive(std::span<const std::uint8_t> archive, const std::string* stagingDir, IsDocument isDocument,
                  ArchiveRead& out) {
  if (archive.empty() || archive.size() > kMaxArchive) return Fail(msg::kSizeLimit);

  if (stagingDir)
    if (Error err = platform::MakeDirectory(*stagingDir)) return Error::wrap(msg::kStaging, err);

  zip::Reader& reader = out.reader;
  if (Error err = zip::Reader::Open(archive, reader)) return err;
  const auto& entries = reader.entries();
  if (entries.size() < kMinEntries || entries.size() > kMaxEntries) return Fail(msg::kEntryCount);

  // Entries are checked and staged in the order of the directory, and the
  // first failure is the one reported. The entries up to the first one that
  // fails its directory checks, or whose path collides with an earlier
  // one's, cannot affect each other, so they are staged two at a time,
  // largest first; the rest, normally none, one after the other.
  //
  // Their local headers are checked by the lane that opens each entry, with
  // the same words, and the lanes report the lowest-numbered failure: an
  // entry whose local header is damaged still fails before every later one.
  // Its header sits beside its data, so the page of the archive that holds
  // it is first read where the data is read next, rather than before any
  // lane starts.
  std::unordered_set<std::string> seen;
  std::uint64_t total = 0;
  std::vector<Staged>& staged = out.staged;
  staged.assign(entries.size(), Staged{});
  Paths& paths = out.paths;
  Error checkErr;
  std::size_t together = 0;
  for (; together < entries.size(); ++together) {
    const zip::Entry& e = entries[together];
    if (!isDocument(e.name) && !paths.Take(e.name)) break;
    if ((checkErr = CheckListed(e, seen, total))) break;
  }
  std::vector<std::size_t> order(together);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].uncompressedSize > entries[b].uncompressedSize;
  });
  if (Error err = RunInLanes(order, [&](std::size_t i, Pipeline& pipeline) {
        return StageData(reader, entries[i], stagingDir, isDocument, pipeline, staged[i]);
      }))
    return err;
  if (checkErr) return checkErr;
  if (together < entries.size()) {
    Pipeline pipeline;
    for (std::size_t i = together; i < entries.size(); ++i) {
      if (Error err = CheckListed(entries[i], seen, total)) return err;
      if (Error err = StageData(reader, entries[i], stagingDir, isDocument, pipeline, staged[i])) return err;
      // Where staging would find a file in the way of a folder, or a folder
      // in the way of a file, when it writes this entry: once its data has
      // been read. The paths are compared in any letter case, as on Windows,
      // where the setup program runs.
      if (!stagingDir && !isDocument(entries[i].name) && !paths.Take(entries[i].name))
        return Collision(entries[i].name);
    }
  }
  return {};
}

}  // namespace staging

namespace {

bool IsManifest(std::string_view name) { return name == kManifestName; }

// Validates the archive and stages it into `*stagingDir`, or, without a
// staging folder, makes every check of staging without writing anything:
// each entry's data is still read, its length and CRC-32 checked and its
// digest compared with the manifest's. The decoded manifest goes to
// `decoded` once everything has passed.
Error Stage(std::span<const std::uint8_t> archive, const std::string* stagingDir, Manifest& decoded) {
  ArchiveRead read;
  if (Error err = ReadArchive(archive, stagingDir, IsManifest, read)) return err;
  const auto& entries = read.reader.entries();
  std::vector<Staged>& staged = read.staged;

  std::unordered_map<std::string, Recorded> inventory;
  const Staged* manifest = nullptr;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].name == kManifestName)
      manifest = &staged[i];
    else
      inventory[entries[i].name] = std::move(staged[i].recorded);
  }
  if (!manifest || manifest->bytes.empty() || manifest->tooLarge) return Fail(msg::kInventoryMissing);

  Manifest m;
  if (Error err = DecodeManifest(manifest->bytes, m)) return err;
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

  if (stagingDir) {
    if (Error err = WriteStagedFile(*stagingDir, kManifestName, manifest->bytes)) return err;
  } else if (!read.paths.Take(kManifestName)) {
    // A folder of the manifest's name, made for a file within it.
    return Collision(kManifestName);
  }
  decoded = std::move(m);
  return {};
}

// The pipeline's few pieces, or the manifest's bytes, may not be available;
// that is a failure like any other, not the end of the program.
Error StageOrFail(std::span<const std::uint8_t> archive, const std::string* stagingDir, Manifest& manifest) {
  try {
    return Stage(archive, stagingDir, manifest);
  } catch (const std::bad_alloc&) {
    return Fail(msg::kOutOfMemory);
  }
}

}  // namespace

Error ValidateAndExtract(std::span<const std::uint8_t> archive, const std::string& stagingDir) {
  Manifest manifest;
  return StageOrFail(archive, &stagingDir, manifest);
}

Error Validate(std::span<const std::uint8_t> archive, Manifest& manifest) {
  manifest = Manifest{};
  return StageOrFail(archive, nullptr, manifest);
}

}  // namespace volmar::payload
