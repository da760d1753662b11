#include <windows.h>

#include <vector>

#include "internal/platform/syserror.h"
#include "internal/platform/temp.h"
#include "internal/platform/utf16.h"

namespace volmar::platform {

namespace {

using GetTempPathFn = DWORD(WINAPI*)(DWORD, LPWSTR);

// GetTempPath2W exists from Windows 10 build 20348 / Windows 11 on; it gives
// processes running as SYSTEM a private folder. Older systems only have
// GetTempPathW, so the newer function is looked up at run time.
GetTempPathFn ChooseGetTempPath() {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel != nullptr) {
    auto fn = reinterpret_cast<GetTempPathFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "GetTempPath2W")));
    if (fn != nullptr) return fn;
  }
  return &GetTempPathW;
}

}  // namespace

Error TempFolder(std::string& out) {
  GetTempPathFn getTempPath = ChooseGetTempPath();
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  DWORD n = 0;
  for (;;) {
    n = getTempPath(static_cast<DWORD>(buffer.size()), buffer.data());
    if (n == 0) return SystemError(GetLastError(), "GetTempPath");
    if (n < buffer.size()) break;
    buffer.resize(n + 1);  // n is the size needed, terminating NUL included
  }
  bool driveRoot = n == 3 && buffer[1] == L':' && buffer[2] == L'\\';
  if (!driveRoot && n > 0 && buffer[n - 1] == L'\\') --n;
  out = Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer.data()), n));
  return {};
}

}  // namespace volmar::platform
