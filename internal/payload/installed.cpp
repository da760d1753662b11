/*
 * Establishes which release is installed and proves its files, each step resting on the one
 * before. The marker in the home yields an identity and a sequence. The manifest in the
 * application folder is accepted only when it matches both, and its list then drives the check of
 * each file's size and hash. State passes through the out parameters alone, and a link met on the
 * way gets its own error, apart from those for missing or changed files.
 */
#include "internal/payload/installed.h"

#include <vector>

#include "internal/crypto/sha256.h"
#include "internal/payload/document.h"
#include "internal/payload/messages.h"
#include "internal/payload/staging.h"
#include "internal/quote/quote.h"

namespace volmar::payload {

using namespace staging;
using namespace document;

namespace {

// The piece in which ProveInstalledFiles reads a file.
constexpr std::size_t kProofPiece = 65536;

Error LinkIn(const std::string& path) { return Fail(std::string(msg::kLinkInInstallation) + path); }

// A folder of the installation: there, and not a link.
Error CheckInstalledFolder(const std::string& path) {
  platform::EntryKind kind{};
  if (Error err = platform::Inspect(path, kind)) return err;
  if (kind == platform::EntryKind::ReparsePoint) return LinkIn(path);
  if (kind != platform::EntryKind::Directory) return Fail(msg::kDeltaNoInstallation);
  return {};
}

// A small document of the installation, read without following a link:
// `missing` when there is none, `tooLarge` beyond `maxBytes`.
Error ReadInstalledDocument(const std::string& path, std::size_t maxBytes, std::vector<std::uint8_t>& out,
                            bool& missing, bool& tooLarge) {
  out.clear();
  tooLarge = false;
  platform::CheckedFile file;
  bool reparse = false;
  if (Error err = file.Open(path, missing, reparse)) return err;
  if (missing) return {};
  // The flag does not tell a link from a folder or device, so a second look at the path chooses
  // between the link error and `missing`.
  if (reparse) {
    platform::EntryKind kind{};
    if (Error err = platform::Inspect(path, kind)) return err;
    if (kind == platform::EntryKind::ReparsePoint) return LinkIn(path);
    missing = true;  // a folder or a device where a document belongs: none there
    return {};
  }
  // Checked before the buffer is sized, so a huge file cannot cause a huge allocation.
  if (file.Size() > maxBytes) {
    tooLarge = true;
    return {};
  }
  // The extra byte reveals growth: a file of 100 bytes at opening gets a buffer of 101, so 100
  // bytes read is the whole file and 101 means that more was added. Growth counts as `tooLarge`
  // even below `maxBytes`.
  out.resize(static_cast<std::size_t>(file.Size()) + 1);
  std::size_t have = 0;
  if (Error err = ReadUntilFullOrEnd(file, out, have)) return err;
  if (have == out.size()) {
    tooLarge = true;  // grew since it was opened
    return {};
  }
  // A file that shrank is no error here; the shorter bytes go to the caller, whose hash or parser
  // has to judge them.
  out.resize(have);
  return {};
}

// The active marker, as the update engine writes it: its release.
Error DecodeMarker(std::span<const std::uint8_t> bytes, ReleaseName& out) {
  rapidjson::Document doc;
  std::string problem;
  if (ParseDocument(bytes, doc, problem)) return Fail(std::string(msg::kDeltaMarkerInvalid) + problem);
  // IsObject must come first, since the member functions need an object. A root of another type or
  // any repeated name leaves both pointers null, so the single test below refuses every such
  // marker.
  const JsonValue* identity = doc.IsObject() && EachNameOnce(doc) ? Member(doc, "payloadSha256") : nullptr;
  const JsonValue* sequence = doc.IsObject() && EachNameOnce(doc) ? Member(doc, "sequence") : nullptr;
  // IsInt64 is exact: 5 passes, while 5.0, "5" and anything beyond the 64-bit signed range are
  // refused.
  if (!IsText(identity) || !sequence || !sequence->IsInt64())
    return Fail(std::string(msg::kDeltaMarkerInvalid) + "payloadSha256, sequence");
  out.identity = std::string(Text(*identity));
  out.sequence = sequence->GetInt64();
  return {};
}

}  // namespace

Error ReadActiveRelease(const std::string& home, ReleaseName& out) {
  if (Error err = CheckInstalledFolder(home)) return err;
  std::vector<std::uint8_t> markerBytes;
  bool missing = false, tooLarge = false;
  const std::string marker = platform::Join(home, kActiveMarkerName);
  if (Error err = ReadInstalledDocument(marker, kMaxManifest, markerBytes, missing, tooLarge)) return err;
  if (missing) return Fail(msg::kDeltaNoInstallation);
  if (tooLarge) return Fail(std::string(msg::kDeltaMarkerInvalid) + "too large");
  return DecodeMarker(markerBytes, out);
}

Error ReadInstalledManifest(const std::string& appFolder, const ReleaseName& release, Manifest& out) {
  if (Error err = CheckInstalledFolder(appFolder)) return err;
  // The installed release must be `release`, by its manifest's bytes.
  std::vector<std::uint8_t> bytes;
  bool missing = false, tooLarge = false;
  if (Error err = ReadInstalledDocument(platform::Join(appFolder, kManifestName), kMaxManifest, bytes, missing,
                                        tooLarge))
    return err;
  if (missing) return Fail(msg::kDeltaNoInstallation);
  // The hash is compared before decoding, so DecodeManifest only sees the bytes that the marker
  // names.
  if (tooLarge || Sha256Hex(bytes) != release.identity) return Fail(msg::kDeltaOtherRelease);
  if (Error err = DecodeManifest(bytes, out)) return err;
  // By now `out` is already filled, so a caller must not use it when an error comes back.
  if (out.Sequence != release.sequence) return Fail(msg::kDeltaOtherRelease);
  return {};
}

Error CheckInstalledPath(std::string_view path) {
  if (Error err = CheckName(path)) {
    std::string text = std::string(msg::kDeltaBasePath) + Quote(path) + ": " + err.text();
    return Error::wrapText(std::move(text), err);
  }
  return {};
}

// Expects a `path` that has passed CheckInstalledPath, because its parts are joined as they stand.
// `appFolder` itself is not inspected here; ReadInstalledManifest does that.
Error OpenInstalledFile(const std::string& appFolder, const std::string& path, std::uint64_t size,
                        platform::CheckedFile& file) {
  std::string at = appFolder;
  // For "a/b/c.bin" the loop inspects "a" and then "a/b" under `appFolder`, and leaves with `at`
  // naming the file, which Open judges instead.
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    at = platform::Join(at, std::string_view(path).substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) break;
    platform::EntryKind kind{};
    if (Error err = platform::Inspect(at, kind)) return err;
    if (kind == platform::EntryKind::ReparsePoint) return LinkIn(at);
    if (kind != platform::EntryKind::Directory) return FailQuoted(msg::kDeltaBaseMissing, path);
    start = slash + 1;
  }
  bool missing = false, reparse = false;
  if (Error err = file.Open(at, missing, reparse)) return err;
  if (missing) return FailQuoted(msg::kDeltaBaseMissing, path);
  if (reparse) {
    platform::EntryKind kind{};
    if (Error err = platform::Inspect(at, kind)) return err;
    if (kind == platform::EntryKind::ReparsePoint) return LinkIn(at);
    return FailQuoted(msg::kDeltaBaseChanged, path);
  }
  // A wrong size is refused here, before any content is read.
  if (file.Size() != size) return FailQuoted(msg::kDeltaBaseChanged, path);
  return {};
}

Error ProveInstalledFiles(const std::string& appFolder, const Manifest& manifest,
                          const std::function<Error()>& between) {
  std::vector<std::uint8_t> piece(kProofPiece);
  for (const auto& [path, spec] : manifest.Files) {
    if (Error err = between()) return err;
    if (Error err = CheckInstalledPath(path)) return err;
    const Error changed = FailQuoted(msg::kDeltaBaseChanged, path);
    // The manifest's size is signed; cast unchecked, -1 would become 18446744073709551615.
    if (spec.Size < 0) return changed;
    const auto size = static_cast<std::uint64_t>(spec.Size);
    platform::CheckedFile file;
    if (Error err = OpenInstalledFile(appFolder, path, size, file)) return err;
    Sha256 hash;
    std::uint64_t total = 0;
    for (;;) {
      // Also runs before the read that finds the end, so even an empty file calls `between` twice.
      if (Error err = between()) return err;
      std::size_t got = 0;
      if (Error err = file.Read(piece, got)) return err;
      if (got == 0) break;
      total += got;
      // Stops at the first piece past the expected size, so a file that keeps growing cannot
      // prolong the loop.
      if (total > size) return changed;  // grew since it was opened
      hash.update(std::span<const std::uint8_t>(piece.data(), got));
    }
    // A smaller total means the file shrank after opening. The hashes are compared as text, so the
    // manifest must use the same letter case as ToHex.
    if (total != size || ToHex(hash.finish()) != spec.SHA256) return changed;
  }
  return {};
}

}  // namespace volmar::payload
