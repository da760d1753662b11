// Extraction when memory runs out: every allocation that the pipeline, the
// lanes and the staging make is made to fail in turn. Each run must end with
// the out-of-memory failure, or succeed when the failing allocation was one
// that it can do without (a second thread) or lay beyond the run, and
// nothing may touch the caller's data afterwards.
//
// This binary replaces the global operator new with one that can be told to
// fail the n-th allocation from now, on whichever thread it happens, and
// takes the archive reader's buffers from it too.

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/crypto/sha256.h"
#include "internal/payload/background_digest.h"
#include "internal/payload/delta.h"
#include "internal/payload/payload.h"
#include "internal/payload/pipeline.h"
#include "internal/platform/files.h"
#include "internal/zip/zip.h"
#include "tests/cpp/ziptest/ziptest.h"

namespace {

// Allocations left before the failing one; 0 when none is to fail.
std::atomic<long> gCountdown{0};
std::atomic<long> gFailed{0};
std::atomic<std::size_t> gFailedSize{0};  // of the allocation that the countdown failed
// Every allocation of at least this many bytes fails; 0 when none is to.
std::atomic<std::size_t> gFailFrom{0};
// How many of those are let through first.
std::atomic<long> gFromLetThrough{0};

void* Allocate(std::size_t size) {
  const std::size_t from = gFailFrom.load();
  if (from != 0 && size >= from && gFromLetThrough.fetch_sub(1) <= 0) {
    ++gFailed;
    throw std::bad_alloc();
  }
  long left = gCountdown.load();
  while (left > 0 && !gCountdown.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 1) {
    ++gFailed;
    gFailedSize = size;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

namespace {
void* AllocateOrNull(std::size_t size) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

// Entry buffers and the pipeline's block come from operator new here, as in
// the Windows build, so that the countdown reaches them too; this program's
// definitions stand in for the library's, which maps large blocks straight
// from the system (a failure there is met under the address-space limits of
// tests/e2e/test_extract_memory_limits.py).
namespace volmar::zip::detail {
void* AllocateBuffer(std::size_t bytes) { return ::operator new(bytes); }
void FreeBuffer(void* p, std::size_t) noexcept { ::operator delete(p); }
}  // namespace volmar::zip::detail

namespace volmar::payload {
namespace {

using ziptest::BuildZip;
using ziptest::Patterned;
using ziptest::Bytes;
using ziptest::TempDir;
using ziptest::TestEntry;

constexpr std::size_t kKiB = 1024;

// Fails the n-th allocation from its construction on; stops at destruction.
class FailingAllocation {
 public:
  explicit FailingAllocation(long n) {
    gFailed = 0;
    gCountdown = n;
  }
  ~FailingAllocation() { gCountdown = 0; }
  bool fired() const { return gFailed.load() != 0; }
  std::size_t size() const { return gFailedSize.load(); }
};

// The pipeline's pieces are one block, taken with the first piece.
constexpr std::size_t kBlock = Pipeline::kPieces * Pipeline::kPieceSize;

// What the consumer of a run saw; on the heap, so that a consumer called
// after the run (the fault looked for) still has somewhere to count.
struct Seen {
  std::atomic<bool> runEnded{false};
  std::atomic<int> piecesAfterRun{0};
  std::atomic<std::uint64_t> bytes{0};
};

TEST(AllocationFailure, PipelineNeverLeavesAPieceInFlight) {
  const std::size_t size = 3 * Pipeline::kPieceSize + 100 * kKiB;  // four pieces, the last short
  const Bytes archive = BuildZip({Patterned("big.bin", size), TestEntry("small.txt", "x")});
  zip::Reader reader;
  ASSERT_FALSE(zip::Reader::Open(archive, reader));

  // One consumer, or two, each on a thread of its own, whose threads may
  // each fail to start.
  for (const bool alongside : {false, true}) {
    bool completed = false;
    bool blockFailed = false;
    for (long n = 1; !completed && n < 1000; ++n) {
      SCOPED_TRACE(std::string(alongside ? "two consumers" : "one consumer") + ", failing allocation " +
                   std::to_string(n));
      auto seen = std::make_shared<Seen>();
      auto seenAlongside = std::make_shared<Seen>();
      std::string outcome;
      {
        // Its thread starts at the first hand-over, and may fail to: the
        // pieces are then consumed here, and none may be left in flight.
        Pipeline pipeline;
        zip::EntryStream stream;
        ASSERT_FALSE(reader.OpenEntry(reader.entries()[0], stream));
        auto consumer = [](std::shared_ptr<Seen> s) {
          return Pipeline::Consumer([s](std::span<const std::uint8_t> piece) {
            if (s->runEnded) ++s->piecesAfterRun;
            // Slower than the reading side, so that pieces queue up.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            s->bytes += piece.size();
          });
        };
        const Pipeline::Consumer consume = consumer(seen);
        const Pipeline::Consumer consumeAlongside = consumer(seenAlongside);
        const Pipeline::Fill fill = [&stream](std::span<std::uint8_t> buf, std::size_t& got) {
          return stream.Read(buf, got);
        };
        std::uint64_t read = 0;
        FailingAllocation failing(n);
        try {
          const Error err = alongside ? pipeline.Run(fill, size, size + 1, consume, read, {}, consumeAlongside)
                                      : pipeline.Run(stream, size + 1, consume, read);
          outcome = err ? err.text() : "done";
        } catch (const std::bad_alloc&) {
          outcome = "bad_alloc";
        }
        seen->runEnded = true;
        seenAlongside->runEnded = true;
        completed = !failing.fired();
        blockFailed = blockFailed || (failing.fired() && failing.size() == kBlock);
        // Give a consumer that outlived the run time to show itself before the
        // pipeline's threads are joined.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
      EXPECT_EQ(seen->piecesAfterRun.load(), 0);
      EXPECT_EQ(seenAlongside->piecesAfterRun.load(), 0);
      if (completed || outcome == "done") {
        EXPECT_EQ(outcome, "done");
        EXPECT_EQ(seen->bytes.load(), size);
        EXPECT_EQ(seenAlongside->bytes.load(), alongside ? size : 0);
      } else {
        EXPECT_EQ(outcome, "bad_alloc");
      }
    }
    EXPECT_TRUE(completed) << "every allocation kept failing";
    EXPECT_TRUE(blockFailed) << "the pieces' block was never among the failing allocations";
  }
}

// Holds back the failing allocation while the test itself allocates.
class FailuresPaused {
 public:
  FailuresPaused() : left_(gCountdown.exchange(0)) {}
  ~FailuresPaused() { gCountdown = left_; }

 private:
  long left_;
};

// What reading an entry in small pieces gives: the bytes handed out, and the
// verdict, or "bad_alloc" when memory ran out and every later call to the
// stream kept throwing it. Only the stream's own allocations are made to
// fail.
struct StreamOutcome {
  Bytes bytes;
  std::string verdict;
};

StreamOutcome ReadEntry(const zip::Reader& reader, bool callerCrc, bool zlibOnly) {
  StreamOutcome o;
  std::vector<std::uint8_t> piece;
  {
    FailuresPaused paused;
    piece.resize(4 * kKiB);
    o.bytes.reserve(reader.entries()[0].uncompressedSize + piece.size());
    o.verdict.reserve(200);
  }
  // A caller may go on after std::bad_alloc; a few times in a row is taken as
  // the stream refusing to go on.
  int throwsInARow = 0;
  auto attempt = [&](auto&& call) -> bool {
    for (;;) {
      try {
        call();
        throwsInARow = 0;
        return true;
      } catch (const std::bad_alloc&) {
        if (++throwsInARow == 3) return false;
      }
    }
  };
  zip::EntryStream stream;
  Error err;
  if (!attempt([&] { err = reader.OpenEntry(reader.entries()[0], stream); })) o.verdict = "bad_alloc";
  if (err || !o.verdict.empty()) {
    FailuresPaused paused;
    if (err) o.verdict = err.text();
    return o;
  }
  if (callerCrc) stream.LeaveCrcToCaller();
  if (zlibOnly) stream.ReadWithZlibOnly();
  std::uint32_t crc = 0;
  for (;;) {
    std::size_t n = 0;
    if (!attempt([&] { err = stream.Read(piece, n); })) {
      o.verdict = "bad_alloc";
      return o;
    }
    o.bytes.insert(o.bytes.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
    crc = zip::Crc32(crc, std::span(piece).first(n));
    if (err || n == 0) break;
  }
  if (!err && callerCrc && !attempt([&] { err = stream.CheckCrc(crc); })) {
    o.verdict = "bad_alloc";
    return o;
  }
  FailuresPaused paused;
  o.verdict = err ? err.text() : "done";
  return o;
}

TEST(AllocationFailure, AnEntryStreamThatRanOutOfMemoryNeverHandsOutOtherBytesOrVerdicts) {
  // Sound, and damaged in ways that the reader hands over to zlib after many
  // reads, so that memory runs out both while the fast inflater reads and
  // while zlib reads everything again.
  const TestEntry sound = Patterned("f.bin", 300 * kKiB);
  TestEntry wrongCrc = sound;
  wrongCrc.crc = 0x12345678;
  TestEntry shorter = sound;
  shorter.declaredSize = sound.data.size() + 1;
  for (const TestEntry& e : {sound, wrongCrc, shorter}) {
    const Bytes archive = BuildZip({e});
    zip::Reader reader;
    ASSERT_FALSE(zip::Reader::Open(archive, reader));
    for (bool callerCrc : {false, true}) {
      const StreamOutcome want = ReadEntry(reader, callerCrc, true);
      bool completed = false;
      for (long n = 1; !completed && n < 200; ++n) {
        SCOPED_TRACE("declared " + std::to_string(e.declaredSize.value_or(e.data.size())) +
                     (e.crc ? ", CRC-32 differs" : "") + (callerCrc ? ", CRC-32 by the caller" : "") +
                     ", failing allocation " + std::to_string(n));
        StreamOutcome got;
        {
          FailingAllocation failing(n);
          got = ReadEntry(reader, callerCrc, false);
          completed = !failing.fired();
        }
        if (got.verdict == "bad_alloc") {
          // Whatever came before is what zlib hands out.
          ASSERT_LE(got.bytes.size(), want.bytes.size());
          EXPECT_TRUE(std::equal(got.bytes.begin(), got.bytes.end(), want.bytes.begin()));
        } else {
          EXPECT_EQ(got.verdict, want.verdict);
          EXPECT_TRUE(got.bytes == want.bytes);
        }
      }
      EXPECT_TRUE(completed);
    }
  }
}

// Sizes of every file under `dir`.
std::map<std::string, std::uintmax_t> Sizes(const std::string& dir) {
  std::map<std::string, std::uintmax_t> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) out[it->path().string()] = it->file_size();
  return out;
}

// Stages into a fresh folder with each allocation in turn made to fail, until
// none does: each run succeeds (`staged` checks the folder) or fails for want
// of memory, leaving no manifest and writing nothing once it has returned. A
// lane, a pipeline or a stage whose thread cannot be had works without it.
struct Sweep {
  long failures = 0;
  bool completed = false;
  bool blockFailed = false;  // the pieces' block was among the failing allocations
};
Sweep SweepAllocations(const std::function<Error(const std::string& staging)>& stage,
                       const std::function<void(const std::string& staging)>& staged) {
  Sweep sweep;
  for (long n = 1; !sweep.completed && n < 5000; ++n) {
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    TempDir t;
    const std::string staging = t / "payload";
    std::string outcome;
    {
      FailingAllocation failing(n);
      const Error err = stage(staging);
      outcome = err ? err.text() : "done";
      sweep.completed = !failing.fired();
      sweep.blockFailed = sweep.blockFailed || (failing.fired() && failing.size() == kBlock);
    }
    if (outcome == "done") {
      staged(staging);
      continue;
    }
    ++sweep.failures;
    // The manifest's decoder names itself.
    EXPECT_TRUE(outcome == "out of memory" || outcome == "manifest: out of memory") << outcome;
    // A staging folder with its manifest is a complete one.
    EXPECT_FALSE(ziptest::Exists(staging + "/" + std::string(kManifestName)));
    // Nothing is written once the failure has been returned.
    const auto before = Sizes(staging);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Sizes(staging), before);
  }
  EXPECT_TRUE(sweep.completed) << "every allocation kept failing";
  EXPECT_GT(sweep.failures, 10);
  return sweep;
}

TEST(AllocationFailure, EveryFailedAllocationOfAnExtractionIsReportedAsOutOfMemory) {
  // Two large entries, so that both lanes stream pieces at once, and small
  // ones handled on the caller's side of each pipeline.
  const auto entries = ziptest::ValidPayload(
      {Patterned("client/a.bin", 5 * Pipeline::kPieceSize + 1), Patterned("client/b.bin", 3 * Pipeline::kPieceSize + 7),
       TestEntry("client/c.txt", "small")});
  const Bytes archive = BuildZip(entries);
  const Sweep sweep = SweepAllocations([&](const std::string& staging) { return ValidateAndExtract(archive, staging); },
                                       [&](const std::string& staging) {
                                         EXPECT_EQ(ziptest::ListFiles(staging).size(), entries.size());
                                       });
  EXPECT_TRUE(sweep.blockFailed) << "the pieces' block was never among the failing allocations";
}

// A patch as the delta maker makes one: the base file as the prefix.
Bytes MakePatch(const Bytes& base, const Bytes& target) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_refPrefix(c, base.data(), base.size())));
  Bytes out(ZSTD_compressBound(target.size()));
  const std::size_t n = ZSTD_compress2(c, out.data(), out.size(), target.data(), target.size());
  EXPECT_FALSE(ZSTD_isError(n));
  ZSTD_freeCCtx(c);
  out.resize(n);
  return out;
}

void WriteTo(const std::string& path, const Bytes& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_FALSE(platform::WriteNewFile(path, {reinterpret_cast<const char*>(bytes.data()), bytes.size()},
                                      platform::Flush::Skip));
}

TEST(AllocationFailure, EveryFailedAllocationOfADeltaRebuildIsReportedAsOutOfMemory) {
  // A base file patched, one copied to two places, a file left unchanged
  // and one carried whole: every kind of job, two at a time, several pieces
  // each.
  TempDir home;
  const std::string app = home / "app";
  std::vector<TestEntry> base = ziptest::RequiredFiles();
  base.push_back(Patterned("client/pack.bin", 5 * Pipeline::kPieceSize + 3));
  base.push_back(Patterned("client/moved.bin", 3 * Pipeline::kPieceSize + 1));
  std::vector<TestEntry> target;
  for (const TestEntry& e : base)
    if (e.name != "client/moved.bin") target.push_back(e);
  for (TestEntry& e : target)
    if (e.name == "client/pack.bin")
      for (std::size_t i = 0; i < e.data.size(); i += 100000) e.data[i] ^= 0x5a;
  for (const char* to : {"client/a/moved.bin", "client/b/moved.bin"}) {
    target.push_back(base.back());
    target.back().name = to;
  }
  target.push_back(Patterned("client/new.bin", 2 * Pipeline::kPieceSize + 9));
  for (const TestEntry& e : base) WriteTo(app + "/" + e.name, e.data);
  const std::string baseManifest = ziptest::ManifestFor(base, 7);
  WriteTo(app + "/" + std::string(kManifestName), ziptest::ToBytes(baseManifest));

  const std::string manifest = ziptest::ManifestFor(target, 8);
  const auto find = [](const std::vector<TestEntry>& in, const std::string& name) -> const Bytes& {
    for (const TestEntry& e : in)
      if (e.name == name) return e.data;
    throw std::logic_error(name);
  };
  const std::string recipe =
      "{\"base\": {\"identity\": \"" + Sha256Hex(ziptest::ToBytes(baseManifest)) +
      "\", \"sequence\": 7}, \"files\": {"
      "\"client/a/moved.bin\": {\"copy\": \"client/moved.bin\"}, "
      "\"client/b/moved.bin\": {\"copy\": \"client/moved.bin\"}, "
      "\"client/new.bin\": {\"whole\": \"client/new.bin\"}, "
      "\"client/pack.bin\": {\"from\": \"client/pack.bin\", \"patch\": \"volmar-delta/1.zst\"}}, "
      "\"kind\": \"delta\", \"project\": \"VOLMAR\", \"schema\": 1, \"target\": {\"identity\": \"" +
      Sha256Hex(ziptest::ToBytes(manifest)) + "\", \"sequence\": 8}}";
  TestEntry patch("volmar-delta/1.zst", "");
  patch.data = MakePatch(find(base, "client/pack.bin"), find(target, "client/pack.bin"));
  patch.method = 0;
  const Bytes archive = BuildZip({TestEntry(std::string(kManifestName), manifest),
                                  TestEntry(std::string(kDeltaRecipeName), recipe), patch,
                                  Patterned("client/new.bin", 2 * Pipeline::kPieceSize + 9)});

  const Sweep sweep = SweepAllocations([&](const std::string& staging) { return RebuildDelta(archive, app, staging); },
                                       [&](const std::string& staging) {
                                         for (const TestEntry& e : target)
                                           EXPECT_EQ(ziptest::ReadFile(staging + "/" + e.name), e.data) << e.name;
                                         EXPECT_EQ(ziptest::ReadFile(staging + "/" + std::string(kManifestName)),
                                                   ziptest::ToBytes(manifest));
                                       });
  EXPECT_TRUE(sweep.blockFailed) << "the pieces' block was never among the failing allocations";
}

// A digest whose thread cannot be had is taken on the caller's thread: the
// same digest, never a failure. Only the hash object itself may run out.
TEST(AllocationFailure, ADigestWithoutItsThreadIsTakenOnTheCallersThread) {
  const Bytes bytes = Patterned("x", 3 * Pipeline::kPieceSize + 5).data;
  const std::string want = Sha256Hex(bytes);
  bool completed = false, fellBack = false;
  for (long n = 1; !completed && n < 50; ++n) {
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    std::string got;
    bool fired = false;
    {
      FailingAllocation failing(n);
      try {
        BackgroundDigest digest(bytes);
        fired = failing.fired();
        got = ToHex(digest.Digest());
      } catch (const std::bad_alloc&) {
        got = "bad_alloc";
      }
      completed = !failing.fired();
    }
    if (got == "bad_alloc") continue;  // the hash object: nothing was started
    EXPECT_EQ(got, want);
    fellBack = fellBack || fired;
  }
  EXPECT_TRUE(completed);
  EXPECT_TRUE(fellBack) << "no failing allocation left the digest without its thread";
}

// The pipeline's block not to be had while a patched base file is proven
// beside its patch's decoding: out of memory, unless the base file changed,
// which is then the failure, as when it was proven before anything else.
TEST(AllocationFailure, ABaseFileThatChangedIsTheFailureWhenItsPatchRunsOutOfMemory) {
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "the base file changed in place" : "the base file as installed");
    TempDir home;
    const std::string app = home / "app";
    // The patched file first in the recipe's order; the others are left out
    // of it, unchanged, and copied in jobs of their own.
    std::vector<TestEntry> base = ziptest::RequiredFiles();
    base.push_back(Patterned("client/a-pack.bin", 5 * Pipeline::kPieceSize + 3));
    std::vector<TestEntry> target = base;
    for (std::size_t i = 0; i < target.back().data.size(); i += 100000) target.back().data[i] ^= 0x5a;
    for (const TestEntry& e : base) WriteTo(app + "/" + e.name, e.data);
    const std::string baseManifest = ziptest::ManifestFor(base, 7);
    WriteTo(app + "/" + std::string(kManifestName), ziptest::ToBytes(baseManifest));
    if (changed) {
      Bytes b = base.back().data;
      b[b.size() / 2] ^= 1;
      std::filesystem::remove(app + "/client/a-pack.bin");
      WriteTo(app + "/client/a-pack.bin", b);
    }
    const std::string manifest = ziptest::ManifestFor(target, 8);
    const std::string recipe =
        "{\"base\": {\"identity\": \"" + Sha256Hex(ziptest::ToBytes(baseManifest)) +
        "\", \"sequence\": 7}, \"files\": {"
        "\"client/a-pack.bin\": {\"from\": \"client/a-pack.bin\", \"patch\": \"volmar-delta/1.zst\"}}, "
        "\"kind\": \"delta\", \"project\": \"VOLMAR\", \"schema\": 1, \"target\": {\"identity\": \"" +
        Sha256Hex(ziptest::ToBytes(manifest)) + "\", \"sequence\": 8}}";
    TestEntry patch("volmar-delta/1.zst", "");
    patch.data = MakePatch(base.back().data, target.back().data);
    patch.method = 0;
    const Bytes archive = BuildZip({TestEntry(std::string(kManifestName), manifest),
                                    TestEntry(std::string(kDeltaRecipeName), recipe), patch});
    // The delta's own documents take blocks too: the first few are let
    // through, so that the later ones fail, the patch's among them.
    bool patchFailed = false;
    for (long through = 0; through < 8; ++through) {
      SCOPED_TRACE("blocks let through " + std::to_string(through));
      TempDir t;
      std::string outcome;
      {
        gFailed = 0;
        gFromLetThrough = through;
        gFailFrom = kBlock;
        const Error err = RebuildDelta(archive, app, t / "payload");
        gFailFrom = 0;
        outcome = err ? err.text() : "done";
      }
      EXPECT_FALSE(ziptest::Exists(t / "payload" + "/" + std::string(kManifestName)) && outcome != "done");
      if (gFailed.load() == 0) {
        EXPECT_EQ(outcome, changed ? "delta base file changed: \"client/a-pack.bin\"" : "done");
        continue;
      }
      // Before the base file is read, running out of memory is the failure;
      // from then on, a base file that changed is.
      if (changed && outcome == "delta base file changed: \"client/a-pack.bin\"") {
        patchFailed = true;
        continue;
      }
      EXPECT_EQ(outcome, "out of memory");
    }
    if (changed) {
      EXPECT_TRUE(patchFailed) << "no failing block lay in the changed base file's patch";
    }
  }
}

TEST(AllocationFailure, AFileIsNotCreatedWhenMemoryRunsOutBeforeItCanBeWritten) {
  // The manifest is written last, so that a staging folder holding one is
  // complete: running out of memory on the way must not leave it behind.
  const std::string text = "{}";
  bool completed = false;
  for (long n = 1; !completed && n < 100; ++n) {
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    TempDir t;
    const std::string path = t / "file.json";
    bool threw = false;
    Error err;
    {
      FailingAllocation failing(n);
      try {
        err = platform::WriteNewFile(path, text, platform::Flush::Skip);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      completed = !failing.fired();
    }
    if (completed) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(ziptest::ReadFile(path), ziptest::ToBytes(text));
    } else {
      EXPECT_TRUE(threw);
      EXPECT_FALSE(ziptest::Exists(path));
    }
  }
  EXPECT_TRUE(completed);
}

}  // namespace
}  // namespace volmar::payload
