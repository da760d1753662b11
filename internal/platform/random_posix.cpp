#include <sys/random.h>

#include <cerrno>

#include "internal/platform/random.h"
#include "internal/platform/syserror.h"

namespace volmar::platform {

Error RandomUint32(std::uint32_t& out) {
  for (;;) {
    ssize_t n = getrandom(&out, sizeof out, 0);
    if (n == static_cast<ssize_t>(sizeof out)) return {};
    if (n < 0 && errno == EINTR) continue;
    return SystemError(n < 0 ? LastErrorCode() : EIO, "getrandom");
  }
}

}  // namespace volmar::platform
