#pragma once
// The user's temporary folder.

#include <string>

#include "internal/errors/error.h"

namespace volmar::platform {

// The temporary folder as the system reports it, without a trailing separator
// unless it is a drive root (Windows) or "/" (elsewhere).
// Windows: GetTempPath2W where the system has it, else GetTempPathW.
// Elsewhere: TMPDIR, else /tmp.
Error TempFolder(std::string& out);

}  // namespace volmar::platform
