#include <windows.h>
#include <delayimp.h>

#include "internal/platform/dllsearch.h"
#include "internal/platform/syserror.h"

namespace volmar::platform {

Error RestrictDllSearch() {
  // Present on every Windows the programs support (8 and later, 7 with
  // KB2533623); kernel32 is a known DLL, so this call itself is safe.
  if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    return SystemError(GetLastError(), "SetDefaultDllDirectories");
  }
  // No current folder in the search either, for any loader that bypasses the
  // default directories.
  SetDllDirectoryW(L"");
  return {};
}

namespace {

// Before each delay-loaded DLL is mapped: take it from System32 only. When it
// is not there, fail the way a missing DLL fails rather than let the loader
// search again by the default order.
FARPROC WINAPI LoadFromSystem32(unsigned notification, PDelayLoadInfo info) {
  if (notification != dliNotePreLoadLibrary) return nullptr;
  HMODULE module = LoadLibraryExA(info->szDll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    info->dwLastError = GetLastError();
    ULONG_PTR argument = reinterpret_cast<ULONG_PTR>(info);
    RaiseException(VcppException(ERROR_SEVERITY_ERROR, ERROR_MOD_NOT_FOUND), 0, 1, &argument);
  }
  return reinterpret_cast<FARPROC>(module);
}

}  // namespace

}  // namespace volmar::platform

// The delay-load helper calls this hook; the library's link options make every
// program that uses it take this definition.
PfnDliHook __pfnDliNotifyHook2 = volmar::platform::LoadFromSystem32;
