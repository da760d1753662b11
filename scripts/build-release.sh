#!/usr/bin/env bash
# Builds the Windows setup program with its embedded payload:
#   dist/VOLMAR-Setup.exe
# and prints the embedded archive's size, entry count and SHA-256.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --build-only

cmake --preset windows >/dev/null
cmake --build --preset windows

mkdir -p dist
cp build/windows/cmd/setup/VOLMAR-Setup.exe dist/VOLMAR-Setup.exe
/usr/bin/python3 tools/describe_archive.py build/windows/payload/payload.zip
echo "setup program: $PWD/dist/VOLMAR-Setup.exe"
