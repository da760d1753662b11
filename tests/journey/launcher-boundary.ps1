# Starts the installed VOLMAR-Launcher.exe under Wine, in place of the
# installation procedure's own start (loaded after tests/powershell/install/Doubles.ps1,
# whose stand-in starts a Python program instead).
#
# `exec wine` keeps the process id the launcher's own, so the procedure watches
# the launcher itself. The launcher gets the Windows environment back: the
# variables that the bridge translated for PowerShell return to their Windows
# values (VOLMAR_JOURNEY_WINDOWS_<NAME>), TEMP and TMP go back to WINETEMP and
# WINETMP. Its output goes to launcher.log of the record folder; each start is
# recorded in launcher.jsonl with its process id.
function Start-VolmarLauncher {
    param([string]$Path)
    $localAppData = [System.Environment]::GetEnvironmentVariable('LOCALAPPDATA')
    $windowsLocalAppData = [System.Environment]::GetEnvironmentVariable('VOLMAR_JOURNEY_WINDOWS_LOCALAPPDATA')
    if (-not $Path.StartsWith($localAppData + '/')) {
        throw "the launcher is not below LOCALAPPDATA: $Path"
    }
    $windowsPath = $windowsLocalAppData + $Path.Substring($localAppData.Length).Replace('/', '\')

    $info = New-Object System.Diagnostics.ProcessStartInfo('/bin/sh')
    foreach ($word in @('-c', 'exec wine "$1" </dev/null >>"$2" 2>&1', 'sh', $windowsPath,
                        (Join-Path $env:VOLMAR_TEST_RECORD 'launcher.log'))) {
        $info.ArgumentList.Add($word)
    }
    $info.UseShellExecute = $false
    foreach ($name in @($info.Environment.Keys)) {
        if ($name.StartsWith('VOLMAR_JOURNEY_WINDOWS_')) {
            $original = $name.Substring('VOLMAR_JOURNEY_WINDOWS_'.Length)
            $info.Environment.Remove($original.ToUpperInvariant()) | Out-Null
            $info.Environment[$original] = $info.Environment[$name]
            $info.Environment.Remove($name) | Out-Null
        }
    }
    $info.Environment.Remove('TEMP') | Out-Null
    $info.Environment.Remove('TMP') | Out-Null
    $process = [System.Diagnostics.Process]::Start($info)
    Add-VolmarTestRecord 'launcher.jsonl' ([ordered]@{
        Path = $windowsPath
        Pid = $process.Id
        Health = $env:VOLMAR_UPDATE_HEALTH
        Automatic = $env:VOLMAR_AUTOMATIC_UPDATE
    })
    return $process
}
