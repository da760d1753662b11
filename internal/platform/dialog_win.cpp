/*
 * Converts text and caption to UTF-16 and shows them with MessageBoxW; both strings must outlive
 * the call, which blocks until the box closes.
 */
#include <windows.h>

#include "internal/platform/dialog.h"
#include "internal/platform/utf16.h"

namespace volmar::platform {

void ShowMessageBox(std::string_view text, std::string_view caption, std::uint32_t style) {
  std::u16string t = Utf8ToUtf16(text);
  std::u16string c = Utf8ToUtf16(caption);
  MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(t.c_str()),
              reinterpret_cast<const wchar_t*>(c.c_str()), style);
}

}  // namespace volmar::platform
