#pragma once
// Windows command lines: how a program and its arguments become the one string
// that CreateProcessW takes and the child's C runtime splits up again.

#include <string>
#include <string_view>
#include <vector>

namespace volmar::platform {

// One argument in the standard quoting: an argument with a blank or a tab is
// enclosed in double quotes; backslashes that precede a double quote (or the
// closing quote) are doubled and the quote is escaped; an empty argument is "".
std::string QuoteWindowsArg(std::string_view arg);

// The program path and the arguments, each quoted as above, joined by blanks.
std::string WindowsCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace volmar::platform
