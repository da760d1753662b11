/*
 * Builds paths purely as text, without consulting the file system. Joining glues the non-empty
 * elements together and passes the result to CleanPath, which sets a volume prefix aside, resolves
 * the other parts on a stack and writes them back. The separator argument selects the rules, so
 * backslash paths can be handled on either platform; JoinNative and InstallationHome use the
 * platform's own.
 */
#include "cmd/setup/paths.h"

#include "cmd/setup/texts.h"

#include <vector>

namespace volmar::setup {

namespace {

// Length of a leading drive letter ("C:") or UNC prefix ("\\server\share").
std::size_t VolumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    return 2;
  }
  if (p.size() >= 5 && p[0] == '\\' && p[1] == '\\' && p[2] != '\\' && p[2] != '.') {
    std::size_t host = p.find('\\', 2);
    if (host == std::string_view::npos || host + 1 >= p.size() || p[host + 1] == '\\') return 0;
    // For \\srv\pub\x, host is 5 and share is 9, so the prefix is the nine characters \\srv\pub.
    std::size_t share = p.find('\\', host + 1);
    return share == std::string_view::npos ? p.size() : share;
  }
  return 0;
}

}  // namespace

char NativeSeparator() {
#ifdef _WIN32
  return '\\';
#else
  return '/';
#endif
}

std::string CleanPath(std::string_view path, char separator) {
  std::string p(path);
  if (separator == '\\') {
    for (char& c : p) {
      if (c == '/') c = '\\';
    }
  }
  // Kept out of the part stack so that ".." cannot remove it: C:\..\x becomes C:\x.
  std::size_t volume = separator == '\\' ? VolumeLength(p) : 0;
  std::string out = p.substr(0, volume);
  std::string_view rest = std::string_view(p).substr(volume);
  bool rooted = !rest.empty() && rest[0] == separator;

  // These views point into p, which must stay unchanged until they are appended to out.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find(separator, start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(start, end - start);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      // A ".." already on the stack must not be popped, or ../../a would become a. At a root, a
      // surplus ".." is dropped.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path keeps its leading ".."
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }

  if (rooted) out.push_back(separator);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(separator);
    out.append(parts[i]);
  }
  if (!rooted && parts.empty()) out.push_back('.');
  return out;
}

std::string JoinPath(std::span<const std::string_view> elements, char separator) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined.push_back(separator);
    joined.append(e);
    any = true;
  }
  // Returns before CleanPath, which would turn the empty text into ".".
  if (!any) return std::string();
  return CleanPath(joined, separator);
}

std::string JoinNative(std::string_view first, std::span<const std::string_view> rest) {
  std::vector<std::string_view> elements;
  elements.push_back(first);
  elements.insert(elements.end(), rest.begin(), rest.end());
  return JoinPath(elements, NativeSeparator());
}

bool IsRootedPath(std::string_view path, char separator) {
  if (path.empty()) return false;
  if (separator != '\\') return path[0] == '/';
  return path[0] == '\\' || path[0] == '/' || VolumeLength(path) > 0;
}

std::string InstallationHome(const std::optional<std::string>& localAppData) {
  if (!localAppData) return {};
  const std::string_view value = *localAppData;
  // Checked first, as an empty or all-whitespace value names no folder.
  const bool blank = value.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
  if (blank || !IsRootedPath(value, NativeSeparator())) return {};
  return JoinNative(value, kHomeRelative);
}

}  // namespace volmar::setup
