#!/usr/bin/env bash
# Runs the player's journeys (tests/journey) in one fresh, throw-away Wine prefix
# whose user profile holds a space, Cyrillic letters and '&$() in its name, with
# a virtual display. Needs the windows preset built, volmar-release of the
# linux-debug preset and the project's PowerShell in .tools/.
# Prints one line per journey, then "N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/../.."
PYTHON=${PYTHON:-/usr/bin/python3}

export LC_ALL=C.UTF-8
# Wine names the profile folder after the user.
export USER="Мария O'Brien & \$Co (1)"
# The launcher's window needs every Wine process started before the virtual
# display to have ended: the prefix's boot waits for them.
source tests/wine/new-prefix.sh

# A file named among the arguments (the benchmark) is run alone, rather than
# beside the whole folder, which pytest would then collect twice.
where=tests/journey
for arg in "$@"; do
  case "$arg" in *.py) where= ;; esac
done

# On the display: a wineserver that stays, and the prefix's own processes
# started with no pipe of a test as their output. A wineserver or desktop
# process started by a program whose output a test captures would hold that
# pipe open for as long as the launcher keeps Wine running.
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  wineserver -p && wineboot </dev/null >/dev/null 2>&1 &&
  exec "$0" -m pytest -q -s -p no:cacheprovider --basetemp="$1" ${2:+"$2"} "${@:3}"' "$PYTHON" "$tmp/pytest" "$where" "$@"
