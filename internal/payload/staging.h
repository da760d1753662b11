#pragma once
// What staging a full payload and rebuilding a delta payload share, so that
// each rule exists once: the limits, the checks of the archive's entries, the
// reading of every entry's data (into its file, or into memory for the
// documents), and the files written into the staging folder. For the files of
// internal/payload only.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/errors/error.h"
#include "internal/payload/pipeline.h"
#include "internal/platform/files.h"
#include "internal/zip/zip.h"

namespace volmar::payload::staging {

inline constexpr std::uint64_t kMiB = 1024 * 1024;
inline constexpr std::uint64_t kMaxArchive = 110 * kMiB;
inline constexpr std::size_t kMinEntries = 2;
inline constexpr std::size_t kMaxEntries = 500;
inline constexpr std::uint64_t kMaxEntrySize = 80 * kMiB;
inline constexpr std::uint64_t kMaxTotalSize = 250 * kMiB;
inline constexpr std::size_t kReadCap = 80 * kMiB + 1;
inline constexpr std::size_t kMaxManifest = 2 * kMiB;

inline constexpr std::int64_t kSchema = 1;
inline constexpr std::string_view kProject = "VOLMAR";

struct Required {
  std::string_view name;
  std::string_view message;
};
// Tested in this order.
inline constexpr Required kRequired[] = {
    {"launcher/PlayerLauncher.ps1", "missing launcher"},
    {"launcher/VOLMAR-Launcher.exe", "missing launcher executable"},
    {"installer/app_update.py", "missing updater"},
};

Error Fail(std::string_view text);
// `text` followed by the quoted `name`.
Error FailQuoted(std::string_view text, std::string_view name);

// Digest pattern ^[0-9a-f]{64}$.
bool MatchesDigestPattern(std::string_view s);
std::string AsciiLower(std::string_view s);

// A file's digest (64 lowercase hexadecimal characters) and size.
struct Recorded {
  std::string digest;
  std::uint64_t size = 0;
};

// Where one entry's data went.
struct Staged {
  Recorded recorded;                // a file: its digest and size
  std::vector<std::uint8_t> bytes;  // a document: as much as can pass its length check
  bool tooLarge = false;            // a document: longer than that
};

// Which entries are documents: read into memory (up to kMaxManifest bytes),
// never written as files while the archive is read.
using IsDocument = bool (*)(std::string_view name);

// The paths that entries take on disk, in the letter case that Windows
// ignores. An entry whose file would stand where an earlier entry needs a
// folder, or the other way round, fails or not depending on which of the two
// comes first; such entries must be staged in their order.
class Paths {
 public:
  // Takes the path of `name` unless it collides with one already taken.
  bool Take(std::string_view name);

 private:
  std::unordered_set<std::string> files_, folders_;
};

// The path of `name` collides with one that a Paths has taken.
Error Collision(std::string_view name);

// Creates the file of `slashPath` under `stagingDir`, and the folders it
// needs: how every file of a staging folder comes to be. The name must be new;
// the file is finished with platform::Flush::Skip.
Error CreateStagedFile(const std::string& stagingDir, std::string_view slashPath, platform::NewFile& out);
// The same, written whole.
Error WriteStagedFile(const std::string& stagingDir, std::string_view slashPath, std::span<const std::uint8_t> bytes);

// Reads one entry's data through `pipeline`: a document into memory, any
// other entry into its file under `*stagingDir`, hashed as it is written, or
// only hashed when there is no staging folder. The reader's checks (CRC-32,
// length) all apply, and the bytes read must be the declared size.
Error StageData(const zip::Reader& reader, const zip::Entry& e, const std::string* stagingDir,
                IsDocument isDocument, Pipeline& pipeline, Staged& out);

// What reading the whole archive found.
struct ArchiveRead {
  zip::Reader reader;
  std::vector<Staged> staged;  // one for each entry, in directory order
  Paths paths;                 // the paths that the entries other than the documents took
};

// The archive's part of staging: its length, the staging folder's creation
// (with one), the reader, the entry count, and for every entry in directory
// order its directory checks (name, duplicate, type, size limits) and its
// data, read, checked and hashed, and written into its file with a staging
// folder. Without one nothing is written, and where staging would find one
// entry's path in the way of another's this fails with Collision. The first
// failure in directory order is the one reported.
Error ReadArchive(std::span<const std::uint8_t> archive, const std::string* stagingDir, IsDocument isDocument,
                  ArchiveRead& out);

}  // namespace volmar::payload::staging
