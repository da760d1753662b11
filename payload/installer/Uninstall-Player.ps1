# Removes the installed VOLMAR launcher release from the installation home and
# leaves the player's data there: worlds, settings, mods, personal files, the
# Python runtime and everything else the launcher keeps beside the release.
#
# Runs from the home's uninstaller folder, so that a removal cut short can be
# finished by running this same script again after the application folder is
# gone. The file deletion itself belongs to the removal engine app_remove.py,
# which journals it under the operation locks; this script confirms, excludes
# installers and a running launcher, and tidies the shortcuts and the
# uninstall entry afterwards.
param(
    [switch]$ConfirmRemoval
)

Set-StrictMode -Version 2.0
$ErrorActionPreference = 'Stop'

$VolmarText = @{
    Notice          = 'Будут удалены файлы лаунчера. Миры, настройки, моды игры и личные файлы сохранятся.'
    Prompt          = 'Для удаления напишите УДАЛИТЬ'
    ConfirmWord     = 'УДАЛИТЬ'
    SetupBusy       = 'Другая установка или удаление VOLMAR уже выполняется.'
    LauncherRunning = 'Закройте VOLMAR Launcher перед удалением.'
    NoPython        = 'Python установки отсутствует. Восстановите пакет перед удалением.'
    EngineFailed    = 'Удаление прервано. Повторите этот же деинсталлятор; данные игры сохранены.'
    ShortcutWarning = 'VOLMAR SHORTCUT WARNING (uninstall cleanup): '
    Done            = 'Лаунчер удалён. Игровые данные и файлы для повторной установки сохранены.'
    NoLocalAppData  = 'Папка LOCALAPPDATA не задана. Удаление невозможно.'
    FailurePrefix   = 'VOLMAR: '
}

$SetupMutexName = 'Local\VOLMAR_Player_Setup'
$LauncherMutexName = 'Local\VOLMAR_Tervane_PlayerLauncher'
$UninstallKeyPath = 'Software\Microsoft\Windows\CurrentVersion\Uninstall\VOLMARTervane'
$LaunchShortcutName = 'VOLMAR Tervane.lnk'
$UninstallShortcutNames = @('Uninstall VOLMAR.lnk', 'Удалить VOLMAR.lnk')

# .NET errors reach a script wrapped in "Exception calling ..." layers; messages
# carry the platform's own text from under those wrappers.
function Get-VolmarInnerException([System.Exception]$Exception) {
    $current = $Exception
    while (($current -is [System.Management.Automation.MethodInvocationException] -or
            $current -is [System.Reflection.TargetInvocationException]) -and
           $null -ne $current.InnerException) {
        $current = $current.InnerException
    }
    return $current
}

function Get-VolmarErrorText([System.Exception]$Exception) {
    return (Get-VolmarInnerException $Exception).Message
}

# The home is composed exactly as the installation procedure composes it, so
# that the uninstall entry's InstallLocation compares equal. A relative or empty
# base would point the removal at whatever folder the process happens to be in.
function Get-VolmarHome {
    $localAppData = [System.Environment]::GetEnvironmentVariable('LOCALAPPDATA')
    if ([string]::IsNullOrWhiteSpace($localAppData) -or -not [System.IO.Path]::IsPathRooted($localAppData)) {
        throw $VolmarText.NoLocalAppData
    }
    return (Join-Path $localAppData 'VOLMAR-Tervane')
}

function Test-VolmarSameText([string]$Left, [string]$Right) {
    return [string]::Equals($Left, $Right, [System.StringComparison]::OrdinalIgnoreCase)
}

function Test-VolmarExactText([string]$Left, [string]$Right) {
    return [string]::Equals($Left, $Right, [System.StringComparison]::Ordinal)
}

# The Windows boundary: each function below does one thing that only Windows
# can do, and nothing else; every decision about what it returns stays in the
# rest of this script. Each is defined only when no function of that name
# exists yet: tests on other systems define stand-ins of the same names before
# this script runs, and so replace exactly these functions. Nothing defines
# them beforehand when a shortcut or a console runs this script.

# A launcher started "as administrator" holds the launcher mutex with a higher
# integrity label; opening it from here is then denied.
if (-not (Test-Path 'Function:\New-VolmarNamedMutex')) {
    function New-VolmarNamedMutex([string]$Name) {
        return (New-Object System.Threading.Mutex($false, $Name))
    }
}

# The Desktop ('DesktopDirectory') and the Start-menu programs folder ('Programs').
if (-not (Test-Path 'Function:\Get-VolmarShellFolder')) {
    function Get-VolmarShellFolder([string]$Name) {
        return [Environment]::GetFolderPath($Name)
    }
}

# Windows Script Host's shell object; its CreateShortcut reads an existing
# shortcut's TargetPath and Arguments without changing the file.
if (-not (Test-Path 'Function:\New-VolmarShellObject')) {
    function New-VolmarShellObject {
        return (New-Object -ComObject WScript.Shell)
    }
}

# The uninstall entry's InstallLocation value as stored (any type; a list stays
# a list), or $null when there is no entry.
if (-not (Test-Path 'Function:\Get-VolmarUninstallEntryLocation')) {
    function Get-VolmarUninstallEntryLocation {
        $key = [Microsoft.Win32.Registry]::CurrentUser.OpenSubKey($UninstallKeyPath, $false)
        if ($null -eq $key) {
            return $null
        }
        try {
            return , $key.GetValue('InstallLocation', $null)
        } finally {
            $key.Dispose()
        }
    }
}

if (-not (Test-Path 'Function:\Remove-VolmarUninstallEntryKey')) {
    function Remove-VolmarUninstallEntryKey {
        [Microsoft.Win32.Registry]::CurrentUser.DeleteSubKeyTree($UninstallKeyPath, $false)
    }
}

# Opens or creates a named mutex without owning it and tries it once, without
# waiting. A mutex whose previous owner died holding it is ours all the same.
# A mutex that exists but may not be opened from here is held by a process of
# higher rights, which counts as held like any other.
# Returns the mutex (none when denied) and whether it was acquired; the caller
# releases and closes.
function Open-VolmarMutex([string]$Name) {
    try {
        $mutex = New-VolmarNamedMutex $Name
    } catch {
        if ((Get-VolmarInnerException $_.Exception) -is [System.UnauthorizedAccessException]) {
            return @{ Mutex = $null; Acquired = $false }
        }
        throw
    }
    $acquired = $false
    try {
        $acquired = $mutex.WaitOne(0)
    } catch {
        $cause = $_.Exception
        while ($null -ne $cause -and -not ($cause -is [System.Threading.AbandonedMutexException])) {
            $cause = $cause.InnerException
        }
        if ($null -eq $cause) {
            $mutex.Dispose()
            throw
        }
        $acquired = $true
    }
    return @{ Mutex = $mutex; Acquired = $acquired }
}

function Close-VolmarMutex($Held) {
    if ($null -eq $Held) {
        return
    }
    if ($null -eq $Held.Mutex) {
        return
    }
    try {
        if ($Held.Acquired) {
            $Held.Mutex.ReleaseMutex()
        }
    } finally {
        $Held.Mutex.Dispose()
    }
}

# A launch shortcut is ours when it runs the launch helper through Windows
# Script Host with exactly the quoted helper path (releases before the native
# launcher), or the native launcher itself without arguments. A shortcut of
# the same name that the user pointed elsewhere is left alone.
function Test-VolmarLaunchShortcut($Shortcut, [string]$WScriptPath, [string]$HelperPath, [string]$LauncherPath) {
    $target = [string]$Shortcut.TargetPath
    $arguments = [string]$Shortcut.Arguments
    if ((Test-VolmarSameText $target $WScriptPath) -and (Test-VolmarExactText $arguments ('"' + $HelperPath + '"'))) {
        return $true
    }
    if ((Test-VolmarSameText $target $LauncherPath) -and $arguments.Length -eq 0) {
        return $true
    }
    return $false
}

# An uninstall shortcut is ours when it starts Windows PowerShell on this
# uninstaller, with today's arguments or the earlier ones without the
# execution policy.
function Test-VolmarUninstallShortcut($Shortcut, [string]$PowerShellPath, [string]$ScriptPath) {
    $target = [string]$Shortcut.TargetPath
    $arguments = [string]$Shortcut.Arguments
    if (-not (Test-VolmarSameText $target $PowerShellPath)) {
        return $false
    }
    $current = '-NoProfile -ExecutionPolicy RemoteSigned -File "' + $ScriptPath + '"'
    $earlier = '-NoProfile -File "' + $ScriptPath + '"'
    return ((Test-VolmarSameText $arguments $current) -or (Test-VolmarSameText $arguments $earlier))
}

function Remove-VolmarShortcuts([string]$VolmarHome) {
    $wscriptPath = [System.IO.Path]::Combine($env:WINDIR, 'System32', 'wscript.exe')
    $powerShellPath = [System.IO.Path]::Combine($env:WINDIR, 'System32', 'WindowsPowerShell', 'v1.0', 'powershell.exe')
    $helperPath = Join-Path $VolmarHome 'Launch-VOLMAR.vbs'
    $launcherPath = [System.IO.Path]::Combine($VolmarHome, 'app', 'launcher', 'VOLMAR-Launcher.exe')
    $scriptPath = [System.IO.Path]::Combine($VolmarHome, 'uninstaller', 'Uninstall-Player.ps1')

    $shell = New-VolmarShellObject
    try {
        $desktop = Get-VolmarShellFolder 'DesktopDirectory'
        $programs = Get-VolmarShellFolder 'Programs'
        $startMenu = ''
        if (-not [string]::IsNullOrWhiteSpace($programs)) {
            $startMenu = Join-Path $programs 'VOLMAR'
        }

        foreach ($folder in @($desktop, $startMenu)) {
            if ([string]::IsNullOrWhiteSpace($folder)) {
                continue
            }
            $path = Join-Path $folder $LaunchShortcutName
            if (-not (Test-Path -LiteralPath $path -PathType Leaf)) {
                continue
            }
            $shortcut = $shell.CreateShortcut($path)
            if (Test-VolmarLaunchShortcut $shortcut $wscriptPath $helperPath $launcherPath) {
                Remove-Item -LiteralPath $path -Force
            }
        }

        if (-not [string]::IsNullOrWhiteSpace($startMenu)) {
            foreach ($name in $UninstallShortcutNames) {
                $path = Join-Path $startMenu $name
                if (-not (Test-Path -LiteralPath $path -PathType Leaf)) {
                    continue
                }
                $shortcut = $shell.CreateShortcut($path)
                if (Test-VolmarUninstallShortcut $shortcut $powerShellPath $scriptPath) {
                    Remove-Item -LiteralPath $path -Force
                }
            }
        }
    } finally {
        if ([System.Runtime.InteropServices.Marshal]::IsComObject($shell)) {
            [void][System.Runtime.InteropServices.Marshal]::ReleaseComObject($shell)
        }
    }
}

# The uninstall entry goes only when it describes this home; an entry that
# names another folder belongs to some other installation and stays.
function Remove-VolmarUninstallEntry([string]$VolmarHome) {
    $location = Get-VolmarUninstallEntryLocation
    if (($location -is [string]) -and (Test-VolmarSameText $location $VolmarHome)) {
        Remove-VolmarUninstallEntryKey
    }
}

# Only the exact word goes on: letter case included, nothing around it. Anything
# else ends here with nothing taken or changed.
if (-not $ConfirmRemoval) {
    $answer = $null
    try {
        Write-Host $VolmarText.Notice
        $answer = Read-Host $VolmarText.Prompt
    } catch {
        Write-Host ($VolmarText.FailurePrefix + (Get-VolmarErrorText $_.Exception)) -ForegroundColor Red
        exit 1
    }
    if (-not (Test-VolmarExactText $answer $VolmarText.ConfirmWord)) {
        exit 0
    }
}

$exitCode = 1
$setupMutex = $null
$launcherMutex = $null
try {
    $setupMutex = Open-VolmarMutex $SetupMutexName
    if (-not $setupMutex.Acquired) {
        throw $VolmarText.SetupBusy
    }
    $launcherMutex = Open-VolmarMutex $LauncherMutexName
    if (-not $launcherMutex.Acquired) {
        throw $VolmarText.LauncherRunning
    }

    $volmarHome = Get-VolmarHome
    $python = [System.IO.Path]::Combine($volmarHome, 'bootstrap', 'python-3.13.7', 'python.exe')
    if (-not (Test-Path -LiteralPath $python -PathType Leaf)) {
        throw $VolmarText.NoPython
    }

    # The engine prints its own result or "VOLMAR: " line straight to the
    # console; only its exit status is relied on. Its error stream must not
    # turn into a terminating PowerShell error. An interpreter that is there
    # but cannot be started (damaged, blocked, not a program) is an engine
    # failure like any other: the same message, and the removal can be
    # repeated once the runtime is restored.
    $engine = [System.IO.Path]::Combine($volmarHome, 'uninstaller', 'app_remove.py')
    $global:LASTEXITCODE = 1
    $engineStarted = $false
    $ErrorActionPreference = 'Continue'
    try {
        & $python -X utf8 $engine --home $volmarHome --apply
        $engineStarted = $true
    } catch {
        $engineStarted = $false
    } finally {
        $ErrorActionPreference = 'Stop'
    }
    if (-not $engineStarted -or $global:LASTEXITCODE -ne 0) {
        throw $VolmarText.EngineFailed
    }

    try {
        Remove-VolmarShortcuts $volmarHome
    } catch {
        Write-Warning ($VolmarText.ShortcutWarning + (Get-VolmarErrorText $_.Exception))
    }

    Remove-VolmarUninstallEntry $volmarHome

    Write-Host $VolmarText.Done -ForegroundColor Green
    $exitCode = 0
} catch {
    Write-Host ($VolmarText.FailurePrefix + (Get-VolmarErrorText $_.Exception)) -ForegroundColor Red
    $exitCode = 1
} finally {
    # Launcher mutex first; the setup mutex is released even if that failed.
    try {
        Close-VolmarMutex $launcherMutex
    } finally {
        Close-VolmarMutex $setupMutex
    }
}
exit $exitCode
