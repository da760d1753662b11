#pragma once
// How the setup program hands over to the setup script: the arguments, the
// environment of an automatic run, and the text of a failed exit status.

#include <cstdint>
#include <string>
#include <vector>

namespace volmar::setup {

// "exit status N", or "exit status 0x…" (lowercase hex) from 65,536 on.
std::string ExitStatusText(std::uint32_t code);

// The environment handed to the setup script in an automatic run: every entry
// of `environment` except any VOLMAR_AUTOMATIC_UPDATE (in whatever letter
// case), with VOLMAR_AUTOMATIC_UPDATE=1 at its place in the block's order (names
// compared by their upper-case forms, as Windows sorts them).
std::vector<std::string> WithAutomaticUpdate(std::vector<std::string> environment);

// The PowerShell arguments that start the setup script on the staged payload.
std::vector<std::string> SetupScriptArguments(const std::string& stagingDir);

}  // namespace volmar::setup
