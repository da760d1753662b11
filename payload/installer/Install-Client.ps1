# Game-client installation: runs the game engine's installation with the home's
# private Python runtime, under the setup mutex so that it never overlaps an
# installation or removal of the launcher. The launcher runs this script from
# app\installer; the engine beside it (client_engine.py) decides what to install.
#
# Exit status: the engine's own (0 done, 1 refused or failed; it prints its own
# "VOLMAR: " line). Failures of this script itself print "VOLMAR: " and the
# reason and end with 1.

$ErrorActionPreference = 'Stop'

$ClientText = @{
    SetupBusy      = 'Другой установщик VOLMAR уже запущен.'
    NoLocalAppData = 'Папка LOCALAPPDATA не задана. Установка невозможна.'
    FailurePrefix  = 'VOLMAR: '
}
$ClientSetupMutexName = 'Local\VOLMAR_Player_Setup'

function Get-ClientInnerException {
    param([System.Exception]$Exception)
    $current = $Exception
    while (($current -is [System.Management.Automation.MethodInvocationException] -or
            $current -is [System.Reflection.TargetInvocationException]) -and
           $null -ne $current.InnerException) {
        $current = $current.InnerException
    }
    return $current
}

# Opening the mutex is a Windows boundary: an installer started "as
# administrator" holds it with a higher integrity label, and opening it from here
# is then denied. Defined only when no function of that name exists yet: tests on
# other systems define a stand-in before this script runs (as they do for the
# runtime bootstrap's platform check). Nothing defines it beforehand when the
# launcher runs this script.
if (-not (Test-Path 'Function:\New-ClientNamedMutex')) {
    function New-ClientNamedMutex {
        param([string]$Name)
        return (New-Object System.Threading.Mutex($false, $Name))
    }
}

function Invoke-ClientEngine {
    param([string]$Python, [string]$InstallHome)
    # The engine's failure line arrives on standard error; it must reach the
    # console, not end this script before the exit status is read.
    $ErrorActionPreference = 'Continue'
    & $Python -X utf8 (Join-Path $PSScriptRoot 'client_engine.py') --home $InstallHome install
}

$mutex = $null
$owned = $false
$exitCode = 1
try {
    try {
        $localAppData = [System.Environment]::GetEnvironmentVariable('LOCALAPPDATA')
        if ([string]::IsNullOrWhiteSpace($localAppData) -or -not [System.IO.Path]::IsPathRooted($localAppData)) {
            throw $ClientText.NoLocalAppData
        }
        $installHome = Join-Path $localAppData 'VOLMAR-Tervane'

        # Only definitions: the runtime is looked at under the mutex, below.
        . (Join-Path $PSScriptRoot 'bootstrap-python.ps1')

        # Tried without waiting; an abandoned mutex (its owner died) is ours, one
        # that may not even be opened from here is held by someone else.
        try {
            $mutex = New-ClientNamedMutex $ClientSetupMutexName
        }
        catch {
            if (-not ((Get-ClientInnerException $_.Exception) -is [System.UnauthorizedAccessException])) {
                throw
            }
        }
        if ($null -ne $mutex) {
            try {
                $owned = $mutex.WaitOne(0)
            }
            catch {
                if ((Get-ClientInnerException $_.Exception) -is [System.Threading.AbandonedMutexException]) {
                    $owned = $true
                }
                else {
                    throw
                }
            }
        }
        if (-not $owned) {
            throw $ClientText.SetupBusy
        }

        $python = Get-VolmarPython $installHome

        Invoke-ClientEngine $python $installHome
        $exitCode = $LASTEXITCODE
    }
    catch {
        Write-Host ($ClientText.FailurePrefix + (Get-ClientInnerException $_.Exception).Message) -ForegroundColor Red
        $exitCode = 1
    }
}
finally {
    if ($null -ne $mutex) {
        if ($owned) {
            $mutex.ReleaseMutex()
        }
        $mutex.Close()
    }
}
exit $exitCode
