# Stand-ins for the Windows boundary of Install-Player.ps1, loaded into the
# PowerShell process before the script runs. The script keeps a boundary function
# that is already defined, so these replace exactly its Windows-only actions and
# nothing else. Each records what it was asked to do in the folder named by
# VOLMAR_TEST_RECORD, one JSON document per line.

function Add-VolmarTestRecord {
    param([string]$Name, $Value)
    $line = ConvertTo-Json -InputObject $Value -Compress -Depth 6
    [System.IO.File]::AppendAllText((Join-Path $env:VOLMAR_TEST_RECORD $Name), $line + "`n")
}

# Named mutexes are real. Their names get the test's own suffix: on this machine
# every process of the login session shares the session namespace, and other test
# runs may be taking the product's names at the same moment. VOLMAR_TEST_DENIED_MUTEX
# names a mutex whose opening is denied, as Windows denies a mutex that a process
# with a higher integrity label holds.
function Open-VolmarNamedMutex {
    param([string]$Name)
    Add-VolmarTestRecord 'mutex.jsonl' $Name
    if ($env:VOLMAR_TEST_DENIED_MUTEX -ceq $Name) {
        throw (New-Object System.UnauthorizedAccessException("Access to the path '$Name' is denied."))
    }
    $suffixed = $Name + $env:VOLMAR_TEST_MUTEX_SUFFIX
    return (New-Object System.Threading.Mutex($false, $suffixed))
}

# The release's launcher is a Python program; it inherits this process's
# environment, as the real one does. Its standard handles are not ours, so that
# a launcher left running does not hold the test's pipes open.
function Start-VolmarLauncher {
    param([string]$Path)
    Add-VolmarTestRecord 'launches.jsonl' ([ordered]@{
        Path = $Path
        Health = $env:VOLMAR_UPDATE_HEALTH
        Automatic = $env:VOLMAR_AUTOMATIC_UPDATE
    })
    $info = New-Object System.Diagnostics.ProcessStartInfo('/usr/bin/python3')
    $info.ArgumentList.Add($Path)
    $info.UseShellExecute = $false
    $info.RedirectStandardInput = $true
    $info.RedirectStandardOutput = $true
    $info.RedirectStandardError = $true
    return [System.Diagnostics.Process]::Start($info)
}

function Get-VolmarShellFolder {
    param([string]$Name)
    switch ($Name) {
        'DesktopDirectory' { return [string]$env:VOLMAR_TEST_DESKTOP }
        'Programs' { return [string]$env:VOLMAR_TEST_PROGRAMS }
    }
    throw "unexpected shell folder $Name"
}

# A shell object whose shortcuts write their properties, as JSON, into the
# shortcut file itself and into shortcuts.jsonl. VOLMAR_TEST_NO_SCRIPT_HOST=1 plays
# a machine where Windows Script Host is switched off.
function New-VolmarShellObject {
    if ($env:VOLMAR_TEST_NO_SCRIPT_HOST -eq '1') {
        throw 'Windows Script Host is disabled on this machine.'
    }
    $shell = New-Object PSObject
    $shell | Add-Member -MemberType ScriptMethod -Name CreateShortcut -Value {
        param([string]$Path)
        $shortcut = [pscustomobject][ordered]@{
            FullName = $Path
            TargetPath = ''
            Arguments = ''
            WorkingDirectory = ''
            Description = ''
            IconLocation = $null
        }
        $shortcut | Add-Member -MemberType ScriptMethod -Name Save -Value {
            $text = ConvertTo-Json -InputObject $this -Compress
            [System.IO.File]::WriteAllText($this.FullName, $text)
            Add-VolmarTestRecord 'shortcuts.jsonl' $this
        }
        return $shortcut
    }
    return $shell
}

# The current user's uninstall key, kept in registry.json: { Key, Values: [ {Name, Value, Kind} ] }.
function Get-VolmarUninstallEntry {
    param([string]$Key)
    $file = Join-Path $env:VOLMAR_TEST_RECORD 'registry.json'
    if (-not [System.IO.File]::Exists($file)) {
        return $null
    }
    $entry = Get-Content -LiteralPath $file -Raw | ConvertFrom-Json
    if ($entry.Key -cne $Key) {
        return $null
    }
    $location = $null
    foreach ($value in $entry.Values) {
        if ($value.Name -eq 'InstallLocation') {
            $location = $value.Value
        }
    }
    return @{ InstallLocation = $location }
}

function Set-VolmarUninstallEntry {
    param([string]$Key, [object[]]$Values)
    $written = @()
    foreach ($value in $Values) {
        $written += [ordered]@{ Name = $value.Name; Value = $value.Value; Kind = [string]$value.Kind }
    }
    $entry = [ordered]@{ Key = $Key; Values = $written }
    [System.IO.File]::WriteAllText((Join-Path $env:VOLMAR_TEST_RECORD 'registry.json'),
        (ConvertTo-Json -InputObject $entry -Depth 6))
    Add-VolmarTestRecord 'registry-writes.jsonl' $entry
}

# The bootstrap's platform question: these runs stand for 64-bit Windows 10 or
# later unless VOLMAR_TEST_OLD_WINDOWS=1.
function Test-VolmarPythonPlatform {
    return ($env:VOLMAR_TEST_OLD_WINDOWS -ne '1')
}
