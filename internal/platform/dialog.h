#pragma once
// A modal message box.

#include <cstdint>
#include <string_view>

namespace volmar::platform {

// Shows a message box with no owner window and returns when the user closes it;
// the button pressed is not reported. Windows: MessageBoxW of user32.dll with the
// given style value. The Linux stand-in writes caption and text to standard error.
void ShowMessageBox(std::string_view text, std::string_view caption, std::uint32_t style);

}  // namespace volmar::platform
