#include "internal/fs/fs.h"

namespace volmar::fs {

std::string JoinSlashPath(const std::string& dir, std::string_view slashPath) {
  const char sep = Separator();
  std::string out = dir;
  if (!out.empty() && out.back() != sep && out.back() != '/') out.push_back(sep);
  for (char c : slashPath) out.push_back(c == '/' ? sep : c);
  return out;
}

}  // namespace volmar::fs
