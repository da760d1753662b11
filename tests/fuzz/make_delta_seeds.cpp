// Writes the delta fuzzers' seed corpora, made against their fixed base:
// make_delta_seeds DELTA_DIR PATCH_DIR
#include <cstdio>
#include <fstream>
#include <string>

#include "tests/fuzz/delta_fixture.h"

namespace {

// Stops at the first file that fails, leaving those already written; `dir` must exist, since
// opening a stream creates no directories.
bool WriteAll(const std::string& dir, const std::vector<std::pair<std::string, volmar::fuzzdelta::Bytes>>& seeds,
              const char* suffix) {
  for (const auto& [name, bytes] : seeds) {
    const std::string path = dir + "/" + name + suffix;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // One test covers a failed open, write or flush, because stream errors stick; without the
    // flush, buffered bytes could still fail unseen in the destructor.
    if (!out.flush()) {
      std::fprintf(stderr, "make_delta_seeds: cannot write %s\n", path.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_delta_seeds DELTA_DIR PATCH_DIR\n");
    return 2;
  }
  // If the delta seeds fail, && skips the patch seeds and the exit status is 1.
  return WriteAll(argv[1], volmar::fuzzdelta::DeltaSeeds(), ".zip") &&
                 WriteAll(argv[2], volmar::fuzzdelta::PatchSeeds(), ".zst")
             ? 0
             : 1;
}
