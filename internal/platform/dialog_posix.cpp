#include <string>

#include "internal/platform/console.h"
#include "internal/platform/dialog.h"

namespace volmar::platform {

// No desktop here: the box becomes two lines on standard error, marked so that a
// reader (or a test) can tell them from the program's own output.
void ShowMessageBox(std::string_view text, std::string_view caption, std::uint32_t style) {
  std::string line = "[message box, style " + std::to_string(style) + "] ";
  line.append(caption);
  line.push_back('\n');
  line.append(text);
  line.push_back('\n');
  WriteStderr(line);
}

}  // namespace volmar::platform
