#include <windows.h>

#include "internal/platform/syserror.h"
#include "internal/platform/utf16.h"

namespace volmar::platform {

std::uint32_t LastErrorCode() { return GetLastError(); }

std::string SystemMessage(std::uint32_t code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (n != 0 && buffer != nullptr) {
    message = Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), n));
  }
  if (buffer != nullptr) LocalFree(buffer);
  // The message table ends its texts with a line break; the failure line is one line.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ')) {
    message.pop_back();
  }
  if (message.empty()) message = "Windows error " + std::to_string(code);
  return message;
}

}  // namespace volmar::platform
