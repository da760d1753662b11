// Delta payloads rebuilt against an installation home: a sound delta makes
// the target's full payload exactly, and every hostile delta or home is one
// clear refusal that leaves the home byte for byte as it was. The deltas are
// made here: the recipe by hand, the patches with zstd's own library against
// the base file as prefix, the archive with the test archive builder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "cmd/setup/stage.h"
#include "internal/crypto/sha256.h"
#include "internal/payload/delta.h"
#include "tests/cpp/ziptest/ziptest.h"

namespace volmar::payload {
namespace {

namespace stdfs = std::filesystem;
using ziptest::Bytes;
using ziptest::TempDir;
using ziptest::TestEntry;
using ziptest::ToBytes;

using Files = std::map<std::string, Bytes>;

Bytes Pattern(std::size_t size, std::uint32_t seed) {
  Bytes b(size);
  std::uint32_t x = seed;
  for (auto& c : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<std::uint8_t>('a' + x % 26);
  }
  return b;
}

std::vector<TestEntry> AsEntries(const Files& files) {
  std::vector<TestEntry> out;
  for (const auto& [name, bytes] : files) {
    TestEntry e;
    e.name = name;
    e.data = bytes;
    out.push_back(std::move(e));
  }
  return out;
}

std::string Identity(const std::string& manifest) { return Sha256Hex(ToBytes(manifest)); }

// A patch as `zstd --patch-from` makes one: the base file as the prefix,
// long-distance matching.
Bytes MakePatch(const Bytes& base, const Bytes& target, bool declareSize = true) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1)));
  EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, declareSize ? 1 : 0)));
  EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_refPrefix(c, base.data(), base.size())));
  Bytes out(ZSTD_compressBound(target.size()));
  const std::size_t n = ZSTD_compress2(c, out.data(), out.size(), target.data(), target.size());
  EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  ZSTD_freeCCtx(c);
  out.resize(n);
  return out;
}

// Every entry under `dir`, links not followed: a file by its bytes, a link
// by its target, a folder by its name.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (!stdfs::exists(stdfs::symlink_status(dir))) return out;
  if (stdfs::is_symlink(dir)) {
    out["."] = "link " + stdfs::read_symlink(dir).string();
    return out;
  }
  for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string rel = stdfs::relative(it->path(), dir).string();
    if (it->is_symlink()) out[rel] = "link " + stdfs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "dir";
    else {
      const Bytes b = ziptest::ReadFile(it->path().string());
      out[rel] = "file " + std::string(b.begin(), b.end());
    }
  }
  return out;
}

void Write(const std::string& path, const Bytes& bytes) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
void Write(const std::string& path, const std::string& text) { Write(path, ToBytes(text)); }

// The parts of a delta before they are packed, for a case to change.
struct Parts {
  std::string manifest;                       // the target manifest's text
  std::string baseIdentity, targetIdentity;   // as the recipe names them
  std::int64_t baseSequence = 7, targetSequence = 8;
  std::map<std::string, std::string> members;  // path -> the member's JSON value, as written
  std::string extraTop;                        // more top-level members, written first
  std::string schema = "1";
  std::vector<TestEntry> entries;              // patch and whole entries

  std::string Recipe() const {
    std::string s = "{\r\n" + extraTop + "  \"base\": {\"identity\": \"" + baseIdentity +
                    "\", \"sequence\": " + std::to_string(baseSequence) + "},\r\n  \"files\": {";
    bool first = true;
    for (const auto& [path, value] : members) {
      s += std::string(first ? "" : ",") + "\r\n    \"" + path + "\": " + value;
      first = false;
    }
    s += "\r\n  },\r\n  \"kind\": \"delta\",\r\n  \"project\": \"VOLMAR\",\r\n  \"schema\": " + schema + ",\r\n"
         "  \"target\": {\"identity\": \"" + targetIdentity + "\", \"sequence\": " +
         std::to_string(targetSequence) + "}\r\n}\r\n";
    return s;
  }
  Bytes Archive() const {
    std::vector<TestEntry> all = {TestEntry(std::string(kManifestName), manifest),
                                  TestEntry(std::string(kDeltaRecipeName), Recipe())};
    all.insert(all.end(), entries.begin(), entries.end());
    return ziptest::BuildZip(all);
  }
  TestEntry* Entry(const std::string& name) {
    for (auto& e : entries)
      if (e.name == name) return &e;
    ADD_FAILURE() << name;
    return nullptr;
  }
};

TestEntry Stored(std::string name, Bytes data) {
  TestEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.method = 0;
  return e;
}

class Delta : public ::testing::Test {
 public:
  TempDir tmp;
  std::string home = tmp / "VOLMAR-Tervane";
  std::string app = home + "/app";
  std::string staging = tmp / "payload";
  Files base, target;
  std::string baseManifest;

  // The base release as the update engine installs it, with the player's own
  // files beside it.
  void SetUp() override {
    base = {
        {"client/assets.pak", Pattern(300000, 1)},
        {"client/old-name.txt", ToBytes("moved, not changed\n")},
        {"installer/app_update.py", ToBytes("print('update 7')\n")},
        {"launcher/PlayerLauncher.ps1", ToBytes("Write-Host 'launcher 7'\r\n")},
        {"launcher/VOLMAR-Launcher.exe", Pattern(20000, 2)},
        {"vendor/gone.txt", ToBytes("only in the base\n")},
    };
    target = base;
    target.erase("vendor/gone.txt");
    target.erase("client/old-name.txt");
    target["client/new-name.txt"] = base["client/old-name.txt"];
    Bytes& pak = target["client/assets.pak"];
    for (std::size_t i = 1000; i < 1100; ++i) pak[i] = 'Z';
    pak.insert(pak.end(), 5000, 'q');
    target["launcher/PlayerLauncher.ps1"] = ToBytes("Write-Host 'launcher 8'\r\n");
    target["launcher/VOLMAR-Launcher.exe"][10] ^= 0xff;
    target["launcher/notes/new.txt"] = ToBytes("new in 8\n");
    Install(base, 7);
  }

  void Install(const Files& files, std::int64_t sequence) {
    for (const auto& [path, bytes] : files) Write(app + "/" + path, bytes);
    baseManifest = ziptest::ManifestFor(AsEntries(files), sequence);
    Write(app + "/volmar-payload.json", baseManifest);
    WriteMarker(Identity(baseManifest), sequence);
    Write(home + "/player-settings.json", "{\"volume\": 3}");
    Write(home + "/logs/setup.log", "installed 7\r\n");
  }
  void WriteMarker(const std::string& identity, std::int64_t sequence) {
    Write(home + "/active-app.json", "{\r\n  \"schema\": 1,\r\n  \"sequence\": " + std::to_string(sequence) +
                                         ",\r\n  \"payloadSha256\": \"" + identity +
                                         "\",\r\n  \"launcherVersion\": \"1.2.3\",\r\n  \"transactionId\": \"" +
                                         std::string(32, 'a') + "\"\r\n}");
  }

  // The delta from the installed base to `target`: patches for the three
  // changed files, a copy for the unchanged and the moved one, the new file
  // whole.
  // The target's manifest and the two releases' names, without members.
  Parts Frame() {
    Parts p;
    p.manifest = ziptest::ManifestFor(AsEntries(target), 8);
    p.baseIdentity = Identity(baseManifest);
    p.targetIdentity = Identity(p.manifest);
    return p;
  }

  Parts Sound() {
    Parts p = Frame();
    int n = 0;
    for (const char* path : {"client/assets.pak", "launcher/PlayerLauncher.ps1", "launcher/VOLMAR-Launcher.exe"}) {
      const std::string entry = "volmar-delta/" + std::to_string(++n) + ".zst";
      p.members[path] = "{\"from\": \"" + std::string(path) + "\", \"patch\": \"" + entry + "\"}";
      p.entries.push_back(Stored(entry, MakePatch(base.at(path), target.at(path))));
    }
    p.members["client/new-name.txt"] = "{\"copy\": \"client/old-name.txt\"}";
    p.members["installer/app_update.py"] = "{\"copy\": \"installer/app_update.py\"}";
    p.members["launcher/notes/new.txt"] = "{\"whole\": \"launcher/notes/new.txt\"}";
    p.entries.push_back(TestEntry("launcher/notes/new.txt", "new in 8\n"));
    return p;
  }

  Error Rebuild(const Parts& p) { return RebuildDeltaInHome(p.Archive(), home, staging); }

  void ExpectTargetStaged(const std::string& dir, const Parts& p) {
    std::vector<std::string> want;
    for (const auto& [path, bytes] : target) want.push_back(path);
    want.push_back("volmar-payload.json");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ziptest::ListFiles(dir), want);
    for (const auto& [path, bytes] : target) EXPECT_EQ(ziptest::ReadFile(dir + "/" + path), bytes) << path;
    EXPECT_EQ(ziptest::ReadFile(dir + "/volmar-payload.json"), ToBytes(p.manifest));
  }
};

TEST_F(Delta, SoundDeltaRebuildsTheTargetExactlyAndOnlyReadsTheHome) {
  const Parts p = Sound();
  const auto before = Snapshot(home);
  ASSERT_FALSE(IsDelta(ziptest::BuildZip(ziptest::ValidPayload())));
  ASSERT_TRUE(IsDelta(p.Archive()));
  const Error err = Rebuild(p);
  ASSERT_FALSE(err) << err.text();
  ExpectTargetStaged(staging, p);
  EXPECT_EQ(Snapshot(home), before);

  // The same from the application folder alone, as payload-extract does it.
  const std::string again = tmp / "again";
  const Error direct = RebuildDelta(p.Archive(), app, again);
  ASSERT_FALSE(direct) << direct.text();
  ExpectTargetStaged(again, p);

  // A file left out of the recipe is the base file of the same path,
  // unchanged: the recipe needs to name only what changed or moved.
  Parts terse = p;
  terse.members.erase("installer/app_update.py");
  const std::string tersely = tmp / "terse";
  const Error left = RebuildDeltaInHome(terse.Archive(), home, tersely);
  ASSERT_FALSE(left) << left.text();
  ExpectTargetStaged(tersely, terse);

  // Unknown members of the recipe's top level are for later readers.
  Parts commented = p;
  commented.extraTop = "  \"comment\": {\"made\": [1, 2]},\r\n";
  const Error later = RebuildDeltaInHome(commented.Archive(), home, tmp / "commented");
  EXPECT_FALSE(later) << later.text();

  // And validated without an installation, as the release tools would.
  DeltaSummary summary;
  ASSERT_FALSE(ValidateDelta(p.Archive(), summary));
  EXPECT_EQ(summary.base.identity, Identity(baseManifest));
  EXPECT_EQ(summary.base.sequence, 7);
  EXPECT_EQ(summary.target.identity, p.targetIdentity);
  EXPECT_EQ(summary.target.sequence, 8);
  EXPECT_EQ(summary.manifest.Files.size(), target.size());
}

// A case: what it does to the delta or the home, and the exact refusal.
struct Hostile {
  std::string name;
  std::function<void(Delta&, Parts&)> change;
  std::function<std::string(const Delta&)> message;
};

std::function<std::string(const Delta&)> Says(std::string text) {
  return [text](const Delta&) { return text; };
}

// Runs case `c` on the delta that `make` gives, in a fresh home and staging
// folder: the rebuild says what the case says (nothing: it succeeds and makes
// the target exactly), and the home stays byte for byte as it was. Never a
// staging folder that passes for a whole payload after a failure.
void RunCase(Delta& t, const Hostile& c, const std::function<Parts()>& make) {
  stdfs::remove_all(t.tmp.path());
  stdfs::create_directories(t.tmp.path());
  t.Install(t.base, 7);
  Parts p = make();
  c.change(t, p);
  const auto before = Snapshot(t.home);
  const Error err = t.Rebuild(p);
  EXPECT_EQ(err.text(), c.message(t));
  EXPECT_EQ(Snapshot(t.home), before);
  if (err) {
    EXPECT_FALSE(ziptest::Exists(t.staging + "/volmar-payload.json"));
  } else {
    t.ExpectTargetStaged(t.staging, p);
  }
}

TEST_F(Delta, HostileDeltasAndHomesAreRefusedAndTheHomeStaysAsItWas) {
  const std::string bigOutput = "launcher/PlayerLauncher.ps1";
  const std::vector<Hostile> cases = {
      {"a base file changed by the player",
       [](Delta& t, Parts&) { Write(t.app + "/client/assets.pak", Pattern(300000, 99)); },
       Says("delta base file changed: \"client/assets.pak\"")},
      {"a base file that grew",
       [](Delta& t, Parts&) {
         Bytes b = t.base.at("installer/app_update.py");
         b.push_back('\n');
         Write(t.app + "/installer/app_update.py", b);
       },
       Says("delta base file changed: \"installer/app_update.py\"")},
      {"a base file missing",
       [](Delta& t, Parts&) { stdfs::remove(t.app + "/client/old-name.txt"); },
       Says("delta base file missing: \"client/old-name.txt\"")},
      {"a base file that is a link to the same bytes",
       [](Delta& t, Parts&) {
         Write(t.tmp / "elsewhere.pak", t.base.at("client/assets.pak"));
         stdfs::remove(t.app + "/client/assets.pak");
         stdfs::create_symlink(t.tmp / "elsewhere.pak", t.app + "/client/assets.pak");
       },
       [](const Delta& t) { return "link in the installation: " + t.app + "/client/assets.pak"; }},
      {"a folder of base files that is a link",
       [](Delta& t, Parts&) {
         stdfs::rename(t.app + "/launcher", t.tmp / "launcher-elsewhere");
         stdfs::create_directory_symlink(t.tmp / "launcher-elsewhere", t.app + "/launcher");
       },
       [](const Delta& t) { return "link in the installation: " + t.app + "/launcher"; }},
      {"the app folder a link",
       [](Delta& t, Parts&) {
         stdfs::rename(t.app, t.tmp / "app-elsewhere");
         stdfs::create_directory_symlink(t.tmp / "app-elsewhere", t.app);
       },
       [](const Delta& t) { return "link in the installation: " + t.app; }},
      {"the home a link",
       [](Delta& t, Parts&) {
         stdfs::rename(t.home, t.tmp / "home-elsewhere");
         stdfs::create_directory_symlink(t.tmp / "home-elsewhere", t.home);
       },
       [](const Delta& t) { return "link in the installation: " + t.home; }},
      {"another release active than the base",
       [](Delta& t, Parts&) { t.WriteMarker(std::string(64, 'c'), 7); },
       Says("another release is installed than this delta's base")},
      {"the base active under another sequence",
       [](Delta& t, Parts&) { t.WriteMarker(Identity(t.baseManifest), 6); },
       Says("another release is installed than this delta's base")},
      {"the marker right but another manifest in app",
       [](Delta& t, Parts&) { Write(t.app + "/volmar-payload.json", t.baseManifest + " "); },
       Says("another release is installed than this delta's base")},
      {"no installation at all",
       [](Delta& t, Parts&) { stdfs::remove_all(t.home); },
       Says("no installation to apply this delta to")},
      {"a home without an active marker",
       [](Delta& t, Parts&) { stdfs::remove(t.home + "/active-app.json"); },
       Says("no installation to apply this delta to")},
      {"a patch bomb whose frame declares its size",
       [&](Delta&, Parts& p) {
         p.Entry("volmar-delta/2.zst")->data = MakePatch(Bytes(), Bytes(8u << 20, 0));
       },
       Says("delta patch output exceeds the declared size: \"" + bigOutput + "\"")},
      {"a patch bomb whose frame keeps its size quiet",
       [&](Delta&, Parts& p) {
         p.Entry("volmar-delta/2.zst")->data = MakePatch(Bytes(), Bytes(8u << 20, 0), false);
       },
       Says("delta patch output exceeds the declared size: \"" + bigOutput + "\"")},
      {"a patch that keeps its size quiet and asks for the largest window",
       [&](Delta& t, Parts& p) {
         Bytes d = MakePatch(t.base.at(bigOutput), t.target.at(bigOutput), false);
         // The frame header's descriptor byte, then the window's: 2^28 bytes,
         // which the decoder would take for a file of a few bytes.
         ASSERT_EQ(d[4], 0);
         d[5] = 0x90;
         p.Entry("volmar-delta/2.zst")->data = d;
       },
       Says("delta patch output exceeds the declared size: \"" + bigOutput + "\"")},
      {"a patch that is no zstd frame",
       [](Delta&, Parts& p) { p.Entry("volmar-delta/2.zst")->data = ToBytes("not a frame at all"); },
       Says("delta patch damaged: \"launcher/PlayerLauncher.ps1\"")},
      {"a patch followed by a second frame",
       [](Delta& t, Parts& p) {
         Bytes& d = p.Entry("volmar-delta/2.zst")->data;
         const Bytes more = MakePatch(Bytes(), ToBytes("x"));
         d.insert(d.end(), more.begin(), more.end());
         (void)t;
       },
       Says("delta patch damaged: \"launcher/PlayerLauncher.ps1\"")},
      {"a patch whose output is not the target's file",
       [](Delta& t, Parts& p) {
         Bytes wrong = t.base.at("launcher/VOLMAR-Launcher.exe");
         wrong[20] ^= 0xff;  // of the target's size, but not its bytes
         p.Entry("volmar-delta/3.zst")->data = MakePatch(t.base.at("launcher/VOLMAR-Launcher.exe"), wrong);
       },
       Says("payload integrity mismatch: launcher/VOLMAR-Launcher.exe")},
      {"a copy from a path outside the base release",
       [](Delta&, Parts& p) { p.members["client/new-name.txt"] = "{\"copy\": \"client/not-there.txt\"}"; },
       Says("delta base path not in the installed release: \"client/not-there.txt\"")},
      {"a patch from a path outside the base release",
       [](Delta&, Parts& p) {
         p.members["client/assets.pak"] = "{\"from\": \"vendor/other.pak\", \"patch\": \"volmar-delta/1.zst\"}";
       },
       Says("delta base path not in the installed release: \"vendor/other.pak\"")},
      {"a copy from a path that leaves the app folder",
       [](Delta&, Parts& p) { p.members["client/new-name.txt"] = "{\"copy\": \"../active-app.json\"}"; },
       Says("delta base path \"../active-app.json\": path traversal or unusual name")},
      {"a patch from a reserved name",
       [](Delta&, Parts& p) {
         p.members["client/assets.pak"] = "{\"from\": \"client/con.pak\", \"patch\": \"volmar-delta/1.zst\"}";
       },
       Says("delta base path \"client/con.pak\": reserved Windows name")},
      {"a target file that no member makes",
       [](Delta&, Parts& p) { p.members.erase("client/new-name.txt"); },
       Says("delta makes no file for: \"client/new-name.txt\"")},
      {"a file left out of the recipe whose base file of the same path changed in the target",
       [](Delta&, Parts& p) {
         p.members.erase("launcher/VOLMAR-Launcher.exe");
         std::erase_if(p.entries, [](const TestEntry& e) { return e.name == "volmar-delta/3.zst"; });
       },
       Says("delta makes no file for: \"launcher/VOLMAR-Launcher.exe\"")},
      {"a member for a file the target does not list",
       [](Delta&, Parts& p) { p.members["vendor/gone.txt"] = "{\"copy\": \"vendor/gone.txt\"}"; },
       Says("delta makes a file the manifest does not list: \"vendor/gone.txt\"")},
      {"two members using the same entry",
       [](Delta&, Parts& p) {
         p.members["launcher/VOLMAR-Launcher.exe"] =
             "{\"from\": \"launcher/VOLMAR-Launcher.exe\", \"patch\": \"volmar-delta/1.zst\"}";
       },
       Says("delta entry used twice: \"volmar-delta/1.zst\"")},
      {"an entry that no member uses",
       [](Delta&, Parts& p) { p.entries.push_back(Stored("volmar-delta/4.zst", ToBytes("spare"))); },
       Says("delta entry not used: \"volmar-delta/4.zst\"")},
      {"a member naming an entry the archive lacks",
       [](Delta&, Parts& p) {
         p.members["client/assets.pak"] = "{\"from\": \"client/assets.pak\", \"patch\": \"volmar-delta/9.zst\"}";
       },
       Says("delta entry missing: \"volmar-delta/9.zst\"")},
      {"a whole file carried under another name",
       [](Delta&, Parts& p) {
         p.members["launcher/notes/new.txt"] = "{\"whole\": \"launcher/notes/other.txt\"}";
         p.entries.back().name = "launcher/notes/other.txt";
       },
       Says("delta whole entry is not its own path: \"launcher/notes/other.txt\"")},
      {"the target identity not the manifest's",
       [](Delta&, Parts& p) { p.targetIdentity = std::string(64, 'e'); },
       Says("delta target is not the payload's manifest")},
      {"the target sequence not the manifest's",
       [](Delta&, Parts& p) { p.targetSequence = 9; },
       Says("delta target is not the payload's manifest")},
      {"a target not above its base",
       [](Delta&, Parts& p) { p.baseSequence = 8; },
       Says("delta target sequence is not above its base")},
      {"a recipe of another schema",
       [](Delta&, Parts& p) { p.schema = "2"; },
       Says("invalid delta recipe: schema")},
      {"a schema written as a fraction",
       [](Delta&, Parts& p) { p.schema = "1.0"; },
       Says("invalid delta recipe: schema")},
      {"a member given twice",
       [](Delta&, Parts& p) { p.extraTop = "  \"schema\": 1,\r\n"; },
       Says("invalid delta recipe: not one object with each member once")},
      {"a member with two ways",
       [](Delta&, Parts& p) {
         p.members["client/new-name.txt"] = "{\"copy\": \"client/old-name.txt\", \"whole\": \"client/new-name.txt\"}";
       },
       Says("invalid delta recipe: files \"client/new-name.txt\"")},
      {"a base identity in capitals",
       [](Delta&, Parts& p) {
         for (auto& c : p.baseIdentity) c = static_cast<char>(std::toupper(c));
       },
       Says("invalid delta recipe: base")},
      {"a target path among the delta's own entries",
       [](Delta&, Parts& p) {
         p.manifest = ziptest::ManifestFor(
             AsEntries({{"volmar-delta/x.txt", ToBytes("x")}, {"installer/app_update.py", ToBytes("x")}}), 8);
       },
       Says("delta target path is reserved: \"volmar-delta/x.txt\"")},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    RunCase(*this, c, [this] { return Sound(); });
    // Nothing beyond the declared size was written, bomb or not.
    if (ziptest::Exists(staging + "/" + bigOutput)) {
      EXPECT_LE(ziptest::ReadFile(staging + "/" + bigOutput).size(), target.at(bigOutput).size());
    }
  }
}

// A base file that several target files are made from is read and proven
// once, in one job for all of them, beside the other jobs; whatever those
// meet side by side, the failure reported is the first in the recipe's order,
// as if the files had been made one after the other.
TEST_F(Delta, FilesMadeFromOneBaseFileAndFailuresSideBySideInTheRecipesOrder) {
  // The pack, large enough for its job to be the largest and taken first, is
  // the base of "client/a-first.pak" (a copy) and "client/assets.pak" (a
  // patch); "client/ab.txt", between the two in the recipe's order, is a
  // copy of another base file, in a job of its own.
  base["client/assets.pak"] = Pattern(3u << 20, 1);
  target["client/assets.pak"] = base["client/assets.pak"];
  for (std::size_t i = 0; i < target["client/assets.pak"].size(); i += 100000) target["client/assets.pak"][i] ^= 1;
  target["client/a-first.pak"] = base["client/assets.pak"];
  target["client/ab.txt"] = base["client/old-name.txt"];
  auto sound = [&] {
    Parts p = Sound();
    p.members["client/a-first.pak"] = "{\"copy\": \"client/assets.pak\"}";
    p.members["client/ab.txt"] = "{\"copy\": \"client/old-name.txt\"}";
    return p;
  };
  auto damagePack = [](Delta&, Parts& p) { p.Entry("volmar-delta/1.zst")->data = ToBytes("not a frame at all"); };
  auto changeOther = [](Delta& t, Parts&) { Write(t.app + "/client/old-name.txt", "moved, and changed\n"); };
  auto changePack = [](Delta& t, Parts&) { Write(t.app + "/client/assets.pak", Pattern(3u << 20, 2)); };
  const std::vector<Hostile> cases = {
      {"sound", [](Delta&, Parts&) {}, Says("")},
      {"the pack's patch damaged", damagePack, Says("delta patch damaged: \"client/assets.pak\"")},
      {"the pack's patch damaged and the other base file changed",
       [&](Delta& t, Parts& p) {
         damagePack(t, p);
         changeOther(t, p);
       },
       Says("delta base file changed: \"client/old-name.txt\"")},
      {"both base files changed",
       [&](Delta& t, Parts& p) {
         changePack(t, p);
         changeOther(t, p);
       },
       Says("delta base file changed: \"client/assets.pak\"")},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    RunCase(*this, c, sound);
  }
}

// Several faults at once, each in another file made or another job: the
// failure reported is the one that making the files one after the other in
// the recipe's order meets first, for every pair and three of them. A base
// file used by more than one file fails at the first of them; a base file
// that is wrong fails before its patch is applied.
TEST_F(Delta, SeveralFaultsAtOnceFailAtTheFirstInTheRecipesOrder) {
  target["client/a-copy.pak"] = base["client/assets.pak"];
  target["client/launcher.exe"] = base["launcher/VOLMAR-Launcher.exe"];
  target["launcher/z-copy.ps1"] = base["launcher/PlayerLauncher.ps1"];
  target["vendor/keep.txt"] = base["client/old-name.txt"];
  const auto sound = [&] {
    Parts p = Sound();
    p.members["client/a-copy.pak"] = "{\"copy\": \"client/assets.pak\"}";
    p.members["client/launcher.exe"] = "{\"copy\": \"launcher/VOLMAR-Launcher.exe\"}";
    p.members["launcher/z-copy.ps1"] = "{\"copy\": \"launcher/PlayerLauncher.ps1\"}";
    p.members["vendor/keep.txt"] = "{\"copy\": \"client/old-name.txt\"}";
    return p;
  };
  // Where making the files in order meets the fault: the file's number in
  // the recipe's order, and before (0) or after (1) its base file is read.
  struct Fault {
    std::string name;
    int number, step;
    std::function<void(Delta&, Parts&)> change;
    std::function<std::string(const Delta&)> message;
  };
  const std::vector<Fault> faults = {
      {"the pack changed", 0, 0, [](Delta& t, Parts&) { Write(t.app + "/client/assets.pak", Pattern(300000, 99)); },
       Says("delta base file changed: \"client/assets.pak\"")},
      // Of the same size: only its digest tells, which is taken while its
      // patch is decoded.
      {"the pack changed in place", 0, 0,
       [](Delta& t, Parts&) {
         Bytes b = t.base.at("client/assets.pak");
         b[b.size() / 2] ^= 0x5a;
         Write(t.app + "/client/assets.pak", b);
       },
       Says("delta base file changed: \"client/assets.pak\"")},
      {"the pack's patch damaged", 1, 1,
       [](Delta&, Parts& p) { p.Entry("volmar-delta/1.zst")->data = ToBytes("not a frame at all"); },
       Says("delta patch damaged: \"client/assets.pak\"")},
      {"the moved file missing", 3, 0, [](Delta& t, Parts&) { stdfs::remove(t.app + "/client/old-name.txt"); },
       Says("delta base file missing: \"client/old-name.txt\"")},
      {"the engine grown", 4, 0,
       [](Delta& t, Parts&) {
         Bytes b = t.base.at("installer/app_update.py");
         b.push_back('\n');
         Write(t.app + "/installer/app_update.py", b);
       },
       Says("delta base file changed: \"installer/app_update.py\"")},
      {"the script's patch a bomb", 5, 1,
       [](Delta&, Parts& p) { p.Entry("volmar-delta/2.zst")->data = MakePatch(Bytes(), Bytes(8u << 20, 0)); },
       Says("delta patch output exceeds the declared size: \"launcher/PlayerLauncher.ps1\"")},
      {"the script changed", 5, 0,
       [](Delta& t, Parts&) { Write(t.app + "/launcher/PlayerLauncher.ps1", "Write-Host 'changed'\r\n"); },
       Says("delta base file changed: \"launcher/PlayerLauncher.ps1\"")},
      {"the launcher's patch making other bytes", 6, 1,
       [](Delta& t, Parts& p) {
         Bytes wrong = t.base.at("launcher/VOLMAR-Launcher.exe");
         wrong[20] ^= 0xff;
         p.Entry("volmar-delta/3.zst")->data = MakePatch(t.base.at("launcher/VOLMAR-Launcher.exe"), wrong);
       },
       Says("payload integrity mismatch: launcher/VOLMAR-Launcher.exe")},
      {"the launcher a link", 2, 0,
       [](Delta& t, Parts&) {
         Write(t.tmp / "elsewhere.exe", t.base.at("launcher/VOLMAR-Launcher.exe"));
         stdfs::remove(t.app + "/launcher/VOLMAR-Launcher.exe");
         stdfs::create_symlink(t.tmp / "elsewhere.exe", t.app + "/launcher/VOLMAR-Launcher.exe");
       },
       [](const Delta& t) { return "link in the installation: " + t.app + "/launcher/VOLMAR-Launcher.exe"; }},
      {"the whole file carrying other bytes", 7, 1,
       [](Delta&, Parts& p) { p.Entry("launcher/notes/new.txt")->data = ToBytes("new in 9\n"); },
       Says("payload integrity mismatch: launcher/notes/new.txt")},
  };
  const std::size_t n = faults.size();
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = a; b < n; ++b)
      for (std::size_t c = b; c < n; ++c) {
        std::vector<const Fault*> some = {&faults[a]};
        if (b != a) some.push_back(&faults[b]);
        if (c != b) some.push_back(&faults[c]);
        const Fault* first = *std::min_element(some.begin(), some.end(), [](const Fault* x, const Fault* y) {
          return std::pair(x->number, x->step) < std::pair(y->number, y->step);
        });
        std::string name;
        for (const Fault* f : some) name += (name.empty() ? "" : ", ") + f->name;
        SCOPED_TRACE(name);
        RunCase(*this,
                Hostile{name,
                        [&](Delta& t, Parts& p) {
                          for (const Fault* f : some) f->change(t, p);
                        },
                        first->message},
                sound);
      }
}

// A patched base file changed in place, its size kept: only its digest tells,
// and that is taken while its first patch is decoded with the changed bytes.
// Whatever that patch or a later one from the same base file meets, the
// changed base file is the failure reported, as it was when it was proven
// before anything was decoded.
TEST_F(Delta, APatchedBaseFileChangedInPlaceIsTheFailureWhateverItsPatchesMeet) {
  // Two patches from the pack, the second before a copy of it in the
  // recipe's order, so that a fault can sit in the first patch, the second,
  // or the copy made after them.
  target["client/assets2.pak"] = target["client/assets.pak"];
  target["client/assets2.pak"][7] ^= 1;
  target["client/assets3.pak"] = base["client/assets.pak"];
  const auto sound = [&] {
    Parts p = Frame();
    int n = 0;
    for (const auto& [path, from] : std::map<std::string, std::string>{
             {"client/assets.pak", "client/assets.pak"},
             {"client/assets2.pak", "client/assets.pak"},
             {"launcher/PlayerLauncher.ps1", "launcher/PlayerLauncher.ps1"},
             {"launcher/VOLMAR-Launcher.exe", "launcher/VOLMAR-Launcher.exe"}}) {
      const std::string entry = "volmar-delta/" + std::to_string(++n) + ".zst";
      p.members[path] = "{\"from\": \"" + from + "\", \"patch\": \"" + entry + "\"}";
      p.entries.push_back(Stored(entry, MakePatch(base.at(from), target.at(path))));
    }
    p.members["client/assets3.pak"] = "{\"copy\": \"client/assets.pak\"}";
    p.members["client/new-name.txt"] = "{\"copy\": \"client/old-name.txt\"}";
    p.members["installer/app_update.py"] = "{\"copy\": \"installer/app_update.py\"}";
    p.members["launcher/notes/new.txt"] = "{\"whole\": \"launcher/notes/new.txt\"}";
    p.entries.push_back(TestEntry("launcher/notes/new.txt", "new in 8\n"));
    return p;
  };
  const auto changeInPlace = [](Delta& t) {
    Bytes b = t.base.at("client/assets.pak");
    b[b.size() / 3] ^= 0x5a;
    Write(t.app + "/client/assets.pak", b);
  };
  struct PatchFault {
    std::string name;
    std::function<void(Delta&, Parts&, const std::string& entry, const std::string& path)> change;
  };
  const std::vector<PatchFault> faults = {
      {"nothing else", [](Delta&, Parts&, const std::string&, const std::string&) {}},
      {"its patch no frame",
       [](Delta&, Parts& p, const std::string& entry, const std::string&) {
         p.Entry(entry)->data = ToBytes("not a frame at all");
       }},
      {"its patch followed by a second frame",
       [](Delta&, Parts& p, const std::string& entry, const std::string&) {
         const Bytes more = MakePatch(Bytes(), ToBytes("x"));
         p.Entry(entry)->data.insert(p.Entry(entry)->data.end(), more.begin(), more.end());
       }},
      {"its patch cut short",
       [](Delta&, Parts& p, const std::string& entry, const std::string&) {
         p.Entry(entry)->data.resize(p.Entry(entry)->data.size() / 2);
       }},
      {"its patch a bomb that declares its size",
       [](Delta&, Parts& p, const std::string& entry, const std::string&) {
         p.Entry(entry)->data = MakePatch(Bytes(), Bytes(8u << 20, 0));
       }},
      {"its patch a bomb that keeps its size quiet",
       [](Delta&, Parts& p, const std::string& entry, const std::string&) {
         p.Entry(entry)->data = MakePatch(Bytes(), Bytes(8u << 20, 0), false);
       }},
      {"its patch asking for the largest window",
       [](Delta& t, Parts& p, const std::string& entry, const std::string& path) {
         Bytes d = MakePatch(t.base.at("client/assets.pak"), t.target.at(path), false);
         d[5] = 0x90;
         p.Entry(entry)->data = d;
       }},
      {"its patch making other bytes",
       [](Delta& t, Parts& p, const std::string& entry, const std::string& path) {
         Bytes wrong = t.target.at(path);
         wrong[20] ^= 0xff;
         p.Entry(entry)->data = MakePatch(t.base.at("client/assets.pak"), wrong);
       }},
  };
  for (const char* entry : {"volmar-delta/1.zst", "volmar-delta/2.zst"})
    for (const PatchFault& f : faults) {
      const std::string path = std::string(entry) == "volmar-delta/1.zst" ? "client/assets.pak" : "client/assets2.pak";
      if (std::string(entry) != "volmar-delta/1.zst" && f.name == "nothing else") continue;
      SCOPED_TRACE(std::string(entry) + ": " + f.name);
      stdfs::remove_all(tmp.path());
      stdfs::create_directories(tmp.path());
      Install(base, 7);
      Parts p = sound();
      changeInPlace(*this);
      f.change(*this, p, entry, path);
      const auto before = Snapshot(home);
      const Error err = RebuildDeltaInHome(p.Archive(), home, staging);
      EXPECT_EQ(err.text(), "delta base file changed: \"client/assets.pak\"");
      EXPECT_EQ(Snapshot(home), before);
      EXPECT_FALSE(ziptest::Exists(staging + "/volmar-payload.json"));
      // Nothing made from the changed bytes is taken: no copy of them, and
      // no file of a later patch from them.
      EXPECT_FALSE(ziptest::Exists(staging + "/client/assets3.pak"));
      if (std::string(entry) == "volmar-delta/1.zst") {
        EXPECT_FALSE(ziptest::Exists(staging + "/client/assets2.pak"));
      }
    }
}

// A rebuild killed at any point leaves the home as it was, and the next run of
// the same delta rebuilds it normally.
TEST_F(Delta, KilledRebuildLeavesTheHomeAndTheNextRunSucceeds) {
  // Large enough files that the rebuild takes a while after its first file.
  for (const char* path : {"client/assets.pak", "client/textures.pak", "client/sounds.pak"}) {
    base[path] = Pattern(24u << 20, static_cast<std::uint32_t>(std::string(path).size()));
    target[path] = base[path];
    target[path][12345] ^= 1;
  }
  stdfs::remove_all(home);
  Install(base, 7);
  Parts p = Frame();
  int n = 0;
  for (const auto& [path, bytes] : target) {
    if (base.contains(path) && base.at(path) != bytes) {
      const std::string entry = "volmar-delta/" + std::to_string(++n) + ".zst";
      p.members[path] = "{\"from\": \"" + path + "\", \"patch\": \"" + entry + "\"}";
      p.entries.push_back(Stored(entry, MakePatch(base.at(path), bytes)));
    } else if (path == "client/new-name.txt") {
      p.members[path] = "{\"copy\": \"client/old-name.txt\"}";
    } else if (base.contains(path)) {
      p.members[path] = "{\"copy\": \"" + path + "\"}";
    } else {
      p.members[path] = "{\"whole\": \"" + path + "\"}";
      TestEntry e;
      e.name = path;
      e.data = bytes;
      p.entries.push_back(e);
    }
  }
  const Bytes archive = p.Archive();
  const auto before = Snapshot(home);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const Error err = RebuildDeltaInHome(archive, home, staging);
    _exit(err ? 1 : 0);
  }
  // Killed as soon as its first file is being made.
  const std::string first = staging + "/client/assets.pak";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!ziptest::Exists(first) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the rebuild ended before it was killed";
  EXPECT_TRUE(ziptest::Exists(first));
  EXPECT_FALSE(ziptest::Exists(staging + "/volmar-payload.json"));
  EXPECT_EQ(Snapshot(home), before);

  // The next run, in a fresh staging folder as every run of the setup
  // program has one.
  const std::string next = tmp / "next-payload";
  const Error err = RebuildDeltaInHome(archive, home, next);
  ASSERT_FALSE(err) << err.text();
  ExpectTargetStaged(next, p);
  EXPECT_EQ(Snapshot(home), before);
}

// The setup program's staging step: a delta goes to the home that
// LOCALAPPDATA names, a full payload is extracted as ever.
TEST_F(Delta, SetupStagesADeltaFromTheHomeInLocalAppData) {
  const Parts p = Sound();
  const auto before = Snapshot(home);
  ASSERT_FALSE(setup::StagePayload(p.Archive(), staging, tmp.path()));
  ExpectTargetStaged(staging, p);
  EXPECT_EQ(Snapshot(home), before);

  for (const std::optional<std::string>& local :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("  "),
        std::optional<std::string>("relative/local"), std::optional<std::string>(tmp / "elsewhere")}) {
    const std::string where = tmp / "staging-none";
    stdfs::remove_all(where);
    EXPECT_EQ(setup::StagePayload(p.Archive(), where, local).text(), "no installation to apply this delta to")
        << local.value_or("(unset)");
  }

  const std::string full = tmp / "full";
  ASSERT_FALSE(setup::StagePayload(ziptest::BuildZip(ziptest::ValidPayload()), full, std::nullopt));
  EXPECT_EQ(ziptest::ListFiles(full).size(), 4u);
}

// payload-extract: --base for a delta, refused without it, and refused with
// a full payload.
struct Tool {
  int status = -1;
  std::string out, err;
};

std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

Tool RunTool(const TempDir& tmp, const std::vector<std::string>& args) {
  std::string cmd = ShellQuote(PAYLOAD_EXTRACT);
  for (const auto& a : args) cmd += " " + ShellQuote(a);
  cmd += " >" + ShellQuote(tmp / "stdout") + " 2>" + ShellQuote(tmp / "stderr");
  const int rc = std::system(cmd.c_str());
  auto slurp = [](const std::string& path) {
    const Bytes b = ziptest::ReadFile(path);
    return std::string(b.begin(), b.end());
  };
  return Tool{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(tmp / "stdout"), slurp(tmp / "stderr")};
}

TEST_F(Delta, PayloadExtractRebuildsADeltaOnlyWithBase) {
  const Parts p = Sound();
  TempDir out;
  Write(out / "delta.zip", p.Archive());
  Write(out / "full.zip", ziptest::BuildZip(ziptest::ValidPayload()));

  Tool t = RunTool(out, {"--base", app, out / "delta.zip", out / "a"});
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.out + t.err, "");
  ExpectTargetStaged(out / "a", p);

  t = RunTool(out, {out / "delta.zip", out / "b"});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.err, "a delta payload needs --base APP_FOLDER\n");
  EXPECT_FALSE(ziptest::Exists(out / "b"));

  t = RunTool(out, {"--base", app, out / "full.zip", out / "c"});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.err, "not a delta payload: --base is only for a delta\n");
  EXPECT_FALSE(ziptest::Exists(out / "c"));

  Write(app + "/client/assets.pak", Pattern(300000, 5));
  t = RunTool(out, {"--base", app, out / "delta.zip", out / "d"});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.err, "delta base file changed: \"client/assets.pak\"\n");
}

}  // namespace
}  // namespace volmar::payload
