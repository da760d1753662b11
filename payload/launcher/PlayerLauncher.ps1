# Script entry of the VOLMAR launcher for game actions.
#
# It hands the action to the game engine, installer\client_engine.py of the
# installed release, on the installation home's private Python runtime, and
# passes the engine's output and exit status through unchanged. The engine
# takes the operation locks itself. This build configures no game: the engine
# reports that plainly, and so does this script, through it.
#
# Usage: PlayerLauncher.ps1 [-Action status|install|launch]

param(
    [ValidateSet('status', 'install', 'launch')]
    [string]$Action = 'status'
)

Set-StrictMode -Version 2.0
$ErrorActionPreference = 'Stop'

$VolmarLauncherText = @{
    NoProfile = 'Не найдена папка LOCALAPPDATA пользователя.'
    NoPython  = 'Python установки отсутствует. Повторите установку VOLMAR.'
    NoEngine  = 'Игровой модуль VOLMAR отсутствует. Повторите установку VOLMAR.'
}

function Stop-VolmarLauncherAction {
    param([string]$Message)
    Write-Host ('VOLMAR: ' + $Message) -ForegroundColor Red
    exit 1
}

if ([string]::IsNullOrWhiteSpace($env:LOCALAPPDATA)) {
    Stop-VolmarLauncherAction $VolmarLauncherText.NoProfile
}
$VolmarHome = Join-Path $env:LOCALAPPDATA 'VOLMAR-Tervane'
$VolmarPython = [System.IO.Path]::Combine($VolmarHome, 'bootstrap', 'python-3.13.7', 'python.exe')
# This script lives in app\launcher; the engine is in app\installer of the same release.
$VolmarEngine = [System.IO.Path]::Combine((Split-Path -Parent $PSScriptRoot), 'installer', 'client_engine.py')

if (-not (Test-Path -LiteralPath $VolmarPython -PathType Leaf)) {
    Stop-VolmarLauncherAction $VolmarLauncherText.NoPython
}
if (-not (Test-Path -LiteralPath $VolmarEngine -PathType Leaf)) {
    Stop-VolmarLauncherAction $VolmarLauncherText.NoEngine
}

# The engine's failure line arrives on standard error. Where the caller captures
# this script's output, Windows PowerShell turns each such line into an error
# record, which 'Stop' would make a terminating error before the exit status is
# read; the line must reach the caller and the status pass through unchanged.
$global:LASTEXITCODE = 1
$ErrorActionPreference = 'Continue'
try {
    & $VolmarPython -X utf8 $VolmarEngine --home $VolmarHome $Action
}
finally {
    $ErrorActionPreference = 'Stop'
}
exit $LASTEXITCODE
