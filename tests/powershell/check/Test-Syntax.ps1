# Checks that every PowerShell script of the payload (or of the given folders and
# files) is UTF-8 with the byte-order mark and parses with PowerShell's parser.
# Usage: pwsh -NoProfile -File Test-Syntax.ps1 [folder-or-file ...]
# Prints one line per script (paths relative to the repository) and
# "N passed, M failed"; exit status 0 or 1.
Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'
Import-Module (Join-Path $PSScriptRoot 'ScriptFiles.psm1')
Import-Module (Join-Path $PSScriptRoot 'Syntax.psm1')

$root = (Resolve-Path (Join-Path $PSScriptRoot '../../..')).ProviderPath
$paths = if ($args.Count -gt 0) { [string[]]$args } else { @(Join-Path $root 'payload') }
$result = Invoke-ScriptCheck -Path $paths -RelativeTo $root -Check { param($f) Get-SyntaxProblem -Path $f }
$result.Lines
exit $result.ExitCode
