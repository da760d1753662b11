#pragma once
// The UTF-16 of the Win32 API as wchar_t strings, for the calls that take them.
// The conversions are those of utf16.h, so a name read from Windows and handed
// back arrives unchanged even when it is not valid UTF-16.

#include <string>
#include <string_view>

#include "internal/platform/utf16.h"

namespace volmar::platform {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Win32 strings are 16-bit");

inline std::wstring Wide(std::string_view utf8) {
  const std::u16string u = Utf8ToUtf16(utf8);
  return std::wstring(reinterpret_cast<const wchar_t*>(u.data()), u.size());
}

inline std::string Narrow(std::wstring_view utf16) {
  return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(utf16.data()), utf16.size()));
}

// An absolute path ("C:\..." or "\\server\share\...") in its "\\?\" form, which
// lifts the classic MAX_PATH limit; any other path comes back as it is.
inline std::wstring ExtendedPath(std::wstring path) {
  if (path.rfind(L"\\\\?\\", 0) == 0) return path;
  if (path.size() >= 3 && path[1] == L':' && path[2] == L'\\') return L"\\\\?\\" + path;
  if (path.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + path.substr(2);
  return path;
}

// A path as the file functions take it: "/" made "\\", and from the classic
// limit on (248 characters, a folder's) in its "\\?\" form, so that deep
// payload paths under a long temporary folder work. A shorter path is left as
// Windows has always read it. The "\\?\" form resolves no "." or ".." parts
// and keeps trailing dots, so a long path must be a full path of plain names:
// the payload's names are checked for that, and the launcher's paths are made
// of the folders Windows names and its own names.
inline std::wstring SystemPath(std::string_view utf8) {
  std::wstring w = Wide(utf8);
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  if (w.size() < 248) return w;
  return ExtendedPath(std::move(w));
}

}  // namespace volmar::platform
