#!/usr/bin/env bash
# Runs every test suite: C++ unit tests (ASan/UBSan), Python engine tests,
# end-to-end tests, the PowerShell checks and Pester tests, the Windows build under Wine,
# the player's journeys through the whole chain and a bounded fuzzing run. Exits non-zero when any suite fails.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
# Debian's interpreter: it has pytest from python3-pytest, whatever else is first on PATH.
export PYTHON=/usr/bin/python3

scripts/install-deps.sh

export VOLMAR_LINUX_BUILD="$ROOT/build/linux-debug"
export VOLMAR_LINUX_RELEASE_BUILD="$ROOT/build/linux-release"
export VOLMAR_WINDOWS_BUILD="$ROOT/build/windows"

step() { printf '\n=== %s ===\n' "$*"; }

step "Linux build (Debug, AddressSanitizer + UBSan)"
cmake --preset linux-debug >/dev/null
cmake --build --preset linux-debug

step "payload-extract, a setup program and the release tool without sanitizers (run under memory limits)"
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release --target payload-extract volmar-setup-test-pieces volmar-release

step "Windows x64 build (mingw-w64)"
cmake --preset windows >/dev/null
cmake --build --preset windows
# The setup program around a payload near every size limit, for the Wine run.
cmake --build --preset windows --target VOLMAR-Setup-test-nearlimit

step "C++ unit tests"
ctest --preset linux-debug

step "Python engine and end-to-end tests"
suites=()
for d in tests/python tests/e2e; do [ -d "$d" ] && suites+=("$d"); done
if ((${#suites[@]})); then
  "$PYTHON" -m pytest -q -p no:cacheprovider "${suites[@]}"
fi

if [ -x tests/powershell/run.sh ]; then
  step "PowerShell checks and Pester tests"
  tests/powershell/run.sh
fi

step "Windows programs under Wine"
tests/wine/run.sh

step "The player's journeys (setup, update, rollback, uninstall, recovery) under Wine"
tests/journey/run.sh

if [ -x tests/fuzz/run.sh ]; then
  step "Fuzzing (bounded)"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
  tests/fuzz/run.sh "$ROOT/build/fuzz"
fi

step "All suites passed"
