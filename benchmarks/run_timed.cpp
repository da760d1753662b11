// run-timed COMMAND [ARG...]
// Runs COMMAND and prints, as the last line on standard error,
//   VOLMAR-USAGE <wall s> <user + system CPU s> <peak RSS KiB>
// then exits with COMMAND's status (128 + the signal when it was killed).
//
// The wall time runs from just before the command is started to just after
// it has been reaped, so that it holds the command's own start and end but
// not the start of whatever runs the benchmark: on a virtual machine where a
// page fault costs some 10 us, /usr/bin/time's own start and end add several
// milliseconds to every figure, which flattens the ratios between fast tools.
// The command is started with posix_spawn, so it shares this small program's
// memory until its exec; its peak RSS is therefore at least this program's
// (about 1 MiB), as with /usr/bin/time.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace {

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: run-timed COMMAND [ARG...]\n", stderr);
    return 2;
  }
  const double start = Now();
  pid_t pid = 0;
  if (const int rc = posix_spawnp(&pid, argv[1], nullptr, nullptr, argv + 1, environ); rc != 0) {
    std::fprintf(stderr, "run-timed: %s: %s\n", argv[1], std::strerror(rc));
    return 127;
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "run-timed: wait: %s\n", std::strerror(errno));
      return 127;
    }
  }
  const double wall = Now() - start;
  std::fprintf(stderr, "VOLMAR-USAGE %.6f %.6f %ld\n", wall, Seconds(usage.ru_utime) + Seconds(usage.ru_stime),
               usage.ru_maxrss);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
