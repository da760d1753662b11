#pragma once
// Every fixed text of the native launcher, in one place. The update messages are
// read by people diagnosing a failed check and by the tests, so they never change
// wording; the Russian texts are what the player sees.

#include "internal/platform/https.h"
#include "internal/release/messages.h"

namespace volmar::launcher::text {

// The release document's texts.
using namespace volmar::release::text;

// Release check and download.
inline constexpr char kUpdateHttpStatus[] = "Update HTTP status";
inline constexpr char kOversizedRelease[] = "Oversized release";
inline constexpr char kUpdateDirectoryIsLink[] = "Update directory is a link";
inline constexpr char kSetupCacheIsLink[] = "Setup cache is a link";
inline constexpr char kSetupSizeMismatch[] = "Setup size mismatch";
inline constexpr char kOversizedSetup[] = "Oversized setup";
inline constexpr char kIncompleteSetup[] = "Incomplete setup";
inline constexpr char kSetupDownloadBusy[] = "Setup download in progress in another launcher";

// Our own platform-side texts (their wording is free; they only make a check
// "unavailable" or end a start).
using platform::kCheckCancelled;
using platform::kCheckTimedOut;
inline constexpr char kNoCandidate[] = "No update candidate";
inline constexpr char kReleaseNotRolledOut[] = "Release not rolled out to this installation";

// Installed files (start-up).
inline constexpr char kIntegrityCheckFailed[] = "Launcher integrity check failed: ";

// The health proof file's content.
inline constexpr char kHealthReady[] = "ready";

// Signal files and their contents.
inline constexpr char kSignalCheckNow[] = "check-now";
inline constexpr char kSignalChecked[] = "checked";
inline constexpr char kSignalReady[] = "ready";
inline constexpr char kSignalApply[] = "apply";
// Kept open, shared with nobody, by the run whose folder it is, for its whole life.
inline constexpr char kSignalRunning[] = "running";
inline constexpr char kCheckedCurrent[] = "current";
inline constexpr char kCheckedUnavailable[] = "unavailable";
inline constexpr char kCheckedUpdate[] = "update";
inline constexpr char kApplyRestart[] = "restart";

// Names.
inline constexpr char kUpdateThreadName[] = "VOLMAR signed update";
using platform::kUserAgent;
inline constexpr char kLauncherMutex[] = "Local\\VOLMAR_Tervane_PlayerLauncher";
inline constexpr char kHealthVariable[] = "VOLMAR_UPDATE_HEALTH";
inline constexpr char kSignalVariable[] = "VOLMAR_UPDATE_SIGNAL";
inline constexpr char kHostLog[] = "launcher-host.log";
// The host log's message when an exception ended the run; the exception's own
// text follows.
inline constexpr char kUnexpectedFailure[] = "the launcher stopped on an unexpected failure: ";

// What the player sees.
inline constexpr char kFailureBoxText[] =
    "Не удалось открыть VOLMAR. Подробности сохранены в logs/launcher-host.log.";
inline constexpr char kFailureBoxCaption[] = "VOLMAR";
inline constexpr char kWindowTitle[] = "VOLMAR Launcher";
inline constexpr char kAlreadyRunning[] = "VOLMAR Launcher уже запущен.";
inline constexpr char kUiVersion[] = "Версия лаунчера: ";
inline constexpr char kUiStateChecking[] = "Проверка обновлений…";
inline constexpr char kUiStateCurrent[] = "Установлена актуальная версия.";
inline constexpr char kUiStateUnavailable[] = "Проверка обновлений сейчас недоступна; повтор через минуту.";
inline constexpr char kUiStateReady[] = "Готово обновление до версии ";
inline constexpr char kUiStateWaiting[] =
    "Обновление начнётся, когда игра и другие операции VOLMAR завершатся.";

}  // namespace volmar::launcher::text
