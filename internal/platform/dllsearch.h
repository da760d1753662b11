#pragma once
// Where the program's DLLs may come from.

#include "internal/errors/error.h"

namespace volmar::platform {

// Restricts every later DLL load of this process (our delay-loaded imports and
// whatever the system DLLs load on our behalf) to the System32 folder. Called
// first thing in main: the program's own folder may be the Downloads folder, and
// the current folder is anyone's. A program must not go on when this fails.
// Does nothing outside Windows.
//
// The delay-loaded imports take System32 on their own as well (a delay-load
// hook linked into every program that uses this library), so that not even a
// failed or forgotten restriction lets them be found in the program's folder.
Error RestrictDllSearch();

}  // namespace volmar::platform
