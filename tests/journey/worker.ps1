# Loaded by the setup window's worker in place of the payload's SetupWorker.ps1
# (setup-window.ps1 points it here), in the worker's own runspace: the boundary
# stand-ins of the installation procedure, then the payload's worker file, whose
# function the worker then calls.
. (Join-Path $PSScriptRoot '../powershell/install/Doubles.ps1')
. (Join-Path $PSScriptRoot 'launcher-boundary.ps1')
. $env:VOLMAR_JOURNEY_WORKER_FILE
