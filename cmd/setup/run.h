#pragma once
// The setup program's run sequence and its program start.

#include <cstdint>
#include <string>
#include <vector>

#include "cmd/setup/flags.h"
#include "internal/errors/error.h"

namespace volmar::setup {

// The whole run: wait for the previous launcher (automatic mode), prove the
// embedded payload, leave the launcher's folders, stage the payload in a fresh
// work directory, and hand over to the setup script under Windows PowerShell.
// The work directory is gone again when this returns, whatever the outcome.
Error run(const Options& options);

// Shows the update failure dialog and returns when the user has closed it.
void reportUpdateFailure();

// Parses the command line, runs, reports; returns the process's exit code.
// `argv` is the program path as invoked followed by the arguments.
int programMain(const std::vector<std::string>& argv);

// "exit status N", or "exit status 0x…" (lowercase hex) from 65,536 on.
std::string ExitStatusText(std::uint32_t code);

// The environment handed to the setup script in an automatic run: every entry
// of `environment` except any VOLMAR_AUTOMATIC_UPDATE (in whatever letter
// case), then VOLMAR_AUTOMATIC_UPDATE=1 last.
std::vector<std::string> WithAutomaticUpdate(std::vector<std::string> environment);

// The PowerShell arguments that start the setup script on the staged payload.
std::vector<std::string> SetupScriptArguments(const std::string& stagingDir);

}  // namespace volmar::setup
