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

// Writes `data` as the whole content of an ordinary writable file, creating it
// or truncating an existing one (owner read and write requested).
Error WriteFile(const std::string& path, std::span<const std::uint8_t> data);

}  // namespace volmar::fs
