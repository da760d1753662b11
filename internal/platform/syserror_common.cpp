/*
 * Joins an optional context and the system's text for a code into one Error that keeps the code.
 */
#include "internal/platform/syserror.h"

namespace volmar::platform {

Error SystemError(std::uint32_t code, std::string_view context) {
  std::string text;
  if (!context.empty()) {
    text.append(context);
    text.append(": ");
  }
  text.append(SystemMessage(code));
  return Error::make(std::move(text), code);
}

}  // namespace volmar::platform
