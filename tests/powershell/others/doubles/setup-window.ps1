# Stand-in for the setup window, loaded before the setup script runs. It plays the
# window's part with the script's own functions, as the toolkit would: the first
# rendering starts an attempt, ticks collect it, close requests ask whether they
# may pass, Retry starts another attempt. It takes the user's actions from
# VOLMAR_TEST_ACTIONS (comma-separated, one used each time the window waits in the
# failed state): "retry" or "close". A close is also requested once while the
# first attempt runs when VOLMAR_TEST_CLOSE_EARLY is set. Every state the window
# shows is appended, as one JSON line, to the file that VOLMAR_TEST_WINDOW_RECORD
# names, or else VOLMAR_TEST_RECORD.

function New-SetupWindow {
    $element = {
        [pscustomobject]@{ Text = ''; Visibility = 'Visible'; IsIndeterminate = $false; Value = 0 }
    }
    $window = [pscustomobject]@{
        Closed   = $false
        Elements = @{
            Stage    = & $element
            Progress = & $element
            Detail   = & $element
            Retry    = & $element
        }
    }
    # The window's first appearance, as its description sets it.
    $window.Elements.Stage.Text = 'Подготовка защищённой установки…'
    $window.Elements.Progress.IsIndeterminate = $true
    $window.Elements.Detail.Text = 'Игровые компоненты установятся после входа в аккаунт.'
    $window.Elements.Retry.Visibility = 'Collapsed'
    $window | Add-Member -MemberType ScriptMethod -Name FindName -Value {
        param([string]$Name)
        return $this.Elements[$Name]
    }
    # Close asks the closing handler first, as the toolkit's Close does.
    $window | Add-Member -MemberType ScriptMethod -Name Close -Value {
        $closing = [pscustomobject]@{ Cancel = $false }
        Test-SetupClosing $closing
        if (-not $closing.Cancel) {
            $this.Closed = $true
        }
        Add-WindowRecord ('close ' + $(if ($closing.Cancel) { 'refused' } else { 'passed' }))
    }
    return $window
}

function Add-WindowRecord([string]$Event) {
    $state = [ordered]@{
        event         = $Event
        stage         = $script:StageText.Text
        detail        = $script:DetailText.Text
        retry         = [string]$script:RetryButton.Visibility
        indeterminate = [bool]$script:ProgressBar.IsIndeterminate
        value         = [int]$script:ProgressBar.Value
        attempt       = $null -ne $script:SetupRunspace
        handle        = $null -ne $script:SetupHandle
    }
    $file = $env:VOLMAR_TEST_WINDOW_RECORD
    if ([string]::IsNullOrEmpty($file)) {
        $file = $env:VOLMAR_TEST_RECORD
    }
    [System.IO.File]::AppendAllText($file, ((ConvertTo-Json $state -Compress) + "`n"),
        (New-Object System.Text.UTF8Encoding($false)))
}

function Show-SetupWindow {
    $actions = New-Object System.Collections.Queue
    foreach ($action in ([string]$env:VOLMAR_TEST_ACTIONS -split ',')) {
        if ($action.Length -gt 0) {
            $actions.Enqueue($action)
        }
    }
    $closeEarly = -not [string]::IsNullOrEmpty($env:VOLMAR_TEST_CLOSE_EARLY)

    Add-WindowRecord 'shown'
    Start-Installation
    Add-WindowRecord 'rendered'
    $deadline = [DateTime]::UtcNow.AddSeconds(120)
    while (-not $script:Window.Closed) {
        if ([DateTime]::UtcNow -gt $deadline) {
            Add-WindowRecord 'gave up'
            return
        }
        Start-Sleep -Milliseconds 100
        if ($closeEarly -and $null -ne $script:SetupRunspace) {
            $closeEarly = $false
            $script:Window.Close()
        }
        $wasRunning = $null -ne $script:SetupRunspace
        Receive-Installation
        if ($wasRunning -and $null -eq $script:SetupRunspace) {
            Add-WindowRecord 'collected'
        }
        if ($script:Window.Closed -or $script:RetryButton.Visibility -ne 'Visible') {
            continue
        }
        $next = 'close'
        if ($actions.Count -gt 0) {
            $next = $actions.Dequeue()
        }
        if ($next -eq 'retry') {
            Start-Installation
            Add-WindowRecord 'retry'
        }
        else {
            $script:Window.Close()
        }
    }
}
