#!/usr/bin/env bash
# Parses every PowerShell script of the payload with the tree-sitter grammar and
# checks its encoding; first proves with a self-test that the checker can fail.
# Exits non-zero when anything fails.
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

echo "--- checker self-test"
node "${NODE_FLAGS[@]}" --test check.test.mjs

echo "--- payload scripts"
node "${NODE_FLAGS[@]}" check.mjs
