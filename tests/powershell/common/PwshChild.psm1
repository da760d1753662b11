# Starting a payload script in a child PowerShell from a test, as the setup
# program and the shortcuts start it (-File), through Start-Script.ps1 so that
# the child quotes native command lines as Windows PowerShell 5.1 does and its
# lines count in the coverage report.

Set-StrictMode -Version Latest

# The PowerShell that runs the tests: the project's own (VOLMAR_PWSH overrides).
function Get-PwshPath {
    if ($env:VOLMAR_PWSH) {
        return $env:VOLMAR_PWSH
    }
    (Resolve-Path (Join-Path $PSScriptRoot '../../../.tools/pwsh/pwsh')).ProviderPath
}

# The arguments to give Get-PwshPath's program to run $Script with $ArgumentList,
# for a test that starts the process itself (to end it at a chosen moment).
# $PwshArgument are PowerShell's own options before -File: pass what the real
# caller passes (-NonInteractive makes Read-Host fail, as it should there).
# $StandIn: files of stand-ins for the script's Windows-boundary functions,
# loaded in the child's global scope before the script runs.
function Get-PwshScriptArgument {
    param(
        [Parameter(Mandatory)][string] $Script,
        [string[]] $ArgumentList = @(),
        [string[]] $PwshArgument = @('-NoProfile', '-NonInteractive'),
        [string[]] $StandIn = @()
    )
    $loads = @(foreach ($file in $StandIn) { '-StandIn'; $file })
    @($PwshArgument) + @('-File', (Join-Path $PSScriptRoot 'Start-Script.ps1')) + $loads + @($Script) + @($ArgumentList)
}

# Runs $Script to its end and returns ExitCode, Output and Errors (the lines of
# standard output and standard error). Arguments reach the child exactly as
# given, one by one; $PwshArgument and $StandIn as for Get-PwshScriptArgument. -Environment adds or (with $null) removes variables for the
# child; -InputText is written to its standard input. A child still running
# after -TimeoutSeconds is ended and the call throws.
function Invoke-PwshScript {
    param(
        [Parameter(Mandatory)][string] $Script,
        [string[]] $ArgumentList = @(),
        [string[]] $PwshArgument = @('-NoProfile', '-NonInteractive'),
        [string[]] $StandIn = @(),
        [hashtable] $Environment = @{},
        [string] $WorkingDirectory = (Get-Location).ProviderPath,
        [string] $InputText = $null,
        [int] $TimeoutSeconds = 300
    )
    $info = [System.Diagnostics.ProcessStartInfo]::new((Get-PwshPath))
    foreach ($a in (Get-PwshScriptArgument -Script $Script -ArgumentList $ArgumentList -PwshArgument $PwshArgument -StandIn $StandIn)) {
        $info.ArgumentList.Add($a)
    }
    foreach ($name in $Environment.Keys) {
        if ($null -eq $Environment[$name]) {
            [void]$info.Environment.Remove($name)
        }
        else {
            $info.Environment[$name] = [string]$Environment[$name]
        }
    }
    $info.WorkingDirectory = $WorkingDirectory
    $info.UseShellExecute = $false
    $info.RedirectStandardOutput = $true
    $info.RedirectStandardError = $true
    $info.RedirectStandardInput = $true
    $utf8 = New-Object System.Text.UTF8Encoding($false)
    $info.StandardOutputEncoding = $utf8
    $info.StandardErrorEncoding = $utf8
    $info.StandardInputEncoding = $utf8
    $process = [System.Diagnostics.Process]::Start($info)
    try {
        $stdout = $process.StandardOutput.ReadToEndAsync()
        $stderr = $process.StandardError.ReadToEndAsync()
        if ($InputText) {
            $process.StandardInput.Write($InputText)
        }
        $process.StandardInput.Close()
        if (-not $process.WaitForExit($TimeoutSeconds * 1000)) {
            $process.Kill($true)
            throw "$Script did not end within $TimeoutSeconds seconds"
        }
        $process.WaitForExit()
        [pscustomobject]@{
            ExitCode = $process.ExitCode
            Output   = @(Split-Line $stdout.Result)
            Errors   = @(Split-Line $stderr.Result)
        }
    }
    finally {
        $process.Dispose()
    }
}

# Another PowerShell process that takes the named mutex and holds it until the
# process returned here is given to Stop-MutexHolder; with -Abandon it ends while
# holding it, so that the next owner gets an abandoned mutex.
function Start-MutexHolder {
    param(
        [Parameter(Mandatory)][string] $Name,
        [switch] $Abandon
    )
    $command = '$m = New-Object System.Threading.Mutex($false, ''' + $Name.Replace("'", "''") + '''); ' +
        'if (-not $m.WaitOne(0)) { [Console]::Out.WriteLine(''busy''); exit 3 }; ' +
        '[Console]::Out.WriteLine(''held''); [Console]::Out.Flush(); '
    if ($Abandon) { $command += 'exit 0' }
    else { $command += '[void][Console]::In.ReadLine(); $m.ReleaseMutex(); exit 0' }
    $info = [System.Diagnostics.ProcessStartInfo]::new((Get-PwshPath))
    foreach ($a in @('-NoProfile', '-NonInteractive', '-Command', $command)) {
        $info.ArgumentList.Add($a)
    }
    $info.UseShellExecute = $false
    $info.RedirectStandardInput = $true
    $info.RedirectStandardOutput = $true
    $process = [System.Diagnostics.Process]::Start($info)
    $line = $process.StandardOutput.ReadLine()
    if ($line -ne 'held') {
        throw "the mutex holder for $Name reported: $line"
    }
    if ($Abandon) {
        $process.WaitForExit()
    }
    return $process
}

function Stop-MutexHolder {
    param([Parameter(Mandatory)] $Process)
    if (-not $Process.HasExited) {
        $Process.StandardInput.WriteLine('release')
        $Process.StandardInput.Close()
        if (-not $Process.WaitForExit(30000)) {
            $Process.Kill()
        }
    }
    $Process.Dispose()
}

function Split-Line([string] $Text) {
    if ($Text.Length -eq 0) {
        return
    }
    $Text -replace "`r`n", "`n" -replace "`n$", '' -split "`n"
}

Export-ModuleMember -Function Get-PwshPath, Get-PwshScriptArgument, Invoke-PwshScript, Start-MutexHolder, Stop-MutexHolder
