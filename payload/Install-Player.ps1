# Installation procedure: turns a staged payload into an installed, started and
# health-proven launcher in %LOCALAPPDATA%\VOLMAR-Tervane.
#
# The setup window's worker runs this script in-process (SetupWorker.ps1); it can
# also be run from a console, where the payload defaults to the script's folder.
# Exit status 0 means completed, 1 means failed; on failure the last line printed
# is "VOLMAR: " and the reason.
#
# The steps below are numbered in the order in which they run.

param(
    [string]$PayloadDir
)

$ErrorActionPreference = 'Stop'

$VolmarText = @{
    NoManifest          = 'Нет проверяемого пакета. Владелец должен собрать Player payload из текущих исходников.'
    Deferred            = 'Неисправный выпуск отложен. Предыдущий лаунчер сохранён; ожидается исправленное обновление.'
    SetupBusy           = 'Другой установщик VOLMAR уже запущен.'
    LauncherRunning     = 'Закройте окно VOLMAR Launcher и повторите установку. Принудительное завершение не выполняется.'
    UpdateFailed        = 'Пакет не установлен. Предыдущая версия и данные игры сохранены; подробности указаны выше.'
    LauncherMissing     = 'Обязательный загрузчик VOLMAR отсутствует. Выпуск не будет запущен.'
    UninstallerLink     = 'Ссылка в каталоге uninstaller.'
    UninstallerFileLink = 'Ссылка в файлах uninstaller.'
    ForeignEntry        = 'Существующая запись удаления относится к другому каталогу.'
    Success             = 'Пакет лаунчера установлен и проверен. Нажмите «Играть»: нужные компоненты установятся автоматически.'
    FirstStartFailed    = 'Не удалось открыть интерфейс VOLMAR. Повторите установку.'
    RollbackFailed      = 'Лаунчер не запустился. Автоматическое восстановление требует диагностики.'
    RolledBack          = 'Новый лаунчер не запустился. Предыдущая рабочая версия восстановлена.'
    Unconfirmed         = 'Не удалось подтвердить запуск лаунчера. Файлы восстановления сохранены.'
    RollbackUnconfirmed = 'Автоматическое восстановление не подтверждено. Файлы предыдущего выпуска сохранены.'
    RollbackNotStarted  = 'Файлы предыдущего выпуска сохранены для восстановления.'
    BadNonce            = 'Файл проверки запуска app-health.json повреждён: неверный код проверки. Новый лаунчер не запущен.'
    NoLocalAppData      = 'Папка LOCALAPPDATA не задана. Установка невозможна.'
    FailurePrefix       = 'VOLMAR: '
    ShellWarning        = 'VOLMAR SHORTCUT WARNING (shell): '
    LauncherWarning     = 'VOLMAR SHORTCUT WARNING (launcher): '
    UninstallerWarning  = 'VOLMAR SHORTCUT WARNING (uninstaller): '
}

$VolmarName = @{
    HomeFolder        = 'VOLMAR-Tervane'
    Manifest          = 'volmar-payload.json'
    Bootstrap         = 'installer\bootstrap-python.ps1'
    UpdateEngine      = 'installer\app_update.py'
    RollbackScript    = 'installer\app_health.py'
    Launcher          = 'app\launcher\VOLMAR-Launcher.exe'
    LauncherIcon      = 'app\launcher\assets\VOLMAR.ico'
    InstalledManifest = 'app\volmar-payload.json'
    InstalledScripts  = 'app\installer'
    LaunchHelper      = 'Launch-VOLMAR.vbs'
    Uninstaller       = 'uninstaller'
    UninstallerFiles  = @('app_remove.py', 'app_update.py', 'Uninstall-Player.ps1')
    UninstallScript   = 'Uninstall-Player.ps1'
    Ticket            = 'app-health.json'
    FailureRecord     = 'launcher-update-failure.json'
    PowerShell        = 'System32\WindowsPowerShell\v1.0\powershell.exe'
    SetupMutex        = 'Local\VOLMAR_Player_Setup'
    LauncherMutex     = 'Local\VOLMAR_Tervane_PlayerLauncher'
    StartMenuFolder   = 'VOLMAR'
    LauncherShortcut  = 'VOLMAR Tervane.lnk'
    UninstallShortcut = 'Uninstall VOLMAR.lnk'
    UninstallKey      = 'Software\Microsoft\Windows\CurrentVersion\Uninstall\VOLMARTervane'
    DisplayName       = 'VOLMAR Tervane'
    Publisher         = 'VOLMAR'
    UninstallDesc     = 'Uninstall VOLMAR'
}

# Health handshake timing: the launcher gets 32 s to show its window and prove it.
$VolmarHealthSeconds = 32
$VolmarHealthPollMilliseconds = 100

# State of one run.
$script:SetupMutex = $null
$script:SetupMutexOwned = $false
$script:LauncherMutex = $null
$script:LauncherMutexOwned = $false
$script:RollbackAllowed = $false
$script:PythonPath = $null
$script:LauncherProcess = $null
$script:InstallHome = $null

function Get-VolmarInnerException {
    param([System.Exception]$Exception)
    # .NET errors reach a script wrapped in "Exception calling ..." layers; the
    # failure line carries the platform's own text from under those wrappers.
    $current = $Exception
    while (($current -is [System.Management.Automation.MethodInvocationException] -or
            $current -is [System.Reflection.TargetInvocationException]) -and
           $null -ne $current.InnerException) {
        $current = $current.InnerException
    }
    return $current
}

function Test-VolmarReparsePoint {
    param([string]$Path)
    # Looks at the entry itself, not at its target: a dangling link is seen too.
    try {
        $attributes = [System.IO.File]::GetAttributes($Path)
    }
    catch {
        $inner = Get-VolmarInnerException $_.Exception
        if ($inner -is [System.IO.FileNotFoundException] -or $inner -is [System.IO.DirectoryNotFoundException]) {
            return $false
        }
        throw
    }
    return (($attributes -band [System.IO.FileAttributes]::ReparsePoint) -ne 0)
}

function Read-VolmarJson {
    param([string]$Path)
    # Documents are UTF-8; a byte-order mark is accepted here (the encoding drops it).
    $text = [System.IO.File]::ReadAllText($Path, [System.Text.Encoding]::UTF8)
    return ($text | ConvertFrom-Json)
}

function ConvertTo-VolmarSequence {
    param($Value)
    # Only a JSON integer is a release number; a missing member, a string or a
    # boolean never equals one.
    if ($Value -is [int] -or $Value -is [long]) {
        return [long]$Value
    }
    return $null
}

function Test-VolmarHealthNonce {
    param($Nonce)
    # The nonce becomes part of a file name in the home: accept only the form the
    # engine draws (32 lowercase hexadecimal digits) and nothing that could name
    # another path.
    return ($Nonce -is [string]) -and ($Nonce -cmatch '\A[0-9a-f]{32}\z')
}

# The Windows boundary. Each function in this block does one thing that only
# Windows can do (open a session mutex, start a Windows program, talk to the
# shell object or the registry) and decides nothing. The test suite runs this
# script after defining functions of the same names that record what they are
# asked to do; a definition that exists already is kept, so that a test reaches
# exactly these functions and nothing else. Nothing defines them beforehand when
# the setup window or a console runs this script.
if (-not (Test-Path 'Function:\Open-VolmarNamedMutex')) {
    function Open-VolmarNamedMutex {
        param([string]$Name)
        # Opened or created, without initial ownership.
        return (New-Object System.Threading.Mutex($false, $Name))
    }
}

if (-not (Test-Path 'Function:\Start-VolmarLauncher')) {
    function Start-VolmarLauncher {
        param([string]$Path)
        # Hidden, not waited for, no working directory of its own; it inherits
        # this process's environment.
        $startInfo = New-Object System.Diagnostics.ProcessStartInfo
        $startInfo.FileName = $Path
        $startInfo.UseShellExecute = $true
        $startInfo.WindowStyle = [System.Diagnostics.ProcessWindowStyle]::Hidden
        return [System.Diagnostics.Process]::Start($startInfo)
    }
}

if (-not (Test-Path 'Function:\New-VolmarShellObject')) {
    function New-VolmarShellObject {
        return (New-Object -ComObject 'WScript.Shell')
    }
}

if (-not (Test-Path 'Function:\Get-VolmarShellFolder')) {
    function Get-VolmarShellFolder {
        param([string]$Name)
        # 'DesktopDirectory' or 'Programs' (the Start menu's Programs folder).
        return [System.Environment]::GetFolderPath($Name)
    }
}

if (-not (Test-Path 'Function:\Get-VolmarUninstallEntry')) {
    function Get-VolmarUninstallEntry {
        param([string]$Key)
        # $null when the current user's hive has no such key; otherwise its
        # InstallLocation value ($null when the value is missing).
        $existing = [Microsoft.Win32.Registry]::CurrentUser.OpenSubKey($Key, $false)
        if ($null -eq $existing) {
            return $null
        }
        try {
            return @{ InstallLocation = $existing.GetValue('InstallLocation') }
        }
        finally {
            $existing.Close()
        }
    }
}

if (-not (Test-Path 'Function:\Set-VolmarUninstallEntry')) {
    function Set-VolmarUninstallEntry {
        param([string]$Key, [object[]]$Values)
        # The key is replaced afresh, so that it holds only the given values,
        # written in the given order. Each value: @{ Name; Value; Kind }.
        $hive = [Microsoft.Win32.Registry]::CurrentUser
        $hive.DeleteSubKeyTree($Key, $false)
        $created = $hive.CreateSubKey($Key)
        try {
            foreach ($value in $Values) {
                $created.SetValue($value.Name, $value.Value, [Microsoft.Win32.RegistryValueKind]$value.Kind)
            }
        }
        finally {
            $created.Close()
        }
    }
}

function Enter-VolmarMutex {
    param([string]$Name)
    # Tried without waiting. A mutex whose owner died while holding it is
    # abandoned; it still comes to us, so it counts as acquired.
    try {
        $mutex = Open-VolmarNamedMutex $Name
    }
    catch {
        # A launcher started "as administrator" holds its mutex with a higher
        # integrity label, and opening it is then denied: it is held all the same.
        if ((Get-VolmarInnerException $_.Exception) -is [System.UnauthorizedAccessException]) {
            return @{ Mutex = $null; Owned = $false }
        }
        throw
    }
    $owned = $false
    try {
        $owned = $mutex.WaitOne(0)
    }
    catch {
        $inner = Get-VolmarInnerException $_.Exception
        if ($inner -is [System.Threading.AbandonedMutexException]) {
            $owned = $true
        }
        else {
            $mutex.Close()
            throw
        }
    }
    return @{ Mutex = $mutex; Owned = $owned }
}

function Exit-VolmarLauncherMutex {
    if ($null -ne $script:LauncherMutex) {
        try {
            if ($script:LauncherMutexOwned) {
                $script:LauncherMutexOwned = $false
                $script:LauncherMutex.ReleaseMutex()
            }
        }
        finally {
            $script:LauncherMutex.Close()
            $script:LauncherMutex = $null
        }
    }
}

function Exit-VolmarSetupMutex {
    if ($null -ne $script:SetupMutex) {
        try {
            if ($script:SetupMutexOwned) {
                $script:SetupMutexOwned = $false
                $script:SetupMutex.ReleaseMutex()
            }
        }
        finally {
            $script:SetupMutex.Close()
            $script:SetupMutex = $null
        }
    }
}

function Get-VolmarHome {
    $localAppData = [System.Environment]::GetEnvironmentVariable('LOCALAPPDATA')
    # A relative or empty base would put the home wherever the process happens to be.
    if ([string]::IsNullOrWhiteSpace($localAppData) -or -not [System.IO.Path]::IsPathRooted($localAppData)) {
        throw $VolmarText.NoLocalAppData
    }
    return (Join-Path $localAppData $VolmarName.HomeFolder)
}

function Get-VolmarPowerShellPath {
    return (Join-Path $env:WINDIR $VolmarName.PowerShell)
}

function Invoke-VolmarPython {
    param([string[]]$Arguments)
    # The engines report failures on standard error. Where that stream is captured
    # (the setup window's worker) PowerShell turns each line into an error record;
    # those must reach the error stream for the logs, not end this script early.
    $ErrorActionPreference = 'Continue'

    # Captured output is decoded with the console's output encoding, which is the
    # OEM code page; the engines write UTF-8 (-X utf8), so without this their
    # Russian messages would reach setup-errors.log garbled. A process without a
    # console refuses the change; its output is then decoded as before.
    $previousEncoding = $null
    try {
        $previousEncoding = [System.Console]::OutputEncoding
        [System.Console]::OutputEncoding = New-Object System.Text.UTF8Encoding($false)
    }
    catch {
        $previousEncoding = $null
    }
    try {
        & $script:PythonPath @Arguments
    }
    finally {
        if ($null -ne $previousEncoding) {
            try {
                [System.Console]::OutputEncoding = $previousEncoding
            }
            catch {
            }
        }
    }
}

function Invoke-VolmarRollbackCommand {
    param([string]$Payload, [string]$InstallHome)
    $rollbackScript = Join-Path $Payload $VolmarName.RollbackScript
    Invoke-VolmarPython @('-X', 'utf8', $rollbackScript, '--home', $InstallHome, '--rollback')
}

# The payload folder as the engines must receive it; resolved inside the failure
# path, so that an unusable folder ends with the failure line like any error.
function Resolve-VolmarPayloadDir {
    param([string]$Path)
    if ([string]::IsNullOrEmpty($Path)) {
        $Path = $PSScriptRoot
    }
    # Absolute against the session's location: the engines are separate processes
    # and would otherwise resolve a relative path against another directory.
    $full = $ExecutionContext.SessionState.Path.GetUnresolvedProviderPathFromPSPath($Path)
    # No trailing separator (a drive root keeps its own): Windows PowerShell quotes
    # an argument with spaces as "...\" and the engine would read that backslash
    # and quote as a literal quote, merging the following arguments into this one.
    while ($full.Length -gt 3 -and ($full.EndsWith('\') -or $full.EndsWith('/'))) {
        $full = $full.Substring(0, $full.Length - 1)
    }
    return $full
}

# Step 1: a payload without its manifest is nothing that can be checked.
function Assert-VolmarManifest {
    param([string]$Payload)
    if (-not [System.IO.File]::Exists((Join-Path $Payload $VolmarName.Manifest))) {
        throw $VolmarText.NoManifest
    }
}

# Step 2: in automatic mode a release that was rolled back is not installed again
# until a release with another number arrives. A user's own run never looks.
function Assert-VolmarNotDeferred {
    param([string]$Payload, [string]$InstallHome)
    if ([System.Environment]::GetEnvironmentVariable('VOLMAR_AUTOMATIC_UPDATE') -cne '1') {
        return
    }
    $recordPath = Join-Path $InstallHome $VolmarName.FailureRecord
    if (-not [System.IO.File]::Exists($recordPath)) {
        return
    }
    $record = Read-VolmarJson $recordPath
    $manifest = Read-VolmarJson (Join-Path $Payload $VolmarName.Manifest)
    $recorded = ConvertTo-VolmarSequence $record.sequence
    $incoming = ConvertTo-VolmarSequence $manifest.sequence
    if ($null -ne $recorded -and $null -ne $incoming -and $recorded -eq $incoming) {
        throw $VolmarText.Deferred
    }
}

# Step 3.
function Enter-VolmarSetupMutex {
    $taken = Enter-VolmarMutex $VolmarName.SetupMutex
    $script:SetupMutex = $taken.Mutex
    $script:SetupMutexOwned = $taken.Owned
    if (-not $script:SetupMutexOwned) {
        throw $VolmarText.SetupBusy
    }
}

# Step 4: a running launcher holds this mutex; it is never terminated.
function Enter-VolmarLauncherMutex {
    $taken = Enter-VolmarMutex $VolmarName.LauncherMutex
    $script:LauncherMutex = $taken.Mutex
    $script:LauncherMutexOwned = $taken.Owned
    if (-not $script:LauncherMutexOwned) {
        throw $VolmarText.LauncherRunning
    }
}

# Step 5: the bootstrap's failures are this procedure's failures, with its texts.
function Initialize-VolmarPython {
    param([string]$Payload, [string]$InstallHome)
    . (Join-Path $Payload $VolmarName.Bootstrap)
    $script:PythonPath = Get-VolmarPython $InstallHome
}

# Step 6: the engine prints its own result and its own failure line; only its exit
# status is relied on.
function Invoke-VolmarUpdate {
    param([string]$Payload, [string]$InstallHome)
    $engine = Join-Path $Payload $VolmarName.UpdateEngine
    Invoke-VolmarPython @('-X', 'utf8', $engine, '--payload', $Payload, '--home', $InstallHome)
}

# Step 8.
function Assert-VolmarLauncherPresent {
    param([string]$InstallHome)
    if (-not [System.IO.File]::Exists((Join-Path $InstallHome $VolmarName.Launcher))) {
        throw $VolmarText.LauncherMissing
    }
}

# Step 9: kept for shortcuts of earlier releases, which start the launcher through
# Windows Script Host; this release's shortcuts point at the launcher directly.
# Windows Script Host reads a script in the ANSI code page unless it starts with a
# UTF-16 byte-order mark; never as UTF-8. Written as UTF-16LE with its mark, the
# launcher's path survives a profile folder with Cyrillic letters.
function Write-VolmarLaunchHelper {
    param([string]$InstallHome)
    $launcher = Join-Path $InstallHome $VolmarName.Launcher
    $quotes = '"""'
    $text = 'Set w = CreateObject("WScript.Shell")' + "`r`n" +
        'w.Run ' + $quotes + $launcher + $quotes + ', 0, False' + "`r`n"
    [System.IO.File]::WriteAllText((Join-Path $InstallHome $VolmarName.LaunchHelper), $text,
        (New-Object System.Text.UnicodeEncoding($false, $true)))
}

# Step 10: the uninstaller runs from its own folder, so that a removal cut short
# can be repeated after app is gone. Written whatever the shell-integration policy.
function Copy-VolmarUninstaller {
    param([string]$InstallHome)
    $folder = Join-Path $InstallHome $VolmarName.Uninstaller
    if (Test-VolmarReparsePoint $folder) {
        throw $VolmarText.UninstallerLink
    }
    [void][System.IO.Directory]::CreateDirectory($folder)
    $sources = Join-Path $InstallHome $VolmarName.InstalledScripts
    foreach ($name in $VolmarName.UninstallerFiles) {
        $target = Join-Path $folder $name
        if (Test-VolmarReparsePoint $target) {
            throw $VolmarText.UninstallerFileLink
        }
        [System.IO.File]::Copy((Join-Path $sources $name), $target, $true)
    }
}

# Step 11: built without the shell object, so the uninstall entry does not depend
# on Windows Script Host.
function Get-VolmarUninstallArguments {
    param([string]$InstallHome)
    $uninstallScript = Join-Path (Join-Path $InstallHome $VolmarName.Uninstaller) $VolmarName.UninstallScript
    return ('-NoProfile -ExecutionPolicy RemoteSigned -File "' + $uninstallScript + '"')
}

function Get-VolmarUninstallCommand {
    param([string]$InstallHome)
    return ('"' + (Get-VolmarPowerShellPath) + '" ' + (Get-VolmarUninstallArguments $InstallHome))
}

function Save-VolmarShortcut {
    param($Shell, [string]$Path, [string]$Target, [string]$Arguments,
          [string]$WorkingDirectory, [string]$Description, [string]$IconLocation)
    $shortcut = $Shell.CreateShortcut($Path)
    $shortcut.TargetPath = $Target
    $shortcut.Arguments = $Arguments
    $shortcut.WorkingDirectory = $WorkingDirectory
    $shortcut.Description = $Description
    if (-not [string]::IsNullOrEmpty($IconLocation)) {
        $shortcut.IconLocation = $IconLocation
    }
    $shortcut.Save()
}

# Step 12.1 to 12.3: shortcuts are a convenience; their failures are warnings only.
function New-VolmarShortcuts {
    param([string]$InstallHome)
    $launcher = Join-Path $InstallHome $VolmarName.Launcher
    $icon = (Join-Path $InstallHome $VolmarName.LauncherIcon) + ',0'

    try {
        $shell = New-VolmarShellObject
        $programs = Get-VolmarShellFolder 'Programs'
        $startMenu = Join-Path $programs $VolmarName.StartMenuFolder
        [void][System.IO.Directory]::CreateDirectory($startMenu)
    }
    catch {
        Write-Warning ($VolmarText.ShellWarning + (Get-VolmarInnerException $_.Exception).Message)
        return
    }

    $desktop = Get-VolmarShellFolder 'DesktopDirectory'
    foreach ($folder in @($desktop, $startMenu)) {
        if ([string]::IsNullOrWhiteSpace($folder)) {
            continue
        }
        try {
            Save-VolmarShortcut -Shell $shell -Path (Join-Path $folder $VolmarName.LauncherShortcut) `
                -Target $launcher -Arguments '' -WorkingDirectory $InstallHome `
                -Description $VolmarName.DisplayName -IconLocation $icon
        }
        catch {
            Write-Warning ($VolmarText.LauncherWarning + (Get-VolmarInnerException $_.Exception).Message)
        }
    }

    try {
        Save-VolmarShortcut -Shell $shell -Path (Join-Path $startMenu $VolmarName.UninstallShortcut) `
            -Target (Get-VolmarPowerShellPath) -Arguments (Get-VolmarUninstallArguments $InstallHome) `
            -WorkingDirectory $InstallHome -Description $VolmarName.UninstallDesc -IconLocation ''
    }
    catch {
        Write-Warning ($VolmarText.UninstallerWarning + (Get-VolmarInnerException $_.Exception).Message)
    }
}

# Step 12.4: the entry is ours only when it points at this home; another folder's
# entry is never taken over. Failures here fail the procedure.
function Write-VolmarUninstallEntry {
    param([string]$InstallHome)

    $existing = Get-VolmarUninstallEntry $VolmarName.UninstallKey
    if ($null -ne $existing) {
        $location = $existing.InstallLocation
        $sameHome = ($location -is [string]) -and
            [string]::Equals($location, $InstallHome, [System.StringComparison]::OrdinalIgnoreCase)
        if (-not $sameHome) {
            throw $VolmarText.ForeignEntry
        }
    }

    # Read before the key is replaced, so that an unreadable manifest leaves the
    # old entry in place rather than none.
    $manifest = Read-VolmarJson (Join-Path $InstallHome $VolmarName.InstalledManifest)
    $version = [string]$manifest.launcherVersion

    # Replaced afresh, so that it holds only these values; NoModify comes last.
    Set-VolmarUninstallEntry $VolmarName.UninstallKey @(
        @{ Name = 'DisplayName'; Value = $VolmarName.DisplayName; Kind = 'String' },
        @{ Name = 'DisplayVersion'; Value = $version; Kind = 'String' },
        @{ Name = 'Publisher'; Value = $VolmarName.Publisher; Kind = 'String' },
        @{ Name = 'InstallLocation'; Value = $InstallHome; Kind = 'String' },
        @{ Name = 'UninstallString'; Value = (Get-VolmarUninstallCommand $InstallHome); Kind = 'String' },
        @{ Name = 'NoModify'; Value = 1; Kind = 'DWord' }
    )
}

# Steps 15.1 and 15.2, taken while the launcher mutex is still owned: the ticket
# (an update over a working release) brings its own nonce, a first installation
# draws a fresh one. A ticket with an unusable nonce fails here, before any
# launcher can start, so that its rollback cannot run beside a launcher that the
# player opened in the meantime.
function Get-VolmarHealthCheck {
    param([string]$InstallHome)
    $ticketPath = Join-Path $InstallHome $VolmarName.Ticket
    $hasTicket = [System.IO.File]::Exists($ticketPath)
    if ($hasTicket) {
        $ticket = Read-VolmarJson $ticketPath
        $nonce = $ticket.nonce
        if (-not (Test-VolmarHealthNonce $nonce)) {
            throw $VolmarText.BadNonce
        }
    }
    else {
        $nonce = [System.Guid]::NewGuid().ToString('N')
    }
    return @{ HasTicket = $hasTicket; Nonce = [string]$nonce }
}

# Step 15: start the new launcher and wait for its proof of life.
function Invoke-VolmarHealthHandshake {
    param([string]$Payload, [string]$InstallHome, [hashtable]$Check)

    $ticketPath = Join-Path $InstallHome $VolmarName.Ticket
    $hasTicket = $Check.HasTicket
    $nonce = $Check.Nonce

    # 15.3: the launcher inherits the process environment.
    [System.Environment]::SetEnvironmentVariable('VOLMAR_UPDATE_HEALTH', $nonce, 'Process')

    # 15.4.
    $script:LauncherProcess = Start-VolmarLauncher (Join-Path $InstallHome $VolmarName.Launcher)

    # 15.5 and 15.6.
    $proof = Join-Path $InstallHome ('health-' + $nonce + '.ok')
    $deadline = [System.DateTime]::UtcNow.AddSeconds($VolmarHealthSeconds)
    while (-not [System.IO.File]::Exists($proof) -and
           -not $script:LauncherProcess.HasExited -and
           [System.DateTime]::UtcNow -lt $deadline) {
        Start-Sleep -Milliseconds $VolmarHealthPollMilliseconds
    }

    # 15.7: the proof is tested again after the loop, so a proof written as the
    # launcher exits, or just at the deadline, still counts.
    if ([System.IO.File]::Exists($proof)) {
        if ($hasTicket) {
            # The new release is proven: nothing is left to roll back.
            [System.IO.File]::Delete($ticketPath)
        }
        [System.IO.File]::Delete($proof)
        $script:LauncherProcess.Dispose()
        $script:LauncherProcess = $null
        [System.Environment]::SetEnvironmentVariable('VOLMAR_UPDATE_HEALTH', $null, 'Process')
        return
    }

    if ($script:LauncherProcess.HasExited) {
        if (-not $hasTicket) {
            # A first installation has nothing to return to; it stays installed.
            throw $VolmarText.FirstStartFailed
        }
        Invoke-VolmarRollbackCommand $Payload $InstallHome
        if ($LASTEXITCODE -ne 0) {
            throw $VolmarText.RollbackFailed
        }
        throw $VolmarText.RolledBack
    }

    # Still running without proof: left running, the ticket stays for a later run.
    throw $VolmarText.Unconfirmed
}

function Invoke-VolmarInstallation {
    param([string]$Payload)

    $installHome = Get-VolmarHome
    $script:InstallHome = $installHome

    Assert-VolmarManifest $Payload                          # step 1
    Assert-VolmarNotDeferred $Payload $installHome          # step 2
    Enter-VolmarSetupMutex                                  # step 3
    Enter-VolmarLauncherMutex                               # step 4
    Initialize-VolmarPython $Payload $installHome           # step 5

    Invoke-VolmarUpdate $Payload $installHome               # step 6
    if ($LASTEXITCODE -ne 0) {
        throw $VolmarText.UpdateFailed
    }

    # Step 7: the engine leaves a ticket when it replaced a working release (or an
    # earlier unproven run left one); only then is there something to return to.
    if ([System.IO.File]::Exists((Join-Path $installHome $VolmarName.Ticket))) {
        $script:RollbackAllowed = $true
    }
    $check = Get-VolmarHealthCheck $installHome            # steps 15.1, 15.2

    Assert-VolmarLauncherPresent $installHome               # step 8
    Write-VolmarLaunchHelper $installHome                   # step 9
    Copy-VolmarUninstaller $installHome                     # step 10

    # Step 11 is built where it is used (Get-VolmarUninstallCommand), step 12 here.
    if ([System.Environment]::GetEnvironmentVariable('VOLMAR_SKIP_SHELL_INTEGRATION') -cne '1') {
        New-VolmarShortcuts $installHome                    # steps 12.1 to 12.3
        Write-VolmarUninstallEntry $installHome             # step 12.4
    }

    Write-Host $VolmarText.Success -ForegroundColor Green   # step 13

    Exit-VolmarLauncherMutex                                # step 14

    Invoke-VolmarHealthHandshake $Payload $installHome $check   # step 15
}

# Failure path, steps 2 and 3: return to the earlier release when one is known to
# be waiting and no launcher of the new one is still running.
function Invoke-VolmarFailureRollback {
    param([string]$Payload)
    $installHome = $script:InstallHome
    if ($null -eq $installHome) {
        return
    }
    $ticketPath = Join-Path $installHome $VolmarName.Ticket

    if ($script:LauncherMutexOwned -and $null -ne $script:PythonPath -and [System.IO.File]::Exists($ticketPath)) {
        $script:RollbackAllowed = $true
    }
    if (-not $script:RollbackAllowed -or -not [System.IO.File]::Exists($ticketPath)) {
        return
    }
    if ($null -ne $script:LauncherProcess -and -not $script:LauncherProcess.HasExited) {
        return
    }

    try {
        Invoke-VolmarRollbackCommand $Payload $installHome
        $rollbackStatus = $LASTEXITCODE
    }
    catch {
        Write-Warning $VolmarText.RollbackNotStarted
        return
    }
    if ($rollbackStatus -ne 0) {
        Write-Warning $VolmarText.RollbackUnconfirmed
    }
}

$exitCode = 1
try {
    try {
        $PayloadDir = Resolve-VolmarPayloadDir $PayloadDir
        Invoke-VolmarInstallation $PayloadDir
        $exitCode = 0
    }
    catch {
        $message = (Get-VolmarInnerException $_.Exception).Message
        try {
            Invoke-VolmarFailureRollback $PayloadDir
        }
        catch {
            Write-Warning $VolmarText.RollbackNotStarted
        }
        Write-Host ($VolmarText.FailurePrefix + $message) -ForegroundColor Red
    }
}
finally {
    # Launcher mutex first, then the setup mutex, on this same thread; the setup
    # mutex is released even if releasing the launcher mutex failed.
    try {
        Exit-VolmarLauncherMutex
    }
    finally {
        Exit-VolmarSetupMutex
    }
}
exit $exitCode
