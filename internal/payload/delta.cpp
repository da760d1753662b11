// Rebuilding a delta payload's target release from the installed base. The
// archive is checked with staging's own reading of it (limits, names, types,
// CRC-32s), then read a second time to make the files: the bytes are in
// memory, so the second pass costs the inflating again but no disk. The
// files are made in staging's two lanes, one job for each base file used (with
// every file made from it) and one for each whole entry, and the failure
// reported is the one that making them one after the other, in the recipe's
// order, would have met first.

#include "internal/payload/delta.h"

#include <rapidjson/document.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/crypto/sha256.h"
#include "internal/payload/background_digest.h"
#include "internal/payload/document.h"
#include "internal/payload/installed.h"
#include "internal/payload/lanes.h"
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

// Reads an opened base file through `pipeline`, one byte beyond its recorded
// size to see a file that grew meanwhile, and hashes each piece as it is
// read, beside `consume`'s work on the piece before. The proof: exactly the
// recorded size, of the recorded digest.
Error ReadAndProve(platform::CheckedFile& file, const std::string& path, const Spec& spec, Pipeline& pipeline,
                   const Pipeline::Consumer& consume) {
  const auto size = static_cast<std::uint64_t>(spec.Size);
  Sha256 hash;
  std::uint64_t read = 0;
  if (Error err = pipeline.Run([&](std::span<std::uint8_t> buf, std::size_t& n) -> Error {
        if (Error e = ReadUntilFullOrEnd(file, buf, n)) return e;
        hash.update(buf.first(n));
        return {};
      }, size, size + 1, consume, read))
    return err;
  if (read != size || ToHex(hash.finish()) != spec.SHA256) return FailQuoted(msg::kDeltaBaseChanged, path);
  return {};
}

// A base file held whole, being proven on a thread of its own while its
// first patch is decoded (the decoder only reads it, and nothing that patch
// makes is taken before the proof has passed). Waits for the proof when it
// goes, so that the held bytes are never read after they are let go.
class HeldBaseProof {
 public:
  HeldBaseProof(std::span<const std::uint8_t> bytes, const std::string& path, const Spec& spec)
      : digest_(bytes), path_(path), spec_(spec) {}

  // The base file's failure when it is not the one its manifest names.
  Error Verdict() {
    if (ToHex(digest_.Digest()) != spec_.SHA256) return FailQuoted(msg::kDeltaBaseChanged, path_);
    return {};
  }
  void Wait() { digest_.Wait(); }

 private:
  BackgroundDigest digest_;
  const std::string& path_;
  const Spec& spec_;
};

struct DCtxFree {
  void operator()(ZSTD_DCtx* p) const { ZSTD_freeDCtx(p); }
};

// A patch entry's frame decoded as its output is asked for, the entry's data
// read as the decoder needs it. The output may not exceed `limit` bytes: a
// frame that says it would is refused before anything is decoded, and one
// that goes on past it is stopped at the first byte too many, which is never
// handed out. Only the decoder's window and a piece of the entry's data are
// held besides the base file. Once decoding has stopped, the decoder and its
// window are let go at once, and `done` is told that the reference is no
// longer needed: their memory goes back while the last pieces are still
// being hashed and written.
using Decoder = std::unique_ptr<ZSTD_DCtx, DCtxFree>;
class PatchDecoder {
 public:
  enum class State { Running, Done, Damaged, Overflow, OutOfMemory };

  PatchDecoder(zip::EntryStream& stream, Decoder dctx, std::uint64_t limit, const std::function<void()>& done)
      : stream_(stream), dctx_(std::move(dctx)), limit_(limit), done_(done), input_(ZSTD_DStreamInSize()) {}

  // The next output into `out`, as much as it holds; `n` 0 once decoding has
  // stopped, for whatever reason (state() and readError() tell).
  Error Fill(std::span<std::uint8_t> out, std::size_t& n) {
    n = 0;
    while (state_ == State::Running && !readErr_ && n < out.size()) {
      if (in_.pos == in_.size && !inputEnded_) {
        TakeInput();
        continue;
      }
      // Never more output asked for than one byte past the limit.
      const std::uint64_t room = std::min<std::uint64_t>(out.size() - n, limit_ - produced_ + 1);
      ZSTD_outBuffer ob{out.data() + n, static_cast<std::size_t>(room), 0};
      const std::size_t before = in_.pos;
      const std::size_t r = ZSTD_decompressStream(dctx_.get(), &ob, &in_);
      if (ZSTD_isError(r)) {
        // The decoder takes its window when the frame's header has arrived:
        // a sound patch on a machine short of memory is not a damaged one.
        state_ = ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation ? State::OutOfMemory : State::Damaged;
        break;
      }
      produced_ += ob.pos;
      if (produced_ > limit_) {
        state_ = State::Overflow;
        break;
      }
      n += ob.pos;
      if (r == 0) {
        // One frame and nothing after it.
        state_ = in_.pos < in_.size ? State::Damaged : State::Done;
        break;
      }
      // Stuck with input left (the decoder will not take it), or the entry
      // has ended before the frame.
      if (ob.pos == 0 && in_.pos == before && (in_.pos < in_.size || inputEnded_)) state_ = State::Damaged;
    }
    if ((state_ != State::Running || readErr_) && dctx_) {
      dctx_.reset();
      if (done_) done_();
    }
    return {};
  }

  // Once decoding has stopped: the rest of the entry, read to its end so
  // that the reader's checks (CRC-32, length) still apply. Bytes after a
  // whole frame damage it.
  void Drain() {
    while (!readErr_ && !inputEnded_) {
      TakeInput();
      if (in_.size > 0 && state_ == State::Done) state_ = State::Damaged;
      in_.pos = in_.size;
    }
  }

  State state() const { return state_; }
  const Error& readError() const { return readErr_; }
  std::uint64_t read() const { return read_; }        // bytes of the entry
  std::uint64_t produced() const { return produced_; }  // bytes handed out

 private:
  // The next piece of the entry's data, never more than staging reads of any
  // entry; the frame's header is checked as soon as it has arrived.
  void TakeInput() {
    in_ = ZSTD_inBuffer{input_.data(), 0, 0};
    if (read_ >= kReadCap) {
      inputEnded_ = true;
      return;
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(input_.size(), kReadCap - read_));
    std::size_t got = 0;
    readErr_ = stream_.Read(std::span(input_).first(want), got);
    read_ += got;
    if (readErr_) return;  // what came with the failure is not decoded
    if (got == 0) {
      inputEnded_ = true;
      return;
    }
    in_.size = got;
    const std::size_t take = std::min(got, kFrameHeaderMax - headLen_);
    std::copy_n(input_.data(), take, head_ + headLen_);
    headLen_ += take;
    CheckHead();
  }

  // The frame's declared content size, as soon as enough of its header has
  // arrived to tell it (before that, zstd calls it an error).
  void CheckHead() {
    if (headChecked_ || state_ != State::Running) return;
    const unsigned long long declared = ZSTD_getFrameContentSize(head_, headLen_);
    if (declared == ZSTD_CONTENTSIZE_ERROR) return;
    headChecked_ = true;
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > limit_) state_ = State::Overflow;
    // Without a content size the decoder takes the whole window the frame
    // asks for (up to 2^kPatchWindowLogMax bytes, whatever the file's size);
    // with one, no more than that size. Such a frame may ask for no more
    // window than the declared output needs to hold: asking for more is
    // taken as what it would be for, more output. The header then has its
    // descriptor byte (no single segment, hence no content size) and the
    // window byte after the magic number: 2^(10 + exponent) plus eighths.
    if (declared == ZSTD_CONTENTSIZE_UNKNOWN && headLen_ >= 6 && (head_[4] & 0x20) == 0) {
      const std::uint64_t windowBase = std::uint64_t{1} << (10 + (head_[5] >> 3));
      const std::uint64_t window = windowBase + windowBase / 8 * (head_[5] & 7);
      if (window > std::max<std::uint64_t>(limit_, kMinWindow)) state_ = State::Overflow;
    }
  }

  zip::EntryStream& stream_;
  Decoder dctx_;
  const std::uint64_t limit_;
  const std::function<void()>& done_;
  std::vector<std::uint8_t> input_;
  ZSTD_inBuffer in_{nullptr, 0, 0};
  bool inputEnded_ = false;
  Error readErr_;
  std::uint64_t read_ = 0, produced_ = 0;
  State state_ = State::Running;
  std::uint8_t head_[kFrameHeaderMax] = {};
  std::size_t headLen_ = 0;
  bool headChecked_ = false;
};

// Applies the patch entry `e` with `base` as its reference and writes its
// output as the target file `path` under `stagingDir`, no more than `limit`
// bytes of it. The decoding overlaps with the hashing and writing of what it
// has made so far. `baseDone`, when given, is called once `base` is no longer
// needed.
Error ApplyPatch(const zip::Reader& reader, const zip::Entry& e, std::span<const std::uint8_t> base,
                 std::uint64_t limit, const std::string& stagingDir, const std::string& path, Pipeline& pipeline,
                 const std::function<void()>& baseDone, Recorded& made) {
  zip::EntryStream stream;
  if (Error err = reader.OpenEntry(e, stream)) return err;

  Decoder dctx(ZSTD_createDCtx());
  if (!dctx) throw std::bad_alloc();
  if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kPatchWindowLogMax)) ||
      ZSTD_isError(ZSTD_DCtx_refPrefix(dctx.get(), base.data(), base.size())))
    throw std::bad_alloc();

  platform::NewFile file;
  if (Error err = CreateStagedFile(stagingDir, path, file)) return err;

  PatchDecoder decoder(stream, std::move(dctx), limit, baseDone);
  Error writeErr;
  Sha256 hash;
  std::uint64_t handed = 0;
  // The pipeline never asks for more than one byte past the limit, which the
  // decoder then refuses. The output is hashed and written each on a thread
  // of its own: either takes about as long as the decoding.
  if (Error err = pipeline.Run(
          [&](std::span<std::uint8_t> buf, std::size_t& n) { return decoder.Fill(buf, n); }, limit, limit + 1,
          [&](std::span<const std::uint8_t> piece) { hash.update(piece); }, handed, {},
          [&](std::span<const std::uint8_t> piece) {
            if (!writeErr) writeErr = file.Write(piece);
          }))
    return err;
  decoder.Drain();
  if (decoder.readError()) return decoder.readError();
  if (decoder.read() != e.uncompressedSize) return Fail(msg::kSizeMismatch);
  switch (decoder.state()) {
    case PatchDecoder::State::Done:
      break;
    case PatchDecoder::State::OutOfMemory:
      return Fail(msg::kOutOfMemory);
    case PatchDecoder::State::Overflow:
      return FailQuoted(msg::kDeltaPatchOverflow, path);
    case PatchDecoder::State::Damaged:
    case PatchDecoder::State::Running:
      return FailQuoted(msg::kDeltaPatchDamaged, path);
  }
  if (!writeErr) writeErr = file.Finish(platform::Flush::Skip);
  if (writeErr) return writeErr;
  made = Recorded{ToHex(hash.finish()), decoder.produced()};
  return {};
}

bool Matches(const Recorded& made, const Spec& spec) {
  return made.digest == spec.SHA256 && spec.Size >= 0 && made.size == static_cast<std::uint64_t>(spec.Size);
}

// One target file to make, numbered by its place in the recipe's order:
// the rebuild fails as if it made them one after the other in that order.
struct Use {
  std::size_t number = 0;
  const std::string* key = nullptr;
  const Way* way = nullptr;
  const Spec* target = nullptr;
};

// One job of the rebuild: a base file and every target file made from it
// (so that it is read and proven once, however many use it), or a whole
// entry. Jobs do not depend on each other: each makes its own files.
struct Task {
  const std::string* from = nullptr;  // the base file; none for a whole entry
  const Spec* base = nullptr;          // the base file as its manifest has it
  std::vector<Use> uses;               // in the order of their numbers
  bool patched = false;                // a patch refers to the base file
  std::uint64_t largestOutput = 0;     // of those patches
  std::uint64_t work = 0;              // bytes read and made, to take the largest first

  // What it holds in memory while it runs: a base file that a patch refers
  // to, and the decoder's window, which is no larger than the output.
  std::uint64_t held() const { return patched ? static_cast<std::uint64_t>(base->Size) + 1 + largestOutput : 0; }
};

// What the lanes hold at once of base files and patch windows. A job may
// hold memory beside another's only while the two together stay within the
// largest job's need and a little more; otherwise it waits for the other to
// finish. A lane alone never waits.
class Holdings {
 public:
  static constexpr std::uint64_t kBeside = 8 * kMiB;

  explicit Holdings(std::uint64_t largest) : limit_(largest + kBeside) {}

  class Hold {
   public:
    Hold(Holdings& h, std::uint64_t bytes) : h_(h), bytes_(bytes) {
      std::unique_lock lock(h_.mutex_);
      h_.changed_.wait(lock, [&] { return h_.held_ == 0 || h_.held_ + bytes_ <= h_.limit_; });
      h_.held_ += bytes_;
    }
    ~Hold() {
      {
        std::lock_guard lock(h_.mutex_);
        h_.held_ -= bytes_;
      }
      h_.changed_.notify_all();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    Holdings& h_;
    std::uint64_t bytes_;
  };

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t held_ = 0;
  const std::uint64_t limit_;
};

// What every job of one rebuild shares.
struct Rebuild {
  const Delta& d;
  const std::string& appFolder;
  const std::string& stagingDir;
  Holdings& holdings;
};

// A whole entry, staged as staging stages any entry.
Error MakeWhole(const Rebuild& rb, const Use& use, Pipeline& pipeline) {
  const zip::Entry& e = rb.d.read.reader.entries()[rb.d.entryIndex.at(use.way->entry)];
  Staged staged;
  if (Error err = StageData(rb.d.read.reader, e, &rb.stagingDir, IsDeltaDocument, pipeline, staged)) return err;
  if (!Matches(staged.recorded, *use.target)) return Fail(std::string(msg::kIntegrity) + *use.key);
  return {};
}

// Copies only: the base file is never held whole. Each piece is hashed as it
// is read and written into every copy while the next is read; the proof of
// the base file is then the proof of every copy, whose recorded size and
// digest are the base file's. Nothing past the recorded size is written. A
// failure to write does not stop the reading: a base file that changed is
// reported as such whether or not its copies could be written, as if it had
// been read and proven before anything was written.
Error MakeCopies(const Rebuild& rb, const Task& t, Pipeline& pipeline, std::size_t& at) {
  platform::CheckedFile file;
  if (Error err = OpenInstalledFile(rb.appFolder, *t.from, static_cast<std::uint64_t>(t.base->Size), file)) return err;
  struct Copy {
    platform::NewFile file;
    Error err;
  };
  std::vector<Copy> copies(t.uses.size());
  for (std::size_t i = 0; i < t.uses.size(); ++i)
    copies[i].err = CreateStagedFile(rb.stagingDir, *t.uses[i].key, copies[i].file);
  const auto size = static_cast<std::uint64_t>(t.base->Size);
  std::uint64_t written = 0;
  if (Error err = ReadAndProve(file, *t.from, *t.base, pipeline, [&](std::span<const std::uint8_t> piece) {
        const auto keep = piece.first(static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - written)));
        written += keep.size();
        for (Copy& c : copies)
          if (!c.err) c.err = c.file.Write(keep);
      }))
    return err;
  for (std::size_t i = 0; i < t.uses.size(); ++i) {
    at = t.uses[i].number;
    if (!copies[i].err) copies[i].err = copies[i].file.Finish(platform::Flush::Skip);
    if (copies[i].err) return copies[i].err;
  }
  return {};
}

// A base file that patches refer to: held whole, read once, then each of its
// targets made from it in their order. Its proof runs beside the decoding of
// the first patch, which would otherwise wait for a second pass over the
// file's bytes; whatever the patch made or met, a base file that is not the
// one its manifest names is the failure reported, as if it had been proven
// first, and nothing is made from it after that patch until it is proven.
Error MakeFromHeldBase(const Rebuild& rb, const Task& t, Pipeline& pipeline, std::size_t& at) {
  const Holdings::Hold hold(rb.holdings, t.held());
  platform::CheckedFile file;
  if (Error err = OpenInstalledFile(rb.appFolder, *t.from, static_cast<std::uint64_t>(t.base->Size), file)) return err;
  const auto size = static_cast<std::size_t>(t.base->Size);
  // In the entry buffers' memory, which goes back to the system the moment
  // it is let go: from the heap, a lane's thread would keep it for its next
  // job, beside whatever the other lane holds.
  zip::Buffer bytes(size + 1);
  zip::MakeResident(bytes);
  std::size_t read = 0;
  if (Error err = ReadUntilFullOrEnd(file, bytes, read)) return err;
  file.Close();
  if (read != size) return FailQuoted(msg::kDeltaBaseChanged, *t.from);
  const std::span<const std::uint8_t> base(bytes.data(), size);
  HeldBaseProof proof(base, *t.from, *t.base);
  const auto& entries = rb.d.read.reader.entries();
  for (const Use& use : t.uses) {
    at = use.number;
    if (use.way->kind == Way::Kind::Copy) {
      if (Error err = proof.Verdict()) return err;
      if (Error err = WriteStagedFile(rb.stagingDir, *use.key, base)) return err;
      continue;
    }
    // The last use lets the base file go as soon as its patch is decoded,
    // once the proof no longer reads it.
    const std::function<void()> baseDone =
        &use == &t.uses.back() ? std::function<void()>([&bytes, &proof] {
          proof.Wait();
          bytes = zip::Buffer();
        })
                               : nullptr;
    Recorded made;
    Error patched;
    try {
      patched = ApplyPatch(rb.d.read.reader, entries[rb.d.entryIndex.at(use.way->entry)], base,
                           static_cast<std::uint64_t>(use.target->Size), rb.stagingDir, *use.key, pipeline,
                           baseDone, made);
    } catch (const std::bad_alloc&) {
      if (Error err = proof.Verdict()) return err;
      throw;
    }
    if (Error err = proof.Verdict()) return err;
    if (patched) return patched;
    if (!Matches(made, *use.target)) return Fail(std::string(msg::kIntegrity) + *use.key);
  }
  return {};
}

Error RunTask(const Rebuild& rb, const Task& t, Pipeline& pipeline, std::size_t& at) {
  at = t.uses.front().number;
  if (!t.from) return MakeWhole(rb, t.uses.front(), pipeline);
  if (t.patched) return MakeFromHeldBase(rb, t, pipeline, at);
  return MakeCopies(rb, t, pipeline, at);
}

// The recipe's target files as jobs: one for each base file used, with all
// its uses, and one for each whole entry.
std::vector<Task> PlanTasks(const Delta& d, const Manifest& base) {
  std::vector<Task> tasks;
  std::unordered_map<std::string_view, std::size_t> byBase;
  const auto& entries = d.read.reader.entries();
  std::size_t number = 0;
  for (const auto& [key, way] : d.recipe.files) {
    const Use use{number++, &key, &way, &d.manifest.Files.at(key)};
    const auto targetSize = static_cast<std::uint64_t>(use.target->Size);
    if (way.kind == Way::Kind::Whole) {
      Task& t = tasks.emplace_back();
      t.uses.push_back(use);
      t.work = entries[d.entryIndex.at(way.entry)].uncompressedSize;
      continue;
    }
    const auto [it, fresh] = byBase.emplace(way.from, tasks.size());
    if (fresh) {
      Task& t = tasks.emplace_back();
      t.from = &way.from;
      t.base = &base.Files.at(way.from);
      t.work = static_cast<std::uint64_t>(t.base->Size);
    }
    Task& t = tasks[it->second];
    t.uses.push_back(use);
    t.work += targetSize;
    if (way.kind == Way::Kind::Patch) {
      t.patched = true;
      t.largestOutput = std::max(t.largestOutput, targetSize);
    }
  }
  return tasks;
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

  if (Error err = platform::MakeDirectory(stagingDir)) return Error::wrap(msg::kStaging, err);

  // Two at a time, the largest first, and the failure reported is the one
  // that making the files one after the other in the recipe's order would
  // have met first.
  const std::vector<Task> tasks = PlanTasks(d, base);
  std::vector<std::size_t> order(tasks.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return tasks[a].work > tasks[b].work; });
  std::vector<std::size_t> taskOf(r.files.size());
  std::uint64_t largestHeld = 0;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    taskOf[tasks[i].uses.front().number] = i;
    largestHeld = std::max(largestHeld, tasks[i].held());
  }
  std::vector<std::size_t> numbers(order.size());
  std::transform(order.begin(), order.end(), numbers.begin(),
                 [&](std::size_t i) { return tasks[i].uses.front().number; });
  Holdings holdings(largestHeld);
  const Rebuild rb{d, appFolder, stagingDir, holdings};
  if (Error err = RunInLanes(numbers, [&](std::size_t number, Pipeline& pipeline, std::size_t& at) {
        return RunTask(rb, tasks[taskOf[number]], pipeline, at);
      }))
    return err;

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
