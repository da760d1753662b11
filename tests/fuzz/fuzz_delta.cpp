// Delta payloads rebuilt against a fixed installed base (tests/fuzz/
// delta_fixture.h), laid out once in a home of the scratch folder.
//
// fuzz_delta: the input is the delta archive itself.
// fuzz_delta_patch (built with VOLMAR_FUZZ_PATCH): the input is the zstd
// frame of the first patch, packed into the otherwise sound delta with its
// CRC-32 right. Mutating a patch inside an archive almost always breaks the
// entry's CRC-32, which the archive check refuses before any decoding, so
// only this way does the decoder see what the fuzzer makes of a frame.
//
// Each input is validated alone and rebuilt twice, from the home (through
// its active marker) and from its `app` folder, each into a fresh staging
// folder that is removed afterwards. Stops on a failure without a text, on
// verdicts that disagree (the marker names the base, so the two rebuilds
// must fail alike), on a success whose staging folder is not exactly the
// target release, on any file outside the staging folders or a link inside
// them, and on any change to the home. The patch mode also decodes the frame
// on its own and requires the rebuild to succeed exactly when that makes the
// target file.

#include <algorithm>
#include <sys/stat.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "internal/crypto/sha256.h"
#include "internal/payload/delta.h"
#include "tests/cpp/ziptest/ziptest.h"
#include "tests/fuzz/delta_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace fd = volmar::fuzzdelta;
using fd::Bytes;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_delta: %s\n", what.c_str());
  std::abort();
}

const std::string& Root() {
  static const std::string root = [] {
    const char* base = std::getenv("VOLMAR_FUZZ_SCRATCH");
    if (!base || !*base) base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/fuzz-delta-XXXXXX";
    if (!mkdtemp(t.data())) Fail("mkdtemp failed");
    return t;
  }();
  return root;
}

// Every entry of the home as lstat sees it: what a write, a removal, a
// rename or a new link would change.
std::map<std::string, std::string> Stats(const std::string& home) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) Fail("cannot stat " + it->path().string());
    out[it->path().string()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_ino) + " " +
                               std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                               std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

// The bytes of every file of the home, digested.
std::string Digest(const std::string& home) {
  std::string all;
  for (const auto& [path, stat] : Stats(home)) {
    all += path + "\n";
    if (fs::is_regular_file(fs::symlink_status(path))) all += volmar::Sha256Hex(volmar::ziptest::ReadFile(path)) + "\n";
  }
  return volmar::Sha256Hex(volmar::ziptest::ToBytes(all));
}

struct Home {
  std::string path = Root() + "/home";
  std::map<std::string, std::string> stats;
  std::string digest;
  std::uint64_t inputs = 0;

  Home() {
    if (::mkdir(path.c_str(), 0700) != 0) Fail("cannot create " + path);
    // Gone when the run ends, as every staging folder is after its input:
    // the scratch folder then holds only the fuzzer's own, empty, folder.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(Root() + "/home", ec);
    });
    fd::LayHome(path);
    stats = Stats(path);
    digest = Digest(path);
  }
  // Cheaply after each input, by the bytes every 64 inputs.
  void Check() {
    if (Stats(path) != stats) Fail("the home changed");
    if (++inputs % 64 == 0 && Digest(path) != digest) Fail("the home's bytes changed");
  }
};

Home& TheHome() {
  static Home home;
  return home;
}

// An error's text with the staging folder's path in it made neutral, so
// that the two rebuilds' texts compare.
std::string Neutral(const volmar::Error& err, const std::string& staging) {
  std::string text = err.text();
  for (std::size_t at; (at = text.find(staging)) != std::string::npos;) text.replace(at, staging.size(), "STAGING");
  return text;
}

// Nothing but plain files and folders in `dir`, if it exists.
void ExpectPlain(const std::string& dir) {
  if (!fs::exists(fs::symlink_status(dir))) return;
  if (fs::is_symlink(dir)) Fail("staging folder is a link: " + dir);
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_symlink() || !(e.is_regular_file() || e.is_directory())) Fail("not a plain file: " + e.path().string());
  }
}

// A rebuild that succeeded made exactly the target release.
void ExpectRelease(const std::string& staging, const volmar::payload::DeltaSummary& summary) {
  std::set<std::string> want;
  for (const auto& [key, spec] : summary.manifest.Files) {
    want.insert(key);
    const Bytes bytes = volmar::ziptest::ReadFile(staging + "/" + key);
    if (spec.Size < 0 || bytes.size() != static_cast<std::uint64_t>(spec.Size) || volmar::Sha256Hex(bytes) != spec.SHA256)
      Fail("rebuilt file is not the target's: " + key);
  }
  want.insert(std::string(volmar::payload::kManifestName));
  const Bytes manifest = volmar::ziptest::ReadFile(staging + "/" + std::string(volmar::payload::kManifestName));
  if (volmar::Sha256Hex(manifest) != summary.target.identity) Fail("rebuilt manifest is not the target's");
  const std::vector<std::string> have = volmar::ziptest::ListFiles(staging);
  if (std::set<std::string>(have.begin(), have.end()) != want) Fail("rebuilt files are not the target's list");
}

void ExpectOnly(const std::string& dir, const std::set<std::string>& allowed) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!allowed.contains(e.path().filename().string()))
      Fail("written outside the staging folders: " + e.path().string());
  }
}

#ifdef VOLMAR_FUZZ_PATCH
// Whether `frame`, decoded alone as the rebuild must (one frame, nothing
// after it, the base file as its reference, the same window bound, no more
// output than the target's size), makes the target file.
bool MakesTarget(std::span<const std::uint8_t> frame) {
  const Bytes& base = fd::Base().files.at(fd::kPatchedPath);
  const Bytes& target = fd::Target().files.at(fd::kPatchedPath);
  ZSTD_DCtx* d = ZSTD_createDCtx();
  if (!d || ZSTD_isError(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, volmar::payload::kPatchWindowLogMax)) ||
      ZSTD_isError(ZSTD_DCtx_refPrefix(d, base.data(), base.size())))
    Fail("cannot set up the decoder");
  Bytes out(target.size() + 1);
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  bool ended = false, failed = false;
  while (!ended && !failed) {
    const std::size_t inBefore = in.pos, outBefore = ob.pos;
    const std::size_t r = ZSTD_decompressStream(d, &ob, &in);
    if (ZSTD_isError(r)) failed = true;
    else if (r == 0) ended = true;
    else if (in.pos == inBefore && ob.pos == outBefore) failed = true;
  }
  ZSTD_freeDCtx(d);
  out.resize(ob.pos);
  if (!ended || in.pos != in.size || out != target) return false;
  // A frame that does not tell its content size may ask for no larger window
  // than the file's declared size (1 KiB at the least): the decoder would
  // take all of it, whatever the file. The window descriptor follows the
  // magic number and the frame header descriptor, when the frame is not a
  // single segment (RFC 8878, 3.1.1.1).
  if (ZSTD_getFrameContentSize(frame.data(), frame.size()) == ZSTD_CONTENTSIZE_UNKNOWN && frame.size() >= 6 &&
      (frame[4] & 0x20) == 0) {
    const std::uint64_t base = std::uint64_t{1} << (10 + (frame[5] >> 3));
    const std::uint64_t window = base + base / 8 * (frame[5] & 7);
    if (window > std::max<std::uint64_t>(target.size(), 1024)) return false;
  }
  return true;
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Home& home = TheHome();
#ifdef VOLMAR_FUZZ_PATCH
  const Bytes archive = fd::DeltaAroundPatch(Bytes(data, data + size));
#else
  const Bytes archive(data, data + size);
#endif

  volmar::payload::DeltaSummary summary;
  const volmar::Error checked = volmar::payload::ValidateDelta(archive, summary);
  if (checked && checked.text().empty()) Fail("validation fails without a text");

  const std::string box = Root() + "/box";
  if (::mkdir(box.c_str(), 0700) != 0) Fail("cannot create " + box);
  const std::string fromHome = box + "/staging";
  const std::string fromApp = box + "/staging-app";
  const volmar::Error inHome = volmar::payload::RebuildDeltaInHome(archive, home.path, fromHome);
  const volmar::Error inApp = volmar::payload::RebuildDelta(archive, home.path + "/app", fromApp);
  if ((inHome && inHome.text().empty()) || (inApp && inApp.text().empty())) Fail("rebuild fails without a text");

  const std::string homeText = Neutral(inHome, fromHome), appText = Neutral(inApp, fromApp);
  if (homeText != appText) Fail("from the home \"" + homeText + "\", from its app folder \"" + appText + "\"");
  if (checked && inHome.text() != checked.text())
    Fail("validation says \"" + checked.text() + "\", the rebuild \"" + inHome.text() + "\"");

  ExpectOnly(Root(), {"home", "box"});
  ExpectOnly(box, {"staging", "staging-app"});
  ExpectPlain(fromHome);
  ExpectPlain(fromApp);
  if (!inHome) {
    ExpectRelease(fromHome, summary);
    ExpectRelease(fromApp, summary);
  }
#ifdef VOLMAR_FUZZ_PATCH
  if (MakesTarget({data, size}) != !inHome)
    Fail("the frame alone " + std::string(inHome ? "makes the target" : "does not make the target") +
         ", the rebuild says \"" + inHome.text() + "\"");
#endif
  fs::remove_all(box);
  home.Check();
  return 0;
}
