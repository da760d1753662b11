# The syntax and encoding check: each script must be stored as UTF-8 with the
# byte-order mark and must parse with PowerShell's own parser.

Set-StrictMode -Version Latest
Import-Module (Join-Path $PSScriptRoot 'ScriptFiles.psm1')

# Returns the problems of one script (Line, Column, Message); none when it passes.
function Get-SyntaxProblem {
    param([Parameter(Mandatory)][string] $Path)
    $read = Read-ScriptText -Path $Path
    $read.Problems
    if ($null -eq $read.Text) {
        return
    }
    $tokens = $null
    $errors = $null
    [void][System.Management.Automation.Language.Parser]::ParseInput($read.Text, $Path, [ref]$tokens, [ref]$errors)
    foreach ($e in $errors) {
        New-Problem $e.Extent.StartLineNumber $e.Extent.StartColumnNumber $e.Message
    }
}

Export-ModuleMember -Function Get-SyntaxProblem
