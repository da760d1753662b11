#pragma once
// Every fixed text and value of the setup program's entry, in one place.

#include <cstdint>
#include <string_view>

#include "internal/payload/messages.h"

namespace volmar::setup {

// Flags.
inline constexpr std::string_view kFlagAutomatic = "automatic";
inline constexpr std::string_view kFlagAutomaticUsage = "automatic verified update";
inline constexpr std::string_view kFlagWaitPid = "wait-pid";
inline constexpr std::string_view kFlagWaitPidUsage = "wait for the previous launcher to exit";
inline constexpr std::string_view kFlagWaitPidKind = "uint";

// Command-line problems (printf-style: %s the name or argument, %q the value
// quoted, %v the reason).
inline constexpr std::string_view kUsageHeader = "Usage of %s:";
inline constexpr std::string_view kUnknownFlag = "flag provided but not defined: -%s";
inline constexpr std::string_view kBadFlagSyntax = "bad flag syntax: %s";
inline constexpr std::string_view kFlagNeedsArgument = "flag needs an argument: -%s";
inline constexpr std::string_view kInvalidValue = "invalid value %q for flag -%s: %v";
inline constexpr std::string_view kInvalidBoolean = "invalid boolean value %q for -%s: %v";
inline constexpr std::string_view kParseError = "parse error";
inline constexpr std::string_view kOutOfRange = "value out of range";

// Exit codes.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Console lines (each written with a line feed after it).
inline constexpr std::string_view kLineChecking = "VOLMAR Setup — проверка пакета...";
inline constexpr std::string_view kLineInstalling =
    "Проверка прошла. Устанавливаю VOLMAR в ваш профиль Windows...";
inline constexpr std::string_view kLineInstalled = "VOLMAR установлен.";
inline constexpr std::string_view kFailurePrefix = "VOLMAR: ";

// Errors of the run sequence.
inline constexpr std::string_view kErrMissingPid = "missing previous launcher PID";
inline constexpr std::string_view kErrDigestMismatch = "embedded payload SHA-256 mismatch";
inline constexpr std::string_view kErrReleaseDirectory =
    "не удалось освободить каталог старого лаунчера: %w";
inline constexpr std::string_view kErrExtraction = "проверка распаковки: %w";
inline constexpr std::string_view kErrWindowsFolderMissing = "Windows folder missing";
inline constexpr std::string_view kErrPowerShell = "PowerShell: %w";
inline constexpr std::string_view kErrInstallFailed = "установка завершилась ошибкой: %w";
inline constexpr std::string_view kExitStatus = "exit status ";
// Memory ran out anywhere in the run: the words that the payload's checks use.
inline constexpr std::string_view kErrOutOfMemory = payload::msg::kOutOfMemory;

// Errors of the previous launcher wait.
inline constexpr std::string_view kErrUnexpectedLauncher = "unexpected launcher process";
inline constexpr std::string_view kErrLauncherStillRunning = "launcher is still running";

// Update failure dialog.
inline constexpr std::string_view kDialogText =
    "Обновление не завершено. Ваши данные сохранены. Запустите VOLMAR снова; если ошибка "
    "повторится, переустановите лаунчер с сайта.";
inline constexpr std::string_view kDialogCaption = "VOLMAR — обновление";
inline constexpr std::uint32_t kDialogStyle = 16;  // MB_ICONERROR with the single OK button

// Names and paths.
inline constexpr std::string_view kWorkDirPrefix = "volmar-installer-";
inline constexpr int kWorkDirAttempts = 10000;
inline constexpr std::string_view kStagingName = "payload";
inline constexpr std::string_view kEnvWindir = "WINDIR";
inline constexpr std::string_view kPowerShellRelative[] = {"System32", "WindowsPowerShell", "v1.0",
                                                           "powershell.exe"};
inline constexpr std::string_view kSetupScriptRelative[] = {"installer", "Setup-Player.ps1"};
inline constexpr std::string_view kEnvAutomaticUpdate = "VOLMAR_AUTOMATIC_UPDATE";
inline constexpr std::string_view kAutomaticUpdateValue = "1";
inline constexpr std::string_view kPowerShellArgs[] = {
    "-NoProfile", "-NonInteractive", "-STA",  "-WindowStyle",
    "Hidden",     "-ExecutionPolicy", "RemoteSigned", "-File"};
inline constexpr std::string_view kPayloadDirArg = "-PayloadDir";

// The installation home, and the previous launcher in it.
inline constexpr std::string_view kEnvLocalAppData = "LOCALAPPDATA";
inline constexpr std::string_view kHomeRelative[] = {"VOLMAR-Tervane"};
inline constexpr std::string_view kLauncherRelative[] = {"VOLMAR-Tervane", "app", "launcher",
                                                         "VOLMAR-Launcher.exe"};
inline constexpr std::uint32_t kLauncherWaitMilliseconds = 90000;

}  // namespace volmar::setup
