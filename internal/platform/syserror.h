#pragma once
// Errors that come from the operating system: the system's own message text for
// the code, after a short context such as the operation or the path concerned.
// The code stays reachable through Error::systemCode().

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace volmar::platform {

// Windows error codes that the setup program's logic tests for. The Linux
// stand-ins report the matching conditions with the same codes, so that the
// logic above the platform layer is the same on both.
inline constexpr std::uint32_t kErrorInvalidParameter = 87;  // no process has that id
inline constexpr std::uint32_t kErrorAlreadyExists = 183;    // a directory name is taken

// The calling thread's last error (GetLastError on Windows, errno elsewhere).
std::uint32_t LastErrorCode();

// The system's own text for the code, on one line.
std::string SystemMessage(std::uint32_t code);

// "context: message" (or the message alone when context is empty).
Error SystemError(std::uint32_t code, std::string_view context = {});

}  // namespace volmar::platform
