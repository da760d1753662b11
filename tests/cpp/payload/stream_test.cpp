// Entries are extracted piece by piece: large entries arrive whole and in
// order, and a file that cannot be written does not hide what is wrong with
// the entry's data.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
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
