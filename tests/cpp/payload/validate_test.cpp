// Validation without staging gives the verdict that staging gives, for every
// kind of refusal; where staging fails only because
// one entry's file stands in the way of another's folder, it fails at the
// same entry in words of its own.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "internal/payload/payload.h"
#include "tests/cpp/ziptest/ziptest.h"

namespace volmar::payload {
namespace {

using ziptest::BuildZip;
using ziptest::Bytes;
using ziptest::ListFiles;
using ziptest::ManifestFor;
using ziptest::Patterned;
using ziptest::RequiredFiles;
using ziptest::TempDir;
using ziptest::TestEntry;
using ziptest::ValidPayload;

// Unsigned 64-bit, so the product 80 * kMiB + 1 below is worked out as 83,886,081, one byte over
// the limit. Only the declared size is raised: the entry's data stays the five bytes of "small".
constexpr std::uint64_t kMiB = 1024 * 1024;

// A valid payload with a large entry last among the files (so that the lanes
// have two entries to share), changed by `change`.
Bytes Payload(const std::function<void(std::vector<TestEntry>&)>& change = {}) {
  // ValidPayload returns the required files, then these two extras, then the manifest. The second
  // extra is 3 << 20 = 3,145,728 bytes.
  auto entries = ValidPayload({TestEntry("client/small.txt", "small"), Patterned("client/big.bin", 3 << 20)});
  // The manifest entry is already built here, so it goes on describing the unchanged files. That
  // is why flipping one bit of big.bin ends in an integrity mismatch; a change that should get
  // past the manifest has to rebuild it. The test guards against an empty std::function, since
  // calling one throws.
  if (change) change(entries);
  return BuildZip(entries);
}

// Changes the entry named `name`.
std::function<void(std::vector<TestEntry>&)> Entry(const std::string& name, std::function<void(TestEntry&)> f) {
  // Both are captured by value, because the returned function is called after these parameters are
  // gone.
  return [name, f](std::vector<TestEntry>& entries) {
    // The name must match exactly. If no entry has it, nothing changes and nothing is reported
    // here; the case then shows up as a sound payload where a refusal was expected.
    for (auto& e : entries)
      if (e.name == name) f(e);
  };
}

// One expected text serves both calls, so a refusal that reads differently with and without
// staging fails the case. An Error that holds no failure has an empty text, which is how "" stands
// for success.
TEST(Validate, GivesTheVerdictOfStaging) {
  struct Case {
    const char* what;
    Bytes archive;
    std::string want;  // "" for a payload that passes
  };
  // Describes the required files alone. Put into a payload that also holds small.txt and big.bin,
  // it decodes well but lists two files too few, hence the inventory mismatch.
  const std::string good = ManifestFor(RequiredFiles());
  const Case cases[] = {
      {"a sound payload", Payload(), ""},
      {"no bytes", {}, "payload exceeds size limit"},
      {"not an archive", ziptest::ToBytes("MZ not a zip at all"), "zip: not a valid zip file"},
      {"one entry", BuildZip({TestEntry("volmar-payload.json", good)}), "invalid entry count"},
      {"a name with a space", Payload([](auto& e) { e.insert(e.begin(), TestEntry("client/a b", "x")); }),
       R"("client/a b": invalid entry name)"},
      {"a name twice in other case",
       Payload([](auto& e) { e.insert(e.begin() + 1, TestEntry("Client/Small.txt", "x")); }),
       R"(duplicate name: "client/small.txt")"},
      {"a folder entry", Payload(Entry("client/small.txt", [](TestEntry& e) { e.externalAttributes = 0x10; })),
       "payload contains directory/symlink/special file"},
      {"an entry declared over 80 MiB",
       Payload(Entry("client/small.txt", [](TestEntry& e) { e.declaredSize = 80 * kMiB + 1; })),
       "uncompressed size limit exceeded"},
      {"a damaged CRC-32 in the large entry",
       Payload(Entry("client/big.bin", [](TestEntry& e) { e.crc = 0x01020304; })),
       R"(zip: "client/big.bin": checksum error)"},
      {"a damaged CRC-32 in a stored entry",
       Payload(Entry("client/small.txt", [](TestEntry& e) {
         // Method 0 is "stored" in the ZIP format: the bytes are not deflated, so the wrong
         // checksum must be noticed without any inflating.
         e.method = 0;
         e.crc = 0x01020304;
       })),
       R"(zip: "client/small.txt": checksum error)"},
      {"data shorter than declared",
       Payload(Entry("client/big.bin", [](TestEntry& e) { e.declaredSize = e.data.size() + 1; })),
       R"(zip: "client/big.bin": data is shorter than its declared size)"},
      {"data longer than declared",
       Payload(Entry("client/big.bin", [](TestEntry& e) { e.declaredSize = e.data.size() - 1; })),
       R"(zip: "client/big.bin": data is longer than its declared size)"},
      {"an unknown method", Payload(Entry("client/small.txt", [](TestEntry& e) {
         e.method = 12;
         e.compressed = e.data;
       })),
       R"(zip: "client/small.txt": unsupported compression method)"},
      {"another name in the local header",
       Payload(Entry("client/big.bin", [](TestEntry& e) { e.localName = "client/big.exe"; })),
       R"(zip: "client/big.bin": local header names another file)"},
      {"no manifest", BuildZip(RequiredFiles()), "missing/large inventory"},
      {"a file that the manifest does not describe",
       Payload(Entry("client/big.bin", [](TestEntry& e) { e.data.back() ^= 1; })),
       "payload integrity mismatch: client/big.bin"},
      {"the manifest of another payload",
       Payload(Entry("volmar-payload.json", [&good](TestEntry& e) { e.data = ziptest::ToBytes(good); })),
       "inventory mismatch"},
      {"a manifest that does not decode", Payload(Entry("volmar-payload.json", [](TestEntry& e) {
         // This manifest also lists no files, yet the expected text is the decoding error:
         // decoding comes before the comparison with the inventory.
         e.data = ziptest::ToBytes(R"({"sequence": 1.5})");
       })),
       "manifest: cannot decode number 1.5 into sequence: expected a 64-bit integer"},
      {"no updater", Payload([](auto& e) {
         // The first required file is the updater. It goes before the manifest is rebuilt, so that
         // the new manifest agrees with what is left; otherwise the inventory mismatch would be
         // reported instead.
         e.erase(e.begin());
         // The range stops one short of the end because the last entry is the manifest, which does
         // not list itself.
         e.back() = TestEntry("volmar-payload.json", ManifestFor({e.begin(), e.end() - 1}));
       }),
       "missing updater"},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case, so that no file staged by an earlier one can affect the
    // result.
    TempDir t;
    const Error staged = ValidateAndExtract(c.archive, t / "payload");
    EXPECT_EQ(staged.text(), c.want) << c.what;
    Manifest manifest;
    // A mark that neither outcome leaves in place: success must replace it with 1, a refusal with
    // 0. A Validate that did not touch the manifest would fail both checks.
    manifest.Sequence = 99;
    const Error checked = Validate(c.archive, manifest);
    EXPECT_EQ(checked.text(), c.want) << c.what;
    if (c.want.empty()) {
      EXPECT_EQ(manifest.Project, "VOLMAR") << c.what;
      EXPECT_EQ(manifest.Sequence, 1) << c.what;
      EXPECT_EQ(manifest.LauncherVersion, "1.2.3") << c.what;
      // Three required files and the two extras; the manifest is not counted.
      EXPECT_EQ(manifest.Files.size(), 5u) << c.what;
      EXPECT_EQ(manifest.Files.at("client/big.bin").Size, 3 << 20) << c.what;
    } else {
      EXPECT_EQ(manifest.Sequence, 0) << c.what << ": a refused payload gives no manifest";
    }
  }
}

// Each case holds two texts, since the wording may differ while the entry at fault may not. For
// client/x followed by client/x/y.bin, staging fails making the folder client/x, and Validate
// names client/x/y.bin, the entry that needed it.
TEST(Validate, AFileInTheWayOfAFolderFailsAtTheEntryWhereStagingFails) {
  const auto with = [](std::vector<TestEntry> extra) { return BuildZip(ValidPayload(std::move(extra))); };
  TestEntry damaged = Patterned("client/x/y.bin", 3 << 20);
  damaged.crc = 0x01020304;
  // Placed ahead of the colliding pair. The earliest failure in the directory's order is reported,
  // so both calls must name a.bin and not the collision two entries later.
  TestEntry damagedBefore = Patterned("client/a.bin", 1000);
  damagedBefore.crc = 0x01020304;
  struct Case {
    const char* what;
    Bytes archive;
    std::string staged;   // "@" stands for the staging folder; "" for a payload that is staged
    std::string checked;
  };
  const Case cases[] = {
      {"a file where a later entry needs a folder",
       with({TestEntry("client/x", "x"), TestEntry("client/x/y.bin", "y")}),
       "mkdir @/client/x: " + std::string(std::strerror(ENOTDIR)),
       R"(path collides with another entry: "client/x/y.bin")"},
      {"a folder where a later entry needs a file",
       with({TestEntry("client/x/y.bin", "y"), TestEntry("client/x", "x")}),
       "open @/client/x: " + std::string(std::strerror(EISDIR)),
       R"(path collides with another entry: "client/x")"},
      // The reader's verdict on the entry comes before the failure to write it.
      {"a damaged entry that needs the file's place", with({TestEntry("client/x", "x"), damaged}),
       R"(zip: "client/x/y.bin": checksum error)", R"(zip: "client/x/y.bin": checksum error)"},
      {"a damaged entry before the collision",
       with({damagedBefore, TestEntry("client/x", "x"), TestEntry("client/x/y.bin", "y")}),
       R"(zip: "client/a.bin": checksum error)", R"(zip: "client/a.bin": checksum error)"},
      // Windows, where the setup program stages, takes both for one path; a
      // Linux file system does not.
      {"the same path in other letter case", with({TestEntry("Client/X", "x"), TestEntry("client/x/y.bin", "y")}),
       "", R"(path collides with another entry: "client/x/y.bin")"},
  };
  for (const Case& c : cases) {
    TempDir t;
    std::string staged = c.staged;
    // The temporary folder's path is known only now, so the table cannot hold it. "mkdir
    // @/client/x: ..." gets the real staging path in place of "@"; texts without the mark are
    // compared as they are.
    if (const auto at = staged.find('@'); at != std::string::npos) staged.replace(at, 1, t / "payload");
    EXPECT_EQ(ValidateAndExtract(c.archive, t / "payload").text(), staged) << c.what;
    Manifest manifest;
    EXPECT_EQ(Validate(c.archive, manifest).text(), c.checked) << c.what;
  }

  // A folder that takes the manifest's name: staging fails to write the
  // manifest, last of all.
  TempDir t;
  // The extra file needs a folder called volmar-payload.json, the very path at which the manifest
  // itself is to be written.
  const Bytes archive = with({TestEntry("volmar-payload.json/a.txt", "a")});
  EXPECT_TRUE(ValidateAndExtract(archive, t / "payload")) << "staged";
  // The three required files and a.txt are on disk: everything but the manifest was staged before
  // the failure.
  EXPECT_EQ(ListFiles(t / "payload").size(), 4u);
  Manifest manifest;
  EXPECT_EQ(Validate(archive, manifest).text(), R"(path collides with another entry: "volmar-payload.json")");
}

}  // namespace
}  // namespace volmar::payload
