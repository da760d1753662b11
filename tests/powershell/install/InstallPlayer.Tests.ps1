# Install-Player.ps1 run for real, in its own PowerShell process, with the real
# update engine and rollback script behind a stand-in python.exe, real named
# mutexes, and recording stand-ins for the registry, the shell object and the
# launcher start (Doubles.ps1).

BeforeAll {
    . (Join-Path $PSScriptRoot 'Harness.ps1')
    $script:Texts = Get-VolmarScriptTexts
    $script:Success = $script:Texts.Success
}

Describe 'Install-Player.ps1' {
    BeforeEach {
        $script:Root = Join-Path ([System.IO.Path]::GetTempPath()) ('volmar install ' + [guid]::NewGuid().ToString('N').Substring(0, 8))
        $script:Bed = New-VolmarTestBed $script:Root
        $script:Python = Install-VolmarTestRuntime $script:Bed
    }
    AfterEach {
        Stop-VolmarLeftLaunchers $script:Bed
        Remove-Item -LiteralPath $script:Root -Recurse -Force -ErrorAction SilentlyContinue
    }

    It 'installs a first release, writes the integration and proves the launcher' {
        $bed = $script:Bed
        $payload = New-VolmarTestPayload $bed 1
        $run = Invoke-VolmarInstall $bed $payload

        $run.ExitCode | Should -Be 0
        $run.Failure | Should -BeNullOrEmpty
        $run.Warnings | Should -BeNullOrEmpty
        $run.Lines[-1] | Should -BeExactly $script:Success

        # The update command, each argument arriving whole although the paths hold
        # spaces and Cyrillic letters.
        $calls = Read-VolmarRecord $bed 'python.jsonl'
        $calls.Count | Should -Be 1
        $calls[0] | Should -Be @('-X', 'utf8', (Join-Path $payload.Path 'installer/app_update.py'),
            '--payload', $payload.Path, '--home', $bed.Home)

        (Get-VolmarActive $bed).payloadSha256 | Should -BeExactly $payload.Identity
        Join-Path $bed.Home 'app-health.json' | Should -Not -Exist
        @(Get-ChildItem -LiteralPath $bed.Home -Filter 'health-*.ok') | Should -BeNullOrEmpty

        # The launcher got a fresh nonce and saw it in its environment.
        $launcher = Join-Path $bed.Home 'app/launcher/VOLMAR-Launcher.exe'
        $launches = Read-VolmarRecord $bed 'launches.jsonl'
        $launches.Count | Should -Be 1
        $launches[0].Path | Should -BeExactly $launcher
        $launches[0].Health | Should -MatchExactly '^[0-9a-f]{32}$'
        (Read-VolmarRecord $bed 'launcher.jsonl')[0].nonce | Should -BeExactly $launches[0].Health

        # Launch helper: UTF-16LE with its byte-order mark, two CR LF lines.
        $helper = [System.IO.File]::ReadAllBytes((Join-Path $bed.Home 'Launch-VOLMAR.vbs'))
        $expected = 'Set w = CreateObject("WScript.Shell")' + "`r`n" + 'w.Run """' + $launcher + '""", 0, False' + "`r`n"
        $helper | Should -Be ([byte[]](@(0xFF, 0xFE) + [System.Text.Encoding]::Unicode.GetBytes($expected)))

        foreach ($name in @('app_remove.py', 'app_update.py', 'Uninstall-Player.ps1')) {
            (Get-FileHash -LiteralPath (Join-Path $bed.Home "uninstaller/$name")).Hash |
                Should -Be (Get-FileHash -LiteralPath (Join-Path $bed.Home "app/installer/$name")).Hash
        }

        $powershell = Join-Path $bed.WinDir 'System32/WindowsPowerShell/v1.0/powershell.exe'
        $uninstallArguments = '-NoProfile -ExecutionPolicy RemoteSigned -File "' + (Join-Path $bed.Home 'uninstaller/Uninstall-Player.ps1') + '"'
        $icon = (Join-Path $bed.Home 'app/launcher/assets/VOLMAR.ico') + ',0'
        $startMenu = Join-Path $bed.Programs 'VOLMAR'
        $shortcuts = Read-VolmarRecord $bed 'shortcuts.jsonl'
        $shortcuts.Count | Should -Be 3
        $expectedShortcuts = @(
            @((Join-Path $bed.Desktop 'VOLMAR Tervane.lnk'), $launcher, '', 'VOLMAR Tervane', $icon),
            @((Join-Path $startMenu 'VOLMAR Tervane.lnk'), $launcher, '', 'VOLMAR Tervane', $icon),
            @((Join-Path $startMenu 'Uninstall VOLMAR.lnk'), $powershell, $uninstallArguments, 'Uninstall VOLMAR', $null)
        )
        for ($i = 0; $i -lt 3; $i++) {
            $s = $shortcuts[$i]
            @($s.FullName, $s.TargetPath, $s.Arguments, $s.Description, $s.IconLocation) | Should -Be $expectedShortcuts[$i]
            $s.WorkingDirectory | Should -BeExactly $bed.Home
            $s.FullName | Should -Exist
        }

        $entry = Read-VolmarJsonFile (Join-Path $bed.Record 'registry.json')
        $entry.Key | Should -BeExactly 'Software\Microsoft\Windows\CurrentVersion\Uninstall\VOLMARTervane'
        ($entry.Values | ForEach-Object { $_.Name + '|' + $_.Kind + '|' + $_.Value }) | Should -Be @(
            'DisplayName|String|VOLMAR Tervane',
            'DisplayVersion|String|1.0.0',
            'Publisher|String|VOLMAR',
            ('InstallLocation|String|' + $bed.Home),
            ('UninstallString|String|"' + $powershell + '" ' + $uninstallArguments),
            'NoModify|DWord|1')
    }

    It 'runs the same release again without changing the home' {
        $bed = $script:Bed
        $payload = New-VolmarTestPayload $bed 1
        (Invoke-VolmarInstall $bed $payload).ExitCode | Should -Be 0
        $before = ConvertTo-VolmarSnapshotText (Get-VolmarSnapshot $bed.Home)
        Clear-VolmarRecord $bed

        $run = Invoke-VolmarInstall $bed $payload

        $run.ExitCode | Should -Be 0
        $run.Lines | Should -Contain '{"state": "verified", "sequence": 1}'
        ConvertTo-VolmarSnapshotText (Get-VolmarSnapshot $bed.Home) | Should -BeExactly $before
        (Read-VolmarRecord $bed 'launches.jsonl').Count | Should -Be 1
    }

    It 'proves an update with the nonce of its health ticket and deletes the ticket' {
        $bed = $script:Bed
        (Invoke-VolmarInstall $bed (New-VolmarTestPayload $bed 1)).ExitCode | Should -Be 0
        Clear-VolmarRecord $bed
        $second = New-VolmarTestPayload $bed 2

        $run = Invoke-VolmarInstall $bed $second

        $run.ExitCode | Should -Be 0
        $run.Lines[-1] | Should -BeExactly $script:Success
        $start = (Read-VolmarRecord $bed 'launcher.jsonl')[0]
        $start.ticketNonce | Should -MatchExactly '^[0-9a-f]{32}$'
        $start.nonce | Should -BeExactly $start.ticketNonce
        (Get-VolmarActive $bed).payloadSha256 | Should -BeExactly $second.Identity
        Join-Path $bed.Home 'app-health.json' | Should -Not -Exist
        @(Get-ChildItem -LiteralPath $bed.Home -Filter 'health-*.ok') | Should -BeNullOrEmpty
        # No rollback ran.
        (Read-VolmarRecord $bed 'python.jsonl').Count | Should -Be 1
    }

    It 'rolls back an update whose launcher exits without proof and defers that release in automatic mode only' {
        $bed = $script:Bed
        $first = New-VolmarTestPayload $bed 1
        (Invoke-VolmarInstall $bed $first).ExitCode | Should -Be 0
        Clear-VolmarRecord $bed
        $second = New-VolmarTestPayload $bed 2 -Launcher silent

        $run = Invoke-VolmarInstall $bed $second

        $run.ExitCode | Should -Be 1
        $run.Lines[-1] | Should -BeExactly ('VOLMAR: ' + $script:Texts.RolledBack)
        $run.Warnings | Should -BeNullOrEmpty
        $calls = Read-VolmarRecord $bed 'python.jsonl'
        $calls.Count | Should -Be 2
        $calls[1] | Should -Be @('-X', 'utf8', (Join-Path $second.Path 'installer/app_health.py'), '--home', $bed.Home, '--rollback')
        (Get-VolmarActive $bed).payloadSha256 | Should -BeExactly $first.Identity
        (Read-VolmarJsonFile (Join-Path $bed.Home 'launcher-update-failure.json')).sequence | Should -Be 2
        Join-Path $bed.Home 'app-health.json' | Should -Not -Exist

        # The setup program's automatic run of the same release is refused before
        # anything is touched; the user's own run is not.
        $before = ConvertTo-VolmarSnapshotText (Get-VolmarSnapshot $bed.Home)
        Clear-VolmarRecord $bed
        $deferred = Invoke-VolmarInstall $bed $second -Environment @{ VOLMAR_AUTOMATIC_UPDATE = '1' }
        $deferred.ExitCode | Should -Be 1
        $deferred.Lines | Should -Be @('VOLMAR: ' + $script:Texts.Deferred)
        Read-VolmarRecord $bed 'mutex.jsonl' | Should -BeNullOrEmpty
        ConvertTo-VolmarSnapshotText (Get-VolmarSnapshot $bed.Home) | Should -BeExactly $before

        $third = New-VolmarTestPayload $bed 3
        $next = Invoke-VolmarInstall $bed $third -Environment @{ VOLMAR_AUTOMATIC_UPDATE = '1' }
        $next.ExitCode | Should -Be 0
        (Read-VolmarRecord $bed 'launches.jsonl')[0].Automatic | Should -BeExactly '1'
        (Get-VolmarActive $bed).sequence | Should -Be 3

        Set-Content -LiteralPath (Join-Path $bed.Record 'launcher-mode') -Value 'prove'
        $byUser = Invoke-VolmarInstall $bed (New-VolmarTestPayload $bed 4)
        $byUser.ExitCode | Should -Be 0
    }

    It 'keeps a first installation whose launcher gives no proof (<mode>)' -ForEach @(
        @{ mode = 'silent' }, @{ mode = 'wrong-nonce' }
    ) {
        $bed = $script:Bed
        $payload = New-VolmarTestPayload $bed 1 -Launcher $mode

        $run = Invoke-VolmarInstall $bed $payload

        $run.ExitCode | Should -Be 1
        $run.Lines[-1] | Should -BeExactly ('VOLMAR: ' + $script:Texts.FirstStartFailed)
        $run.Lines | Should -Contain $script:Success
        (Read-VolmarRecord $bed 'python.jsonl').Count | Should -Be 1
        (Get-VolmarActive $bed).payloadSha256 | Should -BeExactly $payload.Identity
        Join-Path $bed.Home 'launcher-update-failure.json' | Should -Not -Exist
    }

    It 'leaves a launcher that gives no proof within the deadline running with its ticket; the next run reuses the nonce' {
        $bed = $script:Bed
        (Invoke-VolmarInstall $bed (New-VolmarTestPayload $bed 1)).ExitCode | Should -Be 0
        Clear-VolmarRecord $bed
        $second = New-VolmarTestPayload $bed 2 -Launcher hang

        $clock = [System.Diagnostics.Stopwatch]::StartNew()
        $run = Invoke-VolmarInstall $bed $second
        $clock.Stop()

        $run.ExitCode | Should -Be 1
        $run.Lines[-1] | Should -BeExactly ('VOLMAR: ' + $script:Texts.Unconfirmed)
        $clock.Elapsed.TotalSeconds | Should -BeGreaterThan 32
        $start = (Read-VolmarRecord $bed 'launcher.jsonl')[0]
        (Get-Process -Id $start.pid -ErrorAction SilentlyContinue) | Should -Not -BeNullOrEmpty
        (Read-VolmarRecord $bed 'python.jsonl').Count | Should -Be 1
        $ticket = Read-VolmarJsonFile (Join-Path $bed.Home 'app-health.json')
        $ticket.nonce | Should -BeExactly $start.nonce
        Stop-VolmarLeftLaunchers $bed

        Clear-VolmarRecord $bed
        Set-Content -LiteralPath (Join-Path $bed.Record 'launcher-mode') -Value 'prove'
        $again = Invoke-VolmarInstall $bed $second
        $again.ExitCode | Should -Be 0
        (Read-VolmarRecord $bed 'launcher.jsonl')[0].nonce | Should -BeExactly $ticket.nonce
        Join-Path $bed.Home 'app-health.json' | Should -Not -Exist
        (Get-VolmarActive $bed).payloadSha256 | Should -BeExactly $second.Identity
    }

    It 'tries a failed rollback once more in the failure path and only warns' {
        $bed = $script:Bed
        (Invoke-VolmarInstall $bed (New-VolmarTestPayload $bed 1)).ExitCode | Should -Be 0
        Clear-VolmarRecord $bed
        $second = New-VolmarTestPayload $bed 2 -Launcher silent

        $run = Invoke-VolmarInstall $bed $second -Environment @{ VOLMAR_TEST_AFTER_UPDATE = 'damage-previous' }

        $run.ExitCode | Should -Be 1
        $run.Lines[-1] | Should -BeExactly ('VOLMAR: ' + $script:Texts.RollbackFailed)
        $run.Warnings | Should -Be @($script:Texts.RollbackUnconfirmed)
        (Read-VolmarRecord $bed 'python.jsonl').Count | Should -Be 3
        Join-Path $bed.Home 'app-health.json' | Should -Exist
        (Get-VolmarActive $bed).payloadSha256 | Should -BeExactly $second.Identity
    }

    It 'refuses a health ticket with an unusable nonce before any launcher starts, and rolls back' -ForEach @(
        @{ nonce = '"../../../outside"' }, @{ nonce = '"ABCDEF0123456789ABCDEF0123456789"' }, @{ nonce = '12345' }
    ) {
        $bed = $script:Bed
        $first = New-VolmarTestPayload $bed 1
        (Invoke-VolmarInstall $bed $first).ExitCode | Should -Be 0
        Clear-VolmarRecord $bed

        $run = Invoke-VolmarInstall $bed (New-VolmarTestPayload $bed 2) -Environment @{ VOLMAR_TEST_AFTER_UPDATE = 'nonce=' + $nonce }

        $run.ExitCode | Should -Be 1
        $run.Lines[-1] | Should -BeExactly ('VOLMAR: ' + $script:Texts.BadNonce)
        # Refused while the launcher mutex was still ours: no success line, no start.
        $run.Lines | Should -Not -Contain $script:Success
        Read-VolmarRecord $bed 'launches.jsonl' | Should -BeNullOrEmpty
        (Read-VolmarRecord $bed 'python.jsonl').Count | Should -Be 2
        (Get-VolmarActive $bed).payloadSha256 | Should -BeExactly $first.Identity
        Join-Path $bed.Home 'app-health.json' | Should -Not -Exist
    }

    It 'stops without changing anything: <case>' -ForEach @(
        @{ case = 'no manifest'; prepare = { param($b, $p) Remove-Item -LiteralPath (Join-Path $p.Path 'volmar-payload.json') }; environment = @{}; key = 'NoManifest'; mutexes = 0 }
        @{ case = 'empty LOCALAPPDATA'; prepare = {}; environment = @{ LOCALAPPDATA = ' ' }; key = 'NoLocalAppData'; mutexes = 0 }
        @{ case = 'relative LOCALAPPDATA'; prepare = {}; environment = @{ LOCALAPPDATA = 'Local' }; key = 'NoLocalAppData'; mutexes = 0 }
        @{ case = 'setup mutex held'; holder = 'Local\VOLMAR_Player_Setup'; prepare = {}; environment = @{}; key = 'SetupBusy'; mutexes = 1 }
        @{ case = 'launcher mutex held'; holder = 'Local\VOLMAR_Tervane_PlayerLauncher'; prepare = {}; environment = @{}; key = 'LauncherRunning'; mutexes = 2 }
        @{ case = 'setup mutex denied'; prepare = {}; environment = @{ VOLMAR_TEST_DENIED_MUTEX = 'Local\VOLMAR_Player_Setup' }; key = 'SetupBusy'; mutexes = 1 }
        @{ case = 'launcher mutex denied'; prepare = {}; environment = @{ VOLMAR_TEST_DENIED_MUTEX = 'Local\VOLMAR_Tervane_PlayerLauncher' }; key = 'LauncherRunning'; mutexes = 2 }
        @{ case = 'incomplete runtime'; prepare = { param($b, $p) Remove-Item -LiteralPath (Join-Path $b.Home 'bootstrap/python-3.13.7/python.exe') }; environment = @{}; literal = 'Незавершённая установка Python. Проверьте папку bootstrap перед восстановлением.'; mutexes = 2 }
        @{ case = 'older Windows'; prepare = {}; environment = @{ VOLMAR_TEST_OLD_WINDOWS = '1' }; literal = 'Требуется Windows 10/11 x64.'; mutexes = 2 }
    ) {
        $bed = $script:Bed
        $payload = New-VolmarTestPayload $bed 1
        & $prepare $bed $payload
        $before = ConvertTo-VolmarSnapshotText (Get-VolmarSnapshot $bed.Root)
        $holding = $null
        if ($holder) { $holding = Start-VolmarMutexHolder $bed $holder }
        try {
            $run = Invoke-VolmarInstall $bed $payload -Environment $environment
        }
        finally {
            if ($holding) { Stop-MutexHolder $holding }
        }

        $expected = if ($key) { $script:Texts[$key] } else { $literal }
        $run.ExitCode | Should -Be 1
        $run.Lines | Should -Be @('VOLMAR: ' + $expected)
        (Read-VolmarRecord $bed 'mutex.jsonl').Count | Should -Be $mutexes
        $after = ConvertTo-VolmarSnapshotText (Get-VolmarSnapshot $bed.Root)
        # Only the record of opened mutexes may have appeared.
        ($after -split "`n" | Where-Object { $_ -notlike 'record/mutex.jsonl *' }) -join "`n" | Should -BeExactly $before
    }

    It 'defers a failed release only in automatic mode and only for its own number: <case>' -ForEach @(
        @{ case = 'same number, automatic'; record = '{"sequence": 2, "payloadSha256": "0000"}'; automatic = '1'; deferred = $true }
        @{ case = 'lower number, automatic'; record = '{"sequence": 1, "payloadSha256": "0000"}'; automatic = '1'; deferred = $false }
        @{ case = 'same number, started by the user'; record = '{"sequence": 2, "payloadSha256": "0000"}'; automatic = $null; deferred = $false }
        @{ case = 'number as text'; record = '{"sequence": "2"}'; automatic = '1'; deferred = $false }
        @{ case = 'no number'; record = '{"payloadSha256": "0000"}'; automatic = '1'; deferred = $false }
    ) {
        $bed = $script:Bed
        # Written with a byte-order mark, which is accepted.
        [void][System.IO.Directory]::CreateDirectory($bed.Home)
        [System.IO.File]::WriteAllText((Join-Path $bed.Home 'launcher-update-failure.json'), $record, (New-Object System.Text.UTF8Encoding($true)))
        # A run that gets past the deferral stops at the setup mutex held here.
        $holding = Start-VolmarMutexHolder $bed 'Local\VOLMAR_Player_Setup'
        try {
            $run = Invoke-VolmarInstall $bed (New-VolmarTestPayload $bed 2) -Environment @{ VOLMAR_AUTOMATIC_UPDATE = $automatic }
        }
        finally {
            Stop-MutexHolder $holding
        }

        $run.ExitCode | Should -Be 1
        $expected = if ($deferred) { $script:Texts.Deferred } else { $script:Texts.SetupBusy }
        $run.Lines | Should -Be @('VOLMAR: ' + $expected)
    }

    It 'takes a mutex abandoned by a process that ended while holding it' {
        $bed = $script:Bed
        $holder = Start-VolmarMutexHolder $bed 'Local\VOLMAR_Player_Setup' -Abandon
        $holder.Dispose()

        $run = Invoke-VolmarInstall $bed (New-VolmarTestPayload $bed 1)

        $run.ExitCode | Should -Be 0
        $run.Lines[-1] | Should -BeExactly $script:Success
    }

    It 'rolls back a ticket left by an interrupted run when the update step fails' {
        $bed = $script:Bed
        $first = New-VolmarTestPayload $bed 1
        (Invoke-VolmarInstall $bed $first).ExitCode | Should -Be 0
        $interrupted = Invoke-VolmarInstall $bed (New-VolmarTestPayload $bed 2) -Environment @{ VOLMAR_TEST_KILL = 'after-update' }
        $interrupted.ExitCode | Should -Not -Be 0
        Join-Path $bed.Home 'app-health.json' | Should -Exist
        Clear-VolmarRecord $bed

        # The same number with other content: the engine refuses it.
        $run = Invoke-VolmarInstall $bed (New-VolmarTestPayload $bed 2 -Tag 'changed')

        $run.ExitCode | Should -Be 1
        $run.Lines[-1] | Should -BeExactly ('VOLMAR: ' + $script:Texts.UpdateFailed)
        $run.Errors | Should -Match 'VOLMAR: '
        $run.Warnings | Should -BeNullOrEmpty
        (Read-VolmarRecord $bed 'python.jsonl').Count | Should -Be 2
        (Get-VolmarActive $bed).payloadSha256 | Should -BeExactly $first.Identity
        Join-Path $bed.Home 'app-health.json' | Should -Not -Exist
    }

    It 'fails after the update and restores the earlier release: <case>' -ForEach @(
        @{ case = 'launcher gone after the update'; key = 'LauncherMissing'; after = 'remove-launcher'; prepare = { } }
        @{ case = 'linked uninstaller folder'; key = 'UninstallerLink'; prepare = { param($b) $t = Join-Path $b.Root 'elsewhere'; [void](New-Item -ItemType Directory $t); Remove-Item -Recurse -LiteralPath (Join-Path $b.Home 'uninstaller'); [void](New-Item -ItemType SymbolicLink -Path (Join-Path $b.Home 'uninstaller') -Target $t) } }
        @{ case = 'linked uninstaller file'; key = 'UninstallerFileLink'; prepare = { param($b) $f = Join-Path $b.Home 'uninstaller/app_update.py'; Remove-Item -LiteralPath $f; [void](New-Item -ItemType SymbolicLink -Path $f -Target (Join-Path $b.Root 'elsewhere.py')) } }
        @{ case = 'entry of another folder'; key = 'ForeignEntry'; prepare = { param($b) $e = Read-VolmarJsonFile (Join-Path $b.Record 'registry.json'); ($e.Values | Where-Object Name -eq 'InstallLocation').Value = 'C:\Games\Other'; $e | ConvertTo-Json -Depth 5 | Set-Content (Join-Path $b.Record 'registry.json') } }
        @{ case = 'entry without a location'; key = 'ForeignEntry'; prepare = { param($b) $e = Read-VolmarJsonFile (Join-Path $b.Record 'registry.json'); $e.Values = @($e.Values | Where-Object Name -ne 'InstallLocation'); $e | ConvertTo-Json -Depth 5 | Set-Content (Join-Path $b.Record 'registry.json') } }
    ) {
        $bed = $script:Bed
        $first = New-VolmarTestPayload $bed 1
        (Invoke-VolmarInstall $bed $first).ExitCode | Should -Be 0
        & $prepare $bed
        Clear-VolmarRecord $bed

        $run = Invoke-VolmarInstall $bed (New-VolmarTestPayload $bed 2) -Environment @{ VOLMAR_TEST_AFTER_UPDATE = $after }

        $run.ExitCode | Should -Be 1
        $run.Lines[-1] | Should -BeExactly ('VOLMAR: ' + $script:Texts[$key])
        $run.Warnings | Should -BeNullOrEmpty
        Read-VolmarRecord $bed 'launches.jsonl' | Should -BeNullOrEmpty
        (Read-VolmarRecord $bed 'python.jsonl').Count | Should -Be 2
        (Get-VolmarActive $bed).payloadSha256 | Should -BeExactly $first.Identity
        Join-Path $bed.Home 'app-health.json' | Should -Not -Exist
        Read-VolmarRecord $bed 'registry-writes.jsonl' | Should -BeNullOrEmpty
    }

    It 'treats shell integration as optional: <case>' -ForEach @(
        @{ case = 'switched off by policy'; environment = @{ VOLMAR_SKIP_SHELL_INTEGRATION = '1' }; shortcuts = @(); entry = $false; warnings = @() }
        @{ case = 'no Windows Script Host'; environment = @{ VOLMAR_TEST_NO_SCRIPT_HOST = '1' }; shortcuts = @(); entry = $true; warnings = @('VOLMAR SHORTCUT WARNING (shell): Windows Script Host is disabled on this machine.') }
        @{ case = 'no desktop folder'; environment = @{ VOLMAR_TEST_DESKTOP = '' }; shortcuts = @('VOLMAR/VOLMAR Tervane.lnk', 'VOLMAR/Uninstall VOLMAR.lnk'); entry = $true; warnings = @() }
    ) {
        $bed = $script:Bed
        $run = Invoke-VolmarInstall $bed (New-VolmarTestPayload $bed 1) -Environment $environment

        $run.ExitCode | Should -Be 0
        $run.Warnings | Should -Be $warnings
        $made = @((Read-VolmarRecord $bed 'shortcuts.jsonl') | ForEach-Object { [System.IO.Path]::GetRelativePath($bed.Programs, $_.FullName) })
        $made | Should -Be $shortcuts
        [System.IO.File]::Exists((Join-Path $bed.Record 'registry.json')) | Should -Be $entry
        # Written whatever the policy.
        Join-Path $bed.Home 'Launch-VOLMAR.vbs' | Should -Exist
        Join-Path $bed.Home 'uninstaller/Uninstall-Player.ps1' | Should -Exist
    }
}
