// payload-extract ARCHIVE STAGING_DIR
// Runs the setup program's payload validation and staging on an archive file:
// silent with exit status 0 on success; the error's text on standard error and
// exit status 1 on failure; a usage line and exit status 2 on wrong usage.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal/payload/payload.h"

namespace {

constexpr const char* kUsage = "usage: payload-extract ARCHIVE STAGING_DIR\n";
// Anything larger is refused by the validation anyway; one byte beyond the
// limit is enough for that refusal, so no more is ever read.
constexpr std::size_t kReadLimit = 110u * 1024 * 1024 + 1;

std::string SystemError(const char* op, const char* path, int code) {
  return std::string(op) + " " + path + ": " + std::strerror(code);
}

// Reads the file into a buffer sized once, from the file's length.
bool ReadArchive(const char* path, std::vector<std::uint8_t>& out, std::string& error) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = SystemError("open", path, errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    error = SystemError("stat", path, errno);
    ::close(fd);
    return false;
  }
  std::size_t want = kReadLimit;
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) < kReadLimit)
    want = static_cast<std::size_t>(st.st_size);
  out.resize(want);
  std::size_t have = 0;
  while (have < want) {
    const ssize_t n = ::read(fd, out.data() + have, want - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = SystemError("read", path, errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(have);
  return true;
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
