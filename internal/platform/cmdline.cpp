/*
 * Builds a Windows command line by quoting the program path and each argument and joining them
 * with blanks. Quoting scans an argument first, returns simple ones early, and otherwise copies it
 * while tracking runs of backslashes.
 */
#include "internal/platform/cmdline.h"

namespace volmar::platform {

std::string QuoteWindowsArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  bool needsBackslash = false;
  bool hasSpace = false;
  for (char c : arg) {
    if (c == '"' || c == '\\') needsBackslash = true;
    if (c == ' ' || c == '\t') hasSpace = true;
  }
  if (!needsBackslash && !hasSpace) return std::string(arg);
  std::string out;
  out.reserve(arg.size() + 8);
  if (!needsBackslash) {
    out.push_back('"');
    out.append(arg);
    out.push_back('"');
    return out;
  }
  if (hasSpace) out.push_back('"');
  // Length of the backslash run just before the current character; backslashes are literal unless
  // a quote follows.
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      out.append(slashes + 1, '\\');  // double the run and escape the quote
      slashes = 0;
    } else {
      slashes = 0;
    }
    out.push_back(c);
  }
  if (hasSpace) {
    out.append(slashes, '\\');  // the run before the closing quote is doubled too
    out.push_back('"');
  }
  return out;
}

std::string WindowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = QuoteWindowsArg(program);
  for (const std::string& arg : args) {
    line.push_back(' ');
    line.append(QuoteWindowsArg(arg));
  }
  return line;
}

}  // namespace volmar::platform
