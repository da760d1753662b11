#pragma once
// The native launcher's run: installed-files check, update monitor, window,
// hand-over, and the error handling that ends a failed run.

#include <string>

#include "internal/errors/error.h"

namespace volmar::launcher {

struct LauncherPaths {
  std::string home;  // the installation home
  std::string app;   // <home>\app
};

// <home>\app\launcher\VOLMAR-Launcher.exe gives <home> and <home>\app.
LauncherPaths PathsFromExecutable(const std::string& executable);

// True when the value is a health nonce: exactly 32 of [0-9a-f].
bool IsHealthNonce(const std::string& value);

// Appends "<UTC time> <kind>: <message>" to logs\launcher-host.log in the home
// (errors ignored).
void AppendHostLog(const std::string& home, const std::string& kind, const std::string& message);

// Appends the error to the host log and, unless the boxes are silenced
// (boxes.h), shows the failure message box.
void ReportFailure(const std::string& home, const std::string& kind, const Error& error);

// The end of a start whose DLL search could not be restricted: one line in the
// host log and exit code 1.
int RefuseUnrestrictedStart(const Error& error);

// The end of a run that an exception ended on the main thread (no thread could
// be started, memory ran out): the failure's log line and box, exit code 1.
int EndAfterUnexpectedFailure(const char* what) noexcept;

// The whole run; the result is the process's exit code.
int RunLauncher();

}  // namespace volmar::launcher
