// Feeds arbitrary bytes to the manifest decoder: no crash, no leak, and a
// failure always leaves an empty record and carries a text.

#include <cstdio>
#include <cstdlib>

#include "internal/payload/payload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  volmar::payload::Manifest m;
  volmar::Error err = volmar::payload::DecodeManifest({data, size}, m);
  if (err && (err.text().empty() || m.Schema != 0 || !m.Files.empty() || !m.Project.empty())) {
    std::fprintf(stderr, "fuzz_manifest: failure left a record or has no text\n");
    std::abort();
  }
  return 0;
}
