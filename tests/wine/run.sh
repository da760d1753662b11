#!/usr/bin/env bash
# Runs the Wine test suite in a fresh, throw-away Wine prefix with a virtual display.
set -euo pipefail
cd "$(dirname "$0")/../.."
PYTHON=${PYTHON:-/usr/bin/python3}

tmp=$(mktemp -d)
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$tmp"' EXIT
export WINEPREFIX="$tmp/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="   # no Mono/Gecko installers in a headless prefix
wineboot -i >/dev/null 2>&1
wineserver -w

xvfb-run -a -s "-screen 0 1024x768x24" "$PYTHON" -m pytest -q -p no:cacheprovider tests/wine "$@"
