# Runs every Pester test (*.Tests.ps1) under this folder with the project's
# pinned Pester, measures which lines of the payload scripts the tests executed,
# prints the figures per script, and ends with "N passed, N failed" (and
# ", N skipped" when there are skipped tests). Exit status 0 only when all pass.
# Usage: pwsh -NoProfile -File Invoke-Tests.ps1 [test file or folder ...]
#
# Coverage counts the lines that hold a command PowerShell can stop at (Pester's
# measure points; comments, braces and parameter blocks do not count). Lines run
# in the test process are measured by Pester; lines run by scripts that the
# tests start as child processes through common/Start-Script.ps1 are traced
# there with Pester's tracer at the same points and merged in here.

# No strict mode or error preference here: the tests run in scopes below this
# one and must see PowerShell's defaults, as with a plain Invoke-Pester.
$global:PSNativeCommandArgumentPassing = 'Legacy'

$here = $PSScriptRoot
$root = (Resolve-Path (Join-Path $here '../..')).ProviderPath
Import-Module (Join-Path $root '.tools/nuget/pester/6.2.0/tools/Pester.psd1') -ErrorAction Stop

$payload = @(Get-ChildItem -Path (Join-Path $root 'payload') -Recurse -File -Filter '*.ps1' |
        ForEach-Object FullName | Sort-Object)
$testPaths = if ($args.Count -gt 0) { [string[]]$args } else { @($here) }

$coverageDir = Join-Path ([System.IO.Path]::GetTempPath()) ('volmar-ps-coverage-' + [guid]::NewGuid().ToString('N'))
New-Item -ItemType Directory -Path $coverageDir -ErrorAction Stop | Out-Null
try {
    # The places Pester measures, computed once by Pester itself, for the children.
    $points = & (Get-Module Pester) {
        param($files)
        $locations = @(Enter-CoverageAnalysis -CodeCoverage $files)
        Get-TracerPoint -Breakpoints $locations
    } $payload
    @($points | ForEach-Object {
            [pscustomobject]@{ Path = $_.Path; Line = $_.Line; Column = $_.Column; BpLine = $_.BpLine; BpColumn = $_.BpColumn; Text = $_.AstText }
        }) | ConvertTo-Json -Depth 2 -Compress | Set-Content -LiteralPath (Join-Path $coverageDir 'points.json') -Encoding UTF8 -ErrorAction Stop

    $env:VOLMAR_PS_COVERAGE_DIR = $coverageDir
    $env:VOLMAR_PWSH = (Resolve-Path (Join-Path $root '.tools/pwsh/pwsh')).ProviderPath

    $config = New-PesterConfiguration
    $config.Run.Path = $testPaths
    $config.Run.PassThru = $true
    $config.Output.Verbosity = 'Normal'
    $config.CodeCoverage.Enabled = $true
    $config.CodeCoverage.Path = $payload
    $config.CodeCoverage.OutputPath = Join-Path $coverageDir 'coverage.xml'
    # The figures are reported, not judged.
    $config.CodeCoverage.CoveragePercentTarget = 0
    $result = $null
    $result = Invoke-Pester -Configuration $config
    if ($null -eq $result) {
        # Pester itself failed (it has printed why): that is no pass.
        Write-Output '0 passed, 1 failed'
        exit 1
    }

    # Merge: a place counts as executed when the test process or any child reached it.
    $childHits = [System.Collections.Generic.HashSet[string]]::new()
    foreach ($file in Get-ChildItem -LiteralPath $coverageDir -Filter 'hits-*.txt') {
        foreach ($line in [System.IO.File]::ReadAllLines($file.FullName)) {
            [void]$childHits.Add($line)
        }
    }
    $lost = @(Get-ChildItem -LiteralPath $coverageDir -Filter 'lost-*.txt')
    $places = @(
        foreach ($c in $result.CodeCoverage.CommandsExecuted) { [pscustomobject]@{ File = $c.File; Line = $c.Line; InProcess = $true; Child = $false } }
        foreach ($c in $result.CodeCoverage.CommandsMissed) {
            [pscustomobject]@{ File = $c.File; Line = $c.Line; InProcess = $false; Child = $childHits.Contains("$($c.File)`t$($c.Line)`t$($c.StartColumn)") }
        }
    )
    Write-Output ''
    Write-Output 'Lines of the payload scripts executed by the tests (Pester''s figure above counts commands run in the test'
    Write-Output 'process only; here: lines, in the test process + only in child processes):'
    $allLines = 0
    $allRun = 0
    foreach ($script in $payload) {
        $lines = @($places | Where-Object File -EQ $script | Group-Object Line)
        $inProcess = @($lines | Where-Object { @($_.Group | Where-Object InProcess).Count -gt 0 }).Count
        $run = @($lines | Where-Object { @($_.Group | Where-Object { $_.InProcess -or $_.Child }).Count -gt 0 }).Count
        $total = $lines.Count
        $allLines += $total
        $allRun += $run
        $percent = if ($total -gt 0) { 100.0 * $run / $total } else { 0 }
        Write-Output ('  {0,-45} {1,4} / {2,4} lines  {3,5:0.0}%  ({4} + {5})' -f
            [System.IO.Path]::GetRelativePath($root, $script), $run, $total, $percent, $inProcess, ($run - $inProcess))
    }
    $percent = if ($allLines -gt 0) { 100.0 * $allRun / $allLines } else { 0 }
    Write-Output ('  {0,-45} {1,4} / {2,4} lines  {3,5:0.0}%' -f 'all payload scripts', $allRun, $allLines, $percent)
    if ($lost.Count -gt 0) {
        Write-Output "  (the coverage of $($lost.Count) child runs was lost: $((Get-Content -LiteralPath $lost[0].FullName -Raw).Trim()))"
    }
}
finally {
    Remove-Item -LiteralPath $coverageDir -Recurse -Force -ErrorAction Ignore
}

$failed = $result.FailedCount + $result.FailedContainersCount + $result.FailedBlocksCount
$summary = "$($result.PassedCount) passed, $failed failed"
if ($result.SkippedCount -gt 0) {
    $summary += ", $($result.SkippedCount) skipped"
}
Write-Output $summary
if ($failed -gt 0 -or $result.Result -ne 'Passed') { exit 1 }
exit 0
