# The Windows PowerShell 5.1 check. The shipped scripts run on Windows PowerShell
# 5.1 on .NET Framework 4.x, but every test runs them on PowerShell 7 on .NET:
# anything 7 accepts and 5.1 lacks would pass every test and fail on every
# player's machine. This walks the syntax tree of PowerShell's own parser and
# reports the language forms 5.1 cannot parse, the cmdlets and parameters it
# does not have, the .NET members .NET Framework does not have, and the few
# calls that parse and run on both but give a different result on 5.1.
#
# What it cannot see: parameters passed by splatting a hashtable, members called
# on a value whose type is only known at run time (a variable holding a type or
# a string), and methods resolved through a variable separator.

Set-StrictMode -Version Latest
Import-Module (Join-Path $PSScriptRoot 'ScriptFiles.psm1')

$script:Lang = 'System.Management.Automation.Language'

# Cmdlets that Windows PowerShell 5.1 does not have at all.
$script:MissingCommands = @(
    'Test-Json', 'Get-Error', 'Join-String', 'ConvertFrom-Markdown', 'Show-Markdown',
    'Get-MarkdownOption', 'Set-MarkdownOption', 'Get-Uptime', 'Remove-Alias', 'Remove-Service',
    'Start-ThreadJob', 'Get-PSSubsystem'
)

# Parameters that the 5.1 cmdlet does not have (added in PowerShell 6 or 7).
$webParameters = @(
    'SkipCertificateCheck', 'Authentication', 'Token', 'SslProtocol', 'Resume', 'SkipHttpErrorCheck',
    'StatusCodeVariable', 'MaximumRetryCount', 'RetryIntervalSec', 'NoProxy', 'PreserveAuthorizationOnRedirect',
    'CustomMethod', 'Form', 'HttpVersion', 'SkipHeaderValidation', 'ConnectionTimeoutSeconds',
    'OperationTimeoutSeconds', 'AllowInsecureRedirect', 'AllowUnencryptedAuthentication',
    'PreserveHttpMethodOnRedirect', 'UnixSocket'
)
$script:MissingParameters = @{
    'ForEach-Object'    = @('Parallel', 'ThrottleLimit', 'TimeoutSeconds', 'AsJob', 'UseNewRunspace')
    'ConvertFrom-Json'  = @('AsHashtable', 'Depth', 'NoEnumerate', 'DateKind')
    'ConvertTo-Json'    = @('EscapeHandling', 'AsArray')
    'Join-Path'         = @('AdditionalChildPath')
    'Get-Content'       = @('AsByteStream')
    'Set-Content'       = @('AsByteStream')
    'Add-Content'       = @('AsByteStream')
    'Split-Path'        = @('Extension', 'LeafBase')
    'Select-String'     = @('Raw', 'NoEmphasis')
    'Sort-Object'       = @('Top', 'Bottom', 'Stable')
    'Get-Date'          = @('AsUTC', 'UnixTimeSeconds')
    'Start-Process'     = @('Environment')
    'Invoke-WebRequest' = $webParameters
    'Invoke-RestMethod' = $webParameters + @('ResponseHeadersVariable', 'FollowRelLink', 'MaximumFollowRelLink')
}

# -Encoding names that 5.1's cmdlets do not accept.
$script:MissingEncodings = @('utf8NoBOM', 'utf8BOM', 'ansi', 'latin1')

# Automatic variables that do not exist in 5.1: reading one gives $null there,
# so a test on PowerShell 7 takes the other branch than a player's machine.
$script:MissingVariables = @(
    'IsWindows', 'IsLinux', 'IsMacOS', 'IsCoreCLR', 'PSStyle', 'PSNativeCommandUseErrorActionPreference'
)

# Static members that .NET Framework 4.x lacks, by type.
$script:MissingStaticMembers = @{
    'System.IO.Path'        = @('Join', 'TryJoin', 'GetRelativePath', 'TrimEndingDirectorySeparator',
        'EndsInDirectorySeparator', 'IsPathFullyQualified', 'Exists')
    'System.Convert'        = @('ToHexString', 'ToHexStringLower', 'FromHexString', 'TryToHexString',
        'TryFromBase64String')
    'System.IO.File'        = @('ReadAllTextAsync', 'ReadAllBytesAsync', 'ReadAllLinesAsync', 'ReadLinesAsync',
        'WriteAllTextAsync', 'WriteAllBytesAsync', 'WriteAllLinesAsync', 'AppendAllTextAsync',
        'AppendAllLinesAsync', 'CreateSymbolicLink', 'ResolveLinkTarget', 'OpenHandle',
        'GetUnixFileMode', 'SetUnixFileMode')
    'System.IO.Directory'   = @('CreateSymbolicLink', 'ResolveLinkTarget', 'CreateTempSubdirectory')
    'System.Environment'    = @('ProcessId', 'ProcessPath', 'IsPrivilegedProcess')
    'System.Text.Encoding'  = @('Latin1')
    'System.Math'           = @('Clamp')
    'System.String'         = @('Create')
    'System.OperatingSystem' = @('IsWindows', 'IsLinux', 'IsMacOS')
    'System.Security.Cryptography.RandomNumberGenerator' = @('GetBytes', 'Fill', 'GetInt32', 'GetHexString',
        'GetString', 'GetItems', 'Shuffle')
}
foreach ($hash in 'MD5', 'SHA1', 'SHA256', 'SHA384', 'SHA512') {
    $script:MissingStaticMembers["System.Security.Cryptography.$hash"] = @('HashData', 'HashDataAsync', 'TryHashData')
}

# Overloads that .NET Framework lacks, told apart by the number of arguments.
$script:MissingStaticOverloads = @{
    'System.IO.File.Move'        = 3   # the overwrite flag
    'System.IO.Path.GetFullPath' = 2   # the base path
}

# Types that .NET Framework 4.x does not have.
$script:MissingTypes = @('System.HashCode', 'System.Range', 'System.Index', 'System.Half', 'System.DateOnly',
    'System.TimeOnly')
$script:MissingNamespaces = @('System.Text.Json.')

# Namespaces named by `using namespace` in the script being checked.
$script:UsingNamespaces = @()

function Resolve-TypeName {
    param([System.Management.Automation.Language.ITypeName] $TypeName)
    $name = $TypeName.FullName
    $candidates = @($name, "System.$name") + @($script:UsingNamespaces | ForEach-Object { "$_.$name" })
    foreach ($candidate in $candidates) {
        $type = $candidate -as [type]
        if ($null -ne $type) {
            return $type.FullName
        }
    }
    $name
}

$script:CommandInfo = @{}

# The command's metadata on this PowerShell, looked up once per name.
function Get-CommandInfo {
    param([string] $Command)
    if (-not $script:CommandInfo.ContainsKey($Command)) {
        $script:CommandInfo[$Command] = Get-Command -Name $Command -CommandType Cmdlet, Function -ErrorAction Ignore |
            Select-Object -First 1
    }
    $script:CommandInfo[$Command]
}

function Resolve-CommandName {
    param([string] $Name)
    $alias = Get-Alias -Name $Name -ErrorAction Ignore
    if ($null -ne $alias) {
        return $alias.ResolvedCommandName
    }
    $Name
}

# The name a command line's "-Name" stands for, as PowerShell 7 binds it: an
# exact parameter name or alias as written, else the one name or alias that it
# is the start of. An alias counts as itself: PowerShell 7 keeps some of 5.1's
# parameter names only as aliases of new ones (-TimeoutSec of the web cmdlets).
function Resolve-ParameterName {
    param([string] $Command, [string] $Given)
    $info = Get-CommandInfo $Command
    if ($null -eq $info -or $null -eq $info.Parameters) {
        return $Given
    }
    $byPrefix = [System.Collections.Generic.HashSet[string]]::new([StringComparer]::OrdinalIgnoreCase)
    $names = [System.Collections.Generic.Dictionary[string, string]]::new([StringComparer]::OrdinalIgnoreCase)
    foreach ($parameter in $info.Parameters.Values) {
        foreach ($name in @($parameter.Name) + @($parameter.Aliases)) {
            if ($name -eq $Given) {
                return $name
            }
            if ($name.StartsWith($Given, [StringComparison]::OrdinalIgnoreCase)) {
                [void]$byPrefix.Add($parameter.Name)
                if (-not $names.ContainsKey($parameter.Name)) {
                    $names[$parameter.Name] = $name
                }
            }
        }
    }
    if ($byPrefix.Count -eq 1) {
        return $names[@($byPrefix)[0]]
    }
    $Given
}

function Test-SwitchParameter {
    param([string] $Command, [string] $Parameter)
    $info = Get-CommandInfo $Command
    if ($null -eq $info -or $null -eq $info.Parameters) {
        return $false
    }
    foreach ($p in $info.Parameters.Values) {
        if ($p.Name -eq $Parameter -or $p.Aliases -contains $Parameter) {
            return $p.SwitchParameter
        }
    }
    $false
}

# A command's arguments: the named ones (parameter name -> argument AST, or $null
# for a switch) and the positional ones, bound as PowerShell binds them.
function Split-CommandArgument {
    param([System.Management.Automation.Language.CommandAst] $Ast, [string] $Command)
    $named = [System.Collections.Generic.List[object]]::new()
    $positional = [System.Collections.Generic.List[object]]::new()
    $elements = $Ast.CommandElements
    for ($i = 1; $i -lt $elements.Count; $i++) {
        $element = $elements[$i]
        if ($element -is [System.Management.Automation.Language.CommandParameterAst]) {
            $name = Resolve-ParameterName -Command $Command -Given $element.ParameterName
            $argument = $element.Argument
            if ($null -eq $argument -and -not (Test-SwitchParameter -Command $Command -Parameter $name) -and
                $i + 1 -lt $elements.Count -and
                $elements[$i + 1] -isnot [System.Management.Automation.Language.CommandParameterAst]) {
                $i++
                $argument = $elements[$i]
            }
            $named.Add([pscustomobject]@{ Name = $name; Ast = $element; Argument = $argument })
        }
        else {
            $positional.Add($element)
        }
    }
    [pscustomobject]@{ Named = $named.ToArray(); Positional = $positional.ToArray() }
}

function New-Finding {
    param([System.Management.Automation.Language.Ast] $Ast, [string] $Message)
    New-Problem $Ast.Extent.StartLineNumber $Ast.Extent.StartColumnNumber $Message
}

function Test-CommandAst {
    param([System.Management.Automation.Language.CommandAst] $Ast)
    $given = $Ast.GetCommandName()
    if ([string]::IsNullOrEmpty($given)) {
        return
    }
    $command = Resolve-CommandName -Name $given
    if ($script:MissingCommands -contains $command) {
        New-Finding $Ast "$command is not available in Windows PowerShell 5.1"
        return
    }
    $arguments = Split-CommandArgument -Ast $Ast -Command $command
    $missing = $script:MissingParameters[$command]
    foreach ($parameter in $arguments.Named) {
        if ($null -ne $missing -and $missing -contains $parameter.Name) {
            New-Finding $parameter.Ast "$command -$($parameter.Name) is not available in Windows PowerShell 5.1"
        }
        if ($parameter.Name -eq 'Encoding' -and $null -ne $parameter.Argument) {
            Test-EncodingArgument -Command $command -Argument $parameter.Argument
        }
    }
    if ($command -eq 'Join-Path') {
        $paths = @($arguments.Named | Where-Object { $_.Name -in 'Path', 'ChildPath' }).Count + $arguments.Positional.Count
        if ($paths -gt 2) {
            New-Finding $Ast 'Join-Path with more than one child path is not available in Windows PowerShell 5.1; nest the calls'
        }
    }
}

function Test-EncodingArgument {
    param([string] $Command, [System.Management.Automation.Language.Ast] $Argument)
    if ($Argument -is [System.Management.Automation.Language.StringConstantExpressionAst]) {
        if ($script:MissingEncodings -contains $Argument.Value) {
            New-Finding $Argument "$Command -Encoding $($Argument.Value) is not available in Windows PowerShell 5.1"
        }
        return
    }
    if ($Argument -is [System.Management.Automation.Language.ConstantExpressionAst] -and $Argument.Value -is [int]) {
        New-Finding $Argument "$Command -Encoding with a code page number is not available in Windows PowerShell 5.1"
        return
    }
    $encodingObject = $Argument.Find({
            param($a)
            $a -is [System.Management.Automation.Language.TypeExpressionAst] -and
            (Resolve-TypeName $a.TypeName) -like '*Encoding'
        }, $true)
    if ($null -ne $encodingObject) {
        New-Finding $Argument "$Command -Encoding with an Encoding object is not available in Windows PowerShell 5.1; it takes an encoding name"
    }
}

function Test-MemberAst {
    param([System.Management.Automation.Language.MemberExpressionAst] $Ast)
    $isInvoke = $Ast -is [System.Management.Automation.Language.InvokeMemberExpressionAst]
    if ($Ast.NullConditional) {
        New-Finding $Ast 'the null-conditional member access ?. is not available in Windows PowerShell 5.1'
    }
    $member = $Ast.Member
    if ($member -isnot [System.Management.Automation.Language.StringConstantExpressionAst]) {
        return
    }
    $name = $member.Value
    $arguments = @(if ($isInvoke -and $null -ne $Ast.Arguments) { $Ast.Arguments })
    if ($Ast.Static -and $Ast.Expression -is [System.Management.Automation.Language.TypeExpressionAst]) {
        $type = Resolve-TypeName $Ast.Expression.TypeName
        $missing = $script:MissingStaticMembers[$type]
        if ($null -ne $missing -and $missing -contains $name) {
            New-Finding $Ast "[$type]::$name is not available in .NET Framework 4.x (Windows PowerShell 5.1)"
        }
        $overload = $script:MissingStaticOverloads["$type.$name"]
        if ($isInvoke -and $null -ne $overload -and $arguments.Count -eq $overload) {
            New-Finding $Ast "[$type]::$name with $overload arguments is not available in .NET Framework 4.x (Windows PowerShell 5.1)"
        }
        return
    }
    if (-not $isInvoke -or $Ast.Static) {
        return
    }
    # Instance calls: the receiver's type is unknown here, so only calls that can
    # only be String's are judged.
    switch ($name) {
        'Split' {
            $first = if ($arguments.Count -gt 0) { $arguments[0] } else { $null }
            if ($first -is [System.Management.Automation.Language.StringConstantExpressionAst] -and $first.Value.Length -gt 1) {
                New-Finding $Ast ".Split() with the string '$($first.Value -replace "`r", '`r' -replace "`n", '`n')' splits at each of its characters in Windows PowerShell 5.1 (.NET Framework has no Split(string)); pass [string[]] and [StringSplitOptions], or use -split"
            }
        }
        'Contains' {
            if ($arguments.Count -eq 2) {
                New-Finding $Ast '.Contains() with a StringComparison is not available in .NET Framework 4.x (Windows PowerShell 5.1); use .IndexOf(value, comparison) -ge 0'
            }
        }
        'Replace' {
            if ($arguments.Count -eq 3 -and (Test-StringComparison $arguments[2])) {
                New-Finding $Ast '.Replace() with a StringComparison is not available in .NET Framework 4.x (Windows PowerShell 5.1)'
            }
        }
    }
}

function Test-StringComparison {
    param([System.Management.Automation.Language.Ast] $Argument)
    if ($Argument -is [System.Management.Automation.Language.MemberExpressionAst] -and
        $Argument.Expression -is [System.Management.Automation.Language.TypeExpressionAst]) {
        return (Resolve-TypeName $Argument.Expression.TypeName) -eq 'System.StringComparison'
    }
    if ($Argument -is [System.Management.Automation.Language.StringConstantExpressionAst]) {
        return [enum]::GetNames([StringComparison]) -contains $Argument.Value
    }
    $false
}

function Test-NumberLiteral {
    param([System.Management.Automation.Language.ConstantExpressionAst] $Ast)
    if ($Ast -is [System.Management.Automation.Language.StringConstantExpressionAst]) {
        return
    }
    $text = $Ast.Extent.Text
    if ($text -match '^[+-]?0[bB][01]') {
        New-Finding $Ast "the binary number $text is not available in Windows PowerShell 5.1"
    }
    elseif ($text -match '^[+-]?(0[xX][0-9a-fA-F]+|[0-9.]+([eE][+-]?[0-9]+)?)(?<suffix>[uU][lLyYsS]?|[yY]|[sS]|[nN])([kKmMgGtTpP][bB])?$') {
        New-Finding $Ast "the number suffix '$($Matches.suffix)' ($text) is not available in Windows PowerShell 5.1"
    }
}

function Test-StringAst {
    param([System.Management.Automation.Language.Ast] $Ast)
    $kind = $Ast.StringConstantType
    if ($kind -ne 'DoubleQuoted' -and $kind -ne 'DoubleQuotedHereString') {
        return
    }
    # A `u{...} escape; a doubled backtick is a literal backtick.
    if ($Ast.Extent.Text -match '(?<!`)(``)*`u\{') {
        New-Finding $Ast 'the `u{...} escape is not available in Windows PowerShell 5.1; use [char]0x....'
    }
}

# Returns the 5.1 problems of one parsed script (Line, Column, Message).
function Get-Compat51Problem {
    param([Parameter(Mandatory)][System.Management.Automation.Language.Ast] $Ast)
    $script:UsingNamespaces = @($Ast.FindAll({
                param($a)
                $a -is [System.Management.Automation.Language.UsingStatementAst] -and $a.UsingStatementKind -eq 'Namespace'
            }, $true) | ForEach-Object { $_.Name.Value })
    $nodes = $Ast.FindAll({ $true }, $true)
    foreach ($node in $nodes) {
        switch ($node.GetType().Name) {
            'TernaryExpressionAst' {
                New-Finding $node 'the ternary operator ? : is not available in Windows PowerShell 5.1'
            }
            'BinaryExpressionAst' {
                if ($node.Operator -eq 'QuestionQuestion') {
                    New-Finding $node 'the ?? operator is not available in Windows PowerShell 5.1'
                }
                if ($node.Operator -in 'Ireplace', 'Creplace' -and (
                        $node.Right -is [System.Management.Automation.Language.ScriptBlockExpressionAst] -or (
                            $node.Right -is [System.Management.Automation.Language.ArrayLiteralAst] -and
                            @($node.Right.Elements | Where-Object { $_ -is [System.Management.Automation.Language.ScriptBlockExpressionAst] }).Count -gt 0))) {
                    New-Finding $node '-replace with a script block is not available in Windows PowerShell 5.1'
                }
            }
            'AssignmentStatementAst' {
                if ($node.Operator -eq 'QuestionQuestionEquals') {
                    New-Finding $node 'the ??= operator is not available in Windows PowerShell 5.1'
                }
            }
            'PipelineChainAst' {
                New-Finding $node 'the pipeline chain operators && and || are not available in Windows PowerShell 5.1'
            }
            'PipelineAst' {
                if ($node.Background) {
                    New-Finding $node 'a pipeline ended with & (a background job) is not available in Windows PowerShell 5.1'
                }
            }
            'ScriptBlockAst' {
                if ($null -ne $node.CleanBlock) {
                    New-Finding $node.CleanBlock 'the clean block is not available in Windows PowerShell 5.1'
                }
            }
            'IndexExpressionAst' {
                if ($node.NullConditional) {
                    New-Finding $node 'the null-conditional index ?[] is not available in Windows PowerShell 5.1'
                }
            }
            { $_ -in 'MemberExpressionAst', 'InvokeMemberExpressionAst' } {
                Test-MemberAst $node
            }
            'CommandAst' {
                Test-CommandAst $node
            }
            'VariableExpressionAst' {
                $name = $node.VariablePath.UserPath -replace '^(global|script|local|private):', ''
                if ($script:MissingVariables -contains $name) {
                    New-Finding $node "`$$name does not exist in Windows PowerShell 5.1"
                }
            }
            'TypeExpressionAst' {
                Test-TypeUse $node $node.TypeName
            }
            'TypeConstraintAst' {
                Test-TypeUse $node $node.TypeName
            }
            'ConstantExpressionAst' {
                Test-NumberLiteral $node
            }
            'StringConstantExpressionAst' {
                Test-StringAst $node
            }
            'ExpandableStringExpressionAst' {
                Test-StringAst $node
            }
        }
    }
}

function Test-TypeUse {
    param([System.Management.Automation.Language.Ast] $Ast, [System.Management.Automation.Language.ITypeName] $TypeName)
    $type = Resolve-TypeName $TypeName
    $missing = $script:MissingTypes -contains $type
    foreach ($prefix in $script:MissingNamespaces) {
        if ($type.StartsWith($prefix, [StringComparison]::Ordinal)) {
            $missing = $true
        }
    }
    if ($missing) {
        New-Finding $Ast "the type [$type] is not available in .NET Framework 4.x (Windows PowerShell 5.1)"
    }
}

# Parses a script file and returns its 5.1 problems; a script that does not
# parse is the syntax check's to report, so it yields one problem saying so.
function Get-Compat51FileProblem {
    param([Parameter(Mandatory)][string] $Path)
    $read = Read-ScriptText -Path $Path
    if ($null -eq $read.Text) {
        return $read.Problems
    }
    $tokens = $null
    $errors = $null
    $ast = [System.Management.Automation.Language.Parser]::ParseInput($read.Text, $Path, [ref]$tokens, [ref]$errors)
    if ($errors.Count -gt 0) {
        return New-Problem $errors[0].Extent.StartLineNumber $errors[0].Extent.StartColumnNumber 'does not parse; see the syntax check'
    }
    Get-Compat51Problem -Ast $ast
}

Export-ModuleMember -Function Get-Compat51Problem, Get-Compat51FileProblem
