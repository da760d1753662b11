#pragma once
// The few file-system operations that staging needs. Paths are UTF-8 and are
// converted to the platform's form only at the system call.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace volmar::fs {

// The platform's path separator: '\\' on Windows, '/' elsewhere.
char Separator();

// `dir` joined with `slashPath` (components separated by "/") after every "/"
// has become the platform's separator.
std::string JoinSlashPath(const std::string& dir, std::string_view slashPath);

// Creates one new directory, asking for owner-only permissions. Fails when it
// exists already or its parent does not.
Error MakeDir(const std::string& path);

// Creates a directory and every missing parent (owner-only permissions
// requested). Succeeds when the directory exists already.
Error MakeDirAll(const std::string& path);

// An ordinary writable file that is written piece by piece: created or
// truncated by Create (owner read and write requested), filled by Write and
// finished by Close. The destructor closes a file that is still open and
// ignores any error; call Close to learn of one.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  static Error Create(const std::string& path, File& out);
  Error Write(std::span<const std::uint8_t> data);
  Error Close();

 private:
  static constexpr std::intptr_t kClosed = -1;
  void CloseQuietly() noexcept;
  std::string path_;
  std::intptr_t handle_ = kClosed;  // a descriptor, or a Windows handle
};

// Writes `data` as the whole content of an ordinary writable file, creating it
// or truncating an existing one (owner read and write requested).
Error WriteFile(const std::string& path, std::span<const std::uint8_t> data);

}  // namespace volmar::fs
