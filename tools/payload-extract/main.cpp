// payload-extract ARCHIVE STAGING_DIR
// Runs the setup program's payload validation and staging on an archive file:
// silent with exit status 0 on success; the error's text on standard error and
// exit status 1 on failure; a usage line and exit status 2 on wrong usage.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/payload/payload.h"

namespace {

constexpr const char* kUsage = "usage: payload-extract ARCHIVE STAGING_DIR\n";
// Anything larger is refused by the validation anyway; reading stops one
// byte beyond so that the refusal still happens.
constexpr long kReadLimit = 110L * 1024 * 1024 + 1;

bool ReadArchive(const char* path, std::vector<std::uint8_t>& out, std::string& error) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) {
    error = std::string("open ") + path + ": cannot open file";
    return false;
  }
  out.clear();
  std::size_t have = 0;
  for (;;) {
    out.resize(have + (1 << 20));
    const std::size_t want = std::min<std::size_t>(out.size() - have, kReadLimit - have);
    const std::size_t n = std::fread(out.data() + have, 1, want, f);
    have += n;
    if (n < want || have >= static_cast<std::size_t>(kReadLimit)) break;
  }
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  out.resize(have);
  if (failed) error = std::string("read ") + path + ": read error";
  return !failed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::vector<std::uint8_t> archive;
  std::string error;
  if (!ReadArchive(argv[1], archive, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (volmar::Error err = volmar::payload::ValidateAndExtract(archive, argv[2])) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  return 0;
}
