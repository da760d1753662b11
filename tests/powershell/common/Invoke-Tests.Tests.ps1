# The runner itself, on a small folder of tests made here: its counts, its exit
# status, and the coverage of a payload script that a test ran as a child.
BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'PwshChild.psm1') -Force
    $folder = New-Item -ItemType Directory -Path (Join-Path $TestDrive 'suite')
    $launcher = (Resolve-Path (Join-Path $PSScriptRoot '../../../payload/launcher/PlayerLauncher.ps1')).ProviderPath
    $common = (Resolve-Path (Join-Path $PSScriptRoot 'PwshChild.psm1')).ProviderPath
    Set-Content -LiteralPath (Join-Path $folder 'Sample.Tests.ps1') -Encoding UTF8 -Value @"
BeforeAll { Import-Module '$common' }
Describe 'sample' {
    It 'runs a payload script as a child' {
        `$r = Invoke-PwshScript -Script '$launcher'
        `$r.ExitCode | Should -Not -Be 0
    }
    It 'fails' { 1 | Should -Be 2 }
    It 'is skipped' -Skip { }
    It 'sees the 5.1 quoting of native arguments' { `$PSNativeCommandArgumentPassing | Should -Be 'Legacy' }
}
"@
    $script:Out = & (Get-PwshPath) -NoProfile -NonInteractive -File (Join-Path $PSScriptRoot '../Invoke-Tests.ps1') $folder.FullName
    $script:Status = $LASTEXITCODE
}

Describe 'Invoke-Tests.ps1' {
    It 'ends with the counts and fails when a test fails' {
        $script:Out[-1] | Should -Be '2 passed, 1 failed, 1 skipped'
        $script:Status | Should -Be 1
    }

    It 'counts the lines a child process ran in the coverage of that script' {
        $line = @($script:Out -match '^\s+payload/launcher/PlayerLauncher\.ps1\s')
        $line | Should -HaveCount 1
        $line[0] -match '^\s+\S+\s+(?<run>\d+) /\s+(?<total>\d+) lines\s+[\d.]+%\s+\(0 \+ (?<child>\d+)\)$' | Should -BeTrue -Because $line[0]
        [int]$Matches.run | Should -BeGreaterThan 0
        [int]$Matches.child | Should -Be ([int]$Matches.run)
        [int]$Matches.run | Should -BeLessThan ([int]$Matches.total)
        @($script:Out -match '^\s+payload/Install-Player\.ps1\s+0 /\s+\d+ lines') | Should -HaveCount 1
    }
}
