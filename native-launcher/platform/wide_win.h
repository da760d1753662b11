#pragma once
// UTF-8 inside the launcher, UTF-16 at the Win32 calls.
#include <windows.h>

#include "internal/platform/wide_win.h"

namespace volmar::launcher::platform {

using volmar::platform::Narrow;
using volmar::platform::Wide;

}  // namespace volmar::launcher::platform
