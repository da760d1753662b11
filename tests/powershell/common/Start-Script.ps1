# Runs a payload script in a child PowerShell the way the setup program and the
# shortcuts run it (`pwsh -File <script> <arguments>`), with two additions that
# must hold in every child of the tests:
#   - native command lines are quoted as Windows PowerShell 5.1 quotes them
#     ($PSNativeCommandArgumentPassing = 'Legacy');
#   - when VOLMAR_PS_COVERAGE_DIR is set (Invoke-Tests.ps1 sets it), the lines
#     the child executes are recorded there for the coverage report.
# Usage: pwsh -NoProfile -File Start-Script.ps1 <script.ps1> [arguments ...]
# The exit status is the script's: its `exit N`, 1 after an uncaught error
# (PowerShell prints it as for -File), otherwise 0.

# Only names that no payload script uses live in this scope: the script runs
# in a child scope of this one and would see them.
$global:PSNativeCommandArgumentPassing = 'Legacy'
$__VolmarChild = @{
    Script     = (Resolve-Path -LiteralPath $args[0]).ProviderPath
    Named      = @{}
    Positional = @()
    Coverage   = $null
}
# -File hands "-Switch:$false" on as the text "-Switch" followed by a [bool];
# splatted as they are, the value would be lost, so they are bound by name. The
# other arguments keep the parameter-name marks that -File gave them (which a
# .NET list would strip, hence the pipeline).
$__VolmarChild.Positional = @(for ($__i = 1; $__i -lt $args.Count; $__i++) {
        if ($args[$__i] -is [string] -and $args[$__i] -match '^-([A-Za-z_][\w-]*):?$' -and
            $__i + 1 -lt $args.Count -and $args[$__i + 1] -is [bool]) {
            $__VolmarChild.Named[$Matches[1]] = $args[$__i + 1]
            $__i++
        }
        else {
            $args[$__i]
        }
    })
Remove-Variable -Name __i

# `& script` ends at the script's `exit` with $LASTEXITCODE set, exactly as when
# it falls off its end after a native command: a breakpoint on each exit
# statement of the script tells the two apart.
$global:__VolmarChildExited = $false
$__tokens = $null
$__errors = $null
$__ast = [System.Management.Automation.Language.Parser]::ParseFile($__VolmarChild.Script, [ref]$__tokens, [ref]$__errors)
foreach ($__exit in $__ast.FindAll({ param($a) $a -is [System.Management.Automation.Language.ExitStatementAst] }, $true)) {
    $null = Set-PSBreakpoint -Script $__VolmarChild.Script -Line $__exit.Extent.StartLineNumber -Column $__exit.Extent.StartColumnNumber -Action { $global:__VolmarChildExited = $true }
}
Remove-Variable -Name __tokens, __errors, __ast, __exit -ErrorAction Ignore

if ($env:VOLMAR_PS_COVERAGE_DIR) {
    $__VolmarChild.Coverage = & (Join-Path $PSScriptRoot 'ChildCoverage.ps1') -Start -Directory $env:VOLMAR_PS_COVERAGE_DIR
}
try {
    $__positional = $__VolmarChild.Positional
    $__named = $__VolmarChild.Named
    & $__VolmarChild.Script @__positional @__named
}
finally {
    if ($null -ne $__VolmarChild.Coverage) {
        & (Join-Path $PSScriptRoot 'ChildCoverage.ps1') -Stop -State $__VolmarChild.Coverage
    }
}
if ($global:__VolmarChildExited) { exit $LASTEXITCODE }
exit 0
