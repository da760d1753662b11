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

$script:SetupRunspace = $null
$script:SetupWorker = $null
$script:SetupHandle = $null
$script:SetupComplete = $false

$script:Utf8NoBom = New-Object System.Text.UTF8Encoding($false)

# The window toolkit is the Windows boundary of this script: the two functions
# below only build and show the window, and every decision (texts, results,
# logs, whether a close may pass) stays in the functions they call. Each is
# defined only when no function of that name exists yet: tests on other systems
# define stand-ins of the same names before this script runs. Nothing defines
# them beforehand when the setup program runs this script.

# Loads the toolkit and builds the window from its description.
if (-not (Test-Path 'Function:\New-SetupWindow')) {
    function New-SetupWindow {
        Add-Type -AssemblyName PresentationFramework
        Add-Type -AssemblyName PresentationCore
        Add-Type -AssemblyName WindowsBase
        $reader = New-Object System.Xml.XmlNodeReader ([xml]$SetupWindowXaml)
        return [System.Windows.Markup.XamlReader]::Load($reader)
    }
}

# Shows the window modally and drives it until it has closed: the first rendering
# starts an attempt, a timer on the window's thread collects it every 200 ms, a
# close request asks Test-SetupClosing, Retry starts another attempt.
if (-not (Test-Path 'Function:\Show-SetupWindow')) {
    function Show-SetupWindow {
        # The handlers run in this script's scope, where the timer is found.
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
        try {
            [void]$script:Window.ShowDialog()
        }
        finally {
            $script:Timer.Stop()
        }
    }
}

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
    try {
        if ($null -ne $script:SetupWorker) {
            $script:SetupWorker.Dispose()
        }
    }
    finally {
        try {
            if ($null -ne $script:SetupRunspace) {
                $script:SetupRunspace.Dispose()
            }
        }
        finally {
            $script:SetupRunspace = $null
            $script:SetupWorker = $null
            $script:SetupHandle = $null
        }
    }
}

# An attempt runs from the creation of its runspace until its result has been
# collected: while the runspace opens there is no handle yet.
function Test-SetupAttemptRunning {
    if ($null -eq $script:SetupRunspace) {
        return $false
    }
    return ($null -eq $script:SetupHandle -or -not $script:SetupHandle.IsCompleted)
}

function Show-SetupFailed {
    $script:ProgressBar.IsIndeterminate = $false
    $script:StageText.Text = $SetupText.Failed
    $script:DetailText.Text = $SetupText.FailedDetail
    $script:RetryButton.Visibility = 'Visible'
}

# An attempt that ends before its worker could run has nothing for the timer to
# collect: record why, without a result line, and offer the retry at once.
function Stop-SetupAttempt {
    param([string]$Text)
    try {
        Close-SetupWorker
    }
    catch {
    }
    try {
        Add-SetupLogText $script:ErrorLog ($Text + "`r`n")
    }
    catch {
    }
    Show-SetupFailed
}

# The first attempt and every retry. Opening a runspace loads the PowerShell
# engine and takes a noticeable while, so it happens on a thread of its own; the
# timer starts the worker once the runspace is open and the window keeps painting
# meanwhile.
function Start-Installation {
    # One attempt at a time, until its result has been collected.
    if ($null -ne $script:SetupRunspace) {
        return
    }
    $script:RetryButton.Visibility = 'Collapsed'
    $script:StageText.Text = $SetupText.Running
    $script:ProgressBar.IsIndeterminate = $true

    try {
        # A new runspace each time: nothing of a failed attempt carries over, only
        # the process environment (VOLMAR_AUTOMATIC_UPDATE among it).
        $script:SetupRunspace = [System.Management.Automation.Runspaces.RunspaceFactory]::CreateRunspace()
        $script:SetupRunspace.OpenAsync()
    }
    catch {
        Stop-SetupAttempt (Get-SetupExceptionText $_.Exception)
    }
}

# Starts the worker once its runspace has opened; an open that failed ends the
# attempt.
function Start-SetupWorker {
    $info = $script:SetupRunspace.RunspaceStateInfo
    $state = $info.State
    if ($state -eq [System.Management.Automation.Runspaces.RunspaceState]::BeforeOpen -or
        $state -eq [System.Management.Automation.Runspaces.RunspaceState]::Opening) {
        return
    }
    try {
        if ($state -ne [System.Management.Automation.Runspaces.RunspaceState]::Opened) {
            if ($null -ne $info.Reason) {
                throw $info.Reason
            }
            throw ('Runspace ' + $state.ToString())
        }
        $worker = [System.Management.Automation.PowerShell]::Create()
        $script:SetupWorker = $worker
        $worker.Runspace = $script:SetupRunspace
        [void]$worker.AddScript($SetupWorkerScript)
        [void]$worker.AddArgument($script:InstallScript)
        [void]$worker.AddArgument($PayloadDir)
        [void]$worker.AddArgument($script:WorkerFile)
        $script:SetupHandle = $worker.BeginInvoke()
    }
    catch {
        Stop-SetupAttempt (Get-SetupExceptionText $_.Exception)
    }
}

# Every 200 ms on the window's thread; it never waits for the worker.
function Receive-Installation {
    if ($null -eq $script:SetupRunspace) {
        return
    }
    if ($null -eq $script:SetupWorker) {
        Start-SetupWorker
        return
    }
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
    if (Test-SetupAttemptRunning) {
        $ClosingArgs.Cancel = $true
        $script:DetailText.Text = $SetupText.Wait
    }
}

try {
    $script:Window = New-SetupWindow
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
    $script:WorkerFile = [System.IO.Path]::Combine($PayloadDir, 'installer', 'SetupWorker.ps1')
}
catch {
    # Nothing is shown and nothing is logged before the window exists; the setup
    # program reports the failed installation from the exit status.
    [System.Console]::Error.WriteLine((Get-SetupExceptionText $_.Exception))
    exit 1
}

try {
    Show-SetupWindow
}
catch {
    [System.Console]::Error.WriteLine((Get-SetupExceptionText $_.Exception))
}

if ($script:SetupComplete) {
    exit 0
}
exit 1
