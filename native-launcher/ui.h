#pragma once
// The launcher's own small window: it shows the installed launcher version and
// the update state, and lets a proven update in when nothing else is running.

#include <functional>
#include <string>

#include "internal/errors/error.h"
#include "internal/platform/files.h"
#include "internal/platform/mutex.h"

namespace volmar::launcher {

struct UiContext {
  std::string home;
  std::string signalFolder;  // empty when the update check could not start
  std::string installedVersion;
  // Called once, at the first rendering of the main window.
  std::function<void()> onFirstRender;
};

enum class UiEnd { Closed, AlreadyRunning };

// Takes the launcher mutex, runs the window until it closes and releases the
// mutex when its message loop has ended.
Error RunUserInterface(const UiContext& context, UiEnd& end);

// What the signal files say, read every tick.
struct UiSignals {
  bool hasChecked = false;
  std::string checked;  // "current", "unavailable" or "update"
  bool hasReady = false;
  std::string readyVersion;
};
UiSignals ReadSignals(const std::string& signalFolder);

// The line of state text for the window.
std::string StateText(const UiSignals& signals, bool waitingForLocks);

// The interface's side of the hand-over, tried at every tick once `ready`
// exists: opens both operation locks without sharing, `app-operation.lock`
// first, and only when both opens succeed writes `apply`. On success the two
// handles stay open in `app` and `game` until the window has closed.
Error TryLetUpdateIn(const std::string& home, const std::string& signalFolder, platform::ExclusiveHandle& app,
                     platform::ExclusiveHandle& game);

// Both window forms share these two steps.
//
// Takes the launcher mutex into `mutex`. When another launcher holds it,
// `acquired` is false, `end` is AlreadyRunning and the user has been told so.
Error TakeLauncherMutex(platform::NamedMutex& mutex, bool& acquired, UiEnd& end);

// One tick: reads the signals, tries the hand-over once `ready` exists, and
// gives the line of state text. True when the update has been let in (the
// window is to close; `app` and `game` then hold the locks).
bool UiTick(const UiContext& context, platform::ExclusiveHandle& app, platform::ExclusiveHandle& game,
            std::string& state);

// The launcherVersion of the installed manifest (app\volmar-payload.json), or
// `fallback` when it cannot be read.
std::string InstalledLauncherVersion(const std::string& appDir, const std::string& fallback);

}  // namespace volmar::launcher
