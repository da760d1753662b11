#include <windows.h>

#include <string>

#include "internal/platform/syserror.h"
#include "internal/platform/utf16.h"

namespace volmar::platform {

namespace {

// WinHTTP's codes (12001 and up) have their texts in winhttp.dll, not in the
// system's message table.
constexpr DWORD kWinHttpFirst = 12000;
constexpr DWORD kWinHttpLast = 12199;

std::string FormatFrom(DWORD source, HMODULE module, DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | source | FORMAT_MESSAGE_IGNORE_INSERTS, module,
                           code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (n != 0 && buffer != nullptr) {
    message = Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), n));
  }
  if (buffer != nullptr) LocalFree(buffer);
  // The message tables end their texts with a line break; the failure line is one line.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

std::string WinHttpMessage(DWORD code) {
  // Loaded already when the code came from WinHTTP; otherwise only its
  // resources are needed, and only System32's.
  if (HMODULE loaded = GetModuleHandleW(L"winhttp.dll")) {
    return FormatFrom(FORMAT_MESSAGE_FROM_HMODULE, loaded, code);
  }
  // By its full path: a resource load must not search any folder either.
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  const std::wstring path = std::wstring(system, n) + L"\\winhttp.dll";
  HMODULE resources =
      LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE);
  if (resources == nullptr) return {};
  std::string message = FormatFrom(FORMAT_MESSAGE_FROM_HMODULE, resources, code);
  FreeLibrary(resources);
  return message;
}

}  // namespace

std::uint32_t LastErrorCode() { return GetLastError(); }

std::string SystemMessage(std::uint32_t code) {
  std::string message;
  if (code >= kWinHttpFirst && code <= kWinHttpLast) message = WinHttpMessage(code);
  if (message.empty()) message = FormatFrom(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code);
  if (message.empty()) message = "Windows error " + std::to_string(code);
  return message;
}

}  // namespace volmar::platform
