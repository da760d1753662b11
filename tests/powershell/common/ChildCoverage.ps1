# Line coverage of payload scripts run in child processes, which Pester's own
# coverage (in the test process) cannot see. Invoke-Tests.ps1 writes the places
# Pester measures (points.json, from Pester's own analysis) into the coverage
# folder; a child started through Start-Script.ps1 traces them with Pester's
# tracer and writes the places it reached into a hits-*.txt file of the same
# folder, which Invoke-Tests.ps1 merges into Pester's figures. A child that is
# killed writes nothing: its lines count only when another run reaches them.
# The tests mostly run copies of the payload scripts (a staged payload, an
# installed home): a .ps1 file in the folder above the started script's folder,
# or below it, whose bytes equal a payload script's is traced as that script.
param(
    [switch] $Start,
    [string] $Directory,
    [string] $Script,
    [switch] $Stop,
    [object] $State
)

if ($Start) {
    $pester = Get-ChildItem -Path (Join-Path $PSScriptRoot '../../../.tools/nuget/pester') -Filter Pester.dll -Recurse |
        Where-Object { $_.Directory.Name -eq 'net8.0' } | Select-Object -First 1
    Add-Type -Path $pester.FullName
    $known = @(Get-Content -LiteralPath (Join-Path $Directory 'points.json') -Raw | ConvertFrom-Json)
    # Copy path -> the payload script it is a copy of (each original maps to itself).
    $original = @{}
    $byHash = @{}
    foreach ($path in @($known | ForEach-Object Path | Sort-Object -Unique)) {
        $original[$path] = $path
        $byHash[(Get-FileHash -LiteralPath $path -Algorithm SHA256).Hash] = $path
    }
    $searchRoot = Split-Path -Parent (Split-Path -Parent $Script)
    foreach ($copy in @(Get-ChildItem -LiteralPath $searchRoot -Filter '*.ps1' -File -Recurse -ErrorAction Ignore)) {
        # A file that another process removed since the listing is no copy to trace.
        $hash = (Get-FileHash -LiteralPath $copy.FullName -Algorithm SHA256 -ErrorAction Ignore).Hash
        if ($hash -and $byHash.ContainsKey($hash) -and -not $original.ContainsKey($copy.FullName)) {
            $original[$copy.FullName] = $byHash[$hash]
        }
    }
    $copiesOf = @{}
    foreach ($path in $original.Keys) {
        $of = $original[$path]
        if (-not $copiesOf.ContainsKey($of)) {
            $copiesOf[$of] = [System.Collections.Generic.List[string]]::new()
        }
        $copiesOf[$of].Add($path)
    }
    $points = [System.Collections.Generic.List[Pester.Tracing.CodeCoveragePoint]]::new()
    foreach ($p in $known) {
        foreach ($path in $copiesOf[$p.Path]) {
            $points.Add([Pester.Tracing.CodeCoveragePoint]::Create($path, $p.Line, $p.Column, $p.BpLine, $p.BpColumn, $p.Text))
        }
    }
    $tracer = [Pester.Tracing.CodeCoverageTracer]::Create($points)
    [Pester.Tracing.Tracer]::Patch($PSVersionTable.PSVersion.Major, $ExecutionContext, $host.UI, $tracer)
    Set-PSDebug -Trace 1
    return @{ Tracer = $tracer; Directory = $Directory; Original = $original }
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
                    if ($point.Hit) { "$($State.Original[$point.Path])`t$($point.BpLine)`t$($point.BpColumn)" }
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
