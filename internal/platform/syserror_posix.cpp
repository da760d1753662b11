#include <cerrno>
#include <cstring>
#include <string>

#include "internal/platform/syserror.h"

namespace volmar::platform {

std::uint32_t LastErrorCode() { return static_cast<std::uint32_t>(errno); }

Error SystemError(std::uint32_t code, std::string_view context) {
  std::string message;
  if (code == kErrorInvalidParameter) {
    message = "The parameter is incorrect";
  } else if (code == kErrorAlreadyExists) {
    message = "Cannot create a file when that file already exists";
  } else {
    message = std::strerror(static_cast<int>(code));
  }
  std::string text;
  if (!context.empty()) {
    text.append(context);
    text.append(": ");
  }
  text.append(message);
  return Error::make(std::move(text), code);
}

}  // namespace volmar::platform
