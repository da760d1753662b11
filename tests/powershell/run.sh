#!/usr/bin/env bash
# Parses every PowerShell script of the payload with the tree-sitter grammar and
# checks its encoding; first checks what lies inside the scripts' strings (the
# setup window's XAML, the fixed texts) and proves with a self-test that the
# checker can fail. Exits non-zero when anything fails; the last line counts the
# checked scripts ("N passed, M failed").
set -euo pipefail
cd "$(dirname "$0")"

if [ ! -d node_modules/web-tree-sitter ] || [ ! -f node_modules/tree-sitter-powershell/tree-sitter-powershell.wasm ]; then
  # Exact versions from the lock file. Install scripts are not needed: the
  # grammar is used as the WebAssembly build that the package ships.
  npm ci --ignore-scripts --no-audit --no-fund
fi

# Baseline compiler only: otherwise V8 keeps optimising the 1 MB grammar in the
# background and holds the process for many seconds after the check is done.
NODE_FLAGS=(--liftoff-only)

echo "--- what the parser cannot see: the window description and the fixed texts"
# Debian's interpreter carries pytest; another python3 earlier on PATH may not.
PYTHON=python3
if ! "$PYTHON" -c 'import pytest' 2>/dev/null && [ -x /usr/bin/python3 ]; then
  PYTHON=/usr/bin/python3
fi
"$PYTHON" -m pytest -q -p no:cacheprovider test_scripts.py

echo "--- checker self-test"
node "${NODE_FLAGS[@]}" --test check.test.mjs

echo "--- payload scripts"
node "${NODE_FLAGS[@]}" check.mjs
