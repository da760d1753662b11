// volmar-release delta: the delta payload between two crafted releases,
// applied here by hand as docs/delta-payload.md says, gives the target's
// files; the same inputs give the same bytes; every refusal writes nothing.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/volmar-release/cli.h"
#include "internal/crypto/sha256.h"
#include "internal/payload/payload.h"
#include "internal/zip/zip.h"
#include "tests/cpp/ziptest/ziptest.h"

namespace {

using volmar::ziptest::Bytes;
using volmar::ziptest::TempDir;
using volmar::ziptest::TestEntry;

// Keeps the two streams apart, so that a test can demand an empty `out` beside the one line that a
// refusal puts on `err`.
struct Result {
  int status;
  std::string out;
  std::string err;
};

// Runs the command inside the test process, with string streams in place of the terminal. The
// second argument of RunCommand is the current time; it is 0 here, so nothing in these tests
// depends on the clock.
Result Delta(const std::string& from, const std::string& to, const std::string& out) {
  std::ostringstream o, e;
  const int status = volmar::release::RunCommand({"delta", "--from", from, "--to", to, "--out", out}, 0, o, e);
  return {status, o.str(), e.str()};
}

// Noise that can be made again: the standard fixes the output of mt19937 for a seed, so the same
// size and seed give the same bytes on every run. Noise does not compress, so a small delta can
// only come from reusing the base, not from deflate.
Bytes Random(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(size);
  for (auto& c : b) c = static_cast<std::uint8_t>(rng());
  return b;
}

TestEntry File(std::string name, Bytes data) {
  TestEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  return e;
}

// A release: the required files, `files` (replacing a required one of the
// same name) and a manifest of `sequence` listing them all.
std::vector<TestEntry> ReleaseOf(std::vector<TestEntry> files, std::int64_t sequence) {
  std::vector<TestEntry> all;
  for (TestEntry& r : volmar::ziptest::RequiredFiles()) {
    // A required file that `files` also brings is left out, so that the archive holds each name
    // once. The target in Releases() brings its own launcher/PlayerLauncher.ps1 this way, and the
    // delta then has to carry it.
    bool replaced = false;
    for (const TestEntry& f : files) replaced = replaced || f.name == r.name;
    if (!replaced) all.push_back(std::move(r));
  }
  for (TestEntry& f : files) all.push_back(std::move(f));
  // Made when every other file is in `all` and before it is added itself, so the manifest does not
  // list itself. It ends up as the last entry, which the refusal test relies on when it edits
  // `back()`.
  const std::string manifest = volmar::ziptest::ManifestFor(all, sequence);
  all.push_back(TestEntry(std::string(volmar::payload::kManifestName), manifest));
  return all;
}

// Returns nothing because ASSERT_NE needs a void function. When the file cannot be opened, the
// failure ends this helper only; the calling test goes on.
void WriteBytes(const std::string& path, const Bytes& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}

// The archive framed as the build frames a setup program (see release_tool_test.cpp).
Bytes SetupProgramOf(const Bytes& zip) {
  // The archive starts at offset 64, after "MZ" and 62 zeros. An archive of 1003 bytes ends at
  // 1067, is padded to 1072, has its length in the 8 bytes from there, and the digest text begins
  // at 1080.
  std::string program = "MZ" + std::string(62, '\0');
  program.append(zip.begin(), zip.end());
  while (program.size() % 8 != 0) program.push_back('\0');
  // The length goes out lowest byte first: 1003 is 0x03eb, written as eb 03 and six zeros.
  for (int i = 0; i < 8; ++i) program.push_back(static_cast<char>((zip.size() >> (8 * i)) & 0xff));
  program += "digest=" + volmar::Sha256Hex(zip) + std::string(100, '\0');
  return Bytes(program.begin(), program.end());
}

// Gives the contents by name. The map sorts its keys, so a test that checks the order or the
// compression method of the archive asks for `listed`, which keeps the reader's own list.
std::map<std::string, Bytes> Entries(const Bytes& archive, std::vector<volmar::zip::Entry>* listed = nullptr) {
  volmar::zip::Reader reader;
  EXPECT_FALSE(volmar::zip::Reader::Open(archive, reader));
  std::map<std::string, Bytes> out;
  for (const auto& e : reader.entries()) {
    volmar::zip::EntryStream stream;
    volmar::zip::Buffer b;
    EXPECT_FALSE(reader.OpenEntry(e, stream));
    EXPECT_FALSE(volmar::zip::ReadAll(stream, 200 << 20, b));
    out[e.name] = Bytes(b.begin(), b.end());
  }
  if (listed) *listed = reader.entries();
  return out;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Two releases with a file of every kind: unchanged, moved, changed a
// little (at its place, and moved as well), new, removed.
struct Pair {
  Bytes base, target;
};

Pair Releases() {
  Bytes big = Random(1 << 20, 1);
  Bytes bigChanged = big;
  const Bytes change = Random(1024, 2);
  // Overwrites the bytes 300000 to 301023 in place, so the file keeps its size and differs in one
  // run of 1 KiB.
  std::copy(change.begin(), change.end(), bigChanged.begin() + 300000);
  Bytes tool = Random(200000, 3);
  Bytes toolChanged = tool;
  // Changes 64 single bytes at 1000, 1997 and so on up to 63811, well inside the 200000. An
  // exclusive or with a value other than zero alters each of them for certain. Unlike the change
  // to the big file, these are scattered.
  for (std::size_t i = 0; i < 64; ++i) toolChanged[1000 + i * 997] ^= 0x5a;
  const Bytes moved = Random(50000, 4);
  const auto base = ReleaseOf({File("client/assets.pak", big), File("client/same.txt", volmar::ziptest::ToBytes("kept\n")),
                               File("client/old/moved.bin", moved), File("tools/helper.dll", tool),
                               File("notes/gone.txt", Random(3000, 5))},
                              7);
  const auto target = ReleaseOf({File("client/assets.pak", bigChanged),
                                 File("client/same.txt", volmar::ziptest::ToBytes("kept\n")),
                                 File("client/new/moved.bin", moved), File("bin/helper.dll", toolChanged),
                                 File("notes/new.txt", Random(4000, 6)),
                                 File("launcher/PlayerLauncher.ps1", volmar::ziptest::ToBytes("Write-Host 8\n"))},
                                8);
  return {volmar::ziptest::BuildZip(base), volmar::ziptest::BuildZip(target)};
}

TEST(Delta, AppliedByHandItGivesEveryFileOfTheTargetManifest) {
  TempDir dir;
  const Pair p = Releases();
  WriteBytes(dir / "old.zip", p.base);
  // The base is given as a bare archive and the target as a framed setup program; the next test
  // has them the other way round, so both forms are read on both sides.
  const Bytes targetSetup = SetupProgramOf(p.target);
  WriteBytes(dir / "new.exe", targetSetup);

  const Result r = Delta(dir / "old.zip", dir / "new.exe", dir / "delta.zip");
  ASSERT_EQ(r.status, 0) << r.err;
  const Bytes delta = volmar::ziptest::ReadFile(dir / "delta.zip");
  // The ratio is worked out in tenths of a percent with whole numbers, half of the divisor added
  // to round. For 5780 of 100000 bytes, (5780000 + 50000) / 100000 is 58, printed as 5.8.
  EXPECT_EQ(r.out, "from sequence 7 to 8\ndelta: " + std::to_string(delta.size()) + " bytes\nfull setup program: " +
                       std::to_string(targetSetup.size()) + " bytes\nratio: " +
                       std::to_string((delta.size() * 1000 + targetSetup.size() / 2) / targetSetup.size() / 10) + "." +
                       std::to_string((delta.size() * 1000 + targetSetup.size() / 2) / targetSetup.size() % 10) +
                       " %\n");

  std::vector<volmar::zip::Entry> listed;
  const auto entries = Entries(delta, &listed);
  const auto baseFiles = Entries(p.base);
  const auto targetFiles = Entries(p.target);
  // Under every payload's rules; the documents deflated, the patches stored.
  ASSERT_LE(listed.size(), 500u);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_FALSE(volmar::payload::CheckName(listed[i].name)) << listed[i].name;
    if (i) {
      // Strictly less, so this proves the order of the names and also that no name occurs twice.
      EXPECT_LT(listed[i - 1].name, listed[i].name);
    }
    EXPECT_EQ(listed[i].method, listed[i].name.starts_with("volmar-delta/") ? 0 : 8) << listed[i].name;
  }
  ASSERT_TRUE(entries.contains("volmar-payload.json"));
  // The target's manifest travels byte for byte. The recipe names a release by the SHA-256 of
  // these bytes, so the same JSON with other spacing would be another identity.
  EXPECT_EQ(entries.at("volmar-payload.json"), targetFiles.at("volmar-payload.json"));

  volmar::payload::Manifest baseManifest, targetManifest;
  ASSERT_FALSE(volmar::payload::DecodeManifest(baseFiles.at("volmar-payload.json"), baseManifest));
  ASSERT_FALSE(volmar::payload::DecodeManifest(targetFiles.at("volmar-payload.json"), targetManifest));
  rapidjson::Document recipe;
  const std::string recipeText = Text(entries.at("volmar-delta.json"));
  ASSERT_FALSE(recipe.Parse(recipeText.c_str()).HasParseError()) << recipeText;
  EXPECT_EQ(recipe["schema"].GetInt(), 1);
  EXPECT_STREQ(recipe["project"].GetString(), "VOLMAR");
  EXPECT_STREQ(recipe["kind"].GetString(), "delta");
  EXPECT_EQ(recipe["base"]["identity"].GetString(), volmar::Sha256Hex(baseFiles.at("volmar-payload.json")));
  EXPECT_EQ(recipe["base"]["sequence"].GetInt(), 7);
  EXPECT_EQ(recipe["target"]["identity"].GetString(), volmar::Sha256Hex(targetFiles.at("volmar-payload.json")));
  EXPECT_EQ(recipe["target"]["sequence"].GetInt(), 8);

  // How each file is made.
  const std::map<std::string, std::string> expected = {
      {"client/assets.pak", "patch from client/assets.pak"},
      {"client/same.txt", "unlisted: the base file of the same path"},
      {"client/new/moved.bin", "copy client/old/moved.bin"},
      {"bin/helper.dll", "patch from tools/helper.dll"},
      {"notes/new.txt", "whole"},
      {"launcher/PlayerLauncher.ps1", "whole"},
      {"launcher/VOLMAR-Launcher.exe", "unlisted: the base file of the same path"},
      {"installer/app_update.py", "unlisted: the base file of the same path"},
  };
  const auto& files = recipe["files"];
  // A file that the recipe leaves out is the base file of the same path,
  // unchanged: the recipe names only what changed or moved.
  std::size_t unlisted = 0;
  for (const auto& [path, spec] : targetManifest.Files) {
    if (files.HasMember(path.c_str())) continue;
    ++unlisted;
    EXPECT_EQ(expected.at(path), "unlisted: the base file of the same path") << path;
    ASSERT_TRUE(baseManifest.Files.contains(path)) << path;
    EXPECT_EQ(volmar::Sha256Hex(baseFiles.at(path)), spec.SHA256) << path;
  }
  EXPECT_EQ(unlisted, 3u);
  // Listed and unlisted files together must make up the target manifest, so a file that the delta
  // forgot cannot slip through the loop below.
  ASSERT_EQ(files.MemberCount() + unlisted, targetManifest.Files.size());
  // Starts with the two documents, which no recipe entry refers to. Each patch or whole file must
  // then be inserted for the first time, and the final size check finds an entry that nothing
  // uses.
  std::set<std::string> used = {"volmar-payload.json", "volmar-delta.json"};
  std::string previous;
  for (auto m = files.MemberBegin(); m != files.MemberEnd(); ++m) {
    const std::string path = m->name.GetString();
    EXPECT_LT(previous, path);
    previous = path;
    ASSERT_TRUE(targetManifest.Files.contains(path)) << path;
    const volmar::payload::Spec& spec = targetManifest.Files.at(path);
    // A patch has the members `patch` and `from`; a copy or a whole file has a single one. A stray
    // member fails here.
    ASSERT_EQ(m->value.MemberCount(), m->value.HasMember("patch") ? 2u : 1u) << path;
    Bytes made;
    std::string how;
    if (m->value.HasMember("copy")) {
      const std::string from = m->value["copy"].GetString();
      ASSERT_TRUE(baseManifest.Files.contains(from)) << path;
      made = baseFiles.at(from);
      how = "copy " + from;
    } else if (m->value.HasMember("patch")) {
      const std::string entry = m->value["patch"].GetString(), from = m->value["from"].GetString();
      ASSERT_TRUE(baseManifest.Files.contains(from)) << path;
      ASSERT_TRUE(entries.contains(entry) && used.insert(entry).second) << entry;
      const Bytes& reference = baseFiles.at(from);
      const Bytes& patch = entries.at(entry);
      ZSTD_DCtx* d = ZSTD_createDCtx();
      // Lets the decoder accept windows of up to 2^31 bytes; its default limit is lower and would
      // refuse a patch that was made with a larger window.
      ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, 31);
      // The prefix is only referred to, not copied, and holds for a single frame. It must be set
      // before the decompression, and the base file must stay alive until that is done.
      ZSTD_DCtx_refPrefix(d, reference.data(), reference.size());
      // The room is the size that the manifest states. A patch that yields more is an error from
      // zstd; one that yields less is cut to `n` below and fails the comparison with the manifest.
      made.resize(static_cast<std::size_t>(spec.Size));
      const std::size_t n = ZSTD_decompressDCtx(d, made.data(), made.size(), patch.data(), patch.size());
      ZSTD_freeDCtx(d);
      ASSERT_FALSE(ZSTD_isError(n)) << path << ": " << ZSTD_getErrorName(n);
      made.resize(n);
      how = "patch from " + from;
      if (path == "client/assets.pak") {
        // 1 KiB changed in 1 MiB that does not compress.
        EXPECT_LT(patch.size(), 20u * 1024) << path;
        std::cout << "patch of " << path << ": " << patch.size() << " bytes\n";
      }
    } else {
      const std::string entry = m->value["whole"].GetString();
      EXPECT_EQ(entry, path);
      ASSERT_TRUE(entries.contains(entry) && used.insert(entry).second) << entry;
      made = entries.at(entry);
      how = "whole";
    }
    EXPECT_EQ(how, expected.at(path)) << path;
    EXPECT_EQ(static_cast<std::int64_t>(made.size()), spec.Size) << path;
    EXPECT_EQ(volmar::Sha256Hex(made), spec.SHA256) << path;
  }
  // Every entry is used once; the removed file is in no way part of it.
  EXPECT_EQ(used.size(), entries.size());
  EXPECT_EQ(recipeText.find("notes/gone.txt"), std::string::npos);
}

TEST(Delta, TheSameInputsGiveTheSameBytes) {
  TempDir dir;
  const Pair p = Releases();
  WriteBytes(dir / "old.exe", SetupProgramOf(p.base));
  WriteBytes(dir / "new.zip", p.target);
  ASSERT_EQ(Delta(dir / "old.exe", dir / "new.zip", dir / "one.zip").status, 0);
  ASSERT_EQ(Delta(dir / "old.exe", dir / "new.zip", dir / "two.zip").status, 0);
  EXPECT_EQ(volmar::ziptest::ReadFile(dir / "one.zip"), volmar::ziptest::ReadFile(dir / "two.zip"));
}

TEST(Delta, RefusesWithOneLineAndWritesNothing) {
  // In both releases of nearly every case, so that a delta would save enough and the refusal has
  // the reason under test. The case that saves little adds 800000 new bytes to these 400000, about
  // 67 % of the release.
  const Bytes shared = Random(400000, 9);
  const auto release = [&](std::int64_t sequence, std::vector<TestEntry> extra = {}) {
    extra.push_back(File("client/shared.pak", shared));
    return volmar::ziptest::BuildZip(ReleaseOf(std::move(extra), sequence));
  };
  auto otherProject = ReleaseOf({File("client/shared.pak", shared)}, 8);
  struct Case {
    std::string name;
    Bytes base, target;
    std::string says;
  };
  // Edits the finished manifest, the last entry of ReleaseOf. The files still match their digests;
  // the project's name is what differs.
  std::string manifest = Text(otherProject.back().data);
  manifest.replace(manifest.find("\"VOLMAR\""), 8, "\"OTHER\"");
  otherProject.back().data = volmar::ziptest::ToBytes(manifest);

  const Bytes baseRelease = release(7);
  // The target of a delta is a full release: a delta payload is not one.
  TempDir scratch;
  WriteBytes(scratch / "old.zip", baseRelease);
  WriteBytes(scratch / "new.zip", release(8, {File("notes/new.txt", Random(100, 1))}));
  ASSERT_EQ(Delta(scratch / "old.zip", scratch / "new.zip", scratch / "delta.zip").status, 0);
  const Bytes aDelta = volmar::ziptest::ReadFile(scratch / "delta.zip");

  const std::vector<Case> cases = {
      {"another project", baseRelease, volmar::ziptest::BuildZip(otherProject), "the payload is refused: inventory mismatch"},
      {"the same sequence", baseRelease, release(7, {File("notes/new.txt", Random(100, 1))}), "is not above the sequence 7"},
      {"a lower sequence", baseRelease, release(6), "is not above the sequence 7"},
      {"a file under volmar-delta/", baseRelease, release(8, {File("volmar-delta/1.zst", Random(10, 1))}),
       "a name that a delta payload keeps for itself"},
      {"a file named volmar-delta.json", baseRelease, release(8, {File("Volmar-Delta.JSON", Random(10, 1))}),
       "a name that a delta payload keeps for itself"},
      {"a delta that saves little", baseRelease, release(8, {File("client/more.pak", Random(800000, 2))}),
       "a delta that saves little is a risk for nothing"},
      {"a delta as the target", baseRelease, aDelta, "the payload is refused"},
      {"a delta as the base", aDelta, release(9), "the payload is refused"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteBytes(dir / "old.zip", c.base);
    WriteBytes(dir / "new.zip", c.target);
    const Result r = Delta(dir / "old.zip", dir / "new.zip", dir / "delta.zip");
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_TRUE(r.err.starts_with("volmar-release: ")) << c.name << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
    // Each case has a folder of its own, so this list proves that neither delta.zip nor a
    // temporary file was left beside the two inputs.
    EXPECT_EQ(volmar::ziptest::ListFiles(dir.path()), (std::vector<std::string>{"new.zip", "old.zip"})) << c.name;
  }
}

// The largest file a payload holds, changed in a few bytes: its patch is a
// small fraction of it, as `zstd --patch-from` makes it, and not most of the
// file again (which the sixty percent rule would then refuse for any other
// change of the release).
TEST(Delta, TheLargestFileChangedALittleGivesASmallPatch) {
  TempDir dir;
  const std::size_t size = 80u << 20;
  const Bytes big = Random(size, 11);
  Bytes changed = big;
  // Flips one byte at the start of each MiB, 80 in all, so the changes reach over the whole length
  // and the patch must find matches far into the base.
  for (std::size_t i = 0; i < size; i += 1 << 20) changed[i] ^= 0xff;
  const auto stored = [](std::string name, Bytes data) {
    TestEntry e = File(std::move(name), std::move(data));
    e.method = 0;
    return e;
  };
  WriteBytes(dir / "old.zip", volmar::ziptest::BuildZip(ReleaseOf({stored("client/assets.pak", big)}, 7)));
  WriteBytes(dir / "new.zip", volmar::ziptest::BuildZip(ReleaseOf({stored("client/assets.pak", changed)}, 8)));
  const Result r = Delta(dir / "old.zip", dir / "new.zip", dir / "delta.zip");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto entries = Entries(volmar::ziptest::ReadFile(dir / "delta.zip"));
  ASSERT_TRUE(entries.contains("volmar-delta/1.zst"));
  // Less than 1 MiB for a file of 80 MiB, which is under 1.25 %.
  EXPECT_LT(entries.at("volmar-delta/1.zst").size(), 1u << 20);
}

TEST(Delta, TheSixtyPercentRuleGivesBothSizes) {
  TempDir dir;
  WriteBytes(dir / "old.zip", volmar::ziptest::BuildZip(ReleaseOf({File("a.bin", Random(1000, 1))}, 1)));
  // Nothing in the base resembles these 300000 bytes of noise, so the delta must carry them whole
  // and comes out nearly as large as the target.
  const Bytes target = volmar::ziptest::BuildZip(ReleaseOf({File("b.bin", Random(300000, 2))}, 2));
  WriteBytes(dir / "new.zip", target);
  const Result r = Delta(dir / "old.zip", dir / "new.zip", dir / "delta.zip");
  ASSERT_EQ(r.status, 1);
  // The target was given as a bare archive, so the archive's own size is what counts as the full
  // setup program here. The delta's size is not predicted; only the text before it is checked.
  EXPECT_NE(r.err.find("is larger than 60 % of the full setup program (" + std::to_string(target.size()) + " bytes)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("volmar-release: the delta ("), std::string::npos) << r.err;
  EXPECT_FALSE(volmar::ziptest::Exists(dir / "delta.zip"));
}

}  // namespace
