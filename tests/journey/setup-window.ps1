# The setup window's stand-in for the journeys, loaded before Setup-Player.ps1:
# the window of the PowerShell tests (tests/powershell/others/doubles/setup-window.ps1,
# recording into window.jsonl of the record folder), and one thing more. Each
# attempt's worker runs in a runspace of its own, which sees nothing defined here,
# so the worker is pointed at worker.ps1 beside this file: it loads the boundary
# stand-ins of the installation procedure there, then the payload's own worker file.

$global:VolmarJourneyFolder = $PSScriptRoot
$env:VOLMAR_TEST_WINDOW_RECORD = Join-Path $env:VOLMAR_TEST_RECORD 'window.jsonl'
. (Join-Path $PSScriptRoot '../powershell/others/doubles/setup-window.ps1')
$global:VolmarJourneyShowWindow = ${function:Show-SetupWindow}

function Show-SetupWindow {
    $env:VOLMAR_JOURNEY_WORKER_FILE = $script:WorkerFile
    $script:WorkerFile = Join-Path $global:VolmarJourneyFolder 'worker.ps1'
    & $global:VolmarJourneyShowWindow
}
