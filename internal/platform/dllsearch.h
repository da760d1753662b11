#pragma once
// Where the program's DLLs may come from.

namespace volmar::platform {

// Restricts every later DLL load of this process (our delay-loaded imports and
// whatever the system DLLs load on our behalf) to the System32 folder. Called
// first thing in main: the program's own folder may be the Downloads folder, and
// the current folder is anyone's. Does nothing outside Windows.
void RestrictDllSearch();

}  // namespace volmar::platform
