/*
 * Takes the temporary folder from TMPDIR, an empty value counting as unset, and strips trailing
 * slashes.
 */
#include <cstdlib>

#include "internal/platform/temp.h"

namespace volmar::platform {

Error TempFolder(std::string& out) {
  const char* dir = std::getenv("TMPDIR");
  out = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return {};
}

}  // namespace volmar::platform
