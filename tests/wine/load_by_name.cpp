// Loads each DLL named on the command line by its bare name, with the default
// search order: the control that shows a DLL planted beside a program is found
// and run when nothing restricts the search. Prints "<name> loaded" or
// "<name> failed <code>" per DLL.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) {
    if (LoadLibraryW(argv[i]) != nullptr) {
      std::printf("%ls loaded\n", argv[i]);
    } else {
      std::printf("%ls failed %lu\n", argv[i], GetLastError());
    }
  }
  return 0;
}
