// Linux stand-in of the launcher's process services.
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>

#include "native-launcher/platform/system.h"
#include "native-launcher/text.h"

// Handed to posix_spawn, so that the child also gets the variables set through SetEnv.
extern char** environ;

namespace volmar::launcher::platform {

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

// getrandom may deliver fewer bytes than asked for, so the loop continues behind those already
// filled. A signal's interruption is retried; any other error leaves `out` partly filled.
Error RandomBytes(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError(static_cast<std::uint32_t>(errno), "getrandom");
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

Error NewGuidHex(std::string& out) {
  std::array<std::uint8_t, 16> bytes{};
  if (Error e = RandomBytes(bytes)) return e;
  // The masks keep the random low bits and fix the marker bits: 0xAB becomes 0x4B here, and 0xFF
  // becomes 0xBF in byte 8.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  out = LowerHex(bytes);
  return {};
}

// A variable that is set but empty gives an empty string, not nullopt. The value is copied because
// a later setenv may invalidate getenv's pointer.
std::optional<std::string> GetEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void EndProcessNow(std::uint32_t code) { std::_Exit(static_cast<int>(code)); }

Error UnsetEnv(std::string_view name) {
  if (::unsetenv(std::string(name).c_str()) != 0) return SystemError(static_cast<std::uint32_t>(errno), "unsetenv");
  return {};
}

Error SetEnv(std::string_view name, std::string_view value) {
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
    return SystemError(static_cast<std::uint32_t>(errno), "setenv");
  }
  return {};
}

Error ExecutablePath(std::string& out) {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return SystemError(static_cast<std::uint32_t>(errno), "/proc/self/exe");
  // readlink writes no terminator; only its result tells where the path ends.
  buffer.resize(static_cast<std::size_t>(n));
  out = buffer;
  return {};
}

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string UtcRoundTripNow() {
  const auto now = std::chrono::system_clock::now();
  // Date and fraction both come from this one count, so they cannot disagree. With 25000042 ticks,
  // seconds is 2 and the remainder 5000042 prints as ".5000042".
  const auto ticks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() / 100;  // 100 ns
  const std::time_t seconds = static_cast<std::time_t>(ticks / 10000000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%07lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(ticks % 10000000));
  return buffer;
}

// A longer name would make the call fail and leave the thread's name unchanged, hence the cut:
// "VOLMAR signed update" becomes "VOLMAR signed u".
void NameCurrentThread(std::string_view name) {
  // Linux keeps at most 15 characters of a thread's name.
  ::pthread_setname_np(::pthread_self(), std::string(name.substr(0, 15)).c_str());
}

Error StartHandOver(const std::string& program, const std::string& workingDirectory) {
  const std::string pid = std::to_string(CurrentProcessId());
  // The array only points into `program` and `pid`, which therefore have to live until the spawn
  // returns; the null pointer marks its end.
  const char* argv[] = {program.c_str(), "--automatic", "--wait-pid", pid.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
  pid_t child = 0;
  // posix_spawn returns its error code instead of setting errno. The child is not waited for.
  const int rc = ::posix_spawn(&child, program.c_str(), &actions, nullptr, const_cast<char* const*>(argv), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return SystemError(static_cast<std::uint32_t>(rc), program);
  return {};
}

void ShowErrorBox(const std::string& text, const std::string& caption) {
  std::cerr << caption << ": " << text << '\n';
}

void ShowNoticeBox(const std::string& text, const std::string& caption) {
  std::cerr << caption << ": " << text << '\n';
}

// A lock file in the user's runtime folder stands in for the session's named
// mutex; the lock goes with the process, like an abandoned mutex.
struct NamedMutex::Impl {
  int fd = -1;
};
NamedMutex::NamedMutex() : impl_(std::make_unique<Impl>()) {}
NamedMutex::~NamedMutex() { Release(); }

// A lock held elsewhere is no error: the result is then empty and `acquired` stays false. The name
// becomes a single file name, with each slash or backslash turned into an underscore.
Error NamedMutex::TryAcquire(const std::string& name, bool& acquired) {
  acquired = false;
  std::string file;
  for (char c : name) file += (c == '\\' || c == '/') ? '_' : c;
  // An empty variable counts as unset. The user id in the name keeps users apart in the shared
  // /tmp.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string path = std::string(runtime != nullptr && *runtime ? runtime : "/tmp") + "/" + file + "." +
                           std::to_string(::getuid()) + ".lock";
  // O_CLOEXEC matters for the lock: a child started by StartHandOver would otherwise inherit the
  // descriptor and hold the lock after this process has ended.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return SystemError(static_cast<std::uint32_t>(errno), path);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return {};
    return SystemError(static_cast<std::uint32_t>(err), path);
  }
  impl_->fd = fd;
  acquired = true;
  return {};
}

// Closing the descriptor drops the lock. The file stays, since deleting it would let two processes
// lock different files under one path. With fd back at -1, the destructor's call after an explicit
// Release does nothing.
void NamedMutex::Release() {
  if (impl_ && impl_->fd >= 0) {
    ::close(impl_->fd);
    impl_->fd = -1;
  }
}

// An empty context leaves the bare system text, without a leading colon; the code travels along in
// the Error.
Error SystemError(std::uint32_t code, std::string_view context) {
  std::string message = std::strerror(static_cast<int>(code));
  if (!context.empty()) message = std::string(context) + ": " + message;
  return Error::make(message, code);
}

std::uint32_t LastError() { return static_cast<std::uint32_t>(errno); }

}  // namespace volmar::launcher::platform
