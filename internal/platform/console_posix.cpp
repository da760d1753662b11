/*
 * Sends text to a standard stream with raw write calls, without buffering, until all bytes are out
 * or a write fails.
 */
#include <unistd.h>

#include <cerrno>

#include "internal/platform/console.h"

namespace volmar::platform {

namespace {

void Write(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // One call may take only part of the text; an interrupted one is repeated.
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void WriteStdout(std::string_view text) { Write(STDOUT_FILENO, text); }
void WriteStderr(std::string_view text) { Write(STDERR_FILENO, text); }

}  // namespace volmar::platform
