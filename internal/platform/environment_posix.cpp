/*
 * Reads the environment by walking the C library's environ array and changes it through setenv and
 * unsetenv. Entries are copied into strings, so results stay valid after later changes.
 */
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "internal/platform/environment.h"
#include "internal/platform/syserror.h"

extern char** environ;

namespace volmar::platform {

std::vector<std::string> EnvironmentBlock() {
  std::vector<std::string> entries;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) entries.emplace_back(*p);
  return entries;
}

// Stands in for Windows: the name is matched without regard to letter case; an
// exact match wins over a case variant.
std::optional<std::string> LookupEnv(std::string_view name) {
  std::optional<std::string> variant;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
    std::string_view entry(*p);
    std::size_t eq = entry.find('=');
    // Equal lengths are required before comparing, which also keeps strncasecmp within the name: a
    // string_view need not end in a null.
    if (eq == std::string_view::npos || eq != name.size()) continue;
    std::string_view key = entry.substr(0, eq);
    if (key == name) return std::string(entry.substr(eq + 1));
    // The first case variant is kept while the search goes on, since an exact match may still
    // follow.
    if (!variant && ::strncasecmp(key.data(), name.data(), name.size()) == 0) {
      variant = std::string(entry.substr(eq + 1));
    }
  }
  return variant;
}

Error SetEnv(std::string_view name, std::string_view value) {
  // The copies supply the terminating null that setenv needs; the last argument allows
  // overwriting.
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
    return SystemError(LastErrorCode(), "setenv");
  }
  return {};
}

Error UnsetEnv(std::string_view name) {
  if (::unsetenv(std::string(name).c_str()) != 0) return SystemError(LastErrorCode(), "unsetenv");
  return {};
}

}  // namespace volmar::platform
