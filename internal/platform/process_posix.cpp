/*
 * Starts child processes with posix_spawn and reads facts about the running process from getpid
 * and /proc/self/exe. Both starters build a null-terminated argv from the caller's strings; one
 * then blocks in waitpid and turns the wait status into an exit code, the other returns while the
 * child may still be running. A failed system call comes back as an Error carrying its errno
 * value.
 */
#include <spawn.h>
#include <sys/wait.h>

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/platform/process.h"
#include "internal/platform/syserror.h"

extern char** environ;

namespace volmar::platform {

// Linux stand-in: the child inherits descriptors 0, 1 and 2 and the current
// directory; there is no window to hide. A child ended by a signal reports
// 128 plus the signal number, as a shell does.
Error RunHiddenAndWait(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& environment, std::uint32_t& exitCode) {
  // The arrays only borrow the caller's strings, which outlive the spawn. posix_spawn wants char*
  // but does not write through it, hence the const_cast; the closing null pointer marks the end of
  // each array.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data());
  // posix_spawn returns its error number and need not set errno, so rc is what gets reported.
  if (rc != 0) return SystemError(static_cast<std::uint32_t>(rc), "posix_spawn " + program);

  int status = 0;
  // A signal handler can interrupt waitpid with EINTR while the child still runs, so only other
  // errors end the wait.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return SystemError(LastErrorCode(), "waitpid");
  }
  if (WIFEXITED(status)) {
    exitCode = static_cast<std::uint32_t>(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    // A child killed by signal 9 gives 128 + 9 = 137.
    exitCode = 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  } else {
    exitCode = 1;
  }
  return {};
}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

void EndProcessNow(std::uint32_t code) { std::_Exit(static_cast<int>(code)); }

Error ExecutablePath(std::string& out) {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return SystemError(static_cast<std::uint32_t>(errno), "/proc/self/exe");
  // readlink writes no terminator; the returned count is the only sign of where the path ends.
  buffer.resize(static_cast<std::size_t>(n));
  out = buffer;
  return {};
}

void NameCurrentThread(std::string_view name) {
  // Linux keeps at most 15 characters of a thread's name.
  ::pthread_setname_np(::pthread_self(), std::string(name.substr(0, 15)).c_str());
}

Error StartDetached(const std::string& program, const std::vector<std::string>& args,
                    const std::string& workingDirectory) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The directory change is a file action carried out in the child, so this process keeps its own
  // current directory.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
  pid_t child = 0;
  const int rc = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return SystemError(static_cast<std::uint32_t>(rc), program);
  return {};
}

}  // namespace volmar::platform
