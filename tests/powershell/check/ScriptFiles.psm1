# What both script checks share: finding the scripts, reading them as the shipped
# scripts must be stored, and printing one line per script plus the counts.

Set-StrictMode -Version Latest

$script:Bom = [byte[]](0xEF, 0xBB, 0xBF)

# Every .ps1 below the given folders or files, in a stable order.
function Find-Script {
    param([Parameter(Mandatory)][string[]] $Path)
    $found = foreach ($item in $Path) {
        if (Test-Path -LiteralPath $item -PathType Container) {
            Get-ChildItem -LiteralPath $item -Recurse -File -Filter '*.ps1' | ForEach-Object { $_.FullName }
        }
        elseif (Test-Path -LiteralPath $item -PathType Leaf) {
            (Resolve-Path -LiteralPath $item).ProviderPath
        }
        else {
            throw "no such file or folder: $item"
        }
    }
    @($found | Sort-Object -Unique)
}

# Reads a script's bytes. Windows PowerShell 5.1 reads a script without the UTF-8
# byte-order mark in the legacy code page and garbles every Russian text, so the
# mark is required; the rest must be valid UTF-8.
# Returns @{ Text = <text without the mark, or $null>; Problems = @(...) }.
function Read-ScriptText {
    param([Parameter(Mandatory)][string] $Path)
    $bytes = [System.IO.File]::ReadAllBytes($Path)
    $problems = [System.Collections.Generic.List[object]]::new()
    $start = 0
    if ($bytes.Length -ge 3 -and $bytes[0] -eq $script:Bom[0] -and $bytes[1] -eq $script:Bom[1] -and $bytes[2] -eq $script:Bom[2]) {
        $start = 3
    }
    else {
        $problems.Add((New-Problem 1 1 'missing UTF-8 byte-order mark'))
    }
    $strict = New-Object System.Text.UTF8Encoding($false, $true)
    $text = $null
    try {
        $text = $strict.GetString($bytes, $start, $bytes.Length - $start)
    }
    catch [System.ArgumentException] {
        $problems.Add((New-Problem 1 1 'not valid UTF-8'))
    }
    @{ Text = $text; Problems = $problems.ToArray() }
}

function New-Problem {
    param([int] $Line, [int] $Column, [string] $Message)
    [pscustomobject]@{ Line = $Line; Column = $Column; Message = $Message }
}

# Runs $Check (a path -> its problems) over every script. Returns the report
# lines ("ok   <file>", or one "FAIL <file>:<line>:<column>: <message>" per
# problem, then "N passed, M failed") and the exit status: 0 when every script
# passed, 1 otherwise, also when there was nothing to check (a check that looked
# at nothing must not pass).
function Invoke-ScriptCheck {
    param(
        [Parameter(Mandatory)][string[]] $Path,
        [Parameter(Mandatory)][scriptblock] $Check,
        [string] $RelativeTo = (Get-Location).ProviderPath
    )
    $lines = [System.Collections.Generic.List[string]]::new()
    $files = @(Find-Script -Path $Path)
    if ($files.Count -eq 0) {
        $lines.Add("no .ps1 files found under $($Path -join ', ')")
        $lines.Add('0 passed, 1 failed')
        return [pscustomobject]@{ Lines = $lines.ToArray(); ExitCode = 1 }
    }
    $passed = 0
    $failed = 0
    foreach ($file in $files) {
        $shown = [System.IO.Path]::GetRelativePath($RelativeTo, $file)
        $problems = @(& $Check $file)
        if ($problems.Count -eq 0) {
            $passed++
            $lines.Add("ok   $shown")
        }
        else {
            $failed++
            foreach ($p in $problems) {
                $lines.Add(('FAIL {0}:{1}:{2}: {3}' -f $shown, $p.Line, $p.Column, $p.Message))
            }
        }
    }
    $lines.Add("$passed passed, $failed failed")
    [pscustomobject]@{ Lines = $lines.ToArray(); ExitCode = $(if ($failed -eq 0) { 0 } else { 1 }) }
}

Export-ModuleMember -Function Find-Script, Read-ScriptText, New-Problem, Invoke-ScriptCheck
