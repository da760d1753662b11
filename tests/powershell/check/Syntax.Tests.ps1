BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Syntax.psm1') -Force
    Import-Module (Join-Path $PSScriptRoot '../common/PwshChild.psm1') -Force

    function Write-Script([string] $Name, [byte[]] $Bytes) {
        $path = Join-Path $TestDrive $Name
        [System.IO.File]::WriteAllBytes($path, $Bytes)
        $path
    }
    $script:Bom = [byte[]](0xEF, 0xBB, 0xBF)
    $script:Utf8 = New-Object System.Text.UTF8Encoding($false)
}

Describe 'The syntax and encoding check' {
    It 'finds <Expect> in <Name>' -ForEach @(
        @{ Name = 'valid'; Bom = $true; Text = "param([string] `$Path)`n`$x = 'Установка'`nWrite-Output `$x`n"; Expect = @() }
        @{ Name = 'empty'; Bom = $true; Text = ''; Expect = @() }
        @{ Name = 'no mark'; Bom = $false; Text = "Write-Output 'x'`n"; Expect = @('1:1: missing UTF-8 byte-order mark') }
        @{ Name = 'unclosed block'; Bom = $true; Text = "`$a = 1`n`nfunction f {`n  'x'`n"; Expect = @("3:12: Missing closing '}' in statement block or type definition.") }
        @{ Name = 'two errors'; Bom = $true; Text = "`$a = (1`n`$b = 2`n`$c = @{ a = }`n"; Expect = @("1:8: Missing closing ')' in expression.", "2:1: Unexpected token '`$b' in expression or statement.", "3:12: Missing statement after '=' in hash literal.") }
        @{ Name = 'unterminated string'; Bom = $true; Text = "`$a = 1`n`$b = 'x`n"; Expect = @('2:6: The string is missing the terminator: ''.') }
    ) {
        $bytes = $Utf8.GetBytes($Text)
        if ($Bom) { $bytes = $script:Bom + $bytes }
        $path = Write-Script 'case.ps1' $bytes
        @(Get-SyntaxProblem -Path $path | ForEach-Object { '{0}:{1}: {2}' -f $_.Line, $_.Column, $_.Message }) | Should -Be $Expect
    }

    It 'rejects bytes that are not UTF-8, and still reports the missing mark' {
        $path = Write-Script 'latin.ps1' ([byte[]](0x24, 0x61, 0x20, 0x3D, 0x20, 0x27, 0xE9, 0x27, 0x0A))
        @(Get-SyntaxProblem -Path $path | ForEach-Object Message) | Should -Be @('missing UTF-8 byte-order mark', 'not valid UTF-8')
    }
}

Describe 'Test-Syntax.ps1' {
    It 'reports file:line:column of each error, the counts, and fails' {
        $folder = New-Item -ItemType Directory -Path (Join-Path $TestDrive 'scripts')
        [System.IO.File]::WriteAllBytes((Join-Path $folder 'good.ps1'), $script:Bom + $Utf8.GetBytes("'ok'`n"))
        New-Item -ItemType Directory -Path (Join-Path $folder 'sub') | Out-Null
        [System.IO.File]::WriteAllBytes((Join-Path $folder 'sub/bad.ps1'), $script:Bom + $Utf8.GetBytes("'ok'`nif (`$x {`n"))
        [System.IO.File]::WriteAllBytes((Join-Path $folder 'notes.txt'), $Utf8.GetBytes("if ("))
        $out = & (Get-PwshPath) -NoProfile -File (Join-Path $PSScriptRoot 'Test-Syntax.ps1') $folder.FullName
        $LASTEXITCODE | Should -Be 1
        @($out -like 'ok   *good.ps1') | Should -HaveCount 1
        @($out -like 'FAIL *sub/bad.ps1:2:*') | Should -Not -BeNullOrEmpty
        $out[-1] | Should -Be '1 passed, 1 failed'
    }

    It 'passes the payload of this repository' {
        $out = & (Get-PwshPath) -NoProfile -File (Join-Path $PSScriptRoot 'Test-Syntax.ps1')
        $LASTEXITCODE | Should -Be 0
        $out[-1] | Should -Match '^[1-9][0-9]* passed, 0 failed$'
    }
}
