#pragma once
// This process, and the child processes it starts.

#include <cstdint>
#include <string>
#include <string_view>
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


// Starts `program` with `args` and returns at once: no shell, no window, no
// inherited handles, working folder `workingDirectory`. On Windows the command
// line is the program's path in double quotes, then the arguments in the
// standard quoting.
Error StartDetached(const std::string& program, const std::vector<std::string>& args,
                    const std::string& workingDirectory);

std::uint32_t CurrentProcessId();

// The full path of this program's executable file.
Error ExecutablePath(std::string& out);

void NameCurrentThread(std::string_view name);

// Ends the process at once with `code`: no destructors, no exit handlers and
// (on Windows) no DLL detach notifications, which could wait forever for a
// loader lock held by the very thread that is stuck.
[[noreturn]] void EndProcessNow(std::uint32_t code);

}  // namespace volmar::platform
