# The setup script as the setup program starts it, with its window played by a
# stand-in that drives the script's own handlers, its real worker file, and a
# stand-in installation procedure; and the worker's entry function on its own.

BeforeAll {
    . (Join-Path $PSScriptRoot 'ScriptRuns.ps1')
    $script:SetupScript = [System.IO.Path]::Combine($script:Repo, 'payload', 'installer', 'Setup-Player.ps1')
    $script:WorkerFile = [System.IO.Path]::Combine($script:Repo, 'payload', 'installer', 'SetupWorker.ps1')
    $script:ResultLine = '^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{7}Z setup result=(\d+)$'
    $script:Shown = @{
        Running = 'Проверка и установка компонентов лаунчера…'
        Done    = 'VOLMAR установлен'
        Opening = 'Открываем лаунчер…'
        Failed  = 'Не удалось завершить установку'
        Detail  = 'Проверьте соединение и повторите попытку. Диагностика сохранена в папке logs.'
        Wait    = 'Дождитесь завершения безопасной установки.'
        First   = 'Игровые компоненты установятся после входа в аккаунт.'
    }

    # A staged payload (a folder name with spaces and Cyrillic letters) holding
    # the stand-in procedure and the real worker file, and an empty profile.
    function New-SetupMachine {
        param([switch]$NoWorker)
        $root = New-RunFolder
        $m = @{ Root = $root }
        $m.Payload = Join-Path $root 'Temp/VOLMAR Установка'
        [void](New-Item -ItemType Directory -Path (Join-Path $m.Payload 'installer'))
        Copy-Item -LiteralPath (Join-Path $script:Doubles 'Install-Player.ps1') -Destination $m.Payload
        if (-not $NoWorker) {
            Copy-Item -LiteralPath $script:WorkerFile -Destination (Join-Path $m.Payload 'installer')
        }
        $m.LocalAppData = Join-Path $root 'Профиль Игрока/AppData Local'
        [void](New-Item -ItemType Directory -Path $m.LocalAppData)
        $m.Logs = [System.IO.Path]::Combine($m.LocalAppData, 'VOLMAR-Tervane', 'logs')
        $m.Record = Join-Path $root 'window.log'
        $m.Environment = @{
            LOCALAPPDATA            = $m.LocalAppData
            VOLMAR_AUTOMATIC_UPDATE = '1'
            VOLMAR_TEST_RECORD      = $m.Record
        }
        return $m
    }

    function Invoke-Setup($m, [string]$Procedure, [hashtable]$Extra = @{}) {
        $environment = @{ VOLMAR_TEST_PROCEDURE = $Procedure } + $m.Environment
        foreach ($key in $Extra.Keys) {
            $environment[$key] = $Extra[$key]
        }
        return (Invoke-PayloadScript -StandIn (Join-Path $script:Doubles 'setup-window.ps1') -Path $script:SetupScript -Arguments @('-PayloadDir', $m.Payload) -Environment $environment -NonInteractive)
    }

    function Get-WindowStates($m) {
        return @(Get-Content -LiteralPath $m.Record -Encoding utf8 | ForEach-Object { $_ | ConvertFrom-Json })
    }

    # The result codes of setup.log, comma-separated, after checking each line's
    # form and ending.
    function Get-ResultCodes($m) {
        $path = Join-Path $m.Logs 'setup.log'
        if (-not (Test-Path -LiteralPath $path)) {
            return ''
        }
        $bytes = [System.IO.File]::ReadAllBytes($path)
        $bytes[0] | Should -Not -Be 0xEF
        $text = [System.Text.Encoding]::UTF8.GetString($bytes)
        $text | Should -Match "`r`n$"
        $codes = @()
        foreach ($line in ($text.TrimEnd("`r", "`n") -split "`r`n")) {
            $line | Should -Match $script:ResultLine
            $codes += [int]([regex]::Match($line, $script:ResultLine).Groups[1].Value)
        }
        return ($codes -join ',')
    }

    function Get-ErrorLog($m) {
        $path = Join-Path $m.Logs 'setup-errors.log'
        if (-not (Test-Path -LiteralPath $path)) {
            return $null
        }
        return [System.IO.File]::ReadAllText($path)
    }

    function Get-Attempts($m) {
        return @(Get-Content -LiteralPath (Join-Path $m.Payload 'procedure.log') -Encoding utf8)
    }
}

Describe 'Setup-Player.ps1' {
    It 'a successful attempt: result 0 logged, the window closes itself, exit status 0' {
        $m = New-SetupMachine

        $run = Invoke-Setup $m 'ok'

        $run.ExitCode | Should -Be 0 -Because ($run.Output + $run.Error)
        Get-ResultCodes $m | Should -Be '0'
        Get-ErrorLog $m | Should -BeNullOrEmpty
        Get-Attempts $m | Should -Be @("attempt 1 payload=$($m.Payload) automatic=1 step=ok")
        $states = Get-WindowStates $m
        # The first rendering only starts the runspace; the worker itself is
        # started by a later tick, so the window's thread never waits for it.
        $rendered = $states | Where-Object event -EQ 'rendered'
        $rendered.stage | Should -Be $Shown.Running
        $rendered.detail | Should -Be $Shown.First
        $rendered.attempt | Should -BeTrue
        $rendered.handle | Should -BeFalse
        $states[-1].event | Should -Be 'collected'
        $last = $states | Where-Object event -EQ 'close passed'
        @($last).Count | Should -Be 1
        $last.stage | Should -Be $Shown.Done
        $last.detail | Should -Be $Shown.Opening
        $last.value | Should -Be 100
        $last.indeterminate | Should -BeFalse
    }

    It 'a failed attempt and a close: result 1 logged, Retry offered, exit status 1' {
        $m = New-SetupMachine

        $run = Invoke-Setup $m 'fail'

        $run.ExitCode | Should -Be 1
        Get-ResultCodes $m | Should -Be '1'
        Get-ErrorLog $m | Should -BeNullOrEmpty
        $failed = (Get-WindowStates $m | Where-Object event -EQ 'collected')[0]
        $failed.stage | Should -Be $Shown.Failed
        $failed.detail | Should -Be $Shown.Detail
        $failed.retry | Should -Be 'Visible'
        $failed.indeterminate | Should -BeFalse
        $failed.value | Should -Be 0
    }

    It 'a failure, then a retry that succeeds: lines with 1 and then 0, two attempts, exit status 0' {
        $m = New-SetupMachine

        $run = Invoke-Setup $m 'fail,ok' -Extra @{ VOLMAR_TEST_ACTIONS = 'retry' }

        $run.ExitCode | Should -Be 0
        Get-ResultCodes $m | Should -Be '1,0'
        (Get-Attempts $m).Count | Should -Be 2
        $retry = Get-WindowStates $m | Where-Object event -EQ 'retry'
        $retry.stage | Should -Be $Shown.Running
        $retry.detail | Should -Be $Shown.Detail
        $retry.retry | Should -Be 'Collapsed'
        $retry.indeterminate | Should -BeTrue
    }

    It 'an error record with status 0 counts as a failure and is written to setup-errors.log' {
        $m = New-SetupMachine

        $run = Invoke-Setup $m 'error'

        $run.ExitCode | Should -Be 1
        Get-ResultCodes $m | Should -Be '1'
        Get-ErrorLog $m | Should -Be "Ошибка процедуры`r`n"
    }

    It 'a worker ended by <Name>: only setup-errors.log, no result line, the failed state' -ForEach @(
        @{ Name = 'a terminating error'; NoWorker = $false; Message = 'Процедура прервана' }
        @{ Name = 'a missing worker file'; NoWorker = $true; Message = 'SetupWorker.ps1' }
    ) {
        $m = New-SetupMachine -NoWorker:$NoWorker

        $run = Invoke-Setup $m 'throw'

        $run.ExitCode | Should -Be 1
        Get-ResultCodes $m | Should -Be ''
        Get-ErrorLog $m | Should -Match ([regex]::Escape($Message))
        Get-ErrorLog $m | Should -Match "`r`n$"
        (Get-WindowStates $m | Where-Object event -EQ 'collected')[0].stage | Should -Be $Shown.Failed
    }

    It 'a close while the attempt runs is refused and only says to wait' {
        $m = New-SetupMachine

        $run = Invoke-Setup $m 'ok' -Extra @{ VOLMAR_TEST_CLOSE_EARLY = '1'; VOLMAR_TEST_PROCEDURE_SECONDS = '2' }

        $run.ExitCode | Should -Be 0
        $refused = Get-WindowStates $m | Where-Object event -EQ 'close refused'
        @($refused).Count | Should -Be 1
        $refused.detail | Should -Be $Shown.Wait
        $refused.stage | Should -Be $Shown.Running
        Get-ResultCodes $m | Should -Be '0'
    }

    It 'a LOCALAPPDATA that is <Name> ends with status 1 before the window, logging nothing' -ForEach @(
        @{ Name = 'unset'; Value = $null }
        @{ Name = 'relative'; Value = 'AppData/Local' }
    ) {
        $m = New-SetupMachine

        $run = Invoke-Setup $m 'ok' -Extra @{ LOCALAPPDATA = $Value }

        $run.ExitCode | Should -Be 1
        $run.Error.Trim() | Should -Be 'Папка LOCALAPPDATA не задана. Установка невозможна.'
        $m.Record | Should -Not -Exist
        Join-Path $m.Payload 'procedure.log' | Should -Not -Exist
    }
}

Describe 'Invoke-VolmarPayloadInstallation' {
    BeforeAll {
        . $script:WorkerFile
    }

    It 'gives <Code> for a procedure that <Name>' -ForEach @(
        @{ Name = 'exits with 0'; Body = 'exit 0'; Code = 0 }
        @{ Name = 'exits with 1'; Body = 'exit 1'; Code = 1 }
        @{ Name = 'ends without exit after an earlier status'; Body = '$null = 1'; Code = 0 }
        @{ Name = 'ends after a native command that exited with 3'; Body = '& /bin/sh -c "exit 3"'; Code = 3 }
    ) {
        $folder = New-RunFolder
        $procedure = Join-Path $folder 'Install-Player.ps1'
        Set-Content -LiteralPath $procedure -Value ("param([string]`$PayloadDir)`nSet-Content -LiteralPath (Join-Path `$PayloadDir 'seen.txt') -Value `$PayloadDir`n" + $Body)
        $global:LASTEXITCODE = 5

        $output = @(Invoke-VolmarPayloadInstallation $procedure $folder)

        $results = @($output | Where-Object { $null -ne $_.PSObject.Properties['VolmarSetupResultCode'] })
        $results.Count | Should -Be 1
        $results[0].VolmarSetupResultCode | Should -BeOfType [int]
        $results[0].VolmarSetupResultCode | Should -Be $Code
        (Get-Content -LiteralPath (Join-Path $folder 'seen.txt')) | Should -Be $folder
    }
}
