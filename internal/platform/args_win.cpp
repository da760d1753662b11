/*
 * Lets Windows split the raw UTF-16 command line and converts each word to UTF-8.
 */
#include <windows.h>
#include <shellapi.h>

#include <cwchar>

#include "internal/platform/args.h"
#include "internal/platform/utf16.h"

namespace volmar::platform {

std::vector<std::string> CommandLineArguments(int, char**) {
  std::vector<std::string> out;
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
  // A failed split yields an empty list, without even the program path.
  if (words == nullptr) return out;
  for (int i = 0; i < count; ++i) {
    out.push_back(Utf16ToUtf8(
        std::u16string_view(reinterpret_cast<const char16_t*>(words[i]), std::wcslen(words[i]))));
  }
  // CommandLineToArgvW returns one block for the array and its strings, so one LocalFree releases
  // both.
  LocalFree(words);
  return out;
}

}  // namespace volmar::platform
