#pragma once
// Progress and failure lines on the standard streams.

#include <string_view>

namespace volmar::platform {

// Writes UTF-8 text to standard output / standard error. On a Windows console
// the text is written as UTF-16, so Cyrillic shows whatever the code page; to a
// pipe or file the UTF-8 bytes go unchanged. A program started without these
// streams writes nowhere, and a failed write is ignored: the run must not depend
// on anyone reading.
void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);

}  // namespace volmar::platform
