# The uninstaller, run from the home's uninstaller folder as its shortcut runs it,
# with the real removal engine on a home that the real update engine installed.

BeforeAll {
    . (Join-Path $PSScriptRoot 'ScriptRuns.ps1')

    $script:Text = @{
        Notice          = 'Будут удалены файлы лаунчера. Миры, настройки, моды игры и личные файлы сохранятся.'
        Prompt          = 'Для удаления напишите УДАЛИТЬ: '
        SetupBusy       = 'VOLMAR: Другая установка или удаление VOLMAR уже выполняется.'
        LauncherRunning = 'VOLMAR: Закройте VOLMAR Launcher перед удалением.'
        NoPython        = 'VOLMAR: Python установки отсутствует. Восстановите пакет перед удалением.'
        EngineFailed    = 'VOLMAR: Удаление прервано. Повторите этот же деинсталлятор; данные игры сохранены.'
        Done            = 'Лаунчер удалён. Игровые данные и файлы для повторной установки сохранены.'
        NoLocalAppData  = 'VOLMAR: Папка LOCALAPPDATA не задана. Удаление невозможно.'
    }
    $script:EntryKey = 'Software\Microsoft\Windows\CurrentVersion\Uninstall\VOLMARTervane'

    # A machine for one test: a profile path with Cyrillic letters and spaces, an
    # installed home, the Windows folder, the shell folders and the entry.
    function New-Machine {
        param([switch]$NoPython)
        $root = New-RunFolder
        $m = [ordered]@{}
        $m.Root = $root
        $m.LocalAppData = Join-Path $root 'Профиль Игрока/AppData Local'
        $m.Home = Join-Path $m.LocalAppData 'VOLMAR-Tervane'
        $m.Release = New-InstalledHome -LocalAppData $m.LocalAppData -Work (Join-Path $root 'work') -NoPython:$NoPython
        $m.Windows = Join-Path $root 'Windows'
        $m.Desktop = Join-Path $root 'Desktop'
        $m.Programs = Join-Path $root 'Programs'
        $m.StartMenu = Join-Path $m.Programs 'VOLMAR'
        [void](New-Item -ItemType Directory -Path $m.Desktop, $m.StartMenu)
        $m.Registry = Join-Path $root 'entry.json'
        $m.Record = Join-Path $root 'boundary.log'
        $m.PythonLog = Join-Path $root 'python.log'
        $m.Script = [System.IO.Path]::Combine($m.Home, 'uninstaller', 'Uninstall-Player.ps1')
        $m.WScript = [System.IO.Path]::Combine($m.Windows, 'System32', 'wscript.exe')
        $m.PowerShell = [System.IO.Path]::Combine($m.Windows, 'System32', 'WindowsPowerShell', 'v1.0', 'powershell.exe')
        $m.Helper = Join-Path $m.Home 'Launch-VOLMAR.vbs'
        $m.Launcher = [System.IO.Path]::Combine($m.Home, 'app', 'launcher', 'VOLMAR-Launcher.exe')
        $m.Environment = @{
            LOCALAPPDATA            = $m.LocalAppData
            WINDIR                  = $m.Windows
            VOLMAR_TEST_RECORD      = $m.Record
            VOLMAR_TEST_DESKTOP     = $m.Desktop
            VOLMAR_TEST_PROGRAMS    = $m.Programs
            VOLMAR_TEST_REGISTRY    = $m.Registry
            VOLMAR_TEST_PYTHON_LOG  = $m.PythonLog
        }
        Set-Entry $m @{ DisplayName = 'VOLMAR Tervane'; InstallLocation = $m.Home }
        return $m
    }

    function Set-Entry($Machine, $Values) {
        [System.IO.File]::WriteAllText($Machine.Registry, ($Values | ConvertTo-Json))
    }

    function Set-Shortcut([string]$Path, [string]$Target, [string]$Arguments) {
        [System.IO.File]::WriteAllText($Path, (@{ TargetPath = $Target; Arguments = $Arguments } | ConvertTo-Json))
    }

    # The shortcuts that the installation procedure makes, current and earlier forms.
    function Add-OurShortcuts($m) {
        Set-Shortcut (Join-Path $m.Desktop 'VOLMAR Tervane.lnk') $m.WScript ('"' + $m.Helper + '"')
        Set-Shortcut (Join-Path $m.StartMenu 'VOLMAR Tervane.lnk') $m.Launcher ''
        Set-Shortcut (Join-Path $m.StartMenu 'Uninstall VOLMAR.lnk') $m.PowerShell ('-NoProfile -ExecutionPolicy RemoteSigned -File "' + $m.Script + '"')
        Set-Shortcut (Join-Path $m.StartMenu 'Удалить VOLMAR.lnk') $m.PowerShell ('-NoProfile -File "' + $m.Script + '"')
    }

    function Invoke-Uninstaller($m, [string[]]$Arguments = @(), $InputText = "УДАЛИТЬ`n", [hashtable]$Extra = @{}) {
        $environment = @{} + $m.Environment
        foreach ($key in $Extra.Keys) {
            $environment[$key] = $Extra[$key]
        }
        return (Invoke-PayloadScript -StandIn (Join-Path $script:Doubles 'uninstall-boundary.ps1') -Path $m.Script -Arguments $Arguments -Environment $environment -InputText $InputText)
    }

    function Get-Record($m) {
        if (-not (Test-Path -LiteralPath $m.Record)) {
            return @()
        }
        return @(Get-Content -LiteralPath $m.Record -Encoding utf8)
    }

    # The home, the shell folders and the entry (the doubles' records aside).
    function Get-MachineState($m) {
        $state = @{}
        foreach ($folder in $m.LocalAppData, $m.Desktop, $m.Programs) {
            $tree = Get-TreeState $folder
            foreach ($key in $tree.Keys) {
                $state[(Join-Path $folder $key)] = $tree[$key]
            }
        }
        if (Test-Path -LiteralPath $m.Registry) {
            $state['entry'] = (Get-FileHash -LiteralPath $m.Registry).Hash
        }
        return $state
    }
}

Describe 'Uninstall-Player.ps1' {
    Context 'confirmation' {
        It 'ends with status 0 and changes nothing when the typed line is <Name>' -ForEach @(
            @{ Name = 'lower case'; Typed = "удалить`n" }
            @{ Name = 'a space before'; Typed = " УДАЛИТЬ`n" }
            @{ Name = 'a space after'; Typed = "УДАЛИТЬ `n" }
            @{ Name = 'another word'; Typed = "да`n" }
            @{ Name = 'empty'; Typed = "`n" }
            @{ Name = 'no line at all'; Typed = '' }
        ) {
            $m = New-Machine
            Add-OurShortcuts $m
            $before = Get-MachineState $m

            $run = Invoke-Uninstaller $m -InputText $Typed

            $run.ExitCode | Should -Be 0
            $run.Lines[0] | Should -Be $Text.Notice
            $run.Output | Should -Match ([regex]::Escape($Text.Prompt))
            $run.Output | Should -Not -Match 'VOLMAR:'
            $run.Output | Should -Not -Match ([regex]::Escape($Text.Done))
            Compare-TreeState $before (Get-MachineState $m) | Should -BeNullOrEmpty
        }
    }

    Context 'full cycle' {
        It 'removes the release, its shortcuts and its entry, keeps the player''s data, and a second run succeeds again' {
            $m = New-Machine
            Add-OurShortcuts $m
            $other = Join-Path $m.Desktop 'Мой ярлык.lnk'
            Set-Shortcut $other $m.Launcher ''
            $player = $m.Release.player

            $run = Invoke-Uninstaller $m

            $run.ExitCode | Should -Be 0 -Because $run.Output
            $run.Lines[-1] | Should -Be $Text.Done
            $run.Lines | Should -Contain '{"state": "uninstalled", "gameDataRemoved": false, "untrackedAppFilesRetained": false}'
            # Exactly the engine command, one argument each, spaces and all.
            $calls = Get-PythonCalls $m.PythonLog
            $calls.Count | Should -Be 1
            $calls[0] | Should -Be @('-X', 'utf8', [System.IO.Path]::Combine($m.Home, 'uninstaller', 'app_remove.py'), '--home', $m.Home, '--apply')

            Join-Path $m.Home 'app' | Should -Not -Exist
            Join-Path $m.Home 'active-app.json' | Should -Not -Exist
            $receipt = Get-Content -Raw -LiteralPath (Join-Path $m.Home 'uninstall-receipt.json') | ConvertFrom-Json
            $receipt.gameDataRemoved | Should -BeFalse
            $receipt.payloadSha256 | Should -Be $m.Release.identity
            foreach ($key in $player.PSObject.Properties.Name) {
                $path = Join-Path $m.Home $key
                [System.Convert]::ToHexString([System.IO.File]::ReadAllBytes($path)).ToLowerInvariant() | Should -Be $player.$key -Because $key
            }
            foreach ($name in 'app_remove.py', 'app_update.py', 'Uninstall-Player.ps1') {
                [System.IO.Path]::Combine($m.Home, 'uninstaller', $name) | Should -Exist
            }
            [System.IO.Path]::Combine($m.Home, 'bootstrap', 'python-3.13.7', 'python.exe') | Should -Exist

            @(Get-ChildItem -LiteralPath $m.StartMenu).Count | Should -Be 0
            $m.StartMenu | Should -Exist
            @(Get-ChildItem -LiteralPath $m.Desktop | ForEach-Object Name) | Should -Be @('Мой ярлык.lnk')
            $m.Registry | Should -Not -Exist
            Get-Record $m | Should -Contain ('entry removed ' + $EntryKey)

            $again = Invoke-Uninstaller $m -Arguments @('-ConfirmRemoval') -InputText $null
            $again.ExitCode | Should -Be 0
            $again.Lines[0] | Should -Not -Be $Text.Notice
            $again.Lines | Should -Contain '{"state": "uninstalled", "alreadyRemoved": true, "gameDataRemoved": false}'
            $again.Lines[-1] | Should -Be $Text.Done
        }
    }

    Context 'shortcuts and the entry go only when they are ours' {
        It '<Name>' -ForEach @(
            @{ Name = 'legacy launch shortcut on the desktop: removed'; Folder = 'Desktop'; File = 'VOLMAR Tervane.lnk'; Target = 'WScript'; Arguments = '"{helper}"'; Removed = $true }
            @{ Name = 'launch target in other letter case: removed'; Folder = 'Desktop'; File = 'VOLMAR Tervane.lnk'; Target = 'WScriptUpper'; Arguments = '"{helper}"'; Removed = $true }
            @{ Name = 'helper path without quotes: kept'; Folder = 'Desktop'; File = 'VOLMAR Tervane.lnk'; Target = 'WScript'; Arguments = '{helper}'; Removed = $false }
            @{ Name = 'helper path in other letter case: kept'; Folder = 'Desktop'; File = 'VOLMAR Tervane.lnk'; Target = 'WScript'; Arguments = '"{helperUpper}"'; Removed = $false }
            @{ Name = 'native launch shortcut in the Start menu: removed'; Folder = 'StartMenu'; File = 'VOLMAR Tervane.lnk'; Target = 'Launcher'; Arguments = ''; Removed = $true }
            @{ Name = 'native launcher with arguments: kept'; Folder = 'StartMenu'; File = 'VOLMAR Tervane.lnk'; Target = 'Launcher'; Arguments = '--safe'; Removed = $false }
            @{ Name = 'launch shortcut the user pointed elsewhere: kept'; Folder = 'Desktop'; File = 'VOLMAR Tervane.lnk'; Target = 'Other'; Arguments = ''; Removed = $false }
            @{ Name = 'uninstall shortcut, arguments in other letter case: removed'; Folder = 'StartMenu'; File = 'Uninstall VOLMAR.lnk'; Target = 'PowerShell'; Arguments = '-noprofile -executionpolicy remotesigned -file "{script}"'; Removed = $true }
            @{ Name = 'Russian uninstall shortcut, earlier arguments: removed'; Folder = 'StartMenu'; File = 'Удалить VOLMAR.lnk'; Target = 'PowerShell'; Arguments = '-NoProfile -File "{script}"'; Removed = $true }
            @{ Name = 'uninstall shortcut for another script: kept'; Folder = 'StartMenu'; File = 'Uninstall VOLMAR.lnk'; Target = 'PowerShell'; Arguments = '-NoProfile -File "{other}"'; Removed = $false }
            @{ Name = 'uninstall shortcut on the desktop: not looked at'; Folder = 'Desktop'; File = 'Uninstall VOLMAR.lnk'; Target = 'PowerShell'; Arguments = '-NoProfile -File "{script}"'; Removed = $false }
        ) {
            $m = New-Machine
            $targets = @{
                WScript = $m.WScript; WScriptUpper = $m.WScript.ToUpperInvariant(); Launcher = $m.Launcher
                PowerShell = $m.PowerShell; Other = (Join-Path $m.Windows 'notepad.exe')
            }
            $text = $Arguments.Replace('{helper}', $m.Helper).Replace('{helperUpper}', $m.Helper.ToUpperInvariant()).
                Replace('{script}', $m.Script).Replace('{other}', (Join-Path $m.Root 'other.ps1'))
            $path = Join-Path $m[$Folder] $File
            Set-Shortcut $path $targets[$Target] $text

            $run = Invoke-Uninstaller $m -Arguments @('-ConfirmRemoval') -InputText $null

            $run.ExitCode | Should -Be 0 -Because $run.Output
            Test-Path -LiteralPath $path | Should -Be (-not $Removed)
        }

        It 'the entry: <Name>' -ForEach @(
            @{ Name = 'this home in other letter case: removed'; Values = @{ InstallLocation = '{homeUpper}' }; Removed = $true }
            @{ Name = 'another folder: kept'; Values = @{ InstallLocation = '{other}' }; Removed = $false }
            @{ Name = 'this home with a trailing separator: kept'; Values = @{ InstallLocation = '{home}/' }; Removed = $false }
            @{ Name = 'no location: kept'; Values = @{ DisplayName = 'VOLMAR Tervane' }; Removed = $false }
            @{ Name = 'a number as location: kept'; Values = @{ InstallLocation = 7 }; Removed = $false }
            @{ Name = 'a list that holds only this home: kept'; Values = @{ InstallLocation = @('{home}') }; Removed = $false }
        ) {
            $m = New-Machine
            $entry = @{}
            foreach ($key in $Values.Keys) {
                $value = $Values[$key]
                if ($value -is [string]) {
                    $value = $value.Replace('{homeUpper}', $m.Home.ToUpperInvariant()).Replace('{home}', $m.Home).Replace('{other}', (Join-Path $m.Root 'Другая/VOLMAR-Tervane'))
                }
                elseif ($value -is [array]) {
                    $value = @($value | ForEach-Object { $_.Replace('{home}', $m.Home) })
                }
                $entry[$key] = $value
            }
            Set-Entry $m $entry

            $run = Invoke-Uninstaller $m -Arguments @('-ConfirmRemoval') -InputText $null

            $run.ExitCode | Should -Be 0 -Because $run.Output
            $run.Lines[-1] | Should -Be $Text.Done
            Test-Path -LiteralPath $m.Registry | Should -Be (-not $Removed)
            (Get-Record $m) -contains ('entry removed ' + $EntryKey) | Should -Be $Removed
        }

        It 'a shell object that cannot be made is a warning; the removal and the entry still complete' {
            $m = New-Machine
            Add-OurShortcuts $m

            $run = Invoke-Uninstaller $m -Arguments @('-ConfirmRemoval') -InputText $null -Extra @{ VOLMAR_TEST_SHELL_FAILS = 'Класс не зарегистрирован' }

            $run.ExitCode | Should -Be 0
            $run.Output | Should -Match ([regex]::Escape('WARNING: VOLMAR SHORTCUT WARNING (uninstall cleanup): Класс не зарегистрирован'))
            $run.Lines[-1] | Should -Be $Text.Done
            @(Get-ChildItem -LiteralPath $m.StartMenu).Count | Should -Be 3
            $m.Registry | Should -Not -Exist
            Join-Path $m.Home 'app' | Should -Not -Exist
        }

        It 'an entry that cannot be deleted fails the run after the files went; a repeated run ends the job' {
            $m = New-Machine

            $run = Invoke-Uninstaller $m -Arguments @('-ConfirmRemoval') -InputText $null -Extra @{ VOLMAR_TEST_REGISTRY_DENIED = 'Requested registry access is not allowed.' }

            $run.ExitCode | Should -Be 1
            $run.Lines[-1] | Should -Be 'VOLMAR: Requested registry access is not allowed.'
            $run.Output | Should -Not -Match ([regex]::Escape($Text.Done))
            Join-Path $m.Home 'app' | Should -Not -Exist
            $m.Registry | Should -Exist

            $again = Invoke-Uninstaller $m -Arguments @('-ConfirmRemoval') -InputText $null
            $again.ExitCode | Should -Be 0
            $m.Registry | Should -Not -Exist
        }
    }

    Context 'refusals before anything is touched' {
        It 'the manifest changed by hand: the engine''s line, then the engine failure' {
            $m = New-Machine
            Add-OurShortcuts $m
            $manifest = [System.IO.Path]::Combine($m.Home, 'app', 'volmar-payload.json')
            [System.IO.File]::AppendAllText($manifest, ' ')
            $before = Get-MachineState $m

            $run = Invoke-Uninstaller $m

            $run.ExitCode | Should -Be 1
            $run.Error + $run.Output | Should -Match ([regex]::Escape('VOLMAR: Манифест изменён. Сначала восстановите лаунчер проверенным пакетом.'))
            $run.Lines[-1] | Should -Be $Text.EngineFailed
            (Get-PythonCalls $m.PythonLog).Count | Should -Be 1
            Compare-TreeState $before (Get-MachineState $m) | Should -BeNullOrEmpty
        }

        It 'no interpreter in the home' {
            $m = New-Machine -NoPython
            Add-OurShortcuts $m
            $before = Get-MachineState $m

            $run = Invoke-Uninstaller $m

            $run.ExitCode | Should -Be 1
            $run.Lines[-1] | Should -Be $Text.NoPython
            Compare-TreeState $before (Get-MachineState $m) | Should -BeNullOrEmpty
        }

        It 'an interpreter that cannot start (<Name>) ends as an engine failure, not with PowerShell''s text' -ForEach @(
            @{ Name = 'not a program'; Content = 'MZ this is no program'; Mode = 'u+x' }
            @{ Name = 'not executable'; Content = "#!/bin/sh`nexit 0`n"; Mode = 'a-x' }
        ) {
            $m = New-Machine
            $python = [System.IO.Path]::Combine($m.Home, 'bootstrap', 'python-3.13.7', 'python.exe')
            [System.IO.File]::WriteAllText($python, $Content)
            & chmod $Mode $python
            $before = Get-MachineState $m

            $run = Invoke-Uninstaller $m -Arguments @('-ConfirmRemoval') -InputText $null

            $run.ExitCode | Should -Be 1
            $run.Lines | Should -Be @($Text.EngineFailed)
            $run.Error | Should -BeNullOrEmpty
            Compare-TreeState $before (Get-MachineState $m) | Should -BeNullOrEmpty
        }

        It '<Name>' -ForEach @(
            @{ Name = 'setup mutex held by another process'; Mutex = 'Local\VOLMAR_Player_Setup'; How = 'held'; Expected = 'SetupBusy' }
            @{ Name = 'launcher mutex held by another process'; Mutex = 'Local\VOLMAR_Tervane_PlayerLauncher'; How = 'held'; Expected = 'LauncherRunning' }
            @{ Name = 'setup mutex that may not be opened'; Mutex = 'Local\VOLMAR_Player_Setup'; How = 'denied'; Expected = 'SetupBusy' }
            @{ Name = 'launcher mutex that may not be opened (launcher run as administrator)'; Mutex = 'Local\VOLMAR_Tervane_PlayerLauncher'; How = 'denied'; Expected = 'LauncherRunning' }
        ) {
            $m = New-Machine
            Add-OurShortcuts $m
            $before = Get-MachineState $m
            $extra = @{}
            $run = Invoke-WithMutexUnavailable -Name $Mutex -How $How -Environment $extra -Run {
                Invoke-Uninstaller $m -Extra $extra
            }

            $run.ExitCode | Should -Be 1
            $run.Lines[-1] | Should -Be $Text[$Expected]
            $run.Error | Should -BeNullOrEmpty
            (Get-PythonCalls $m.PythonLog).Count | Should -Be 0
            Compare-TreeState $before (Get-MachineState $m) | Should -BeNullOrEmpty
        }

        It 'a mutex whose owner died holding it counts as acquired' {
            $m = New-Machine
            Start-MutexHolder 'Local\VOLMAR_Tervane_PlayerLauncher' -Abandon | ForEach-Object { $_.Dispose() }

            $run = Invoke-Uninstaller $m -Arguments @('-ConfirmRemoval') -InputText $null

            $run.ExitCode | Should -Be 0 -Because $run.Output
            $run.Lines[-1] | Should -Be $Text.Done
        }

        It 'LOCALAPPDATA <Name>' -ForEach @(
            @{ Name = 'unset'; Value = $null }
            @{ Name = 'blank'; Value = ' ' }
            @{ Name = 'relative'; Value = 'AppData/Local' }
        ) {
            $m = New-Machine
            $before = Get-MachineState $m

            $run = Invoke-Uninstaller $m -Arguments @('-ConfirmRemoval') -InputText $null -Extra @{ LOCALAPPDATA = $Value }

            $run.ExitCode | Should -Be 1
            $run.Lines[-1] | Should -Be $Text.NoLocalAppData
            Compare-TreeState $before (Get-MachineState $m) | Should -BeNullOrEmpty
        }
    }
}
