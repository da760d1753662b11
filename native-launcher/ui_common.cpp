/*
 * Turns the signal files into state text and carries out the interface's half of the hand-over,
 * leaving the window and its loop to the caller. UiTick reads the signals afresh, tries the locks
 * once a ready signal exists, and builds the text unless the update was let in. Between ticks only
 * the caller's two lock handles carry state, and a failed attempt closes what it opened, so the
 * next tick can start over.
 */
#include "internal/platform/dialog.h"
#include "native-launcher/boxes.h"
#include "internal/release/json.h"
#include "native-launcher/messages.h"
#include "native-launcher/ui.h"

namespace volmar::launcher {

using release::JsonLimits;
using release::JsonValue;
using release::ParseJson;

namespace {
constexpr std::size_t kSignalMaxBytes = 256;

// An unreadable file counts as absent, so a failed read just leaves the signal unset for this
// tick.
bool ReadSignal(const std::string& folder, const char* name, std::string& value) {
  bool missing = true;
  if (platform::ReadSmallFile(platform::Join(folder, name), kSignalMaxBytes, value, missing) || missing) return false;
  return true;
}
}  // namespace

UiSignals ReadSignals(const std::string& signalFolder) {
  UiSignals s;
  if (signalFolder.empty()) return s;
  s.hasReady = ReadSignal(signalFolder, text::kSignalReady, s.readyVersion);
  s.hasChecked = ReadSignal(signalFolder, text::kSignalChecked, s.checked);
  return s;
}

std::string StateText(const UiSignals& signals, bool waitingForLocks) {
  // Ready outranks the check result: with readyVersion "2.1.0" the line ends in "2.1.0." whatever
  // `checked` holds.
  if (signals.hasReady) {
    std::string line = std::string(text::kUiStateReady) + signals.readyVersion + ".";
    if (waitingForLocks) line += std::string(" ") + text::kUiStateWaiting;
    return line;
  }
  if (!signals.hasChecked) return text::kUiStateChecking;
  if (signals.checked == text::kCheckedCurrent) return text::kUiStateCurrent;
  return text::kUiStateUnavailable;
}

Error TryLetUpdateIn(const std::string& home, const std::string& signalFolder, platform::ExclusiveHandle& app,
                     platform::ExclusiveHandle& game) {
  if (Error e = app.Open(platform::Join(home, "app-operation.lock"))) return e;
  if (Error e = game.Open(platform::Join(home, "game-operation.lock"))) {
    app.Close();
    return e;
  }
  // Written last, so `apply` never appears unless both locks are held; if the write fails, both
  // are released.
  if (Error e = platform::WriteFileAtomic(platform::Join(signalFolder, text::kSignalApply), text::kApplyRestart)) {
    game.Close();
    app.Close();
    return e;
  }
  return {};
}

Error TakeLauncherMutex(platform::NamedMutex& mutex, bool& acquired, UiEnd& end) {
  acquired = false;
  if (Error e = mutex.TryAcquire(text::kLauncherMutex, acquired)) return e;
  // Losing the mutex is not an error: the caller must test `acquired` as well as the returned
  // Error.
  if (!acquired) {
    // The installation procedure starts us with VOLMAR_UPDATE_HEALTH and waits
    // for a proof; it must never find a box waiting for a click instead.
    if (BoxesAllowed()) platform::ShowMessageBox(text::kAlreadyRunning, text::kWindowTitle, platform::kMessageBoxNotice);
    end = UiEnd::AlreadyRunning;
  }
  return {};
}

bool UiTick(const UiContext& context, platform::ExclusiveHandle& app, platform::ExclusiveHandle& game,
            std::string& state) {
  const UiSignals signals = ReadSignals(context.signalFolder);
  bool waiting = false;
  if (signals.hasReady) {
    // An Error tests true on failure, so `!` means let in; `state` is then left untouched.
    if (!TryLetUpdateIn(context.home, context.signalFolder, app, game)) return true;
    waiting = true;  // a game or an operation holds a lock: next tick
  }
  state = StateText(signals, waiting);
  return false;
}

std::string InstalledLauncherVersion(const std::string& appDir, const std::string& fallback) {
  std::string content;
  bool missing = true;
  if (platform::ReadSmallFile(platform::Join(appDir, "volmar-payload.json"), 2097152, content, missing) || missing) {
    return fallback;
  }
  JsonValue manifest;
  // The size limit is the content's own length, since the read above already capped it at 2 MiB.
  if (ParseJson(content, JsonLimits{content.size(), 64}, manifest) || !manifest.isObject()) return fallback;
  const JsonValue* version = manifest.find("launcherVersion");
  if (version == nullptr || version->kind != JsonValue::Kind::String || version->text.empty()) return fallback;
  return version->text;
}

}  // namespace volmar::launcher
