# Setup script: shows the progress window and runs the installation procedure in
# a worker inside this process, one fresh runspace per attempt. The setup program
# starts it with -STA (the window toolkit needs a single-threaded apartment) and
# reads only its exit status: 0 after a completed installation, 1 otherwise.

param(
    [Parameter(Mandatory = $true)][string]$PayloadDir
)

$ErrorActionPreference = 'Stop'

$SetupText = @{
    Running      = 'Проверка и установка компонентов лаунчера…'
    Done         = 'VOLMAR установлен'
    Opening      = 'Открываем лаунчер…'
    Failed       = 'Не удалось завершить установку'
    FailedDetail = 'Проверьте соединение и повторите попытку. Диагностика сохранена в папке logs.'
    Wait         = 'Дождитесь завершения безопасной установки.'
    ResultLine   = ' setup result='
    NoLocalAppData = 'Папка LOCALAPPDATA не задана. Установка невозможна.'
}

# The window as it first appears; the texts that change later are in $SetupText.
$SetupWindowXaml = @'
<Window xmlns="http://schemas.microsoft.com/winfx/2006/xaml/presentation"
        xmlns:x="http://schemas.microsoft.com/winfx/2006/xaml"
        Title="Установка VOLMAR"
        Width="610" Height="380"
        WindowStartupLocation="CenterScreen"
        ResizeMode="NoResize"
        Background="#080D1D" Foreground="#F4F8FF"
        FontFamily="Segoe UI">
  <Border Margin="24" BorderBrush="#2A4775" BorderThickness="1" CornerRadius="14" Padding="26">
    <StackPanel Orientation="Vertical">
      <TextBlock Text="VOLMAR" FontSize="34" FontWeight="Black" Foreground="#39CFFF"/>
      <TextBlock Text="TERVANE  /  ОФИЦИАЛЬНЫЙ ЛАУНЧЕР" FontSize="11" Foreground="#93AFCF" Margin="0,3,0,24"/>
      <TextBlock x:Name="Stage" Text="Подготовка защищённой установки…" FontSize="18" TextWrapping="Wrap"/>
      <ProgressBar x:Name="Progress" IsIndeterminate="True" Height="9" Foreground="#39CFFF" Background="#121B30"
                   Margin="0,20,0,13" Minimum="0" Maximum="100"/>
      <TextBlock x:Name="Detail" Text="Игровые компоненты установятся после входа в аккаунт." TextWrapping="Wrap"
                 Foreground="#B5CFE6" FontSize="13"/>
      <Button x:Name="Retry" Content="ПОВТОРИТЬ УСТАНОВКУ" Visibility="Collapsed" Height="36" Margin="0,18,0,0"
              Background="#2F7DFF" Foreground="White"/>
    </StackPanel>
  </Border>
</Window>
'@

# Runs in the worker's own runspace: stop at the first error, load the worker
# file, run the procedure. Arguments: Install-Player.ps1, the payload folder,
# SetupWorker.ps1.
$SetupWorkerScript = @'
param([string]$InstallScript, [string]$PayloadFolder, [string]$WorkerFile)
$ErrorActionPreference = 'Stop'
. $WorkerFile
Invoke-VolmarPayloadInstallation $InstallScript $PayloadFolder
'@

$script:SetupWorker = $null
$script:SetupHandle = $null
$script:SetupComplete = $false

$script:Utf8NoBom = New-Object System.Text.UTF8Encoding($false)

function Add-SetupLogText {
    param([string]$Path, [string]$Text)
    # Appended, never truncated; UTF-8 without byte-order mark.
    [System.IO.File]::AppendAllText($Path, $Text, $script:Utf8NoBom)
}

function Get-SetupErrorText {
    param($Record)
    if ($null -ne $Record.ErrorDetails -and -not [string]::IsNullOrEmpty($Record.ErrorDetails.Message)) {
        return $Record.ErrorDetails.Message
    }
    return $Record.Exception.Message
}

function Get-SetupExceptionText {
    param([System.Exception]$Exception)
    $current = $Exception
    while (($current -is [System.Management.Automation.MethodInvocationException] -or
            $current -is [System.Reflection.TargetInvocationException]) -and
           $null -ne $current.InnerException) {
        $current = $current.InnerException
    }
    return $current.Message
}

function Close-SetupWorker {
    if ($null -ne $script:SetupWorker) {
        $runspace = $script:SetupWorker.Runspace
        $script:SetupWorker.Dispose()
        if ($null -ne $runspace) {
            $runspace.Dispose()
        }
    }
    $script:SetupWorker = $null
    $script:SetupHandle = $null
}

function Show-SetupFailed {
    $script:StageText.Text = $SetupText.Failed
    $script:DetailText.Text = $SetupText.FailedDetail
    $script:RetryButton.Visibility = [System.Windows.Visibility]::Visible
}

# The first attempt and every retry.
function Start-Installation {
    if ($null -ne $script:SetupHandle) {
        return
    }
    $script:RetryButton.Visibility = [System.Windows.Visibility]::Collapsed
    $script:StageText.Text = $SetupText.Running
    $script:ProgressBar.IsIndeterminate = $true

    try {
        # A new runspace each time: nothing of a failed attempt carries over, only
        # the process environment (VOLMAR_AUTOMATIC_UPDATE among it).
        $runspace = [System.Management.Automation.Runspaces.RunspaceFactory]::CreateRunspace()
        $runspace.Open()
        $worker = [System.Management.Automation.PowerShell]::Create()
        $worker.Runspace = $runspace
        [void]$worker.AddScript($SetupWorkerScript)
        [void]$worker.AddArgument($script:InstallScript)
        [void]$worker.AddArgument($PayloadDir)
        [void]$worker.AddArgument($script:WorkerFile)
        $script:SetupWorker = $worker
        $script:SetupHandle = $worker.BeginInvoke()
    }
    catch {
        # Without a worker there is nothing for the timer to collect: record why,
        # and offer the retry at once.
        $text = Get-SetupExceptionText $_.Exception
        Close-SetupWorker
        try {
            Add-SetupLogText $script:ErrorLog ($text + "`r`n")
        }
        catch {
        }
        $script:ProgressBar.IsIndeterminate = $false
        Show-SetupFailed
    }
}

# Every 200 ms on the window's thread; it never waits for the worker.
function Receive-Installation {
    if ($null -eq $script:SetupHandle -or -not $script:SetupHandle.IsCompleted) {
        return
    }

    $code = 1
    try {
        # EndInvoke rethrows an error that ended the worker.
        $output = $script:SetupWorker.EndInvoke($script:SetupHandle)
        $results = New-Object System.Collections.ArrayList
        foreach ($item in $output) {
            if ($null -ne $item -and $null -ne $item.PSObject.Properties['VolmarSetupResultCode']) {
                [void]$results.Add($item)
            }
        }
        $errors = $script:SetupWorker.Streams.Error
        if ($results.Count -gt 0 -and [int]$results[$results.Count - 1].VolmarSetupResultCode -eq 0 -and $errors.Count -eq 0) {
            $code = 0
        }

        $stamp = [System.DateTime]::UtcNow.ToString('o', [System.Globalization.CultureInfo]::InvariantCulture)
        Add-SetupLogText $script:ResultLog ($stamp + $SetupText.ResultLine + $code.ToString([System.Globalization.CultureInfo]::InvariantCulture) + "`r`n")
        foreach ($record in $errors) {
            Add-SetupLogText $script:ErrorLog ((Get-SetupErrorText $record) + "`r`n")
        }
    }
    catch {
        try {
            Add-SetupLogText $script:ErrorLog ((Get-SetupExceptionText $_.Exception) + "`r`n")
        }
        catch {
        }
    }
    finally {
        Close-SetupWorker
    }

    $script:ProgressBar.IsIndeterminate = $false
    if ($code -eq 0) {
        $script:SetupComplete = $true
        $script:ProgressBar.Value = 100
        $script:StageText.Text = $SetupText.Done
        $script:DetailText.Text = $SetupText.Opening
        $script:Window.Close()
    }
    else {
        Show-SetupFailed
    }
}

# A close while the procedure runs would leave it holding the mutexes with nobody
# to report to; it is refused. A finished but not yet collected worker does not
# hold the window open.
function Test-SetupClosing {
    param($ClosingArgs)
    if ($null -ne $script:SetupHandle -and -not $script:SetupHandle.IsCompleted) {
        $ClosingArgs.Cancel = $true
        $script:DetailText.Text = $SetupText.Wait
    }
}

try {
    Add-Type -AssemblyName PresentationFramework
    Add-Type -AssemblyName PresentationCore
    Add-Type -AssemblyName WindowsBase

    $reader = New-Object System.Xml.XmlNodeReader ([xml]$SetupWindowXaml)
    $script:Window = [System.Windows.Markup.XamlReader]::Load($reader)
    $script:StageText = $script:Window.FindName('Stage')
    $script:ProgressBar = $script:Window.FindName('Progress')
    $script:DetailText = $script:Window.FindName('Detail')
    $script:RetryButton = $script:Window.FindName('Retry')

    $localAppData = [System.Environment]::GetEnvironmentVariable('LOCALAPPDATA')
    if ([string]::IsNullOrWhiteSpace($localAppData) -or -not [System.IO.Path]::IsPathRooted($localAppData)) {
        throw $SetupText.NoLocalAppData
    }
    $installHome = Join-Path $localAppData 'VOLMAR-Tervane'
    $logs = Join-Path $installHome 'logs'
    [void][System.IO.Directory]::CreateDirectory($logs)
    $script:ResultLog = Join-Path $logs 'setup.log'
    $script:ErrorLog = Join-Path $logs 'setup-errors.log'

    $script:InstallScript = Join-Path $PayloadDir 'Install-Player.ps1'
    $script:WorkerFile = Join-Path $PayloadDir 'installer\SetupWorker.ps1'

    $script:Timer = New-Object System.Windows.Threading.DispatcherTimer
    $script:Timer.Interval = [System.TimeSpan]::FromMilliseconds(200)
    $script:Timer.Add_Tick({ Receive-Installation })

    $script:Window.Add_ContentRendered({
        Start-Installation
        $script:Timer.Start()
    })
    $script:Window.Add_Closing({
        param($source, $closingArgs)
        Test-SetupClosing $closingArgs
    })
    $script:RetryButton.Add_Click({ Start-Installation })
}
catch {
    # Nothing is shown and nothing is logged before the window exists; the setup
    # program reports the failed installation from the exit status.
    [System.Console]::Error.WriteLine((Get-SetupExceptionText $_.Exception))
    exit 1
}

try {
    [void]$script:Window.ShowDialog()
}
catch {
    [System.Console]::Error.WriteLine((Get-SetupExceptionText $_.Exception))
}
$script:Timer.Stop()

if ($script:SetupComplete) {
    exit 0
}
exit 1
