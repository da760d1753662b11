#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "internal/platform/process.h"
#include "internal/platform/syserror.h"

namespace volmar::platform {

// Linux stand-in: the child inherits descriptors 0, 1 and 2 and the current
// directory; there is no window to hide. A child ended by a signal reports
// 128 plus the signal number, as a shell does.
Error RunHiddenAndWait(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& environment, std::uint32_t& exitCode) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data());
  if (rc != 0) return SystemError(static_cast<std::uint32_t>(rc), "posix_spawn " + program);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return SystemError(LastErrorCode(), "waitpid");
  }
  if (WIFEXITED(status)) {
    exitCode = static_cast<std::uint32_t>(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    exitCode = 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  } else {
    exitCode = 1;
  }
  return {};
}

}  // namespace volmar::platform
