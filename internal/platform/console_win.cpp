/*
 * Writes UTF-8 text to a standard stream, choosing the route by the kind of handle. A console gets
 * UTF-16 through WriteConsoleW, anything else the bytes unchanged through WriteFile, both in
 * bounded chunks.
 */
#include <windows.h>

#include "internal/platform/console.h"
#include "internal/platform/utf16.h"

namespace volmar::platform {

namespace {

void Write(DWORD which, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || text.empty()) return;
  DWORD mode = 0;
  // GetConsoleMode fails for a pipe or file, so its success identifies a console; the mode itself
  // is not used.
  if (GetConsoleMode(h, &mode)) {
    std::u16string wide = Utf8ToUtf16(text);
    const wchar_t* p = reinterpret_cast<const wchar_t*>(wide.data());
    std::size_t left = wide.size();
    while (left > 0) {
      DWORD chunk = static_cast<DWORD>(left > 8192 ? 8192 : left);
      DWORD written = 0;
      // A success that wrote nothing also ends the loop, which would otherwise spin forever.
      if (!WriteConsoleW(h, p, chunk, &written, nullptr) || written == 0) return;
      p += written;
      left -= written;
    }
    return;
  }
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(left > (1u << 20) ? (1u << 20) : left);
    if (!WriteFile(h, p, chunk, &written, nullptr) || written == 0) return;
    p += written;
    left -= written;
  }
}

}  // namespace

void WriteStdout(std::string_view text) { Write(STD_OUTPUT_HANDLE, text); }
void WriteStderr(std::string_view text) { Write(STD_ERROR_HANDLE, text); }

}  // namespace volmar::platform
