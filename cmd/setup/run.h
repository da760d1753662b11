#pragma once
// The setup program's run sequence and its program start.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/setup/flags.h"
#include "internal/errors/error.h"

namespace volmar::setup {

// The whole run: wait for the previous launcher (automatic mode), prove the
// embedded payload, leave the launcher's folders, stage the payload in a fresh
// work directory (a delta payload rebuilt from the installed release, see
// stage.h), and hand over to the setup script under Windows PowerShell.
// The work directory is gone again when this returns, whatever the outcome.
Error run(const Options& options);

// Shows the update failure dialog and returns when the user has closed it.
void reportUpdateFailure();

// Writes the failure line for `failure` to standard error; returns the exit code of a
// failed run.
int reportFailure(std::string_view failure);

// Parses the command line, runs, reports; returns the process's exit code.
// `argv` is the program path as invoked followed by the arguments.
int programMain(const std::vector<std::string>& argv);

}  // namespace volmar::setup
