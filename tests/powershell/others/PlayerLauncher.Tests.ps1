# The launcher's script entry for game actions, run from the installed release's
# launcher folder, with the game engine of that release on the home's runtime.

BeforeAll {
    . (Join-Path $PSScriptRoot 'ScriptRuns.ps1')

    function New-LauncherMachine {
        param([switch]$NoPython)
        $root = New-RunFolder
        $m = @{ Root = $root }
        $m.LocalAppData = Join-Path $root 'Профиль Игрока/AppData Local'
        $m.Home = Join-Path $m.LocalAppData 'VOLMAR-Tervane'
        $m.Release = New-InstalledHome -LocalAppData $m.LocalAppData -Work (Join-Path $root 'work') -NoPython:$NoPython
        $m.Script = [System.IO.Path]::Combine($m.Home, 'app', 'launcher', 'PlayerLauncher.ps1')
        $m.Engine = [System.IO.Path]::Combine($m.Home, 'app', 'installer', 'client_engine.py')
        $m.PythonLog = Join-Path $root 'python.log'
        $m.Environment = @{ LOCALAPPDATA = $m.LocalAppData; VOLMAR_TEST_PYTHON_LOG = $m.PythonLog }
        return $m
    }

    function Invoke-Launcher($m, [string[]]$Arguments = @(), [hashtable]$Extra = @{}) {
        $environment = @{} + $m.Environment
        foreach ($key in $Extra.Keys) {
            $environment[$key] = $Extra[$key]
        }
        return (Invoke-PayloadScript -Path $m.Script -Arguments $Arguments -Environment $environment -NonInteractive)
    }
}

Describe 'PlayerLauncher.ps1' {
    It 'action <Action>: the engine''s line and status <Status> pass through' -ForEach @(
        @{ Action = $null; Status = 0; Line = '"state": "no-game"' }
        @{ Action = 'install'; Status = 1; Line = 'VOLMAR: В этой сборке VOLMAR игра не настроена.' }
        @{ Action = 'launch'; Status = 1; Line = 'VOLMAR: В этой сборке VOLMAR игра не настроена.' }
    ) {
        $m = New-LauncherMachine
        $arguments = @()
        if ($null -ne $Action) {
            $arguments = @('-Action', $Action)
        }

        $run = Invoke-Launcher $m -Arguments $arguments

        $run.ExitCode | Should -Be $Status
        $run.Error + $run.Output | Should -Match ([regex]::Escape($Line))
        $calls = Get-PythonCalls $m.PythonLog
        $calls.Count | Should -Be 1
        $expectedAction = $Action
        if ($null -eq $expectedAction) {
            $expectedAction = 'status'
        }
        $calls[0] | Should -Be @('-X', 'utf8', $m.Engine, '--home', $m.Home, $expectedAction)
        if ($Status -eq 0) {
            $result = $run.Lines[-1] | ConvertFrom-Json
            $result.sequence | Should -Be $m.Release.sequence
            $result.gameConfigured | Should -BeFalse
        }
    }

    It 'an engine that fails with status 7 and error lines: both reach the caller, also when it captures them' {
        $m = New-LauncherMachine
        Copy-Item -LiteralPath (Join-Path $script:Doubles 'engine.py') -Destination $m.Engine -Force

        $run = Invoke-Launcher $m -Extra @{ VOLMAR_TEST_ENGINE_STATUS = 7 }
        $run.ExitCode | Should -Be 7
        $run.Lines | Should -Contain '{"engine": "stand-in", "arguments": 3}'
        $run.Error | Should -Match 'VOLMAR: сбой движка 7'

        # A host that takes everything the script writes, error stream included.
        $capture = Join-Path $m.Root 'capture.ps1'
        [System.IO.File]::WriteAllText($capture, @"
`$all = & '$($m.Script -replace "'", "''")' 2>&1
`$status = `$LASTEXITCODE
foreach (`$item in `$all) { [Console]::Out.WriteLine('captured: ' + `$item.ToString()) }
exit `$status
"@)
        $captured = Invoke-PayloadScript -Path $capture -Environment (@{ VOLMAR_TEST_ENGINE_STATUS = 7 } + $m.Environment) -NonInteractive
        $captured.ExitCode | Should -Be 7
        $captured.Lines | Should -Contain 'captured: VOLMAR: сбой движка 7'
        $captured.Lines | Should -Contain 'captured: {"engine": "stand-in", "arguments": 3}'
    }

    It 'stops with <Name>' -ForEach @(
        @{ Name = 'no LOCALAPPDATA'; Case = 'profile'; Line = 'VOLMAR: Не найдена папка LOCALAPPDATA пользователя.' }
        @{ Name = 'no runtime'; Case = 'python'; Line = 'VOLMAR: Python установки отсутствует. Повторите установку VOLMAR.' }
        @{ Name = 'no game engine'; Case = 'engine'; Line = 'VOLMAR: Игровой модуль VOLMAR отсутствует. Повторите установку VOLMAR.' }
    ) {
        $m = New-LauncherMachine -NoPython:($Case -eq 'python')
        $extra = @{}
        if ($Case -eq 'profile') {
            $extra.LOCALAPPDATA = $null
        }
        if ($Case -eq 'engine') {
            Remove-Item -LiteralPath $m.Engine
        }

        $run = Invoke-Launcher $m -Extra $extra

        $run.ExitCode | Should -Be 1
        $run.Lines | Should -Be @($Line)
        (Get-PythonCalls $m.PythonLog).Count | Should -Be 0
    }
}
