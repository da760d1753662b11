#pragma once
// The installed files that the launcher checks at every start.

#include <span>
#include <string>

#include "internal/errors/error.h"

namespace volmar::launcher {

struct IntegrityEntry {
  const char* path;    // relative to `app`, "/" between components
  const char* sha256;  // 64 lowercase hexadecimal characters
};

// The list compiled into this launcher (generated from the payload tree).
std::span<const IntegrityEntry> InstalledFileList();

// Checks every listed file under `appDir`: present, not a link or other
// reparse point, and with the listed SHA-256. The first failure is
// "Launcher integrity check failed: " and the file's path.
Error CheckInstalledFiles(const std::string& appDir, std::span<const IntegrityEntry> list);

}  // namespace volmar::launcher
