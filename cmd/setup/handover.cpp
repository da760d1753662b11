#include "cmd/setup/handover.h"

#include <cstdio>
#include <iterator>
#include <string_view>

#include "cmd/setup/fold.h"
#include "cmd/setup/paths.h"
#include "cmd/setup/texts.h"

namespace volmar::setup {

std::string ExitStatusText(std::uint32_t code) {
  char text[32];
  if (code >= 65536) {
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(code));
  } else {
    std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(code));
  }
  return std::string(kExitStatus) + text;
}

namespace {

// The name part of an environment entry. Windows keeps per-drive directories as
// "=C:=C:\\..." entries: a name never starts at an "=".
std::string_view EntryName(std::string_view entry) { return entry.substr(0, entry.find('=', 1)); }

// Windows orders the names of an environment block by their upper-case forms
// code unit by code unit; ASCII letters decide for every name we compare
// against, and UTF-8 bytes keep the order of the characters beyond ASCII.
bool NameSortsBefore(std::string_view a, std::string_view b) {
  auto upper = [](unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c; };
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = upper(static_cast<unsigned char>(a[i]));
    const unsigned char y = upper(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

}  // namespace

std::vector<std::string> WithAutomaticUpdate(std::vector<std::string> environment) {
  std::vector<std::string> out;
  out.reserve(environment.size() + 1);
  std::string added = std::string(kEnvAutomaticUpdate) + "=" + std::string(kAutomaticUpdateValue);
  bool placed = false;
  for (std::string& entry : environment) {
    std::string_view name = EntryName(entry);
    if (EqualFold(name, kEnvAutomaticUpdate)) continue;
    // The child's environment functions search the block assuming it is sorted;
    // an entry out of place is one they neither find nor replace.
    if (!placed && NameSortsBefore(kEnvAutomaticUpdate, name)) {
      out.push_back(added);
      placed = true;
    }
    out.push_back(std::move(entry));
  }
  if (!placed) out.push_back(std::move(added));
  return out;
}

std::vector<std::string> SetupScriptArguments(const std::string& stagingDir) {
  std::vector<std::string> args(std::begin(kPowerShellArgs), std::end(kPowerShellArgs));
  args.push_back(JoinNative(stagingDir, kSetupScriptRelative));
  args.emplace_back(kPayloadDirArg);
  args.push_back(stagingDir);
  return args;
}

}  // namespace volmar::setup
