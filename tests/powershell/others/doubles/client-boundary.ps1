# Stand-ins for the Windows boundary of the game-client installation script,
# loaded before it runs: the runtime bootstrap's platform question (these runs
# stand for 64-bit Windows 10 or later) and the opening of the setup mutex, denied
# for the names listed (comma-separated) in VOLMAR_TEST_DENIED_MUTEXES.

function Test-VolmarPythonPlatform {
    return $true
}

function New-ClientNamedMutex {
    param([string]$Name)
    if (@(([string]$env:VOLMAR_TEST_DENIED_MUTEXES) -split ',') -contains $Name) {
        throw (New-Object System.UnauthorizedAccessException("Access to the path '$Name' is denied."))
    }
    return (New-Object System.Threading.Mutex($false, $Name))
}
