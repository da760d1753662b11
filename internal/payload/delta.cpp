// Rebuilding a delta payload's target release from the installed base. The
// archive is checked with staging's own reading of it (limits, names, types,
// CRC-32s), then read a second time to make the files: the bytes are in
// memory, so the second pass costs the inflating again but no disk.

#include "internal/payload/delta.h"

#include <rapidjson/document.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/crypto/sha256.h"
#include "internal/fs/fs.h"
#include "internal/payload/document.h"
#include "internal/payload/installed.h"
#include "internal/payload/messages.h"
#include "internal/payload/pipeline.h"
#include "internal/payload/staging.h"
#include "internal/platform/files.h"
#include "internal/quote/quote.h"
#include "internal/zip/zip.h"

namespace volmar::payload {

using namespace staging;
using namespace document;

namespace {

constexpr std::string_view kKindDelta = "delta";


// The most bytes the start of a zstd frame takes before its content size is
// known (ZSTD_FRAMEHEADERSIZE_MAX, which only the library's unstable part
// names).
constexpr std::size_t kFrameHeaderMax = 18;
// The smallest window a zstd frame can ask for.
constexpr std::uint64_t kMinWindow = 1024;

bool IsDeltaDocument(std::string_view name) { return name == kManifestName || name == kDeltaRecipeName; }

// How the recipe makes one target file.
struct Way {
  enum class Kind { Copy, Patch, Whole };
  Kind kind = Kind::Copy;
  std::string entry;  // Patch, Whole: the archive entry
  std::string from;   // Copy, Patch: the base file
  // A copy that the recipe leaves out: the base file of the same path,
  // unchanged.
  bool unlisted = false;
};

struct Recipe {
  ReleaseName base;
  ReleaseName target;
  std::map<std::string, Way> files;  // in ascending order of the paths, as written
};

// The recipe is the delta maker's document and nobody else's, so it is read
// strictly (document.h).
Error Invalid(std::string_view what) { return Fail(std::string(msg::kDeltaRecipeInvalid) + std::string(what)); }

Error DecodeRelease(const JsonValue& top, std::string_view name, ReleaseName& out) {
  const JsonValue* v = Member(top, name);
  if (!v || !v->IsObject() || !EachNameOnce(*v) || v->MemberCount() != 2) return Invalid(name);
  const JsonValue* identity = Member(*v, "identity");
  const JsonValue* sequence = Member(*v, "sequence");
  if (!IsText(identity) || !MatchesDigestPattern(Text(*identity)) || !sequence || !sequence->IsInt64() ||
      sequence->GetInt64() < 1)
    return Invalid(name);
  out.identity = std::string(Text(*identity));
  out.sequence = sequence->GetInt64();
  return {};
}

Error DecodeWay(const std::string& path, const JsonValue& v, Way& out) {
  const Error bad = Invalid(std::string("files ") + Quote(path));
  if (!v.IsObject() || !EachNameOnce(v)) return bad;
  const JsonValue* copy = Member(v, "copy");
  const JsonValue* patch = Member(v, "patch");
  const JsonValue* from = Member(v, "from");
  const JsonValue* whole = Member(v, "whole");
  if (v.MemberCount() == 1 && IsText(copy)) {
    out = Way{Way::Kind::Copy, {}, std::string(Text(*copy))};
  } else if (v.MemberCount() == 2 && IsText(patch) && IsText(from)) {
    out = Way{Way::Kind::Patch, std::string(Text(*patch)), std::string(Text(*from))};
  } else if (v.MemberCount() == 1 && IsText(whole)) {
    out = Way{Way::Kind::Whole, std::string(Text(*whole)), {}};
  } else {
    return bad;
  }
  return {};
}

Error DecodeRecipe(std::span<const std::uint8_t> bytes, Recipe& out) {
  rapidjson::Document doc;
  std::string problem;
  if (ParseDocument(bytes, doc, problem)) return Invalid(problem);
  if (!doc.IsObject() || !EachNameOnce(doc)) return Invalid("not one object with each member once");
  const JsonValue* schema = Member(doc, "schema");
  if (!schema || !schema->IsInt64() || schema->GetInt64() != kSchema) return Invalid("schema");
  const JsonValue* project = Member(doc, "project");
  if (!IsText(project) || Text(*project) != kProject) return Invalid("project");
  const JsonValue* kind = Member(doc, "kind");
  if (!IsText(kind) || Text(*kind) != kKindDelta) return Invalid("kind");
  if (Error err = DecodeRelease(doc, "base", out.base)) return err;
  if (Error err = DecodeRelease(doc, "target", out.target)) return err;
  const JsonValue* files = Member(doc, "files");
  if (!files || !files->IsObject() || !EachNameOnce(*files)) return Invalid("files");
  for (const auto& m : files->GetObject()) {
    std::string path(Text(m.name));
    Way way;
    if (Error err = DecodeWay(path, m.value, way)) return err;
    out.files.emplace(std::move(path), std::move(way));
  }
  return {};
}

// The target manifest must describe a release that could have come as a full
// payload: what staging checks of a full payload's manifest, and the archive
// limits on its files, which the delta does not carry all of.
Error CheckTarget(const Manifest& m) {
  if (m.Schema != kSchema || m.Project != kProject || m.Sequence <= 0 || m.Files.empty() ||
      m.Files.size() > kMaxEntries - 1)
    return Fail(msg::kInventoryMismatch);
  std::unordered_set<std::string> seen;
  Paths paths;
  std::uint64_t total = 0;
  for (const auto& [key, spec] : m.Files) {
    if (Error err = CheckName(key)) return err;
    if (IsReservedDeltaPath(key)) return FailQuoted(msg::kDeltaReservedPath, key);
    if (!seen.insert(AsciiLower(key)).second) return FailQuoted(msg::kDuplicate, key);
    if (!paths.Take(key)) return Collision(key);
    if (!MatchesDigestPattern(spec.SHA256) || spec.Size < 0) return Fail(std::string(msg::kIntegrity) + key);
    const auto size = static_cast<std::uint64_t>(spec.Size);
    if (size > kMaxEntrySize || size > kMaxTotalSize - total) return Fail(msg::kUncompressedLimit);
    total += size;
  }
  for (const Required& r : kRequired)
    if (!m.Files.contains(std::string(r.name))) return Fail(r.message);
  return {};
}


// A delta once every check that needs no installation has passed.
struct Delta {
  ArchiveRead read;
  std::unordered_map<std::string, std::size_t> entryIndex;  // the entries other than the documents
  std::vector<std::uint8_t> manifestBytes;
  Manifest manifest;
  Recipe recipe;
};

Error ReadDelta(std::span<const std::uint8_t> archive, Delta& d) {
  if (Error err = ReadArchive(archive, nullptr, IsDeltaDocument, d.read)) return err;
  const auto& entries = d.read.reader.entries();
  Staged* manifest = nullptr;
  Staged* recipe = nullptr;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].name == kManifestName) manifest = &d.read.staged[i];
    else if (entries[i].name == kDeltaRecipeName) recipe = &d.read.staged[i];
    else d.entryIndex.emplace(entries[i].name, i);
  }
  if (!manifest || manifest->bytes.empty() || manifest->tooLarge) return Fail(msg::kInventoryMissing);
  if (!recipe || recipe->bytes.empty() || recipe->tooLarge) return Fail(msg::kDeltaRecipeMissing);

  if (Error err = DecodeManifest(manifest->bytes, d.manifest)) return err;
  if (Error err = CheckTarget(d.manifest)) return err;
  if (Error err = DecodeRecipe(recipe->bytes, d.recipe)) return err;
  const Recipe& r = d.recipe;

  // The rebuilt release is the target by its identity: these very bytes.
  if (Sha256Hex(manifest->bytes) != r.target.identity || d.manifest.Sequence != r.target.sequence)
    return Fail(msg::kDeltaTargetMismatch);
  if (r.target.sequence <= r.base.sequence) return Fail(msg::kDeltaSequence);

  // A member for each file of the target that is not the base file of the
  // same path unchanged, and no other; the files left out are those copies.
  for (const auto& [key, way] : r.files)
    if (!d.manifest.Files.contains(key)) return FailQuoted(msg::kDeltaNotListed, key);
  for (const auto& [key, spec] : d.manifest.Files)
    if (!d.recipe.files.contains(key)) d.recipe.files.emplace(key, Way{Way::Kind::Copy, {}, key, true});

  // Every entry named is there and used once; patches are numbered in the
  // order of their paths; a whole file is carried under its own path.
  std::unordered_set<std::string> used;
  std::size_t patches = 0;
  for (const auto& [key, way] : r.files) {
    if (way.kind != Way::Kind::Whole) {
      if (Error err = CheckInstalledPath(way.from)) return err;
    }
    if (way.kind == Way::Kind::Copy) continue;
    if (!d.entryIndex.contains(way.entry)) return FailQuoted(msg::kDeltaEntryMissing, way.entry);
    if (!used.insert(way.entry).second) return FailQuoted(msg::kDeltaEntryReused, way.entry);
    if (way.kind == Way::Kind::Patch && way.entry != DeltaPatchEntryName(++patches))
      return FailQuoted(msg::kDeltaPatchName, way.entry);
    if (way.kind == Way::Kind::Whole && way.entry != key) return FailQuoted(msg::kDeltaWholeName, way.entry);
  }
  for (const zip::Entry& e : entries)
    if (!IsDeltaDocument(e.name) && !used.contains(e.name)) return FailQuoted(msg::kDeltaEntryUnused, e.name);

  d.manifestBytes = std::move(manifest->bytes);
  return {};
}

// Reads base file `path` from the application folder into `out` and proves
// it against the base manifest's `spec`. No folder on the way and not the
// file itself may be a link; the open file cannot be changed while it is
// read (on Windows), and what is read is what is proven.
Error LoadBase(const std::string& appFolder, const std::string& path, const Spec& spec, zip::Buffer& out) {
  const auto size = static_cast<std::uint64_t>(spec.Size);
  platform::CheckedFile file;
  if (Error err = OpenInstalledFile(appFolder, path, size, file)) return err;
  // One byte more than the manifest says, to see a file that grew meanwhile.
  out.resize(static_cast<std::size_t>(size) + 1);
  std::size_t have = 0;
  if (Error err = ReadUntilFullOrEnd(file, out, have)) return err;
  out.resize(have);
  if (have != size || Sha256Hex(out) != spec.SHA256) return FailQuoted(msg::kDeltaBaseChanged, path);
  return {};
}

struct DCtxFree {
  void operator()(ZSTD_DCtx* p) const { ZSTD_freeDCtx(p); }
};

// Applies the patch entry `e` with `base` as its reference and writes its
// output as the target file `path` under `stagingDir`. The output may not
// exceed `limit` bytes: a frame that says it would is refused before anything
// is decoded, and one that goes on past it is stopped at the first byte too
// many. Only the decoder's window and one piece of output are held besides
// the base.
Error ApplyPatch(const zip::Reader& reader, const zip::Entry& e, std::span<const std::uint8_t> base,
                 std::uint64_t limit, const std::string& stagingDir, const std::string& path, Pipeline& pipeline,
                 Recorded& made) {
  zip::EntryStream stream;
  if (Error err = reader.OpenEntry(e, stream)) return err;

  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) throw std::bad_alloc();
  if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kPatchWindowLogMax)) ||
      ZSTD_isError(ZSTD_DCtx_refPrefix(dctx.get(), base.data(), base.size())))
    throw std::bad_alloc();

  fs::File file;
  if (Error err = CreateStagedFile(stagingDir, path, file)) return err;

  enum class State { Running, Done, Damaged, Overflow, OutOfMemory };
  State state = State::Running;
  Error writeErr;
  Sha256 hash;
  std::uint64_t produced = 0;
  std::vector<std::uint8_t> out(ZSTD_DStreamOutSize());
  std::uint8_t head[kFrameHeaderMax];
  std::size_t headLen = 0;
  bool headChecked = false;

  // The frame's declared content size, as soon as enough of its header has
  // arrived to tell it (before that, zstd calls it an error).
  auto checkHead = [&]() {
    if (headChecked) return;
    const unsigned long long declared = ZSTD_getFrameContentSize(head, headLen);
    if (declared == ZSTD_CONTENTSIZE_ERROR) return;
    headChecked = true;
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > limit) state = State::Overflow;
    // Without a content size the decoder takes the whole window the frame
    // asks for (up to 2^kPatchWindowLogMax bytes, whatever the file's size);
    // with one, no more than that size. Such a frame may ask for no more
    // window than the declared output needs to hold: asking for more is
    // taken as what it would be for, more output. The header then has its
    // descriptor byte (no single segment, hence no content size) and the
    // window byte after the magic number: 2^(10 + exponent) plus eighths.
    if (declared == ZSTD_CONTENTSIZE_UNKNOWN && headLen >= 6 && (head[4] & 0x20) == 0) {
      const std::uint64_t windowBase = std::uint64_t{1} << (10 + (head[5] >> 3));
      const std::uint64_t window = windowBase + windowBase / 8 * (head[5] & 7);
      if (window > std::max<std::uint64_t>(limit, kMinWindow)) state = State::Overflow;
    }
  };
  // One call of the decoder; never asks for more output than one byte past
  // the limit.
  auto step = [&](ZSTD_inBuffer& in) -> bool {
    const std::uint64_t room = std::min<std::uint64_t>(out.size(), limit - produced + 1);
    ZSTD_outBuffer ob{out.data(), static_cast<std::size_t>(room), 0};
    const std::size_t before = in.pos;
    const std::size_t r = ZSTD_decompressStream(dctx.get(), &ob, &in);
    if (ZSTD_isError(r)) {
      // The decoder takes its window when the frame's header has arrived: a
      // sound patch on a machine short of memory is not a damaged one.
      state = ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation ? State::OutOfMemory : State::Damaged;
      return false;
    }
    produced += ob.pos;
    if (produced > limit) {
      state = State::Overflow;
      return false;
    }
    const std::span<const std::uint8_t> piece(out.data(), ob.pos);
    hash.update(piece);
    if (!writeErr) writeErr = file.Write(piece);
    if (r == 0) {
      // One frame and nothing after it.
      state = in.pos < in.size ? State::Damaged : State::Done;
      return false;
    }
    return ob.pos > 0 || in.pos > before;
  };

  std::uint64_t read = 0;
  Error readErr = pipeline.Run(stream, kReadCap, [&](std::span<const std::uint8_t> piece) {
    if (piece.empty()) return;
    if (state == State::Done) state = State::Damaged;  // bytes after the frame
    if (state != State::Running) return;
    const std::size_t take = std::min(piece.size(), kFrameHeaderMax - headLen);
    std::copy_n(piece.data(), take, head + headLen);
    headLen += take;
    checkHead();
    if (state != State::Running) return;
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    while (state == State::Running && in.pos < in.size && step(in)) {
    }
    // Stuck with input left: the decoder will not take it.
    if (state == State::Running && in.pos < in.size) state = State::Damaged;
  }, read);
  if (readErr) return readErr;
  if (read != e.uncompressedSize) return Fail(msg::kSizeMismatch);
  // What the decoder still holds, once every byte of the entry is in.
  ZSTD_inBuffer none{nullptr, 0, 0};
  while (state == State::Running && step(none)) {
  }
  if (state == State::Running) state = State::Damaged;  // the frame ended early

  if (state == State::OutOfMemory) return Fail(msg::kOutOfMemory);
  if (state == State::Overflow) return FailQuoted(msg::kDeltaPatchOverflow, path);
  if (state == State::Damaged) return FailQuoted(msg::kDeltaPatchDamaged, path);
  if (!writeErr) writeErr = file.Close();
  if (writeErr) return writeErr;
  made = Recorded{ToHex(hash.finish()), produced};
  return {};
}

bool Matches(const Recorded& made, const Spec& spec) {
  return made.digest == spec.SHA256 && spec.Size >= 0 && made.size == static_cast<std::uint64_t>(spec.Size);
}

// Rebuilds a read delta's target from the base release in `appFolder`.
Error ApplyDelta(Delta& d, const std::string& appFolder, const std::string& stagingDir) {
  // The installed release must be the delta's base, by its manifest's bytes.
  const Recipe& r = d.recipe;
  Manifest base;
  if (Error err = ReadInstalledManifest(appFolder, r.base, base)) return err;

  // Every base file named is one of the base release's, of a size that a
  // payload may hold; a copy is the target's file unchanged.
  for (const auto& [key, way] : r.files) {
    if (way.kind == Way::Kind::Whole) continue;
    const auto it = base.Files.find(way.from);
    // A file that the recipe leaves out must be the base's, unchanged.
    if (way.unlisted && (it == base.Files.end() || !Matches(Recorded{it->second.SHA256,
                                                                      static_cast<std::uint64_t>(it->second.Size)},
                                                             d.manifest.Files.at(key))))
      return FailQuoted(msg::kDeltaNotMade, key);
    if (it == base.Files.end()) return FailQuoted(msg::kDeltaBaseNotInRelease, way.from);
    const Spec& spec = it->second;
    if (!MatchesDigestPattern(spec.SHA256) || spec.Size < 0 || static_cast<std::uint64_t>(spec.Size) > kMaxEntrySize)
      return FailQuoted(msg::kDeltaBaseChanged, way.from);
    if (way.kind == Way::Kind::Copy && !Matches(Recorded{spec.SHA256, static_cast<std::uint64_t>(spec.Size)},
                                                d.manifest.Files.at(key)))
      return Fail(std::string(msg::kIntegrity) + key);
  }

  if (Error err = fs::MakeDir(stagingDir)) return Error::wrap(msg::kStaging, err);

  const auto& entries = d.read.reader.entries();
  Pipeline pipeline;
  zip::Buffer baseFile;  // one base file at a time
  for (const auto& [key, way] : r.files) {
    const Spec& target = d.manifest.Files.at(key);
    switch (way.kind) {
      case Way::Kind::Whole: {
        Staged staged;
        if (Error err = StageData(d.read.reader, entries[d.entryIndex.at(way.entry)], &stagingDir, IsDeltaDocument,
                                  pipeline, staged))
          return err;
        if (!Matches(staged.recorded, target)) return Fail(std::string(msg::kIntegrity) + key);
        break;
      }
      case Way::Kind::Copy: {
        if (Error err = LoadBase(appFolder, way.from, base.Files.at(way.from), baseFile)) return err;
        if (Error err = WriteStagedFile(stagingDir, key, baseFile)) return err;
        break;
      }
      case Way::Kind::Patch: {
        if (Error err = LoadBase(appFolder, way.from, base.Files.at(way.from), baseFile)) return err;
        Recorded made;
        if (Error err = ApplyPatch(d.read.reader, entries[d.entryIndex.at(way.entry)], baseFile,
                                   static_cast<std::uint64_t>(target.Size), stagingDir, key, pipeline, made))
          return err;
        if (!Matches(made, target)) return Fail(std::string(msg::kIntegrity) + key);
        break;
      }
    }
  }
  baseFile = zip::Buffer();

  // Last, as for a full payload: a staging folder with a manifest is whole.
  return WriteStagedFile(stagingDir, kManifestName, d.manifestBytes);
}

// The decoder's and the pipeline's memory, a base file's or a document's may
// not be available; that is a failure like any other.
template <typename F>
Error OrOutOfMemory(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return Fail(msg::kOutOfMemory);
  }
}

}  // namespace

bool IsReservedDeltaPath(std::string_view path) {
  const std::string lower = AsciiLower(path);
  return lower == kManifestName || lower == kDeltaRecipeName || lower.starts_with(kDeltaPatchFolder);
}

std::string DeltaPatchEntryName(std::size_t n) { return std::string(kDeltaPatchFolder) + std::to_string(n) + ".zst"; }

bool IsDelta(std::span<const std::uint8_t> archive) {
  try {
    zip::Reader reader;
    if (zip::Reader::Open(archive, reader)) return false;
    return std::any_of(reader.entries().begin(), reader.entries().end(),
                       [](const zip::Entry& e) { return e.name == kDeltaRecipeName; });
  } catch (const std::bad_alloc&) {
    return false;  // staging it then fails for want of memory as well
  }
}

Error ValidateDelta(std::span<const std::uint8_t> archive, DeltaSummary& out) {
  return OrOutOfMemory([&]() -> Error {
    Delta d;
    if (Error err = ReadDelta(archive, d)) return err;
    out = DeltaSummary{d.recipe.base, d.recipe.target, std::move(d.manifest)};
    return {};
  });
}

Error RebuildDelta(std::span<const std::uint8_t> archive, const std::string& appFolder,
                   const std::string& stagingDir) {
  return OrOutOfMemory([&]() -> Error {
    Delta d;
    if (Error err = ReadDelta(archive, d)) return err;
    return ApplyDelta(d, appFolder, stagingDir);
  });
}

Error RebuildDeltaInHome(std::span<const std::uint8_t> archive, const std::string& home,
                         const std::string& stagingDir) {
  return OrOutOfMemory([&]() -> Error {
    Delta d;
    if (Error err = ReadDelta(archive, d)) return err;
    ReleaseName active;
    if (Error err = ReadActiveRelease(home, active)) return err;
    if (active.identity != d.recipe.base.identity || active.sequence != d.recipe.base.sequence)
      return Fail(msg::kDeltaOtherRelease);

    return ApplyDelta(d, platform::Join(home, kAppFolderName), stagingDir);
  });
}

}  // namespace volmar::payload
