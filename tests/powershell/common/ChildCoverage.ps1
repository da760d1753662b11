# Line coverage of payload scripts run in child processes, which Pester's own
# coverage (in the test process) cannot see. Invoke-Tests.ps1 writes the places
# Pester measures (points.json, from Pester's own analysis) into the coverage
# folder; a child started through Start-Script.ps1 traces them with Pester's
# tracer and writes the places it reached into a hits-*.txt file of the same
# folder, which Invoke-Tests.ps1 merges into Pester's figures. A child that is
# killed writes nothing: its lines count only when another run reaches them.
param(
    [switch] $Start,
    [string] $Directory,
    [switch] $Stop,
    [object] $State
)

if ($Start) {
    $pester = Get-ChildItem -Path (Join-Path $PSScriptRoot '../../../.tools/nuget/pester') -Filter Pester.dll -Recurse |
        Where-Object { $_.Directory.Name -eq 'net8.0' } | Select-Object -First 1
    Add-Type -Path $pester.FullName
    $points = [System.Collections.Generic.List[Pester.Tracing.CodeCoveragePoint]]::new()
    foreach ($p in (Get-Content -LiteralPath (Join-Path $Directory 'points.json') -Raw | ConvertFrom-Json)) {
        $points.Add([Pester.Tracing.CodeCoveragePoint]::Create($p.Path, $p.Line, $p.Column, $p.BpLine, $p.BpColumn, $p.Text))
    }
    $tracer = [Pester.Tracing.CodeCoverageTracer]::Create($points)
    [Pester.Tracing.Tracer]::Patch($PSVersionTable.PSVersion.Major, $ExecutionContext, $host.UI, $tracer)
    Set-PSDebug -Trace 1
    return @{ Tracer = $tracer; Directory = $Directory }
}

if ($Stop) {
    # Pester's tracer treats any other "Set-PSDebug -Trace 0" as code under test
    # breaking the trace; this variable name is how it tells its own stop apart.
    $corruptionAutodetectionVariable = Set-PSDebug -Trace 0
    $null = $corruptionAutodetectionVariable
    $name = '{0}-{1}.txt' -f $PID, [guid]::NewGuid().ToString('N')
    try {
        [Pester.Tracing.Tracer]::Unpatch()
        $lines = foreach ($file in $State.Tracer.Hits.Values) {
            foreach ($atLine in $file.Values) {
                foreach ($point in $atLine) {
                    if ($point.Hit) { "$($point.Path)`t$($point.BpLine)`t$($point.BpColumn)" }
                }
            }
        }
        [System.IO.File]::WriteAllLines((Join-Path $State.Directory "hits-$name"), [string[]]@($lines))
    }
    catch {
        # The child's own output and status must not change; Invoke-Tests.ps1 reports the loss.
        [System.IO.File]::WriteAllText((Join-Path $State.Directory "lost-$name"), "$($_.Exception.Message)")
    }
}
