#!/usr/bin/env bash
# Runs the PowerShell suites, in order:
#   1. what the parser cannot see inside the scripts' strings (pytest);
#   2. the syntax and encoding check of every payload script (PowerShell's parser);
#   3. the Windows PowerShell 5.1 check of every payload script;
#   4. every Pester test under this folder, with the payload's line coverage.
# All four run; the exit status is non-zero when any of them failed.
set -uo pipefail
cd "$(dirname "$0")"
ROOT="$(cd ../.. && pwd)"
PWSH="$ROOT/.tools/pwsh/pwsh"
if [ ! -x "$PWSH" ] || [ ! -f "$ROOT/.tools/nuget/pester/6.2.0/tools/Pester.psd1" ]; then
  echo "PowerShell or Pester is missing from $ROOT/.tools; run scripts/install-deps.sh" >&2
  exit 1
fi
# Plain output: no colour codes in CI logs.
export NO_COLOR=1

status=0
run() {
  echo "--- $1"
  shift
  "$@" || status=1
}

# Debian's interpreter carries pytest; another python3 earlier on PATH may not.
PYTHON=python3
if ! "$PYTHON" -c 'import pytest' 2>/dev/null && [ -x /usr/bin/python3 ]; then
  PYTHON=/usr/bin/python3
fi
run "what the parser cannot see: the window description and the fixed texts" \
  "$PYTHON" -m pytest -q -p no:cacheprovider test_scripts.py
run "syntax and encoding of the payload scripts" \
  "$PWSH" -NoProfile -NonInteractive -File check/Test-Syntax.ps1
run "Windows PowerShell 5.1 compatibility of the payload scripts" \
  "$PWSH" -NoProfile -NonInteractive -File check/Test-Compat51.ps1
run "Pester tests" \
  "$PWSH" -NoProfile -NonInteractive -File Invoke-Tests.ps1

exit $status
