#include "internal/platform/dllsearch.h"

namespace volmar::platform {

// Shared libraries of the Linux development build come from the system's own
// search path; nothing to restrict.
Error RestrictDllSearch() { return {}; }

}  // namespace volmar::platform
