# Runs a payload script in a child PowerShell the way the setup program and the
# shortcuts run it (`pwsh -File <script> <arguments>`), with two additions that
# must hold in every child of the tests:
#   - native command lines are quoted as Windows PowerShell 5.1 quotes them
#     ($PSNativeCommandArgumentPassing = 'Legacy');
#   - when VOLMAR_PS_COVERAGE_DIR is set (Invoke-Tests.ps1 sets it), the lines
#     the child executes are recorded there for the coverage report.
#   - each -StandIn file is dot-sourced first: a payload script defines each of
#     its Windows-boundary functions only when no function of that name exists
#     yet, so a stand-in defined here replaces exactly that function.
# Usage: pwsh -NoProfile -File Start-Script.ps1 [-StandIn <file.ps1>]... <script.ps1> [arguments ...]
# The exit status is the script's: its `exit N`, 1 after an uncaught error
# (PowerShell prints it as for -File), otherwise 0.

# -File runs this file in the global scope. Only names that no payload script
# uses live here: the script runs in a child scope and would see them.
$global:PSNativeCommandArgumentPassing = 'Legacy'
# The tests read the console lines as text, without colour codes.
$PSStyle.OutputRendering = 'PlainText'
$__VolmarChild = @{
    Script     = $null
    StandIns   = @()
    Named      = @{}
    Positional = @()
    Coverage   = $null
}
$__first = 0
while ($__first + 1 -lt $args.Count -and $args[$__first] -ceq '-StandIn') {
    $__VolmarChild.StandIns += (Resolve-Path -LiteralPath $args[$__first + 1]).ProviderPath
    $__first += 2
}
$__VolmarChild.Script = (Resolve-Path -LiteralPath $args[$__first]).ProviderPath
# -File hands "-Switch:$false" on as the text "-Switch" followed by a [bool];
# splatted as they are, the value would be lost, so they are bound by name. The
# other arguments keep the parameter-name marks that -File gave them (which a
# .NET list would strip, hence the pipeline).
$__VolmarChild.Positional = @(for ($__i = $__first + 1; $__i -lt $args.Count; $__i++) {
        if ($args[$__i] -is [string] -and $args[$__i] -match '^-([A-Za-z_][\w-]*):?$' -and
            $__i + 1 -lt $args.Count -and $args[$__i + 1] -is [bool]) {
            $__VolmarChild.Named[$Matches[1]] = $args[$__i + 1]
            $__i++
        }
        else {
            $args[$__i]
        }
    })
Remove-Variable -Name __i, __first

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

# In the global scope, before the script defines its own boundary functions.
foreach ($__standIn in $__VolmarChild.StandIns) {
    . $__standIn
}
Remove-Variable -Name __standIn -ErrorAction Ignore

if ($env:VOLMAR_PS_COVERAGE_DIR) {
    $__VolmarChild.Coverage = & (Join-Path $PSScriptRoot 'ChildCoverage.ps1') -Start -Directory $env:VOLMAR_PS_COVERAGE_DIR -Script $__VolmarChild.Script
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
