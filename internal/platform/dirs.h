#pragma once
// Directories of one run: exclusive creation, recursive removal, the current
// directory and a plain existence check.

#include <string>

#include "internal/errors/error.h"

namespace volmar::platform {

// Creates one new directory that only the current user may use (on Windows an
// access list of its own for the user and SYSTEM, nothing inherited). Fails when the
// name exists already (with systemCode() == kErrorAlreadyExists) or the parent
// is missing.
Error CreateDirExclusive(const std::string& path);

// Removes `path` with everything below it. Links and junctions inside are
// removed themselves, never followed. Removal goes on past entries that cannot
// be deleted; the first failure is returned.
// What a real-time scanner holds for a moment is tried again, for a few seconds
// at most.
Error RemoveAll(const std::string& path);
// The same in one pass, never waiting: for a caller under a deadline.
Error RemoveAllOnce(const std::string& path);

// Makes `path` the process's current directory.
Error ChangeDir(const std::string& path);

// Succeeds when something exists at `path` (of whatever kind).
Error StatPath(const std::string& path);

}  // namespace volmar::platform
