#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/platform/mutex.h"
#include "internal/platform/syserror.h"

namespace volmar::platform {

// A lock file in the user's runtime folder stands in for the session's named
// mutex; the lock goes with the process, like an abandoned mutex.
struct NamedMutex::Impl {
  int fd = -1;
};
NamedMutex::NamedMutex() : impl_(std::make_unique<Impl>()) {}
NamedMutex::~NamedMutex() { Release(); }

Error NamedMutex::TryAcquire(const std::string& name, bool& acquired) {
  acquired = false;
  std::string file;
  for (char c : name) file += (c == '\\' || c == '/') ? '_' : c;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string path = std::string(runtime != nullptr && *runtime ? runtime : "/tmp") + "/" + file + "." +
                           std::to_string(::getuid()) + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return SystemError(static_cast<std::uint32_t>(errno), path);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return {};
    return SystemError(static_cast<std::uint32_t>(err), path);
  }
  impl_->fd = fd;
  acquired = true;
  return {};
}

void NamedMutex::Release() {
  if (impl_ && impl_->fd >= 0) {
    ::close(impl_->fd);
    impl_->fd = -1;
  }
}

}  // namespace volmar::platform
