# Line coverage of a script run in a process of its own (Pester measures only its
# own process). Dot-sourced by the run before the script starts: sets a line
# breakpoint on every line where a statement begins; Save-LineCoverage writes
# those lines and the ones that were reached into the folder, one file per run.
# Summary: coverage.ps1 -Folder F -Summary prints, per script file name, the
# statement lines reached in any run against all of them.
param([string]$Script, [Parameter(Mandatory = $true)][string]$Folder, [switch]$Summary)

function Get-StatementLines([string]$Path) {
    $ast = [System.Management.Automation.Language.Parser]::ParseFile($Path, [ref]$null, [ref]$null)
    $nodes = $ast.FindAll({
            param($node)
            $node -is [System.Management.Automation.Language.PipelineBaseAst] -or
            $node -is [System.Management.Automation.Language.ReturnStatementAst] -or
            $node -is [System.Management.Automation.Language.ThrowStatementAst] -or
            $node -is [System.Management.Automation.Language.ExitStatementAst] -or
            $node -is [System.Management.Automation.Language.ContinueStatementAst] -or
            $node -is [System.Management.Automation.Language.BreakStatementAst]
        }, $true)
    return @($nodes | ForEach-Object { $_.Extent.StartLineNumber } | Sort-Object -Unique)
}

if ($Summary) {
    $all = @{}
    $hit = @{}
    foreach ($file in Get-ChildItem -LiteralPath $Folder -Filter '*.txt') {
        foreach ($line in Get-Content -LiteralPath $file.FullName) {
            $kind, $name, $number = $line -split '\|'
            $table = $(if ($kind -eq 'all') { $all } else { $hit })
            if (-not $table.ContainsKey($name)) {
                $table[$name] = New-Object 'System.Collections.Generic.HashSet[int]'
            }
            [void]$table[$name].Add([int]$number)
        }
    }
    foreach ($name in ($all.Keys | Sort-Object)) {
        $reached = 0
        if ($hit.ContainsKey($name)) {
            $reached = $hit[$name].Count
        }
        '{0}: {1} of {2} statement lines reached ({3:N1}%)' -f $name, $reached, $all[$name].Count, (100.0 * $reached / $all[$name].Count)
    }
    return
}

$global:VolmarCoverageScript = $Script
$global:VolmarCoverageFolder = $Folder
$global:VolmarCoverageLines = Get-StatementLines $Script
$global:VolmarCoverageHits = New-Object 'System.Collections.Generic.HashSet[int]'
foreach ($number in $global:VolmarCoverageLines) {
    $null = Set-PSBreakpoint -Script $Script -Line $number -Action { [void]$global:VolmarCoverageHits.Add($_.Line) }
}

function global:Save-LineCoverage {
    $name = [System.IO.Path]::GetFileName($global:VolmarCoverageScript)
    $lines = @($global:VolmarCoverageLines | ForEach-Object { "all|$name|$_" })
    $lines += @($global:VolmarCoverageHits | ForEach-Object { "hit|$name|$_" })
    [System.IO.File]::WriteAllLines((Join-Path $global:VolmarCoverageFolder ([guid]::NewGuid().ToString('N') + '.txt')), [string[]]$lines)
}
