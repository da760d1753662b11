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

std::vector<std::string> WithAutomaticUpdate(std::vector<std::string> environment) {
  std::vector<std::string> out;
  out.reserve(environment.size() + 1);
  for (std::string& entry : environment) {
    // Windows keeps per-drive directories as "=C:=C:\..." entries: a name never
    // starts at an "=".
    std::size_t eq = entry.find('=', 1);
    std::string_view name = std::string_view(entry).substr(0, eq);
    if (EqualFold(name, kEnvAutomaticUpdate)) continue;
    out.push_back(std::move(entry));
  }
  out.push_back(std::string(kEnvAutomaticUpdate) + "=" + std::string(kAutomaticUpdateValue));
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
