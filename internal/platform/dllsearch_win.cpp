#include <windows.h>

#include "internal/platform/dllsearch.h"

namespace volmar::platform {

void RestrictDllSearch() {
  // Present on every Windows the programs support (8 and later, 7 with
  // KB2533623); kernel32 is a known DLL, so this call itself is safe.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // No current folder in the search either, for any loader that bypasses the
  // default directories.
  SetDllDirectoryW(L"");
}

}  // namespace volmar::platform
