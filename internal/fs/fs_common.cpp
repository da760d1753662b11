/*
 * Joins paths and moves open files between File objects, so that one object at a time owns a
 * handle and closes it.
 */
#include "internal/fs/fs.h"

#include <utility>

namespace volmar::fs {

std::string JoinSlashPath(const std::string& dir, std::string_view slashPath) {
  const char sep = Separator();
  std::string out = dir;
  // On POSIX "/tmp" and "/tmp/" joined with "a/b" both give "/tmp/a/b"; an empty dir adds no
  // separator.
  if (!out.empty() && out.back() != sep && out.back() != '/') out.push_back(sep);
  for (char c : slashPath) out.push_back(c == '/' ? sep : c);
  return out;
}

File::~File() { CloseQuietly(); }

File::File(File&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, kClosed)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    CloseQuietly();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, kClosed);
  }
  return *this;
}

Error WriteFile(const std::string& path, std::span<const std::uint8_t> data) {
  File f;
  if (Error err = File::Create(path, f)) return err;
  if (Error err = f.Write(data)) return err;
  // Returned because the destructor would hide a failed close.
  return f.Close();
}

}  // namespace volmar::fs
