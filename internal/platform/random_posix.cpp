/*
 * Fills the span from getrandom, which may deliver fewer bytes than asked or be interrupted, so it
 * loops until filled reaches the size; an empty span succeeds at once.
 */
#include <sys/random.h>

#include <cerrno>

#include "internal/platform/random.h"
#include "internal/platform/syserror.h"

namespace volmar::platform {

Error RandomBytes(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError(LastErrorCode(), "getrandom");
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace volmar::platform
