# The game-client installation script, run from the installed release's
# installer folder as the launcher runs it, with the runtime bootstrap and the
# game engine of that release.

BeforeAll {
    . (Join-Path $PSScriptRoot 'ScriptRuns.ps1')

    function New-ClientMachine {
        $root = New-RunFolder
        $m = @{ Root = $root }
        $m.LocalAppData = Join-Path $root 'Профиль Игрока/AppData Local'
        $m.Home = Join-Path $m.LocalAppData 'VOLMAR-Tervane'
        $m.Release = New-InstalledHome -LocalAppData $m.LocalAppData -Work (Join-Path $root 'work')
        $m.Script = [System.IO.Path]::Combine($m.Home, 'app', 'installer', 'Install-Client.ps1')
        $m.Engine = [System.IO.Path]::Combine($m.Home, 'app', 'installer', 'client_engine.py')
        $m.PythonLog = Join-Path $root 'python.log'
        $m.Environment = @{
            LOCALAPPDATA           = $m.LocalAppData
            VOLMAR_TEST_PYTHON_LOG = $m.PythonLog
        }
        return $m
    }

    function Invoke-ClientScript($m, [hashtable]$Extra = @{}) {
        $environment = @{} + $m.Environment
        foreach ($key in $Extra.Keys) {
            $environment[$key] = $Extra[$key]
        }
        return (Invoke-PayloadScript -StandIn (Join-Path $script:Doubles 'client-boundary.ps1') -Path $m.Script -Environment $environment -NonInteractive)
    }
}

Describe 'Install-Client.ps1' {
    It 'runs the release''s engine on the home''s runtime and passes its refusal and status through' {
        $m = New-ClientMachine

        $run = Invoke-ClientScript $m

        $run.ExitCode | Should -Be 1
        $run.Error + $run.Output | Should -Match ([regex]::Escape('VOLMAR: В этой сборке VOLMAR игра не настроена.'))
        $calls = Get-PythonCalls $m.PythonLog
        $calls.Count | Should -Be 1
        $calls[0] | Should -Be @('-X', 'utf8', $m.Engine, '--home', $m.Home, 'install')
    }

    It 'ends with the engine''s own status <Status> and lets both of its lines through' -ForEach @(
        @{ Status = 0 }
        @{ Status = 7 }
    ) {
        $m = New-ClientMachine
        Copy-Item -LiteralPath (Join-Path $script:Doubles 'engine.py') -Destination $m.Engine -Force

        $run = Invoke-ClientScript $m -Extra @{ VOLMAR_TEST_ENGINE_STATUS = $Status }

        $run.ExitCode | Should -Be $Status
        $run.Lines | Should -Contain '{"engine": "stand-in", "arguments": 3}'
        $run.Error + $run.Output | Should -Match ('VOLMAR: сбой движка ' + $Status)
    }

    It 'refuses while the setup mutex is <Name>, without running the engine' -ForEach @(
        @{ Name = 'held by another process'; How = 'held' }
        @{ Name = 'not to be opened from here'; How = 'denied' }
    ) {
        $m = New-ClientMachine
        $extra = @{}
        $run = Invoke-WithMutexUnavailable -Name 'Local\VOLMAR_Player_Setup' -How $How -Environment $extra -Run {
            Invoke-ClientScript $m -Extra $extra
        }

        $run.ExitCode | Should -Be 1
        $run.Lines | Should -Be @('VOLMAR: Другой установщик VOLMAR уже запущен.')
        $run.Error | Should -BeNullOrEmpty
        (Get-PythonCalls $m.PythonLog).Count | Should -Be 0
    }

    It 'refuses a LOCALAPPDATA that is <Name>' -ForEach @(
        @{ Name = 'unset'; Value = $null }
        @{ Name = 'relative'; Value = 'AppData/Local' }
    ) {
        $m = New-ClientMachine

        $run = Invoke-ClientScript $m -Extra @{ LOCALAPPDATA = $Value }

        $run.ExitCode | Should -Be 1
        $run.Lines | Should -Be @('VOLMAR: Папка LOCALAPPDATA не задана. Установка невозможна.')
        (Get-PythonCalls $m.PythonLog).Count | Should -Be 0
    }
}
