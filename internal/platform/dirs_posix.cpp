/*
 * Implements the directory operations with POSIX calls and std::filesystem, turning each failure
 * into an Error that names the operation and path.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "internal/platform/dirs.h"
#include "internal/platform/syserror.h"

namespace volmar::platform {

namespace {

Error Fail(const std::string& op, const std::string& path) {
  std::uint32_t code = LastErrorCode();
  // Callers compare against the shared constant, so the Linux code for an existing name is
  // translated to it.
  if (code == EEXIST) code = kErrorAlreadyExists;
  return SystemError(code, op + " " + path);
}

}  // namespace

Error CreateDirExclusive(const std::string& path) {
  // mkdir both tests and creates in one step, so of two callers with the same name only one
  // succeeds.
  if (::mkdir(path.c_str(), 0700) != 0) return Fail("mkdir", path);
  return {};
}

// Nothing here is transient: one pass is all there is.
Error RemoveAll(const std::string& path) { return RemoveAllOnce(path); }

Error RemoveAllOnce(const std::string& path) {
  std::error_code ec;
  // A path that does not exist is no error here.
  std::filesystem::remove_all(std::filesystem::path(path), ec);  // does not follow links
  if (ec) return SystemError(static_cast<std::uint32_t>(ec.value()), "remove " + path);
  return {};
}

Error ChangeDir(const std::string& path) {
  if (::chdir(path.c_str()) != 0) return Fail("chdir", path);
  return {};
}

Error StatPath(const std::string& path) {
  struct stat st;
  // stat follows links, so a dangling link counts as absent.
  if (::stat(path.c_str(), &st) != 0) return Fail("stat", path);
  return {};
}

}  // namespace volmar::platform
