/*
 * Reads and changes the process environment through the wide Win32 calls, converting names and
 * values between UTF-8 and UTF-16 at the boundary.
 */
#include <windows.h>

#include "internal/platform/environment.h"
#include "internal/platform/syserror.h"
#include "internal/platform/utf16.h"
#include "internal/platform/wide_win.h"

namespace volmar::platform {

std::vector<std::string> EnvironmentBlock() {
  std::vector<std::string> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  // Each entry ends in a null and an empty entry ends the block, so the step is the length plus
  // one.
  for (const wchar_t* p = block; *p != L'\0';) {
    std::size_t n = wcslen(p);
    entries.push_back(Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(p), n)));
    p += n + 1;
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

std::optional<std::string> LookupEnv(std::string_view name) {
  std::u16string wname = Utf8ToUtf16(name);
  const wchar_t* n = reinterpret_cast<const wchar_t*>(wname.c_str());
  // A zero result can mean an empty value or a missing variable. Clearing the last error keeps an
  // old ERROR_ENVVAR_NOT_FOUND from deciding the case.
  SetLastError(ERROR_SUCCESS);
  DWORD size = GetEnvironmentVariableW(n, nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  for (;;) {
    std::wstring value(size, L'\0');
    DWORD got = GetEnvironmentVariableW(n, value.data(), size);
    if (got == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // On success the count leaves out the null: five characters need size 6 and return 5. If the
    // value has grown to nine, the call returns 10, the size for the next round.
    if (got < size) {
      return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(value.data()), got));
    }
    size = got;  // the value grew in between
  }
}

Error SetEnv(std::string_view name, std::string_view value) {
  if (!SetEnvironmentVariableW(Wide(name).c_str(), Wide(value).c_str())) {
    return SystemError(GetLastError(), "SetEnvironmentVariable");
  }
  return {};
}

Error UnsetEnv(std::string_view name) {
  // A null value deletes the variable; one that is already absent counts as success.
  if (!SetEnvironmentVariableW(Wide(name).c_str(), nullptr) && GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return SystemError(GetLastError(), "SetEnvironmentVariable");
  }
  return {};
}

}  // namespace volmar::platform
