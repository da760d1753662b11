/*
 * Supplies errno codes and their texts; the two Windows codes the program tests for are answered
 * first, since strerror would read 87 and 183 as errno values.
 */
#include <cerrno>
#include <cstring>
#include <string>

#include "internal/platform/syserror.h"

namespace volmar::platform {

std::uint32_t LastErrorCode() { return static_cast<std::uint32_t>(errno); }

std::string SystemMessage(std::uint32_t code) {
  if (code == kErrorInvalidParameter) return "The parameter is incorrect";
  if (code == kErrorAlreadyExists) return "Cannot create a file when that file already exists";
  return std::strerror(static_cast<int>(code));
}

}  // namespace volmar::platform
