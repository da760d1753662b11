BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Compat51.psm1') -Force

    function Get-Finding([string] $Code) {
        $tokens = $null
        $errors = $null
        $ast = [System.Management.Automation.Language.Parser]::ParseInput($Code, [ref]$tokens, [ref]$errors)
        $errors | Should -BeNullOrEmpty -Because 'the case must be valid PowerShell 7'
        @(Get-Compat51Problem -Ast $ast)
    }
}

Describe 'The Windows PowerShell 5.1 check' {
    It 'rejects <Code>' -ForEach @(
        # syntax that 5.1 cannot parse
        @{ Code = '$a = $b ? 1 : 2'; Expect = 'ternary' }
        @{ Code = '$a = $b ?? 1'; Expect = '??' }
        @{ Code = '$a ??= 1'; Expect = '??=' }
        @{ Code = '${a}?.Length'; Expect = '?.' }
        @{ Code = '${a}?.Trim()'; Expect = '?.' }
        @{ Code = '${a}?[0]'; Expect = '?[]' }
        @{ Code = 'git status && git log'; Expect = '&&' }
        @{ Code = 'git status || exit 1'; Expect = '||' }
        @{ Code = 'function f { process { 1 } clean { 2 } }'; Expect = 'clean block' }
        @{ Code = 'Get-Process &'; Expect = 'background job' }
        @{ Code = '$n = 0b1010'; Expect = 'binary number' }
        @{ Code = '$n = 10u'; Expect = "suffix 'u'" }
        @{ Code = '$n = 1uy'; Expect = "suffix 'uy'" }
        @{ Code = '$n = 100n'; Expect = "suffix 'n'" }
        @{ Code = '$n = 3s'; Expect = "suffix 's'" }
        @{ Code = '$s = "caf`u{e9}"'; Expect = '`u{' }
        @{ Code = '$s = "$x`u{e9}"'; Expect = '`u{' }
        @{ Code = '$s = "a" -replace "a", { $_.Value.ToUpper() }'; Expect = '-replace with a script block' }
        # automatic variables 5.1 lacks
        @{ Code = 'if ($IsWindows) { 1 }'; Expect = '$IsWindows' }
        @{ Code = 'if (-not $global:IsLinux) { 1 }'; Expect = '$IsLinux' }
        @{ Code = '$PSStyle.OutputRendering = "PlainText"'; Expect = '$PSStyle' }
        # cmdlets and parameters 5.1 lacks
        @{ Code = '$j = $t | ConvertFrom-Json -AsHashtable'; Expect = 'ConvertFrom-Json -AsHashtable' }
        @{ Code = '$j = $t | ConvertFrom-Json -AsHash'; Expect = 'ConvertFrom-Json -AsHashtable' }
        @{ Code = '$j = ConvertFrom-Json $t -Depth 5'; Expect = 'ConvertFrom-Json -Depth' }
        @{ Code = '$j = $o | ConvertTo-Json -EscapeHandling EscapeNonAscii'; Expect = 'ConvertTo-Json -EscapeHandling' }
        @{ Code = 'Join-Path $a -ChildPath b -AdditionalChildPath c'; Expect = 'Join-Path -AdditionalChildPath' }
        @{ Code = 'Join-Path $a b c'; Expect = 'more than one child path' }
        @{ Code = '$b = Get-Content $p -AsByteStream -Raw'; Expect = 'Get-Content -AsByteStream' }
        @{ Code = 'Set-Content $p -Value $b -AsByteStream'; Expect = 'Set-Content -AsByteStream' }
        @{ Code = 'gc $p -AsByteStream'; Expect = 'Get-Content -AsByteStream' }
        @{ Code = 'Set-Content $p "x" -Encoding utf8NoBOM'; Expect = '-Encoding utf8NoBOM' }
        @{ Code = 'Out-File $p -Encoding UTF8BOM'; Expect = '-Encoding UTF8BOM' }
        @{ Code = 'Add-Content $p "x" -Encoding:ansi'; Expect = '-Encoding ansi' }
        @{ Code = 'Set-Content $p "x" -Encoding 1251'; Expect = 'code page number' }
        @{ Code = 'Set-Content $p "x" -Encoding ([System.Text.UTF8Encoding]::new($false))'; Expect = 'Encoding object' }
        @{ Code = '1..4 | ForEach-Object -Parallel { $_ }'; Expect = 'ForEach-Object -Parallel' }
        @{ Code = '1..4 | % -Parallel { $_ }'; Expect = 'ForEach-Object -Parallel' }
        @{ Code = 'Start-Process app.exe -Environment @{ A = 1 }'; Expect = 'Start-Process -Environment' }
        @{ Code = 'Invoke-WebRequest $u -OutFile $f -SkipCertificateCheck'; Expect = 'Invoke-WebRequest -SkipCertificateCheck' }
        @{ Code = 'Invoke-WebRequest $u -OutFile $f -Resume'; Expect = 'Invoke-WebRequest -Resume' }
        @{ Code = 'Split-Path $p -LeafBase'; Expect = 'Split-Path -LeafBase' }
        @{ Code = 'Get-Date -AsUTC'; Expect = 'Get-Date -AsUTC' }
        @{ Code = 'Test-Json -Json $t'; Expect = 'Test-Json is not available' }
        @{ Code = 'Get-Error'; Expect = 'Get-Error is not available' }
        @{ Code = '$s = $a | Join-String -Separator ","'; Expect = 'Join-String is not available' }
        # .NET members and overloads that .NET Framework 4.x lacks
        @{ Code = '[IO.Path]::Join($a, "b")'; Expect = '[System.IO.Path]::Join' }
        @{ Code = '[System.IO.Path]::GetRelativePath($a, $b)'; Expect = '[System.IO.Path]::GetRelativePath' }
        @{ Code = '[IO.Path]::GetFullPath("x", $base)'; Expect = 'GetFullPath with 2 arguments' }
        @{ Code = "using namespace System.IO`n[Path]::Join(`$a, 'b')"; Expect = '[System.IO.Path]::Join'; Line = 2 }
        @{ Code = '[Convert]::ToHexString($bytes)'; Expect = '[System.Convert]::ToHexString' }
        @{ Code = '[System.Convert]::FromHexString($s)'; Expect = '[System.Convert]::FromHexString' }
        @{ Code = '[IO.File]::Move($a, $b, $true)'; Expect = 'Move with 3 arguments' }
        @{ Code = '[IO.File]::WriteAllTextAsync($p, $t)'; Expect = 'WriteAllTextAsync' }
        @{ Code = '$id = [Environment]::ProcessId'; Expect = '[System.Environment]::ProcessId' }
        @{ Code = '$h = [Security.Cryptography.SHA256]::HashData($b)'; Expect = 'SHA256]::HashData' }
        @{ Code = '$r = [System.Security.Cryptography.RandomNumberGenerator]::GetBytes(16)'; Expect = 'RandomNumberGenerator]::GetBytes' }
        @{ Code = '$e = [Text.Encoding]::Latin1'; Expect = '[System.Text.Encoding]::Latin1' }
        @{ Code = '$v = [Math]::Clamp($x, 0, 9)'; Expect = '[System.Math]::Clamp' }
        @{ Code = '$d = [System.Text.Json.JsonSerializer]::Deserialize($t, [object])'; Expect = 'System.Text.Json.JsonSerializer' }
        @{ Code = '[DateOnly] $d = $null'; Expect = 'System.DateOnly' }
        @{ Code = 'if ($s.Contains("x", [StringComparison]::OrdinalIgnoreCase)) { 1 }'; Expect = '.Contains() with a StringComparison' }
        @{ Code = '$s.Replace("a", "b", "OrdinalIgnoreCase")'; Expect = '.Replace() with a StringComparison' }
        # parses and runs on both, with another result on 5.1: Split(string) does not exist there
        @{ Code = '$lines = $t.Split("`r`n")'; Expect = 'splits at each of its characters' }
        @{ Code = '$parts = $t.Split(" = ", 2)'; Expect = 'splits at each of its characters' }
    ) {
        $found = Get-Finding $Code
        $found.Count | Should -Be 1 -Because (($found | ForEach-Object Message) -join '; ')
        $found[0].Message | Should -BeLike "*$([WildcardPattern]::Escape($Expect))*"
        $found[0].Line | Should -Be $(if ($_.ContainsKey('Line')) { $_.Line } else { 1 })
    }

    It 'accepts the 5.1 form <Code>' -ForEach @(
        @{ Code = '$a = if ($b) { 1 } else { 2 }' }
        @{ Code = 'if ($null -eq $a) { $a = 1 }' }
        @{ Code = 'git status; if ($LASTEXITCODE -eq 0) { git log }' }
        @{ Code = 'function f { begin { 0 } process { 1 } end { 2 } }' }
        @{ Code = '$n = 0x1F + 10L + 1.5d + 2kb + 1e3' }
        @{ Code = '$s = "caf$([char]0xE9) ``u{e9}"' }
        @{ Code = '$s = ''`u{e9}''' }
        @{ Code = '$s = [regex]::Replace("a", "a", { param($m) $m.Value.ToUpper() })' }
        @{ Code = '$s = "a" -replace "a", "b"' }
        @{ Code = '$IsWindowsHost = $true; $isWin = $env:OS -eq "Windows_NT"' }
        @{ Code = '$j = $t | ConvertFrom-Json' }
        @{ Code = '$t = $o | ConvertTo-Json -Depth 10 -Compress' }
        @{ Code = 'Join-Path (Join-Path $a "b") "c"' }
        @{ Code = 'Join-Path -Path $a -ChildPath "b"' }
        @{ Code = 'Join-Path $a "b" -Resolve' }
        @{ Code = '$b = [IO.File]::ReadAllBytes($p); Get-Content $p -Encoding Byte -ReadCount 0' }
        @{ Code = 'Set-Content $p "x" -Encoding UTF8; Out-File $p -Encoding unicode; Add-Content $p "y" -Encoding ascii' }
        @{ Code = '[IO.File]::WriteAllText($p, $t, (New-Object System.Text.UTF8Encoding($false)))' }
        @{ Code = '1..4 | ForEach-Object -Process { $_ } -Begin { 0 }' }
        @{ Code = 'Start-Process app.exe -ArgumentList "a" -Wait -PassThru' }
        @{ Code = 'Invoke-WebRequest $u -OutFile $f -UseBasicParsing -TimeoutSec 30 -UseDefaultCredentials' }
        @{ Code = 'Split-Path $p -Leaf; [IO.Path]::GetFileNameWithoutExtension($p)' }
        @{ Code = '[IO.Path]::Combine($a, "b", "c"); [IO.Path]::GetFullPath($a)' }
        @{ Code = '-join ($bytes | ForEach-Object { $_.ToString("x2") }); [BitConverter]::ToString($b)' }
        @{ Code = '[IO.File]::Move($a, $b); [IO.Directory]::Move($a, $b)' }
        @{ Code = '$id = $PID; $r = [Security.Cryptography.RandomNumberGenerator]::Create(); $r.GetBytes($buf)' }
        @{ Code = '$h = [Security.Cryptography.SHA256]::Create().ComputeHash($b)' }
        @{ Code = 'if ($s.IndexOf("x", [StringComparison]::OrdinalIgnoreCase) -ge 0) { $s.Contains("x") }' }
        @{ Code = '$s.Replace("a", "b"); $regex.Replace($input, $replacement, 2)' }
        @{ Code = '$parts = $t.Split(","); $t.Split([char]"=", 2); $t.Split([string[]]@("`r`n"), [StringSplitOptions]::None); $t -split "`r`n"' }
        @{ Code = '[string]::Join(",", $items); $s.Contains([char]"a")' }
    ) {
        Get-Finding $Code | Should -BeNullOrEmpty
    }

    It 'reports each finding at its own line and column' {
        $found = Get-Finding ("`$a = 1`n`$b = `$a ?? 2`n  `$c = [IO.Path]::Join('x', 'y')")
        $found | ForEach-Object { '{0}:{1}' -f $_.Line, $_.Column } | Should -Be @('2:6', '3:8')
    }
}

Describe 'Test-Compat51.ps1' {
    BeforeAll {
        Import-Module (Join-Path $PSScriptRoot '../common/PwshChild.psm1') -Force
        $pwsh = Get-PwshPath
        $checker = Join-Path $PSScriptRoot 'Test-Compat51.ps1'
        $folder = Join-Path $TestDrive 'scripts'
        New-Item -ItemType Directory -Path $folder | Out-Null
        $utf8Bom = New-Object System.Text.UTF8Encoding($true)
        [IO.File]::WriteAllText((Join-Path $folder 'good.ps1'), "`$x = if (`$y) { 1 } else { 2 }`n", $utf8Bom)
        [IO.File]::WriteAllText((Join-Path $folder 'bad.ps1'), "`$x = 1`n`$y = `$x ?? 2`n", $utf8Bom)
    }

    It 'fails with file:line:column of each finding and the counts' {
        $out = & $pwsh -NoProfile -File $checker $folder
        $LASTEXITCODE | Should -Be 1
        @($out -like "ok   *scripts/good.ps1") | Should -HaveCount 1
        ($out -match '^FAIL .*bad\.ps1:2:6: the \?\? operator') | Should -HaveCount 1
        $out[-1] | Should -Be '1 passed, 1 failed'
    }

    It 'passes a clean script and fails when there is nothing to check' {
        & $pwsh -NoProfile -File $checker (Join-Path $folder 'good.ps1') | Select-Object -Last 1 | Should -Be '1 passed, 0 failed'
        $LASTEXITCODE | Should -Be 0
        $empty = New-Item -ItemType Directory -Path (Join-Path $TestDrive 'empty')
        & $pwsh -NoProfile -File $checker $empty.FullName | Select-Object -Last 1 | Should -Be '0 passed, 1 failed'
        $LASTEXITCODE | Should -Be 1
    }
}
