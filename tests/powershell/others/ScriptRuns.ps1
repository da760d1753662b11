# Helpers of the script runs: start a payload script in a PowerShell process of
# its own, as the setup program and the shortcuts start it, and look at what it
# left behind.

$script:Repo = (Resolve-Path (Join-Path $PSScriptRoot '../../..')).Path
$script:Python = '/usr/bin/python3'
$script:Doubles = Join-Path $PSScriptRoot 'doubles'

Import-Module (Join-Path $script:Repo 'tests/powershell/common/PwshChild.psm1') -Force

# Runs a script the way a shortcut or the setup program runs it, one process per
# run (see common/PwshChild.psm1). $StandIn: files of stand-ins for the script's
# Windows-boundary functions. Environment: values replace the inherited ones;
# $null removes a variable. Gives ExitCode, Output (standard output), Error
# (standard error) and Lines (standard output, one string per non-empty line).
function Invoke-PayloadScript {
    param(
        [Parameter(Mandatory = $true)][string]$Path,
        [string[]]$Arguments = @(),
        [string[]]$StandIn = @(),
        [hashtable]$Environment = @{},
        [string]$InputText = $null,
        [switch]$NonInteractive,
        [int]$TimeoutSeconds = 120
    )
    $pwshArgument = @('-NoProfile')
    if ($NonInteractive) {
        $pwshArgument += '-NonInteractive'
    }
    $run = Invoke-PwshScript -Script $Path -ArgumentList $Arguments -StandIn $StandIn -PwshArgument $pwshArgument `
        -Environment $Environment -InputText $InputText -TimeoutSeconds $TimeoutSeconds
    return [pscustomobject]@{
        ExitCode = $run.ExitCode
        Output   = ($run.Output -join "`n")
        Error    = ($run.Errors -join "`n")
        Lines    = @($run.Output | Where-Object { $_.Length -gt 0 })
    }
}

# Runs $Run while the mutex $Name is out of the script's reach: 'held' by a
# second process, or 'denied': the stand-ins refuse to open it, as when a
# process with higher rights holds it (through VOLMAR_TEST_DENIED_MUTEXES,
# set here in $Environment, which $Run passes to the script). Gives what $Run
# gives.
function Invoke-WithMutexUnavailable {
    param(
        [Parameter(Mandatory = $true)][string]$Name,
        [Parameter(Mandatory = $true)][ValidateSet('held', 'denied')][string]$How,
        [hashtable]$Environment,
        [Parameter(Mandatory = $true)][scriptblock]$Run
    )
    if ($How -eq 'denied') {
        $Environment.VOLMAR_TEST_DENIED_MUTEXES = $Name
        return (& $Run)
    }
    $holder = Start-MutexHolder $Name
    try {
        return (& $Run)
    }
    finally {
        Stop-MutexHolder $holder
    }
}

# A fresh folder for one test.
function New-RunFolder {
    $folder = Join-Path $TestDrive ([guid]::NewGuid().ToString('N'))
    [void](New-Item -ItemType Directory -Path $folder)
    return $folder
}

# Builds a home with an installed release under LocalAppData (see make_home.py).
function New-InstalledHome {
    param([string]$LocalAppData, [string]$Work, [switch]$NoPython)
    $home_ = Join-Path $LocalAppData 'VOLMAR-Tervane'
    $arguments = @((Join-Path $PSScriptRoot 'make_home.py'), $home_, $Work)
    if ($NoPython) {
        $arguments += '--no-python'
    }
    $text = & $script:Python @arguments
    if ($LASTEXITCODE -ne 0) {
        throw "make_home.py failed: $text"
    }
    return ($text | ConvertFrom-Json)
}

# Every file and folder below a folder: relative path -> SHA-256 of a file's
# bytes, or '<dir>'.
function Get-TreeState {
    param([string]$Folder)
    $state = @{}
    if (-not (Test-Path -LiteralPath $Folder)) {
        return $state
    }
    foreach ($item in Get-ChildItem -LiteralPath $Folder -Recurse -Force) {
        $relative = [System.IO.Path]::GetRelativePath($Folder, $item.FullName)
        if ($item.PSIsContainer) {
            $state[$relative] = '<dir>'
        }
        else {
            $state[$relative] = (Get-FileHash -LiteralPath $item.FullName -Algorithm SHA256).Hash
        }
    }
    return $state
}

# Differences between two tree states, as readable lines (none when equal).
function Compare-TreeState {
    param([hashtable]$Before, [hashtable]$After)
    $lines = @()
    foreach ($key in $Before.Keys) {
        if (-not $After.ContainsKey($key)) {
            $lines += "gone: $key"
        }
        elseif ($After[$key] -ne $Before[$key]) {
            $lines += "changed: $key"
        }
    }
    foreach ($key in $After.Keys) {
        if (-not $Before.ContainsKey($key)) {
            $lines += "new: $key"
        }
    }
    return @($lines | Sort-Object)
}

# The argument lists the stand-in python.exe was started with, one per call.
function Get-PythonCalls {
    param([string]$Log)
    $calls = New-Object System.Collections.Generic.List[object]
    if (Test-Path -LiteralPath $Log) {
        foreach ($line in Get-Content -LiteralPath $Log -Encoding utf8) {
            $calls.Add(@($line | ConvertFrom-Json))
        }
    }
    # One list, not its items, so that a single call stays a list of one.
    return , $calls.ToArray()
}
