// The proof of an installed release's files, as the launcher runs it before
// it takes a delta: every listed file by size and SHA-256, read in pieces,
// with the caller's check before each file and each piece.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/crypto/sha256.h"
#include "internal/payload/installed.h"
#include "tests/cpp/ziptest/ziptest.h"

namespace volmar::payload {
namespace {

using ziptest::Bytes;
using ziptest::TempDir;

void Write(const std::string& path, const Bytes& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// Files of several pieces each, and one of none.
struct Installed {
  TempDir dir;
  Manifest manifest;
  Installed() {
    const std::vector<std::pair<std::string, std::size_t>> files = {
        {"client/data/large.pak", 300000}, {"empty.txt", 0}, {"launcher/PlayerLauncher.ps1", 70000}};
    for (const auto& [path, size] : files) {
      Bytes bytes(size);
      for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + size);
      Write(dir / path, bytes);
      manifest.Files[path] = Spec{Sha256Hex(bytes), static_cast<std::int64_t>(size)};
    }
  }
};

// The caller's check runs often enough to end a long proof soon (at least
// once for each 64 KiB read), and its first failure ends the proof at once,
// with its own error, wherever it comes.
TEST(ProveInstalledFiles, TheCallersCheckRunsBeforeEachPieceAndEndsTheProof) {
  Installed installed;
  int calls = 0;
  ASSERT_FALSE(ProveInstalledFiles(installed.dir.path(), installed.manifest, [&] {
    ++calls;
    return Error{};
  }));
  EXPECT_GE(calls, 300000 / 65536 + 70000 / 65536 + 3);
  for (int stopAt = 1; stopAt <= calls; ++stopAt) {
    SCOPED_TRACE(stopAt);
    int made = 0;
    const Error e = ProveInstalledFiles(installed.dir.path(), installed.manifest, [&] {
      return ++made == stopAt ? Error::make("stopped") : Error{};
    });
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "stopped");
    EXPECT_EQ(made, stopAt) << "nothing more after the check failed";
  }
}

// What the proof refuses, in the words of the delta's own rebuild.
TEST(ProveInstalledFiles, EachFileIsProvenBySizeAndDigest) {
  struct Row {
    const char* name;
    std::function<void(Installed&)> change;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"one byte changed in the last piece",
       [](Installed& i) {
         Bytes b = ziptest::ReadFile(i.dir / "client/data/large.pak");
         b.back() ^= 1;
         Write(i.dir / "client/data/large.pak", b);
       },
       "delta base file changed: \"client/data/large.pak\""},
      {"a file missing", [](Installed& i) { std::filesystem::remove(i.dir / "empty.txt"); },
       "delta base file missing: \"empty.txt\""},
      {"a size below nothing", [](Installed& i) { i.manifest.Files["empty.txt"].Size = -1; },
       "delta base file changed: \"empty.txt\""},
      {"a path out of the folder", [](Installed& i) { i.manifest.Files["../outside"] = Spec{std::string(64, 'a'), 0}; },
       "delta base path \"../outside\": path traversal or unusual name"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Installed installed;
    row.change(installed);
    const Error e = ProveInstalledFiles(installed.dir.path(), installed.manifest, [] { return Error{}; });
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), row.expected);
  }
}

}  // namespace
}  // namespace volmar::payload
