# Stand-ins for the uninstaller's Windows boundary, loaded before it runs. Each
# records what it was asked in the file that VOLMAR_TEST_BOUNDARY_RECORD names, or
# else VOLMAR_TEST_RECORD, one line per request.
#
# Shell folders: VOLMAR_TEST_DESKTOP and VOLMAR_TEST_PROGRAMS.
# Shortcuts: a ".lnk" file here is a JSON object with TargetPath and Arguments;
#   VOLMAR_TEST_SHELL_FAILS makes the shell object fail to come up.
# Uninstall entry: the JSON object of its values in the file VOLMAR_TEST_REGISTRY
#   (no file: no entry); VOLMAR_TEST_REGISTRY_DENIED makes its removal fail.
# Mutexes: the names listed (comma-separated) in VOLMAR_TEST_DENIED_MUTEXES may not
#   be opened, as when a process with higher rights holds them.

function Add-BoundaryRecord([string]$Line) {
    $file = $env:VOLMAR_TEST_BOUNDARY_RECORD
    if ([string]::IsNullOrEmpty($file)) {
        $file = $env:VOLMAR_TEST_RECORD
    }
    [System.IO.File]::AppendAllText($file, $Line + "`n", (New-Object System.Text.UTF8Encoding($false)))
}

function New-VolmarNamedMutex([string]$Name) {
    if (@(([string]$env:VOLMAR_TEST_DENIED_MUTEXES) -split ',') -contains $Name) {
        Add-BoundaryRecord ('mutex denied ' + $Name)
        throw (New-Object System.UnauthorizedAccessException("Access to the path '$Name' is denied."))
    }
    return (New-Object System.Threading.Mutex($false, $Name))
}

function Get-VolmarShellFolder([string]$Name) {
    switch ($Name) {
        'DesktopDirectory' { return $env:VOLMAR_TEST_DESKTOP }
        'Programs' { return $env:VOLMAR_TEST_PROGRAMS }
    }
    throw "unexpected shell folder $Name"
}

function New-VolmarShellObject {
    if (-not [string]::IsNullOrEmpty($env:VOLMAR_TEST_SHELL_FAILS)) {
        throw $env:VOLMAR_TEST_SHELL_FAILS
    }
    $shell = New-Object PSObject
    $shell | Add-Member -MemberType ScriptMethod -Name CreateShortcut -Value {
        param([string]$Path)
        Add-BoundaryRecord ('shortcut read ' + $Path)
        $values = [System.IO.File]::ReadAllText($Path) | ConvertFrom-Json
        return [pscustomobject]@{ TargetPath = $values.TargetPath; Arguments = $values.Arguments }
    }
    return $shell
}

function Get-VolmarUninstallEntryLocation {
    Add-BoundaryRecord ('entry read ' + $UninstallKeyPath)
    if (-not (Test-Path -LiteralPath $env:VOLMAR_TEST_REGISTRY)) {
        return $null
    }
    $values = [System.IO.File]::ReadAllText($env:VOLMAR_TEST_REGISTRY) | ConvertFrom-Json
    if ($null -eq $values.PSObject.Properties['InstallLocation']) {
        return $null
    }
    # A list (a multi-string value) is given back as a list, as the registry does.
    return , $values.InstallLocation
}

function Remove-VolmarUninstallEntryKey {
    if (-not [string]::IsNullOrEmpty($env:VOLMAR_TEST_REGISTRY_DENIED)) {
        throw (New-Object System.UnauthorizedAccessException($env:VOLMAR_TEST_REGISTRY_DENIED))
    }
    Add-BoundaryRecord ('entry removed ' + $UninstallKeyPath)
    Remove-Item -LiteralPath $env:VOLMAR_TEST_REGISTRY
}
