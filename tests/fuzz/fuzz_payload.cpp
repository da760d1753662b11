// Feeds arbitrary bytes to ValidateAndExtract, each input into a fresh
// staging directory, and stops on any file or directory that appears outside
// it, on a link inside it, or on a failure without a text. Validation without
// staging must give the same verdict, except where only writing tells: a
// failure to write (whose text names the staging directory) and a collision
// of paths, which validation finds without letter case, as on Windows.

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/payload/payload.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_payload: %s\n", what.c_str());
  std::abort();
}

const std::string& Root() {
  static const std::string root = [] {
    const char* base = std::getenv("VOLMAR_FUZZ_SCRATCH");
    if (!base || !*base) base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/fuzz-payload-XXXXXX";
    if (!mkdtemp(t.data())) Fail("mkdtemp failed");
    return t;
  }();
  return root;
}

// `dir` holds nothing, or only `allowed`.
void ExpectOnly(const std::string& dir, const std::string& allowed) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != allowed) Fail("written outside the staging directory: " + e.path().string());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string box = Root() + "/box";
  if (::mkdir(box.c_str(), 0700) != 0) Fail("cannot create " + box);
  const std::string staging = box + "/payload";

  volmar::Error err = volmar::payload::ValidateAndExtract({data, size}, staging);
  if (err && err.text().empty()) Fail("failure without a text");

  volmar::payload::Manifest manifest;
  const volmar::Error checked = volmar::payload::Validate({data, size}, manifest);
  const bool writeFailure = err.text().find(staging) != std::string::npos;
  const bool collision = checked.text().starts_with("path collides with another entry: ");
  if (checked.text() != err.text() && !writeFailure && !collision)
    Fail("staging says \"" + err.text() + "\", validation alone \"" + checked.text() + "\"");

  ExpectOnly(Root(), "box");
  ExpectOnly(box, "payload");
  if (fs::exists(staging)) {
    for (const auto& e : fs::recursive_directory_iterator(staging)) {
      if (e.is_symlink() || !(e.is_regular_file() || e.is_directory())) Fail("not a plain file: " + e.path().string());
    }
    if (!err && !fs::is_regular_file(staging + "/volmar-payload.json")) Fail("success without the manifest");
  } else if (!err) {
    Fail("success without a staging directory");
  }
  fs::remove_all(box);
  return 0;
}
