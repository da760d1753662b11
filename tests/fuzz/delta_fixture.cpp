/*
 * Builds two releases in memory, the zstd patches between them and the archives that carry those
 * patches, and can write the older release to disk. Base() and Target() are each made on first use
 * and then shared by reference; Target() starts from a copy of the base's files, so Base() must
 * not call Target(). Parts compresses the patches and writes the recipe, and its Archive() packs
 * them into a zip. DeltaSeeds() changes a Parts before packing, so the zip's own checksums fit the
 * changed bytes. PatchSeeds() gives bare frames, and DeltaAroundPatch() wraps such a frame in an
 * otherwise sound delta.
 */
#include "tests/fuzz/delta_fixture.h"

#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/crypto/sha256.h"
#include "tests/cpp/ziptest/ziptest.h"

namespace volmar::fuzzdelta {
namespace {

namespace stdfs = std::filesystem;
using ziptest::TestEntry;
using ziptest::ToBytes;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "delta fixture: %s\n", what.c_str());
  std::abort();
}

// Letters that repeat only after a long stretch, so that a patch has to
// refer to the right places of its base.
Bytes Pattern(std::size_t size, std::uint32_t seed) {
  Bytes b(size);
  std::uint32_t x = seed;
  for (auto& c : b) {
    // A xorshift step: a `seed` of zero would stay zero and make every letter 'a', so seeds must
    // be non-zero.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<std::uint8_t>('a' + x % 26);
  }
  return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The half-open range [from, to). Nothing is checked here: callers keep from <= to <= b.size().
Bytes Slice(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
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

Release MakeRelease(Files files, std::int64_t sequence) {
  Release r;
  r.files = std::move(files);
  r.sequence = sequence;
  // Reads `r.files`, since `files` has been moved from by now. The identity hashes this exact
  // text, so any change to it, even in white space, gives another release.
  r.manifest = ziptest::ManifestFor(AsEntries(r.files), sequence);
  r.identity = Sha256Hex(ToBytes(r.manifest));
  return r;
}

// How the sound delta makes each target file, as the recipe writes it.
std::map<std::string, std::string> SoundMembers() {
  // The keys must be exactly the paths in Target().files, and the two patch names those that
  // Parts::Archive() packs.
  return {
      {"client/data.bin", R"({"patch": "volmar-delta/1.zst", "from": "client/data.bin"})"},
      {"docs/readme.txt", R"({"copy": "docs/old-readme.txt"})"},
      {"installer/app_update.py", R"({"copy": "installer/app_update.py"})"},
      {"launcher/PlayerLauncher.ps1", R"({"copy": "launcher/PlayerLauncher.ps1"})"},
      {"launcher/VOLMAR-Launcher.exe",
       R"({"patch": "volmar-delta/2.zst", "from": "launcher/VOLMAR-Launcher.exe"})"},
      {"launcher/notes/new.txt", R"({"whole": "launcher/notes/new.txt"})"},
  };
}

std::string RecipeText(const std::string& baseIdentity, const std::map<std::string, std::string>& members) {
  // Keys are in sorted order and lines end in CRLF. Paths and values go in unescaped, so `members`
  // must already hold valid JSON text. Only the base's identity can be varied; its sequence is
  // always the real one.
  std::string s = "{\r\n  \"base\": {\"identity\": \"" + baseIdentity + "\", \"sequence\": " +
                  std::to_string(Base().sequence) + "},\r\n  \"files\": {";
  bool first = true;
  for (const auto& [path, value] : members) {
    s += std::string(first ? "" : ",") + "\r\n    \"" + path + "\": " + value;
    first = false;
  }
  s += "\r\n  },\r\n  \"kind\": \"delta\",\r\n  \"project\": \"VOLMAR\",\r\n  \"schema\": 1,\r\n"
       "  \"target\": {\"identity\": \"" + Target().identity + "\", \"sequence\": " +
       std::to_string(Target().sequence) + "}\r\n}\r\n";
  return s;
}

TestEntry Entry(std::string name, Bytes data, std::uint16_t method) {
  TestEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.method = method;
  return e;
}

// The parts of a delta before they are packed, for a seed to change.
struct Parts {
  std::string baseIdentity = Base().identity;
  std::map<std::string, std::string> members = SoundMembers();
  Bytes patch1, patch2;
  // Stored by default, as zstd frames are already compressed.
  std::uint16_t patchMethod = 0;

  // Both patches take the same frame flags. A seed that needs a different first patch replaces
  // `patch1` afterwards.
  Parts(bool declareSize = true, bool checksum = false) {
    patch1 = MakePatch(Base().files.at(kPatchedPath), Target().files.at(kPatchedPath), declareSize, checksum);
    patch2 = MakePatch(Base().files.at("launcher/VOLMAR-Launcher.exe"),
                       Target().files.at("launcher/VOLMAR-Launcher.exe"), declareSize, checksum);
  }
  Bytes Archive() const {
    return ziptest::BuildZip({
        Entry("volmar-payload.json", ToBytes(Target().manifest), 8),
        Entry("volmar-delta.json", ToBytes(RecipeText(baseIdentity, members)), 8),
        Entry("volmar-delta/1.zst", patch1, patchMethod),
        Entry("volmar-delta/2.zst", patch2, patchMethod),
        Entry("launcher/notes/new.txt", Target().files.at("launcher/notes/new.txt"), 8),
    });
  }
};

void WriteFile(const std::string& path, const Bytes& bytes) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open or write leaves the stream in a failed state, so this one test after the flush
  // catches those too.
  if (!out.flush()) Die("cannot write " + path);
}

}  // namespace

const Release& Base() {
  static const Release r = MakeRelease(
      {
          {"client/data.bin", Pattern(6000, 2463534242u)},
          {"docs/old-readme.txt", ToBytes("VOLMAR\r\nRead me first.\r\n")},
          {"installer/app_update.py", ToBytes("import sys\nprint('update')\n")},
          {"launcher/PlayerLauncher.ps1", ToBytes("Write-Host 'launcher'\r\n")},
          {"launcher/VOLMAR-Launcher.exe", Concat({ToBytes("MZ\x90"), Pattern(1500, 88172645u)})},
      },
      7);
  return r;
}

const Release& Target() {
  static const Release r = [] {
    const Bytes& data = Base().files.at("client/data.bin");
    const Bytes& exe = Base().files.at("launcher/VOLMAR-Launcher.exe");
    Files files = Base().files;
    // Dropping the old path and adding the same bytes under a new one makes a rename, which the
    // recipe expresses as a copy from the old path.
    files.erase("docs/old-readme.txt");
    files["docs/readme.txt"] = Base().files.at("docs/old-readme.txt");
    // A piece replaced, one inserted, the end cut: the patch refers back to
    // its base on both sides of each change.
    files["client/data.bin"] = Concat({Slice(data, 0, 1800), Pattern(300, 7), Slice(data, 2100, 4000),
                                       ToBytes("inserted in the new release"), Slice(data, 4000, 5500)});
    // Two bytes are overwritten in place: 700 + 2 + 801 gives 1503, the length of the base file.
    files["launcher/VOLMAR-Launcher.exe"] = Concat({Slice(exe, 0, 700), ToBytes("v2"), Slice(exe, 702, exe.size())});
    files["launcher/notes/new.txt"] = ToBytes("What is new in release 8.\r\n");
    return MakeRelease(std::move(files), 8);
  }();
  return r;
}

void LayHome(const std::string& home) {
  const std::string app = home + "/app";
  for (const auto& [path, bytes] : Base().files) WriteFile(app + "/" + path, bytes);
  // Written byte for byte, because the marker below names the SHA-256 of this text.
  WriteFile(app + "/volmar-payload.json", ToBytes(Base().manifest));
  WriteFile(home + "/active-app.json",
            ToBytes("{\r\n  \"schema\": 1,\r\n  \"sequence\": " + std::to_string(Base().sequence) +
                    ",\r\n  \"payloadSha256\": \"" + Base().identity +
                    "\",\r\n  \"launcherVersion\": \"1.2.3\",\r\n  \"transactionId\": \"" + std::string(32, 'a') +
                    "\"\r\n}"));
}

Bytes MakePatch(const Bytes& base, const Bytes& target, bool declareSize, bool checksum, int level) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  if (!c) Die("ZSTD_createCCtx");
  // The chain stops at the first call that fails. zstd refers to the prefix without copying it and
  // uses it for the next frame only, so `base` must stay alive and unchanged until ZSTD_compress2
  // returns.
  bool ok = !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level)) &&
            !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1)) &&
            !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, declareSize ? 1 : 0)) &&
            !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, checksum ? 1 : 0)) &&
            !ZSTD_isError(ZSTD_CCtx_refPrefix(c, base.data(), base.size()));
  // The worst-case size for one pass, so the frame fits even if nothing compresses; it is cut to
  // the real length below.
  Bytes out(ZSTD_compressBound(target.size()));
  const std::size_t n = ok ? ZSTD_compress2(c, out.data(), out.size(), target.data(), target.size()) : 0;
  // Freed before the check, so both outcomes release the context.
  ZSTD_freeCCtx(c);
  if (!ok || ZSTD_isError(n)) Die("cannot make a patch");
  out.resize(n);
  return out;
}

std::vector<std::pair<std::string, Bytes>> DeltaSeeds() {
  std::vector<std::pair<std::string, Bytes>> seeds;
  seeds.emplace_back("sound", Parts().Archive());
  seeds.emplace_back("sound-no-size", Parts(false).Archive());
  seeds.emplace_back("sound-checksum", Parts(true, true).Archive());
  {
    Parts p;
    p.patchMethod = 8;
    seeds.emplace_back("deflated-patches", p.Archive());
  }
  {
    Parts p;
    // A well-formed digest that is simply not the base's, so the recipe still parses.
    p.baseIdentity = Sha256Hex(ToBytes("another release"));
    seeds.emplace_back("other-base", p.Archive());
  }
  {
    Parts p;
    p.members["docs/readme.txt"] = R"({"copy": "docs/missing.txt"})";
    seeds.emplace_back("base-not-in-release", p.Archive());
  }
  {
    Parts p;
    // This path exists in the base, but its bytes are not those of the target's readme.
    p.members["docs/readme.txt"] = R"({"copy": "installer/app_update.py"})";
    seeds.emplace_back("copy-of-another-file", p.Archive());
  }
  {
    Parts p;
    // XOR with a non-zero value always changes the byte. The entry's CRC-32 is computed later,
    // over the damaged frame, so the damage is left for the decoding to meet.
    p.patch1[p.patch1.size() / 2] ^= 0x5a;
    seeds.emplace_back("patch-damaged", p.Archive());
  }
  {
    Parts p;
    p.patch1.push_back(0);
    seeds.emplace_back("patch-trailing-byte", p.Archive());
  }
  {
    // Without a declared size, the frame header does not give the excess away. The target has 1800
    // + 300 + 1900 + 27 + 1500 = 5527 bytes and this patch makes 17 more, 5544.
    Parts p(false);
    const Bytes& target = Target().files.at(kPatchedPath);
    p.patch1 = MakePatch(Base().files.at(kPatchedPath), Concat({target, ToBytes("one byte too many")}), false);
    seeds.emplace_back("patch-overlong", p.Archive());
  }
  {
    Parts p;
    // Made against the launcher's bytes, while the recipe still names client/data.bin as the base
    // file.
    p.patch1 = MakePatch(Base().files.at("launcher/VOLMAR-Launcher.exe"), Target().files.at(kPatchedPath));
    seeds.emplace_back("patch-other-reference", p.Archive());
  }
  return seeds;
}

std::vector<std::pair<std::string, Bytes>> PatchSeeds() {
  const Bytes& base = Base().files.at(kPatchedPath);
  const Bytes& target = Target().files.at(kPatchedPath);
  std::vector<std::pair<std::string, Bytes>> seeds;
  seeds.emplace_back("sound", MakePatch(base, target));
  seeds.emplace_back("no-size", MakePatch(base, target, false));
  seeds.emplace_back("checksum", MakePatch(base, target, true, true));
  seeds.emplace_back("level-19", MakePatch(base, target, true, true, 19));
  // An empty base gives a frame that refers to nothing outside itself, yet still makes the target.
  seeds.emplace_back("no-reference", MakePatch({}, target, false, true));
  // Makes the target twice over, 11054 bytes instead of 5527, again with no size declared.
  seeds.emplace_back("overlong", MakePatch(base, Concat({target, target}), false));
  seeds.emplace_back("empty-output", MakePatch(base, {}));
  return seeds;
}

Bytes DeltaAroundPatch(const Bytes& frame) {
  // Everything but the patch is the sound delta's, packed once.
  static const std::vector<TestEntry> fixed = [] {
    // Needed only while the list is built: the patches are compressed once, not for every input.
    const Parts p;
    return std::vector<TestEntry>{
        Entry("volmar-payload.json", ToBytes(Target().manifest), 0),
        Entry("volmar-delta.json", ToBytes(RecipeText(p.baseIdentity, p.members)), 0),
        Entry("volmar-delta/2.zst", p.patch2, 0),
        Entry("launcher/notes/new.txt", Target().files.at("launcher/notes/new.txt"), 0),
    };
  }();
  // A copy, so that the shared list never gains an input's frame.
  std::vector<TestEntry> all = fixed;
  // Index 2 is just after the manifest and the recipe, which gives the same entry order as
  // Parts::Archive().
  all.insert(all.begin() + 2, Entry("volmar-delta/1.zst", frame, 0));
  return ziptest::BuildZip(all);
}

}  // namespace volmar::fuzzdelta
