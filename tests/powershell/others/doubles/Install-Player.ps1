# Stand-in installation procedure for the setup window's worker: records how it
# was started, then ends as VOLMAR_TEST_PROCEDURE says, one step per attempt
# (comma-separated; the last one repeats): "ok" (exit 0), "fail" (exit 1),
# "error" (exit 0 after an error record), "throw" (a terminating error).
param([string]$PayloadDir)

$record = Join-Path $PayloadDir 'procedure.log'
$attempt = 1
if (Test-Path -LiteralPath $record) {
    $attempt = @(Get-Content -LiteralPath $record).Count + 1
}
$steps = @($env:VOLMAR_TEST_PROCEDURE -split ',')
$step = $steps[[Math]::Min($attempt, $steps.Count) - 1]
Add-Content -LiteralPath $record -Value ("attempt $attempt payload=$PayloadDir automatic=$env:VOLMAR_AUTOMATIC_UPDATE step=$step")

if (-not [string]::IsNullOrEmpty($env:VOLMAR_TEST_PROCEDURE_SECONDS)) {
    Start-Sleep -Seconds ([int]$env:VOLMAR_TEST_PROCEDURE_SECONDS)
}
Write-Output 'VOLMAR: строка процедуры'
switch ($step) {
    'ok' { exit 0 }
    'fail' { exit 1 }
    'error' { Write-Error -Message 'Ошибка процедуры' -ErrorAction Continue; exit 0 }
    'throw' { throw 'Процедура прервана' }
}
