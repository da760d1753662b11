/*
 * Runs payload extraction against zip archives built in memory and checks both the exact error
 * text and the files left on disk. A test starts from a well-formed payload, bends one thing such
 * as a name, a header field or the manifest text, and extracts into a fresh temporary directory.
 * Together the expectations pin the order of work: archive length is tested before the staging
 * directory is made, entries are extracted next, and the manifest is checked and written only
 * after them. A failed run leaves the files staged so far in place, so the staged list shows how
 * far extraction got.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "internal/payload/payload.h"
#include "internal/payload/staging.h"
#include "internal/platform/files.h"
#include "tests/cpp/ziptest/ziptest.h"

namespace volmar::payload {
namespace {

using ziptest::BuildZip;
using ziptest::Bytes;
using ziptest::ListFiles;
using ziptest::ManifestFor;
using ziptest::RequiredFiles;
using ziptest::TempDir;
using ziptest::TestEntry;
using ziptest::ValidPayload;

// The 64-bit type carries into every product below, so sizes such as 250 * kMiB are compared
// without sign or width mismatches.
constexpr std::uint64_t kMiB = 1024 * 1024;

// The fixture names the staging directory but does not create it, because extraction makes it and
// refuses one that exists. Table tests therefore open a new TempDir for each case instead of
// sharing this one.
class Extract : public ::testing::Test {
 protected:
  // Must be declared before staging, whose initialiser uses it; members are initialised in
  // declaration order.
  TempDir tmp;
  std::string staging = tmp / "payload";

  // A true Error means failure, so ASSERT_FALSE(Run(...)) reads as "extraction succeeded". Once a
  // call gets past the length test the staging directory exists, and a second call in the same
  // test would fail on mkdir.
  Error Run(const Bytes& archive) { return ValidateAndExtract(archive, staging); }
  Error Run(const std::vector<TestEntry>& entries) { return Run(BuildZip(entries)); }
  std::vector<std::string> Staged() { return ListFiles(staging); }
};

// Sorted because the result is compared element by element with the staged list, while archive
// order is free to differ.
std::vector<std::string> NamesOf(const std::vector<TestEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

// Replaces the manifest entry of a payload with `text`.
std::vector<TestEntry> WithManifest(std::vector<TestEntry> entries, const std::string& text) {
  // Changes the entry in place, so its position in the archive stays the same. A list without a
  // manifest entry comes back unchanged.
  for (auto& e : entries)
    if (e.name == "volmar-payload.json") e.data = ziptest::ToBytes(text);
  return entries;
}

// Only the first occurrence is replaced. A missing pattern fails the test but does not abort it:
// the text returns unchanged, since passing npos on to replace would throw. This catches a change
// in the manifest layout that would otherwise turn a case into a test of the unmodified manifest.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST_F(Extract, ValidPayloadIsStagedExactly) {
  // Covers nested folders that extraction has to create, a file of 200000 bytes and one of zero
  // bytes.
  auto entries = ValidPayload({TestEntry("client/deep/er/file.dat", std::string(200000, 'd')),
                               TestEntry("vendor/empty.txt", "")});
  ASSERT_FALSE(Run(entries));
  EXPECT_EQ(Staged(), NamesOf(entries));
  for (const auto& e : entries) EXPECT_EQ(ziptest::ReadFile(staging + "/" + e.name), e.data) << e.name;
  // Owner-only directory and owner read/write files.
  struct stat st;
  ASSERT_EQ(stat(staging.c_str(), &st), 0);
  // All nine permission bits are compared here, so any group or other access on the directory
  // fails.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((staging + "/launcher/PlayerLauncher.ps1").c_str(), &st), 0);
  // Only the two owner bits are masked in: a mode of 0644 gives 0600 and passes, while 0400 fails.
  EXPECT_EQ(st.st_mode & 0600, 0600u);
}

TEST_F(Extract, ManifestIsCarriedByteForByte) {
  auto entries = RequiredFiles();
  // Unusual but valid layout: member order, letter case, extra members.
  std::string manifest = ManifestFor(entries, 9);
  manifest = Replace(manifest, "\"schema\"", "\"SCHEMA\"");
  // Matches the first line break after a brace, so it relies on the generated manifest using CRLF
  // line ends.
  manifest = Replace(manifest, "{\r\n", "{ \"comment\": {\"x\": [1, 2]},\r\n");
  entries.push_back(TestEntry("volmar-payload.json", manifest));
  ASSERT_FALSE(Run(entries));
  // Comparing raw bytes rules out parsing and writing the manifest anew, which could lose the
  // extra member or the capitals of the key.
  EXPECT_EQ(ziptest::ReadFile(staging + "/volmar-payload.json"), ziptest::ToBytes(manifest));
}

TEST_F(Extract, ArchiveLengthLimits) {
  // The lengths just outside the range, 0 and 115343361 bytes. Both can share the fixture's
  // directory because a refused length leaves nothing behind.
  for (std::size_t size : {std::size_t{0}, std::size_t{110 * kMiB + 1}}) {
    Bytes archive(size, 0);
    Error err = Run(archive);
    EXPECT_EQ(err.text(), "payload exceeds size limit") << size;
    EXPECT_FALSE(ziptest::Exists(staging)) << "staging must not be created";
  }
  // One byte and exactly 110 MiB pass the length test and reach the reader.
  for (std::size_t size : {std::size_t{1}, std::size_t{110 * kMiB}}) {
    TempDir t;
    Bytes archive(size, 0);
    // The archive is all zeros, so getting the reader's message proves that the length test let it
    // through.
    Error err = ValidateAndExtract(archive, t / "payload");
    EXPECT_EQ(err.text(), "zip: not a valid zip file") << size;
    EXPECT_TRUE(ziptest::Exists(t / "payload"));
  }
}

TEST_F(Extract, StagingDirectoryProblems) {
  // Occupies the path beforehand, so the mkdir inside extraction fails with EEXIST even though the
  // directory is empty.
  ASSERT_EQ(mkdir(staging.c_str(), 0700), 0);
  Error err = Run(ValidPayload());
  // rfind with position 0 matches only at the start, making this a prefix test that leaves the
  // system's own wording open.
  EXPECT_EQ(err.text().rfind("staging: mkdir " + staging + ": ", 0), 0u) << err.text();
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.systemCode(), static_cast<std::uint32_t>(EEXIST));

  // The parent is absent, and extraction creates just the last folder of the path, so this fails
  // as well.
  err = ValidateAndExtract(BuildZip(ValidPayload()), tmp / "missing/payload");
  EXPECT_EQ(err.text().rfind("staging: mkdir ", 0), 0u) << err.text();
}

// Every staged file takes a new name in a new folder: a second file of a name
// already staged is refused, whichever way it is written, and the first one
// keeps its bytes.
TEST_F(Extract, AStagedFileNeverReplacesAnother) {
  // Differs from the first content, so an overwrite would show up in the byte comparison below.
  // The lambdas hold it by reference and run while it is in scope.
  const Bytes later = ziptest::ToBytes("later bytes");
  const struct {
    const char* what;
    std::function<Error(const std::string&)> stage;
  } cases[] = {
      {"streamed",
       [&](const std::string& dir) {
         platform::NewFile file;
         // The refusal is expected at this call, on creating the file; the write and finish steps
         // run only if a file was wrongly opened.
         if (Error err = staging::CreateStagedFile(dir, "client/a.txt", file)) return err;
         if (Error err = file.Write(later)) return err;
         return file.Finish(platform::Flush::Skip);
       }},
      {"whole", [&](const std::string& dir) { return staging::WriteStagedFile(dir, "client/a.txt", later); }},
  };
  for (const auto& c : cases) {
    TempDir t;
    const std::string dir = t / "payload";
    // The staging functions are called directly here, so the root that extraction would normally
    // create has to be made first.
    ASSERT_FALSE(platform::MakeDirectory(dir));
    ASSERT_FALSE(staging::WriteStagedFile(dir, "client/a.txt", ziptest::ToBytes("first")));
    // The folder client already exists by now and must not be what fails: the message has to name
    // the file itself.
    EXPECT_EQ(c.stage(dir).text(), "open " + dir + "/client/a.txt: " + std::strerror(EEXIST)) << c.what;
    EXPECT_EQ(ziptest::ReadFile(dir + "/client/a.txt"), ziptest::ToBytes("first")) << c.what;
    // An exact list also shows that the refused attempt left no partial or temporary file.
    EXPECT_EQ(ListFiles(dir), std::vector<std::string>{"client/a.txt"}) << c.what;
  }
}

TEST_F(Extract, EntryCount) {
  // Accepted counts run from 2 to 500, the manifest included. The cases sit on both sides of each
  // bound, and a later message is the sign that the count passed.
  struct Case {
    std::size_t entries;
    const char* want;
  } cases[] = {
      {1, "invalid entry count"},
      {2, "missing/large inventory"},  // passes the count, has no manifest
      {500, "missing/large inventory"},
      {501, "invalid entry count"},
  };
  for (const auto& c : cases) {
    TempDir t;
    std::vector<TestEntry> entries;
    for (std::size_t i = 0; i < c.entries; ++i) entries.push_back(TestEntry("f" + std::to_string(i), "x"));
    Error err = ValidateAndExtract(BuildZip(entries), t / "payload");
    EXPECT_EQ(err.text(), c.want) << c.entries;
  }
}

TEST_F(Extract, FiveHundredEntriesSucceed) {
  std::vector<TestEntry> extra;
  // 496 extra files plus three required ones and the manifest make exactly 500.
  for (int i = 0; i < 496; ++i) extra.push_back(TestEntry("client/f" + std::to_string(i) + ".txt", std::to_string(i)));
  auto entries = ValidPayload(extra);
  ASSERT_EQ(entries.size(), 500u);
  ASSERT_FALSE(Run(entries));
  EXPECT_EQ(Staged().size(), 500u);
}

TEST_F(Extract, EntryNames) {
  // The expected texts are raw literals, so the message holds the escaped form: a line feed
  // appears as a backslash and an n, and byte 0xff as the four characters \xff. Percent signs must
  // come through untouched.
  const std::pair<std::string, std::string> cases[] = {
      {"..\\evil.ps1", R"("..\\evil.ps1": invalid entry name)"},
      {"/etc/passwd", R"("/etc/passwd": invalid entry name)"},
      {"a\nb", R"("a\nb": invalid entry name)"},
      {"bad\xff", R"("bad\xff": invalid entry name)"},
      {"%w%q", R"("%w%q": invalid entry name)"},
      {"launcher/", R"("launcher/": path traversal or unusual name)"},
      {"../outside.txt", R"("../outside.txt": path traversal or unusual name)"},
      {"a/../../x", R"("a/../../x": path traversal or unusual name)"},
      {"client/CON.json", R"("client/CON.json": reserved Windows name)"},
  };
  for (const auto& [name, want] : cases) {
    TempDir t;
    auto entries = ValidPayload();
    // Index 1 puts the bad entry right after installer/app_update.py, which is why that file alone
    // is staged when the error comes.
    entries.insert(entries.begin() + 1, TestEntry(name, "evil"));
    Error err = ValidateAndExtract(BuildZip(entries), t / "payload");
    EXPECT_EQ(err.text(), want);
    ASSERT_NE(err.cause(), nullptr) << name;
    // The cause carries the bare reason without the quoted name. Cutting after the last ": " turns
    // the text for client/CON.json into "reserved Windows name".
    EXPECT_EQ(want.substr(want.rfind(": ") + 2), err.cause()->text());
    // Only what came before the bad entry was written, and only inside.
    EXPECT_EQ(ListFiles(t.path()), std::vector<std::string>{"payload/installer/app_update.py"}) << name;
  }
}

TEST_F(Extract, DuplicateNamesIgnoringCase) {
  // The folder and the file differ in case only, so both names fold to one. The error quotes the
  // later entry as it was spelled.
  auto entries = ValidPayload({TestEntry("Launcher/a.txt", "1"), TestEntry("launcher/A.TXT", "2")});
  Error err = Run(entries);
  EXPECT_EQ(err.text(), R"(duplicate name: "launcher/A.TXT")");

  TempDir t;
  entries = ValidPayload();
  // An exact second manifest is refused as a duplicate name, before its content matters.
  entries.push_back(TestEntry("volmar-payload.json", "{}"));
  err = ValidateAndExtract(BuildZip(entries), t / "payload");
  EXPECT_EQ(err.text(), R"(duplicate name: "volmar-payload.json")");
}

TEST_F(Extract, EntryTypes) {
  // The host in versionMadeBy decides how the attributes are read. For Unix and macOS the file
  // type is in the high 16 bits, so a symlink of mode 0120777 becomes 0xA1FF0000; for the DOS-like
  // hosts bit 0x10 marks a directory. The accepted rows show that each host ignores the other's
  // convention, that other hosts are not tested for either, and that Unix type 0 counts as a
  // regular file.
  struct Case {
    const char* what;
    std::uint8_t host;
    std::uint32_t attributes;
    bool refused;
  } cases[] = {
      {"unix symlink", 3, 0120777u << 16, true},
      {"unix directory", 3, 040755u << 16, true},
      {"unix block device", 3, 060644u << 16, true},
      {"unix character device", 3, 020644u << 16, true},
      {"unix fifo", 3, 010644u << 16, true},
      {"unix socket", 3, 0140644u << 16, true},
      {"macOS symlink", 19, 0120755u << 16, true},
      {"ms-dos directory attribute", 0, 0x10, true},
      {"ntfs directory attribute", 11, 0x10, true},
      {"vfat directory attribute", 14, 0x10, true},
      {"unix regular with set-id and sticky bits", 3, 0107777u << 16, false},
      {"unix type 0", 3, 0644u << 16, false},
      {"unix regular with a dos directory bit", 3, (0100644u << 16) | 0x10, false},
      {"ms-dos read-only archive", 0, 0x21, false},
      {"other host with 0x10", 1, 0x10, false},
      {"other host with a unix directory mode", 10, 040755u << 16, false},
  };
  for (const auto& c : cases) {
    TempDir t;
    auto entries = ValidPayload();
    for (auto& e : entries) {
      if (e.name != "launcher/PlayerLauncher.ps1") continue;
      // The host goes in the high byte: host 3 gives (3 << 8) | 30 = 798. The entry keeps its
      // ordinary file name, so the attributes alone decide the outcome.
      e.versionMadeBy = static_cast<std::uint16_t>((c.host << 8) | 30);
      e.externalAttributes = c.attributes;
    }
    Error err = ValidateAndExtract(BuildZip(entries), t / "payload");
    if (c.refused) EXPECT_EQ(err.text(), "payload contains directory/symlink/special file") << c.what;
    else EXPECT_FALSE(err) << c.what << ": " << err.text();
  }
}

TEST_F(Extract, DeclaredSizeOfOneEntry) {
  // Declared sizes are tested before anything is decompressed: the data
  // here is tiny whatever the header says.
  TestEntry big("client/big.bin", "tiny");
  big.declaredSize = 80 * kMiB + 1;
  auto entries = ValidPayload();
  // Two good files precede the oversized entry, hence the two staged files expected below.
  entries.insert(entries.begin() + 2, big);
  EXPECT_EQ(Run(entries).text(), "uncompressed size limit exceeded");
  EXPECT_EQ(Staged().size(), 2u);

  // Exactly 80 MiB passes that test (and the read fails on the lie).
  TempDir t;
  // The different error is what proves the bound inclusive: 83886080 bytes get past the limit and
  // fail later, on four bytes of real data.
  big.declaredSize = 80 * kMiB;
  entries = ValidPayload();
  entries.insert(entries.begin(), big);
  EXPECT_EQ(ValidateAndExtract(BuildZip(entries), t / "payload").text(),
            R"(zip: "client/big.bin": data is shorter than its declared size)");

  // A ZIP64 size far beyond 64 bits' worth of sense.
  TempDir t2;
  big.declaredSize = ~std::uint64_t{0};
  // The ordinary size fields have 32 bits, so a value of 2^64 - 1 needs the ZIP64 form.
  big.zip64 = true;
  entries = ValidPayload();
  entries.insert(entries.begin(), big);
  EXPECT_EQ(ValidateAndExtract(BuildZip(entries), t2 / "payload").text(), "uncompressed size limit exceeded");
}

// Entries of zeros whose sizes, with the required files and the manifest,
// add up to exactly 250 MiB; the largest are exactly 80 MiB.
std::vector<TestEntry> PayloadOfTotal(std::uint64_t total) {
  std::vector<TestEntry> big;
  // Four entries of 80 MiB come to 320 MiB; only the last is resized. The total asked for must
  // therefore exceed 240 MiB plus the required files and the manifest, or the last size would fall
  // below zero.
  for (const char* name : {"client/a.bin", "client/b.bin", "client/c.bin", "client/d.bin"}) {
    TestEntry e;
    e.name = name;
    e.zeros = 80 * kMiB;
    big.push_back(e);
  }
  // Settle the last size: the manifest's own length depends on it.
  for (int round = 0; round < 3; ++round) {
    // Rebuilt in each round because the manifest records the sizes and grows or shrinks with their
    // digits. For 250 MiB the first round cuts the last entry from 80 MiB to 10 MiB less the other
    // content; a later round corrects any change in manifest length, after which the adjustment is
    // zero.
    auto entries = ValidPayload(big);
    std::uint64_t sum = 0;
    for (const auto& e : entries) sum += ziptest::ContentSize(e);
    big.back().zeros = big.back().zeros + total - sum;
  }
  // The manifest goes first, so that the last big entry is the last entry.
  auto entries = ValidPayload(big);
  // Moves the final element to the front and keeps the order of the rest.
  std::rotate(entries.begin(), entries.end() - 1, entries.end());
  return entries;
}

TEST_F(Extract, RunningTotalAtTheLimitSucceeds) {
  auto entries = PayloadOfTotal(250 * kMiB);
  std::uint64_t sum = 0;
  for (const auto& e : entries) sum += ziptest::ContentSize(e);
  // Confirms that the sizes settled; otherwise the test would not sit on the limit.
  ASSERT_EQ(sum, 250 * kMiB);
  const Bytes archive = BuildZip(entries);
  // Zeros compress well, which keeps the archive under its own length limit so that the
  // uncompressed total is what gets tested.
  ASSERT_LE(archive.size(), 110 * kMiB);
  Error err = Run(archive);
  ASSERT_FALSE(err) << err.text();
  struct stat st;
  ASSERT_EQ(stat((staging + "/client/a.bin").c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), 80 * kMiB);
}

TEST_F(Extract, RunningTotalOneByteOverFailsOnTheCrossingEntry) {
  auto entries = PayloadOfTotal(250 * kMiB);
  // One more byte in the last big entry; the manifest is not reached.
  for (auto& e : entries)
    if (e.name == "client/d.bin") e.declaredSize = e.zeros + 1;
  // The declared total is now 250 MiB + 1, with every entry still within 80 MiB, so only the
  // running total can refuse it.
  Error err = Run(entries);
  EXPECT_EQ(err.text(), "uncompressed size limit exceeded");
  const auto staged = Staged();
  // c.bin present and d.bin absent locate the failure at the crossing entry. The manifest comes
  // first in the archive and is still missing below, since it is written after the files.
  EXPECT_NE(std::find(staged.begin(), staged.end(), "client/c.bin"), staged.end());
  EXPECT_EQ(std::find(staged.begin(), staged.end(), "client/d.bin"), staged.end());
  EXPECT_FALSE(ziptest::Exists(staging + "/volmar-payload.json"));
}

TEST_F(Extract, ReaderFailuresPassUnchanged) {
  // Each change is made after the manifest was generated and leaves it out of step, but reading
  // the entry fails before the manifest is checked.
  struct Case {
    const char* what;
    std::function<void(TestEntry&)> change;
    std::string want;
  } cases[] = {
      {"damaged CRC", [](TestEntry& e) { e.crc = 0x01020304; },
       R"(zip: "launcher/PlayerLauncher.ps1": checksum error)"},
      {"data longer than declared", [](TestEntry& e) { e.declaredSize = e.data.size() - 1; },
       R"(zip: "launcher/PlayerLauncher.ps1": data is longer than its declared size)"},
      {"data shorter than declared", [](TestEntry& e) { e.declaredSize = e.data.size() + 1; },
       R"(zip: "launcher/PlayerLauncher.ps1": data is shorter than its declared size)"},
      {"stored and longer", [](TestEntry& e) { e.method = 0; e.declaredSize = 3; },
       R"(zip: "launcher/PlayerLauncher.ps1": data is longer than its declared size)"},
      {"64 MiB of zeros declared as 10 bytes",
       [](TestEntry& e) {
         // The declared 10 bytes pass every size limit, so the excess can be noticed only while
         // decompressing.
         e.data.clear();
         e.zeros = 64 * kMiB;
         e.declaredSize = 10;
       },
       R"(zip: "launcher/PlayerLauncher.ps1": data is longer than its declared size)"},
  };
  for (const auto& c : cases) {
    TempDir t;
    auto entries = ValidPayload();
    for (auto& e : entries)
      if (e.name == "launcher/PlayerLauncher.ps1") c.change(e);
    Error err = ValidateAndExtract(BuildZip(entries), t / "payload");
    EXPECT_EQ(err.text(), c.want) << c.what;
    // No cause means that the reader's error is returned as it is, unlike a name error, which
    // wraps its reason.
    EXPECT_EQ(err.cause(), nullptr) << c.what;
  }
}

TEST_F(Extract, Zip64Archive) {
  auto entries = ValidPayload({TestEntry("client/z.bin", std::string(100000, 'z'))});
  // Sets the ZIP64 form on every entry as well as on the end record below, so both places have to
  // be read.
  for (auto& e : entries) e.zip64 = true;
  ASSERT_FALSE(Run(BuildZip(entries, {.zip64End = true, .comment = ""})));
  EXPECT_EQ(Staged(), NamesOf(entries));
}

TEST_F(Extract, ManifestPresenceAndLength) {
  struct Case {
    const char* what;
    std::function<std::vector<TestEntry>()> make;
    std::string want;
  } cases[] = {
      {"no manifest", [] { return RequiredFiles(); }, "missing/large inventory"},
      {"manifest in other capitals",
       [] {
         auto e = ValidPayload();
         // The manifest is the last entry of a valid payload. Under any other spelling or folder
         // it is an ordinary file and gets staged like one.
         e.back().name = "Volmar-Payload.json";
         return e;
       },
       "missing/large inventory"},
      {"manifest in a folder",
       [] {
         auto e = ValidPayload();
         e.back().name = "installer/volmar-payload.json";
         return e;
       },
       "missing/large inventory"},
      {"empty manifest", [] { return WithManifest(ValidPayload(), ""); }, "missing/large inventory"},
      {"2 MiB + 1", [] {
         std::string m = ManifestFor(RequiredFiles());
         // Trailing spaces are valid JSON, so the length of 2097153 bytes is the only thing wrong
         // with this manifest.
         m.append(2 * kMiB + 1 - m.size(), ' ');
         return WithManifest(ValidPayload(), m);
       },
       "missing/large inventory"},
  };
  for (const auto& c : cases) {
    TempDir t;
    auto entries = c.make();
    Error err = ValidateAndExtract(BuildZip(entries), t / "payload");
    EXPECT_EQ(err.text(), c.want) << c.what;
    // Every file was extracted first; the manifest was not written.
    const auto staged = ListFiles(t / "payload");
    // A renamed manifest counts as a file, giving 4 for those two cases and 3 for the others.
    const auto files = std::count_if(entries.begin(), entries.end(),
                                     [](const TestEntry& e) { return e.name != "volmar-payload.json"; });
    EXPECT_EQ(staged.size(), static_cast<std::size_t>(files)) << c.what;
    EXPECT_FALSE(ziptest::Exists(t / "payload/volmar-payload.json")) << c.what;
  }
  // Exactly 2 MiB passes.
  std::string m = ManifestFor(RequiredFiles());
  m.append(2 * kMiB - m.size(), ' ');
  ASSERT_FALSE(Run(WithManifest(ValidPayload(), m)));
  EXPECT_EQ(ziptest::ReadFile(staging + "/volmar-payload.json").size(), 2 * kMiB);
}

TEST_F(Extract, ManifestChecks) {
  const std::string good = ManifestFor(RequiredFiles());
  const TestEntry launcher = RequiredFiles()[1];
  // Guards the index above: the replacements below are all written for this file.
  ASSERT_EQ(launcher.name, "launcher/PlayerLauncher.ps1");
  const std::string digest = ziptest::ContentDigest(launcher);
  const std::string size = "\"size\": " + std::to_string(launcher.data.size());
  // One byte more than the real size, while the digest stays right, so the size has to be compared
  // on its own.
  const std::string otherSize = "\"size\": " + std::to_string(launcher.data.size() + 1);
  std::string upper = digest;
  // Digests are compared by case. The row using this depends on the digest containing at least one
  // letter.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Lists two files for an archive that holds three, which makes the counts disagree.
  auto withoutUpdater = [] {
    auto files = RequiredFiles();
    files.erase(files.begin());
    return files;
  };
  // Replacements keep the JSON well formed so that the check is reached, not the parser: "files
  // null" moves the real object to a member x. Sizes are matched together with the digest, as
  // another file may have the same size. A bad key yields the bare reason, without the quoted name
  // an entry error has.
  struct Case {
    const char* what;
    std::string manifest;
    std::string want;
  } cases[] = {
      {"schema 2", Replace(good, "\"schema\": 1", "\"schema\": 2"), "inventory mismatch"},
      {"project in other case", Replace(good, "\"VOLMAR\"", "\"volmar\""), "inventory mismatch"},
      {"sequence 0", Replace(good, "\"sequence\": 1", "\"sequence\": 0"), "inventory mismatch"},
      {"sequence negative", Replace(good, "\"sequence\": 1", "\"sequence\": -5"), "inventory mismatch"},
      {"one file fewer", ManifestFor(withoutUpdater()), "inventory mismatch"},
      {"files null", Replace(good, "\"files\": {", "\"files\": null, \"x\": {"), "inventory mismatch"},
      {"top-level null", "null", "inventory mismatch"},
      {"digest in capitals", Replace(good, digest, upper), "payload integrity mismatch: launcher/PlayerLauncher.ps1"},
      {"digest of another file", Replace(good, digest, std::string(64, '0')),
       "payload integrity mismatch: launcher/PlayerLauncher.ps1"},
      {"digest too short", Replace(good, digest, digest.substr(1)),
       "payload integrity mismatch: launcher/PlayerLauncher.ps1"},
      {"size differs", Replace(good, digest + "\",\r\n      " + size, digest + "\",\r\n      " + otherSize),
       "payload integrity mismatch: launcher/PlayerLauncher.ps1"},
      {"key spelled with a capital", Replace(good, "\"launcher/PlayerLauncher.ps1\"", "\"Launcher/PlayerLauncher.ps1\""),
       "payload integrity mismatch: Launcher/PlayerLauncher.ps1"},
      {"reserved key", Replace(good, "\"launcher/PlayerLauncher.ps1\"", "\"CON/x\""), "reserved Windows name"},
      {"traversal key", Replace(good, "\"launcher/PlayerLauncher.ps1\"", "\"../x\""), "path traversal or unusual name"},
      {"invalid key", Replace(good, "\"launcher/PlayerLauncher.ps1\"", "\"a b\""), "invalid entry name"},
  };
  for (const auto& c : cases) {
    TempDir t;
    Error err = ValidateAndExtract(BuildZip(WithManifest(ValidPayload(), c.manifest)), t / "payload");
    EXPECT_EQ(err.text(), c.want) << c.what;
    // The three required files stay staged and the rejected manifest is not written.
    EXPECT_EQ(ListFiles(t / "payload").size(), 3u) << c.what;
  }
  // A decoding failure is the decoder's error.
  Error err = Run(WithManifest(ValidPayload(), Replace(good, "\"sequence\": 1", "\"sequence\": 1.0")));
  EXPECT_EQ(err.text(), "manifest: cannot decode number 1.0 into sequence: expected a 64-bit integer");
}

TEST_F(Extract, RequiredEntriesInOrder) {
  // Where two files are dropped, the message names the one looked for first, which fixes the
  // order: launcher script, launcher executable, updater.
  struct Case {
    std::vector<std::string> drop;
    const char* want;
  } cases[] = {
      {{"installer/app_update.py"}, "missing updater"},
      {{"launcher/VOLMAR-Launcher.exe", "installer/app_update.py"}, "missing launcher executable"},
      {{"launcher/PlayerLauncher.ps1", "launcher/VOLMAR-Launcher.exe"}, "missing launcher"},
  };
  for (const auto& c : cases) {
    TempDir t;
    std::vector<TestEntry> files;
    for (auto& e : RequiredFiles())
      if (std::find(c.drop.begin(), c.drop.end(), e.name) == c.drop.end()) files.push_back(e);
    files.push_back(TestEntry("client/other.txt", "other"));
    // The manifest is generated from the reduced list, so inventory and digests agree and only the
    // required-file check can fail.
    files.push_back(TestEntry("volmar-payload.json", ManifestFor(files)));
    Error err = ValidateAndExtract(BuildZip(files), t / "payload");
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(ListFiles(t / "payload").size(), files.size() - 1) << "every file extracted, no manifest";
  }
}

}  // namespace
}  // namespace volmar::payload
