// Entries are staged two at a time, the largest first, yet the failure
// reported is the one that staging them one by one, in the order of the
// directory, meets first. In each case the earlier entry is the smaller one,
// so that the later one is staged, or fails, first.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "internal/payload/payload.h"
#include "tests/cpp/ziptest/ziptest.h"

namespace volmar::payload {
namespace {

using ziptest::BuildZip;
using ziptest::TempDir;
using ziptest::TestEntry;
using ziptest::ValidPayload;

TestEntry Sized(std::string name, std::size_t size) {
  TestEntry e;
  e.name = std::move(name);
  e.data.resize(size);
  for (std::size_t i = 0; i < size; ++i) e.data[i] = static_cast<std::uint8_t>('a' + (i * 7 + i / 3) % 26);
  return e;
}

TestEntry DamagedCrc(TestEntry e) {
  e.crc = 0x01020304;
  return e;
}

// Refused when the entry is opened, by its local header's checks.
TestEntry UnsupportedMethod(TestEntry e) {
  e.method = 12;
  e.compressed = e.data;
  return e;
}

// Likewise: its local header names another file than the directory does.
TestEntry OtherLocalName(TestEntry e) {
  e.localName = e.name + "x";
  return e;
}

constexpr std::size_t kSmall = 1000;
constexpr std::size_t kBig = 3 << 20;

TEST(ExtractOrder, TheFirstFailureInTheDirectoryIsReported) {
  struct Case {
    const char* what;
    std::vector<TestEntry> extra;  // after the required files, before the manifest
    std::string want;              // "@" stands for the staging folder
  };
  TestEntry shorter = Sized("client/a.bin", kSmall);
  shorter.declaredSize = kSmall + 1;
  TestEntry longer = Sized("client/b.bin", kBig);
  longer.declaredSize = kBig - 1;
  TestEntry badName = Sized("client/b:.bin", kBig);
  const Case cases[] = {
      {"two damaged entries",
       {DamagedCrc(Sized("client/a.bin", kSmall)), DamagedCrc(Sized("client/b.bin", kBig))},
       R"(zip: "client/a.bin": checksum error)"},
      {"short data before long data", {shorter, longer},
       R"(zip: "client/a.bin": data is shorter than its declared size)"},
      {"damaged data before a name that is refused", {DamagedCrc(Sized("client/a.bin", kSmall)), badName},
       R"(zip: "client/a.bin": checksum error)"},
      {"an unsupported method before a name that is refused",
       {UnsupportedMethod(Sized("client/a.bin", kSmall)), badName},
       R"(zip: "client/a.bin": unsupported compression method)"},
      {"an unsupported method before damaged data",
       {UnsupportedMethod(Sized("client/a.bin", kSmall)), DamagedCrc(Sized("client/b.bin", kBig))},
       R"(zip: "client/a.bin": unsupported compression method)"},
      {"damaged data before an unsupported method",
       {DamagedCrc(Sized("client/a.bin", kSmall)), UnsupportedMethod(Sized("client/b.bin", kBig))},
       R"(zip: "client/a.bin": checksum error)"},
      {"a local header that names another file before damaged data",
       {OtherLocalName(Sized("client/a.bin", kSmall)), DamagedCrc(Sized("client/b.bin", kBig))},
       R"(zip: "client/a.bin": local header names another file)"},
      {"damaged data before a local header that names another file",
       {DamagedCrc(Sized("client/a.bin", kSmall)), OtherLocalName(Sized("client/b.bin", kBig))},
       R"(zip: "client/a.bin": checksum error)"},
      {"a file where a later entry needs a folder",
       {Sized("client/x", kSmall), Sized("client/x/y.bin", kBig)},
       "mkdir @/client/x: " + std::string(std::strerror(ENOTDIR))},
      {"a folder where a later entry needs a file",
       {Sized("client/x/y.bin", kSmall), Sized("client/x", kBig)},
       "open @/client/x: " + std::string(std::strerror(EISDIR))},
  };
  for (const auto& c : cases) {
    // Again and again, since the two lanes may interleave differently.
    for (int round = 0; round < 3; ++round) {
      TempDir t;
      Error err = ValidateAndExtract(BuildZip(ValidPayload(c.extra)), t / "payload");
      std::string want = c.want;
      if (const auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, t / "payload");
      ASSERT_TRUE(err) << c.what;
      EXPECT_EQ(err.text(), want) << c.what << ", round " << round;
      EXPECT_FALSE(ziptest::Exists(t / "payload/volmar-payload.json")) << c.what;
    }
  }
}

}  // namespace
}  // namespace volmar::payload
