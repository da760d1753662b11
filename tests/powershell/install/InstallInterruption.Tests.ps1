# Install-Player.ps1 ended at each of its step boundaries (the process killed, as
# a power cut or the task manager would end it), then run again: the home must end
# with one release active, the player's files untouched and no stale ticket, and
# the run after that must change nothing.

BeforeAll {
    . (Join-Path $PSScriptRoot 'Harness.ps1')
}

Describe 'Install-Player.ps1 interrupted' {
    BeforeEach {
        $script:Root = Join-Path ([System.IO.Path]::GetTempPath()) ('volmar cut ' + [guid]::NewGuid().ToString('N').Substring(0, 8))
        $script:Bed = New-VolmarTestBed $script:Root
        [void](Install-VolmarTestRuntime $script:Bed)
    }
    AfterEach {
        Stop-VolmarLeftLaunchers $script:Bed
        Remove-Item -LiteralPath $script:Root -Recurse -Force -ErrorAction SilentlyContinue
    }

    It 'recovers when ended <point>' -ForEach @(
        @{ point = 'before the update engine'; kill = 'before-update'; launcher = 'prove' }
        @{ point = 'after the update engine'; kill = 'after-update'; launcher = 'prove' }
        @{ point = 'during the health wait'; kill = ''; launcher = 'kill-setup' }
        @{ point = 'before the rollback'; kill = 'before-rollback'; launcher = 'silent' }
        @{ point = 'after the rollback'; kill = 'after-rollback'; launcher = 'silent' }
    ) {
        $bed = $script:Bed
        (Invoke-VolmarInstall $bed (New-VolmarTestPayload $bed 1)).ExitCode | Should -Be 0
        # What the player and the installed launcher keep in the home.
        $saves = Join-Path $bed.Home 'saves'
        [void][System.IO.Directory]::CreateDirectory($saves)
        [System.IO.File]::WriteAllText((Join-Path $saves 'мир 1.dat'), 'world')
        [System.IO.File]::WriteAllText((Join-Path $bed.Home 'launcher-settings.json'), '{"volume": 3}')
        $player = ConvertTo-VolmarSnapshotText (Get-VolmarSnapshot $saves)

        $second = New-VolmarTestPayload $bed 2
        Set-Content -LiteralPath (Join-Path $bed.Record 'launcher-mode') -Value $launcher
        $cut = Invoke-VolmarInstall $bed $second -Environment @{ VOLMAR_TEST_KILL = $kill }
        $cut.ExitCode | Should -Be 137
        $cut.Failure | Should -BeNullOrEmpty

        Set-Content -LiteralPath (Join-Path $bed.Record 'launcher-mode') -Value 'prove'
        $again = Invoke-VolmarInstall $bed $second

        $again.ExitCode | Should -Be 0
        $again.Failure | Should -BeNullOrEmpty
        (Get-VolmarActive $bed).payloadSha256 | Should -BeExactly $second.Identity
        (Get-FileHash -LiteralPath (Join-Path $bed.Home 'app/volmar-payload.json')).Hash |
            Should -Be (Get-FileHash -LiteralPath (Join-Path $second.Path 'volmar-payload.json')).Hash
        Join-Path $bed.Home 'app-health.json' | Should -Not -Exist
        @(Get-ChildItem -LiteralPath $bed.Home -Filter 'health-*.ok') | Should -BeNullOrEmpty
        @(Get-ChildItem -LiteralPath $bed.Home -Filter '*journal*') | Should -BeNullOrEmpty
        ConvertTo-VolmarSnapshotText (Get-VolmarSnapshot $saves) | Should -BeExactly $player
        [System.IO.File]::ReadAllText((Join-Path $bed.Home 'launcher-settings.json')) | Should -BeExactly '{"volume": 3}'

        $settled = ConvertTo-VolmarSnapshotText (Get-VolmarSnapshot $bed.Home)
        $last = Invoke-VolmarInstall $bed $second
        $last.ExitCode | Should -Be 0
        ConvertTo-VolmarSnapshotText (Get-VolmarSnapshot $bed.Home) | Should -BeExactly $settled
    }
}
