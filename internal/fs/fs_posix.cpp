#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/fs/fs.h"

namespace volmar::fs {
namespace {

Error SystemError(const char* op, const std::string& path, int code) {
  return Error::make(std::string(op) + " " + path + ": " + std::strerror(code), static_cast<std::uint32_t>(code));
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

char Separator() { return '/'; }

Error MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return SystemError("mkdir", path, errno);
  return {};
}

Error MakeDirAll(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SystemError("mkdir", path, ENOTDIR);
  }
  // Create the parent first; the recursion depth is bounded by the number of
  // components, which the name rules keep small.
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  std::size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakeDirAll(path.substr(0, slash))) return err;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int code = errno;
    // Someone else may have made it meanwhile; a directory is all we want.
    if (IsDir(path)) return {};
    return SystemError("mkdir", path, code);
  }
  return {};
}

Error File::Create(const std::string& path, File& out) {
  out = File{};
  // Copied before the file exists: running out of memory here leaves no
  // file behind, and no handle open.
  out.path_ = path;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return SystemError("open", path, errno);
  out.handle_ = fd;
  return {};
}

Error File::Write(std::span<const std::uint8_t> data) {
  if (handle_ == kClosed) return SystemError("write", path_, EBADF);
  const int fd = static_cast<int>(handle_);
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", path_, errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

Error File::Close() {
  if (handle_ == kClosed) return {};
  const int fd = static_cast<int>(std::exchange(handle_, kClosed));
  if (::close(fd) != 0) return SystemError("close", path_, errno);
  return {};
}

void File::CloseQuietly() noexcept {
  if (handle_ != kClosed) ::close(static_cast<int>(std::exchange(handle_, kClosed)));
}

}  // namespace volmar::fs
