BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'PwshChild.psm1') -Force
    $script:Child = Join-Path $TestDrive 'child.ps1'
    Set-Content -LiteralPath $script:Child -Encoding UTF8 -Value @'
param([string] $Mode, [switch] $Flag, [string] $Path)
Write-Output "Mode=$Mode Flag=$Flag Path=[$Path] Var=[$env:VOLMAR_TEST_VAR]"
# A native program counts the arguments it received: an empty argument is
# dropped by Windows PowerShell 5.1's quoting and passed by PowerShell 7's.
& python3 -c 'import sys; print(len(sys.argv) - 1)' '' 'a b'
switch ($Mode) {
    'exit' { & python3 -c 'raise SystemExit(4)'; exit 7 }
    'throw' { throw 'the child failed' }
    'native' { & python3 -c 'raise SystemExit(3)' }
    'read' { $line = Read-Host 'Answer'; Write-Output "read [$line]"; exit 0 }
}
'@
    # A script with one Windows-boundary function, defined only when no function
    # of that name exists yet, as the payload scripts define theirs.
    $script:Guarded = Join-Path $TestDrive 'guarded.ps1'
    Set-Content -LiteralPath $script:Guarded -Encoding UTF8 -Value @'
param([string] $Mode)
if (-not (Test-Path 'Function:\Get-ChildBoundary')) {
    function Get-ChildBoundary { 'real' }
}
Write-Output "boundary=$(Get-ChildBoundary) global=[$global:StandInNote] Mode=$Mode"
exit 5
'@
    $script:StandIns = @((Join-Path $TestDrive 'stand-in one.ps1'), (Join-Path $TestDrive 'stand-in two.ps1'))
    Set-Content -LiteralPath $script:StandIns[0] -Encoding UTF8 -Value 'function Get-ChildBoundary { ''stand-in'' }'
    Set-Content -LiteralPath $script:StandIns[1] -Encoding UTF8 -Value '$StandInNote = ''loaded'''
}

Describe 'Starting a script in a child PowerShell' {
    It 'ends with the script''s status for <Mode>' -ForEach @(
        @{ Mode = 'exit'; Status = 7 }
        @{ Mode = 'throw'; Status = 1 }
        @{ Mode = 'native'; Status = 0 }
        @{ Mode = 'none'; Status = 0 }
    ) {
        $r = Invoke-PwshScript -Script $script:Child -ArgumentList '-Mode', $Mode
        $r.ExitCode | Should -Be $Status
        if ($Mode -eq 'throw') {
            ($r.Errors -join "`n") | Should -Match 'the child failed'
        }
        else {
            # Nothing of the wrapper (nor of its coverage tracing) may reach the child's error output.
            $r.Errors | Should -BeNullOrEmpty
        }
    }

    It 'binds the arguments as -File binds them, with 5.1''s native quoting' {
        $r = Invoke-PwshScript -Script $script:Child -ArgumentList '-Flag:$false', '-Path', 'C:\Users\Иван Петров\', '-Mode', 'x' -Environment @{ VOLMAR_TEST_VAR = 'set' }
        $r.Output | Should -Be @('Mode=x Flag=False Path=[C:\Users\Иван Петров\] Var=[set]', '1')
        $r = Invoke-PwshScript -Script $script:Child -ArgumentList '-Flag', '-Mode:x'
        $r.Output[0] | Should -Be 'Mode=x Flag=True Path=[] Var=[]'
    }

    It 'gives the child the input text and removes a variable given as $null' {
        $env:VOLMAR_TEST_VAR = 'inherited'
        try {
            $r = Invoke-PwshScript -Script $script:Child -ArgumentList '-Mode', 'read' -PwshArgument '-NoProfile' -InputText "нет`n" -Environment @{ VOLMAR_TEST_VAR = $null }
        }
        finally {
            Remove-Item Env:VOLMAR_TEST_VAR
        }
        $r.ExitCode | Should -Be 0
        $r.Output[0] | Should -Be 'Mode=read Flag=False Path=[] Var=[]'
        $r.Output[-1] | Should -Be 'read [нет]'
    }

    It 'loads the stand-in files in the global scope before the script, and only when named' {
        $r = Invoke-PwshScript -Script $script:Guarded -StandIn $script:StandIns -ArgumentList '-Mode', 'x'
        $r.ExitCode | Should -Be 5
        $r.Output | Should -Be @('boundary=stand-in global=[loaded] Mode=x')
        $r = Invoke-PwshScript -Script $script:Guarded -ArgumentList '-Mode', 'y'
        $r.Output | Should -Be @('boundary=real global=[] Mode=y')
    }
}
