/*
 * Watches a process through a pidfd and reads its image path from /proc. Open must succeed before
 * Wait or ImageName is of use: Wait polls the descriptor, while ImageName goes by the stored id.
 * Errors are labelled with the names of the matching Windows calls.
 */
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "internal/platform/procwait.h"
#include "internal/platform/syserror.h"

namespace volmar::platform {

// Linux stand-in built on a pidfd: it becomes readable when the process ends,
// also for a process that is not our child, and it pins the id while it is open.

Error WatchedProcess::Open(std::uint32_t pid) {
  // Lets go of an earlier process first, so reopening leaks no descriptor and a failed Open leaves
  // the object closed.
  Close();
  // pid_t is signed, so a larger id would turn negative in the cast.
  if (pid > static_cast<std::uint32_t>(INT_MAX)) {
    return SystemError(kErrorInvalidParameter, "OpenProcess");
  }
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) {
    std::uint32_t code = LastErrorCode();
    if (code == ESRCH || code == EINVAL) code = kErrorInvalidParameter;
    return SystemError(code, "OpenProcess");
  }
  native_ = fd;
  pid_ = pid;
  return {};
}

Error WatchedProcess::Wait(std::uint32_t milliseconds, WaitOutcome& outcome) const {
  struct pollfd p {};
  p.fd = static_cast<int>(native_);
  p.events = POLLIN;
  // poll takes a signed timeout and waits forever on a negative one; 0xFFFFFFFF would become -1,
  // so it is capped at INT_MAX, about 24.8 days.
  int timeout = milliseconds > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX
                                                                    : static_cast<int>(milliseconds);
  for (;;) {
    int r = ::poll(&p, 1, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return SystemError(LastErrorCode(), "WaitForSingleObject");
    if (r == 0) {
      outcome = WaitOutcome::TimedOut;
      return {};
    }
    if (p.revents & POLLNVAL) return SystemError(EBADF, "WaitForSingleObject");
    outcome = WaitOutcome::Ended;
    return {};
  }
}

Error WatchedProcess::ImageName(std::string& out) const {
  std::string link = "/proc/" + std::to_string(pid_) + "/exe";
  std::vector<char> buffer(32768);
  // The path is not null-terminated; n gives its length.
  ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n < 0) return SystemError(LastErrorCode(), "QueryFullProcessImageName");
  out.assign(buffer.data(), static_cast<std::size_t>(n));
  return {};
}

void WatchedProcess::Close() {
  if (native_ != -1) {
    ::close(static_cast<int>(native_));
    native_ = -1;
  }
}

}  // namespace volmar::platform
