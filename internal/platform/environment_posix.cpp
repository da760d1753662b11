#include <strings.h>
#include <unistd.h>

#include <cstring>

#include "internal/platform/environment.h"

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
    if (eq == std::string_view::npos || eq != name.size()) continue;
    std::string_view key = entry.substr(0, eq);
    if (key == name) return std::string(entry.substr(eq + 1));
    if (!variant && ::strncasecmp(key.data(), name.data(), name.size()) == 0) {
      variant = std::string(entry.substr(eq + 1));
    }
  }
  return variant;
}

}  // namespace volmar::platform
