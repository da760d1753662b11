#pragma once
// Starting a child process and waiting for it.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/errors/error.h"

namespace volmar::platform {

// Starts `program` with `args` (the command line is built with the standard
// Windows quoting), without a window (CREATE_NO_WINDOW and SW_HIDE), with exactly
// the given environment entries ("NAME=value"), the caller's own standard input,
// output and error, and the caller's current directory; then waits without a time
// limit and stores the child's exit code. An error means the child could not be
// started or waited for.
Error RunHiddenAndWait(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& environment, std::uint32_t& exitCode);

}  // namespace volmar::platform
