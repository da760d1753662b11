// payload-extract [--base APP_FOLDER] ARCHIVE STAGING_DIR
// Runs the setup program's payload validation and staging on an archive file:
// silent with exit status 0 on success; the error's text on standard error and
// exit status 1 on failure; a usage line and exit status 2 on wrong usage.
// A delta payload is rebuilt as the setup program rebuilds it, from the base
// release in APP_FOLDER (an installation's `app`); it needs --base, and --base
// is refused for a full payload, whose staging would not look at it: the
// command was then surely meant for another archive.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "internal/payload/delta.h"
#include "internal/payload/messages.h"
#include "internal/payload/payload.h"
#include "internal/zip/zip.h"

namespace {

// A delta takes --base APP_FOLDER before the two (see above); the line
// stays as scripts and tests know it.
constexpr const char* kUsage = "usage: payload-extract ARCHIVE STAGING_DIR\n";
// One byte beyond the archive limit: enough for the refusal.
constexpr std::size_t kReadLimit = 110u * 1024 * 1024 + 1;

std::string SystemError(const char* op, const char* path, int code) {
  return std::string(op) + " " + path + ": " + std::strerror(code);
}

// The archive's bytes, mapped read-only from the file: the setup program
// likewise finds its payload mapped into memory with its image, and no copy
// of up to 110 MiB has to be made. Files that cannot be mapped (pipes, empty
// files) are read into a buffer instead.
class Archive {
 public:
  ~Archive() {
    if (map_) ::munmap(map_, mapLen_);
  }
  bool Load(const char* path, std::string& error) {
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
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
      // Anything beyond the limit is refused by the validation; mapping one
      // byte more than the limit is enough for that refusal.
      mapLen_ = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kReadLimit);
      void* p = ::mmap(nullptr, mapLen_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (p != MAP_FAILED) {
        map_ = p;
        bytes_ = {static_cast<const std::uint8_t*>(p), mapLen_};
        ::close(fd);
        return true;
      }
      mapLen_ = 0;
    }
    const bool ok = ReadAll(fd, path, error);
    ::close(fd);
    return ok;
  }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  bool ReadAll(int fd, const char* path, std::string& error) {
    buf_.resize(kReadLimit);
    std::size_t have = 0;
    while (have < buf_.size()) {
      const ssize_t n = ::read(fd, buf_.data() + have, buf_.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = SystemError("read", path, errno);
        return false;
      }
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
    }
    buf_.resize(have);
    bytes_ = buf_;
    return true;
  }

  void* map_ = nullptr;
  std::size_t mapLen_ = 0;
  volmar::zip::Buffer buf_;
  std::span<const std::uint8_t> bytes_;
};

void PrintLine(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

// `base` is null without --base.
int Extract(const char* base, const char* archivePath, const char* stagingDir) {
  Archive archive;
  std::string error;
  if (!archive.Load(archivePath, error)) {
    PrintLine(error);
    return 1;
  }
  namespace payload = volmar::payload;
  const bool delta = payload::IsDelta(archive.bytes());
  if (delta && !base) {
    PrintLine(payload::msg::kDeltaNeedsBase);
    return 1;
  }
  if (!delta && base) {
    PrintLine(payload::msg::kBaseForFullPayload);
    return 1;
  }
  const volmar::Error err = delta ? payload::RebuildDelta(archive.bytes(), base, stagingDir)
                                  : payload::ValidateAndExtract(archive.bytes(), stagingDir);
  if (err) {
    PrintLine(err.text());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* base = nullptr;
  if (argc == 5 && std::strcmp(argv[1], "--base") == 0) {
    base = argv[2];
    argv += 2;
    argc -= 2;
  }
  if (argc != 3 || (base && base[0] == '\0')) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The archive may not fit in memory when it cannot be mapped, nor may the
  // text of a failure: running out is a failure like any other.
  try {
    return Extract(base, argv[1], argv[2]);
  } catch (const std::bad_alloc&) {
    PrintLine(volmar::payload::msg::kOutOfMemory);
    return 1;
  }
}
