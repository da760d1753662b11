#!/usr/bin/env bash
# Runs the Wine test suite in a fresh, throw-away Wine prefix with a virtual display.
set -euo pipefail
cd "$(dirname "$0")/../.."
PYTHON=${PYTHON:-/usr/bin/python3}

source tests/wine/new-prefix.sh

xvfb-run -a -s "-screen 0 1024x768x24" "$PYTHON" -m pytest -q -p no:cacheprovider tests/wine "$@"
