# Helpers for the installation runs: a test bed (a LOCALAPPDATA whose path holds a
# space and Cyrillic letters, a Windows folder, shell folders and a record folder),
# payloads built from the real scripts and engines, and a run of Install-Player.ps1
# in its own PowerShell process, as the setup window's worker runs it.

$script:Repo = (Resolve-Path (Join-Path $PSScriptRoot '../../..')).Path
$script:InstallTests = $PSScriptRoot
$script:ProductRoot = Join-Path $script:Repo 'payload'
Import-Module (Join-Path $script:Repo 'tests/powershell/common/PwshChild.psm1') -Force

$script:HomeName = 'VOLMAR-Tervane'
$script:SetupMutexName = 'Local\VOLMAR_Player_Setup'
$script:LauncherMutexName = 'Local\VOLMAR_Tervane_PlayerLauncher'

# The script's own fixed texts, read from the script so that a changed text shows
# up as a changed expectation here, not as a silent pass.
function Get-VolmarScriptTexts {
    $text = [System.IO.File]::ReadAllText((Join-Path $script:ProductRoot 'Install-Player.ps1'))
    $block = [regex]::Match($text, '(?s)\$VolmarText = @\{(.*?)\n\}').Groups[1].Value
    $texts = @{}
    foreach ($m in [regex]::Matches($block, "(?m)^\s*(\w+)\s*=\s*'([^']*)'\s*$")) {
        $texts[$m.Groups[1].Value] = $m.Groups[2].Value
    }
    return $texts
}

function New-VolmarTestBed {
    param([string]$Root)
    $bed = [ordered]@{}
    $bed.Root = $Root
    $bed.LocalAppData = Join-Path $Root 'Пользователь Local'
    $bed.Home = Join-Path $bed.LocalAppData $script:HomeName
    $bed.Record = Join-Path $Root 'record'
    $bed.Desktop = Join-Path $Root 'Рабочий стол'
    $bed.Programs = Join-Path $Root 'Start Menu/Programs'
    $bed.WinDir = Join-Path $Root 'Windows'
    $bed.Payloads = Join-Path $Root 'payloads'
    $bed.MutexSuffix = '_' + [guid]::NewGuid().ToString('N')
    foreach ($folder in @($bed.LocalAppData, $bed.Record, $bed.Desktop, $bed.Programs, $bed.WinDir, $bed.Payloads)) {
        [void][System.IO.Directory]::CreateDirectory($folder)
    }
    return $bed
}

# A runtime as the bootstrap leaves it: the stand-in interpreter and the path
# configuration that names this home.
function Install-VolmarTestRuntime {
    param($Bed)
    $runtime = Join-Path $Bed.Home 'bootstrap/python-3.13.7'
    [void][System.IO.Directory]::CreateDirectory($runtime)
    $python = Join-Path $runtime 'python.exe'
    [System.IO.File]::Copy((Join-Path $script:InstallTests 'python-standin.py'), $python, $true)
    & chmod +x $python
    $pth = "python313.zip`n.`n" + $Bed.Home + "\app\installer`n" + $Bed.Home + "\bootstrap\site-packages`nimport site`n"
    [System.IO.File]::WriteAllText((Join-Path $runtime 'python313._pth'), $pth)
    return $python
}

# A staged payload, in a folder whose name holds a space (as a user's temporary
# folder may).
function New-VolmarTestPayload {
    param($Bed, [int]$Sequence, [string]$Launcher = 'prove', [string]$Tag)
    $folder = Join-Path $Bed.Payloads ("payload " + $Sequence + '-' + [guid]::NewGuid().ToString('N').Substring(0, 6))
    $arguments = @((Join-Path $script:InstallTests 'make_payload.py'), $folder, $Sequence, '--launcher', $Launcher)
    if ($Tag) { $arguments += @('--tag', $Tag) }
    $identity = & /usr/bin/python3 @arguments
    if ($LASTEXITCODE -ne 0) { throw "make_payload.py failed" }
    return [pscustomobject]@{ Path = $folder; Sequence = $Sequence; Identity = [string]$identity }
}

# Runs Install-Player.ps1 from the payload in a new PowerShell process, as the
# setup window's worker runs it, with the stand-ins of Doubles.ps1 (see
# common/PwshChild.psm1). Gives the exit status, the console lines (standard
# output and error) and the lines starting with "VOLMAR" or "WARNING:".
function Invoke-VolmarInstall {
    param($Bed, $Payload, [hashtable]$Environment = @{}, [string]$PayloadDir, [int]$TimeoutSeconds = 120)
    $script = Join-Path $Payload.Path 'Install-Player.ps1'
    if (-not $PSBoundParameters.ContainsKey('PayloadDir')) { $PayloadDir = $Payload.Path }
    $childEnvironment = @{
        VOLMAR_AUTOMATIC_UPDATE = $null
        VOLMAR_SKIP_SHELL_INTEGRATION = $null
        VOLMAR_UPDATE_HEALTH = $null
        LOCALAPPDATA = $Bed.LocalAppData
        WINDIR = $Bed.WinDir
        VOLMAR_TEST_RECORD = $Bed.Record
        VOLMAR_TEST_DESKTOP = $Bed.Desktop
        VOLMAR_TEST_PROGRAMS = $Bed.Programs
        VOLMAR_TEST_MUTEX_SUFFIX = $Bed.MutexSuffix
    }
    foreach ($name in $Environment.Keys) { $childEnvironment[$name] = $Environment[$name] }
    $run = Invoke-PwshScript -Script $script -ArgumentList @('-PayloadDir', $PayloadDir) -StandIn (Join-Path $script:InstallTests 'Doubles.ps1') `
        -Environment $childEnvironment -WorkingDirectory $Bed.Root -TimeoutSeconds $TimeoutSeconds
    $output = ($run.Output -join "`n")
    $errors = ($run.Errors -join "`n")
    $lines = @($run.Output | Where-Object { $_ -ne '' })
    if ($run.ExitCode -gt 1 -and -not $Environment.ContainsKey('VOLMAR_TEST_KILL')) {
        # Neither completed nor failed: show what the process said on its way out.
        Write-Host ("Install-Player.ps1 ended with status " + $run.ExitCode + ":`n" + $output + "`n" + $errors)
    }
    return [pscustomobject]@{
        ExitCode = $run.ExitCode
        Lines = $lines
        Output = $output
        Errors = $errors
        Failure = @($lines | Where-Object { $_.StartsWith('VOLMAR: ') })
        Warnings = @($lines | Where-Object { $_.StartsWith('WARNING: ') } | ForEach-Object { $_.Substring(9) })
    }
}

function Read-VolmarRecord {
    param($Bed, [string]$Name)
    $file = Join-Path $Bed.Record $Name
    # One element per line, also when there is one line holding a list.
    if (-not [System.IO.File]::Exists($file)) { return ,@() }
    return ,@(Get-Content -LiteralPath $file -Encoding utf8 | Where-Object { $_ } | ForEach-Object { , (ConvertFrom-Json -InputObject $_ -NoEnumerate) })
}

function Clear-VolmarRecord {
    param($Bed)
    foreach ($name in @('python.jsonl', 'launches.jsonl', 'launcher.jsonl', 'shortcuts.jsonl', 'registry-writes.jsonl', 'mutex.jsonl')) {
        $file = Join-Path $Bed.Record $name
        if ([System.IO.File]::Exists($file)) { [System.IO.File]::Delete($file) }
    }
}

function Read-VolmarJsonFile {
    param([string]$Path)
    return ([System.IO.File]::ReadAllText($Path) | ConvertFrom-Json)
}

# Every entry below a folder: relative path -> SHA-256 of the bytes, or '<dir>'.
function Get-VolmarSnapshot {
    param([string]$Folder)
    $result = [ordered]@{}
    if (-not [System.IO.Directory]::Exists($Folder)) { return $result }
    foreach ($item in (Get-ChildItem -LiteralPath $Folder -Recurse -Force | Sort-Object FullName)) {
        $relative = [System.IO.Path]::GetRelativePath($Folder, $item.FullName)
        if ($item.PSIsContainer) { $result[$relative] = '<dir>' }
        else { $result[$relative] = (Get-FileHash -LiteralPath $item.FullName -Algorithm SHA256).Hash }
    }
    return $result
}

function ConvertTo-VolmarSnapshotText {
    param($Snapshot)
    return (($Snapshot.GetEnumerator() | ForEach-Object { $_.Key + ' ' + $_.Value }) -join "`n")
}

function Get-VolmarActive {
    param($Bed)
    return (Read-VolmarJsonFile (Join-Path $Bed.Home 'active-app.json'))
}

# Another process holding a named mutex, with the test's suffix (see
# Start-MutexHolder in common/PwshChild.psm1); Stop-MutexHolder lets it go.
function Start-VolmarMutexHolder {
    param($Bed, [string]$Name, [switch]$Abandon)
    return (Start-MutexHolder -Name ($Name + $Bed.MutexSuffix) -Abandon:$Abandon)
}

function Stop-VolmarLeftLaunchers {
    param($Bed)
    foreach ($start in (Read-VolmarRecord $Bed 'launcher.jsonl')) {
        try { Stop-Process -Id $start.pid -Force -ErrorAction Stop } catch { }
    }
}
