#pragma once
// A modal message box.

#include <cstdint>
#include <string_view>

namespace volmar::platform {

// Shows a message box with no owner window and returns when the user closes it;
// the button pressed is not reported. Windows: MessageBoxW of user32.dll with the
// given style value. The Linux stand-in writes caption and text to standard error.
// Style values of MessageBoxW: the single OK button with an error or an
// information icon.
inline constexpr std::uint32_t kMessageBoxError = 0x10;
inline constexpr std::uint32_t kMessageBoxNotice = 0x40;

void ShowMessageBox(std::string_view text, std::string_view caption, std::uint32_t style);

}  // namespace volmar::platform
