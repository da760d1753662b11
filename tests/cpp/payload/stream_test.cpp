// Entries are extracted piece by piece: large entries arrive whole and in
// order, and a file that cannot be written does not hide what is wrong with
// the entry's data.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/payload/payload.h"
#include "internal/payload/pipeline.h"
#include "internal/zip/zip.h"
#include "tests/cpp/ziptest/ziptest.h"

namespace volmar::payload {
namespace {

using ziptest::BuildZip;
using ziptest::Patterned;
using ziptest::Bytes;
using ziptest::TempDir;
using ziptest::TestEntry;
using ziptest::ValidPayload;

constexpr std::size_t kMiB = 1024 * 1024;

TEST(ExtractStreaming, LargeEntriesArriveWholeAndInOrder) {
  // Sizes around multiples of any plausible piece size, stored and deflated.
  for (std::uint16_t method : {0, 8}) {
    TempDir t;
    std::vector<TestEntry> extra;
    for (std::size_t size : {std::size_t{256} << 10, (std::size_t{256} << 10) + 1, kMiB - 1, 2 * kMiB + 17})
      extra.push_back(Patterned("client/f" + std::to_string(size) + ".bin", size, method));
    auto entries = ValidPayload(extra);
    Error err = ValidateAndExtract(BuildZip(entries), t / "payload");
    ASSERT_FALSE(err) << method << ": " << err.text();
    for (const auto& e : extra) EXPECT_EQ(ziptest::ReadFile(t / ("payload/" + e.name)), e.data) << e.name;
  }
}

// While the other lanes keep every other core busy, handing pieces to a
// second thread only adds its cost: they are consumed where they are read.
// Once a core comes free, the rest of the entry goes to the second thread,
// still in order.
TEST(ExtractStreaming, PiecesGoToTheSecondThreadOnlyOnceACoreIsSpare) {
  const std::size_t size = 6 * Pipeline::kPieceSize + 5;
  const TestEntry entry = Patterned("big.bin", size);
  const Bytes archive = BuildZip({entry});
  zip::Reader reader;
  ASSERT_FALSE(zip::Reader::Open(archive, reader));
  std::atomic<bool> spare{false};
  Pipeline pipeline([&spare] { return spare.load(); });
  zip::EntryStream stream;
  ASSERT_FALSE(reader.OpenEntry(reader.entries()[0], stream));
  Bytes seen;
  std::vector<std::thread::id> threads;
  const Pipeline::Consumer consume = [&](std::span<const std::uint8_t> piece) {
    seen.insert(seen.end(), piece.begin(), piece.end());
    threads.push_back(std::this_thread::get_id());
    if (threads.size() == 2) spare = true;  // the other lane has just run out of work
  };
  std::uint64_t read = 0;
  ASSERT_FALSE(pipeline.Run(stream, size + 1, consume, read));
  EXPECT_EQ(read, size);
  EXPECT_EQ(seen, entry.data);
  ASSERT_EQ(threads.size(), 7u);
  const std::thread::id caller = std::this_thread::get_id();
  EXPECT_EQ(threads[0], caller);
  EXPECT_EQ(threads[1], caller);
  for (std::size_t i = 2; i < threads.size(); ++i) EXPECT_NE(threads[i], caller) << "piece " << i;
}

// Bytes from elsewhere than an entry, filled in place where they stay, go to
// a consumer and to another alongside it, each on a thread of its own, each
// piece in order; an exception of either is thrown again once both are done.
TEST(ExtractStreaming, TwoConsumersSeeEveryPieceInPlaceAndInOrderEachOnItsOwnThread) {
  const Bytes data = Patterned("f.bin", 6 * Pipeline::kPieceSize + 5).data;
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "the one alongside throws" : "both consume every piece");
    Pipeline pipeline;
    std::size_t at = 0;
    const Pipeline::Fill fill = [&](std::span<std::uint8_t> buf, std::size_t& n) -> Error {
      n = std::min(buf.size(), data.size() - at);
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), n, buf.begin());
      at += n;
      return {};
    };
    Bytes into(data.size() + 1);
    struct Seen {
      Bytes bytes;
      std::vector<std::thread::id> threads;
      bool inPlace = true;
    };
    Seen first, second;
    std::atomic<bool> runEnded{false}, calledAfterRun{false};
    auto consumer = [&](Seen& seen, bool mayThrow) {
      return [&, mayThrow](std::span<const std::uint8_t> piece) {
        if (runEnded) calledAfterRun = true;
        seen.inPlace = seen.inPlace && piece.data() == into.data() + seen.bytes.size();
        seen.bytes.insert(seen.bytes.end(), piece.begin(), piece.end());
        seen.threads.push_back(std::this_thread::get_id());
        if (mayThrow && seen.threads.size() == 3) throw std::runtime_error("alongside gave up");
      };
    };
    std::uint64_t read = 0;
    std::string outcome = "done";
    try {
      if (Error err = pipeline.Run(fill, data.size(), data.size() + 1, consumer(first, false), read, into,
                                   consumer(second, throws)))
        outcome = err.text();
    } catch (const std::runtime_error& e) {
      outcome = e.what();
    }
    runEnded = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(calledAfterRun);
    EXPECT_EQ(read, data.size());
    EXPECT_EQ(first.bytes, data);
    EXPECT_TRUE(first.inPlace);
    EXPECT_TRUE(second.inPlace);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), into.begin()));
    if (throws) {
      EXPECT_EQ(outcome, "alongside gave up");
    } else {
      EXPECT_EQ(outcome, "done");
      EXPECT_EQ(second.bytes, data);
    }
    // A core is taken to be free: both threads take the pieces from the first.
    const std::thread::id caller = std::this_thread::get_id();
    ASSERT_FALSE(first.threads.empty());
    ASSERT_FALSE(second.threads.empty());
    for (const auto& id : first.threads) EXPECT_EQ(id, first.threads.front());
    for (const auto& id : second.threads) EXPECT_EQ(id, second.threads.front());
    EXPECT_NE(first.threads.front(), caller);
    EXPECT_NE(second.threads.front(), caller);
    EXPECT_NE(first.threads.front(), second.threads.front());
  }
}

// Files beyond `bytes` cannot grow while it lives: writes fail with EFBIG,
// as on a full disk, part-way through an entry.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit r = old_;
    r.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &r) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = nullptr;
  bool ok_ = false;
};

struct FailureCase {
  const char* what;
  void (*change)(TestEntry&);
  std::string want;  // empty: the write failure itself
};

// What can be wrong with the data of the entry `name`, and the reader's text for it.
std::vector<FailureCase> DataCases(const std::string& name) {
  const std::string quoted = "zip: \"" + name + "\": ";
  return {
      {"clean data", [](TestEntry&) {}, ""},
      {"damaged CRC", [](TestEntry& e) { e.crc = 0x01020304; }, quoted + "checksum error"},
      {"data longer than declared", [](TestEntry& e) { e.declaredSize = e.data.size() - 1; },
       quoted + "data is longer than its declared size"},
      {"data shorter than declared", [](TestEntry& e) { e.declaredSize = e.data.size() + 1; },
       quoted + "data is shorter than its declared size"},
  };
}

TEST(ExtractStreaming, WriteFailurePartWayReportsTheEntrysDataFailureFirst) {
  for (const auto& c : DataCases("client/big.bin")) {
    for (std::uint16_t method : {0, 8}) {
      TempDir t;
      TestEntry big = Patterned("client/big.bin", 4 * kMiB + 3, method);
      auto entries = ValidPayload({big});
      for (auto& e : entries)
        if (e.name == big.name) c.change(e);
      const Bytes archive = BuildZip(entries);
      Error err;
      {
        FileSizeLimit limit(kMiB);
        ASSERT_TRUE(limit.ok());
        err = ValidateAndExtract(archive, t / "payload");
      }
      ASSERT_TRUE(err) << c.what;
      if (c.want.empty()) {
        EXPECT_EQ(err.text(), "write " + (t / "payload/client/big.bin") + ": " + std::strerror(EFBIG)) << c.what;
        EXPECT_EQ(err.systemCode(), static_cast<std::uint32_t>(EFBIG)) << c.what;
      } else {
        EXPECT_EQ(err.text(), c.want) << c.what << ", method " << method;
      }
      EXPECT_FALSE(ziptest::Exists(t / "payload/volmar-payload.json")) << c.what;
    }
  }
}

TEST(ExtractStreaming, ParentThatCannotBeCreatedReportsTheEntrysDataFailureFirst) {
  for (const auto& c : DataCases("client/big.bin/inner")) {
    TempDir t;
    // "client/big.bin" is a file, so "client/big.bin/inner" cannot get its parent.
    TestEntry blocker("client/big.bin", "a file where a folder is wanted");
    TestEntry inner = Patterned("client/big.bin/inner", kMiB + 5, 8);
    auto entries = ValidPayload({blocker, inner});
    for (auto& e : entries)
      if (e.name == inner.name) c.change(e);
    Error err = ValidateAndExtract(BuildZip(entries), t / "payload");
    ASSERT_TRUE(err) << c.what;
    const std::string want =
        c.want.empty() ? "mkdir " + (t / "payload/client/big.bin") + ": " + std::strerror(ENOTDIR) : c.want;
    EXPECT_EQ(err.text(), want) << c.what;
  }
}

}  // namespace
}  // namespace volmar::payload
