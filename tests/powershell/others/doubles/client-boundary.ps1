# Stand-ins for the Windows boundary of the game-client installation script,
# loaded through VOLMAR_TEST_BOUNDARY: the runtime bootstrap's platform check
# (this machine is no Windows 10/11) and the opening of the setup mutex, denied
# for the names listed (comma-separated) in VOLMAR_TEST_DENIED_MUTEXES.

function Assert-VolmarPythonPlatform {
}

function New-ClientNamedMutex {
    param([string]$Name)
    if (@(([string]$env:VOLMAR_TEST_DENIED_MUTEXES) -split ',') -contains $Name) {
        throw (New-Object System.UnauthorizedAccessException("Access to the path '$Name' is denied."))
    }
    return (New-Object System.Threading.Mutex($false, $Name))
}
