#!/usr/bin/env bash
# Bounded fuzzing run: tests/fuzz/run.sh BUILD_DIR
# Runs the payload fuzzer (each input staged into a fresh directory) and the
# manifest fuzzer from a seed corpus made here, in a scratch folder of their
# own, and fails on a crash, a leak, a timeout or any file left outside the
# staging directories. VOLMAR_FUZZ_SECONDS sets the payload fuzzer's time
# (default 75; the manifest fuzzer gets a third of it).
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: tests/fuzz/run.sh BUILD_DIR" >&2
  exit 2
fi
BUILD=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
SECONDS_PAYLOAD=${VOLMAR_FUZZ_SECONDS:-75}
SECONDS_MANIFEST=$((SECONDS_PAYLOAD / 3))

WORK=$(mktemp -d "${TMPDIR:-/tmp}/volmar-fuzz.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/corpus/payload" "$WORK/corpus/manifest" "$WORK/scratch" "$WORK/cwd" "$WORK/artifacts"
python3 "$HERE/make_seeds.py" "$WORK/corpus/payload" "$WORK/corpus/manifest"

keep_artifacts() {
  mkdir -p "$BUILD/fuzz-artifacts"
  cp -a "$WORK/artifacts/." "$BUILD/fuzz-artifacts/" 2>/dev/null || true
  echo "fuzz: failing inputs copied to $BUILD/fuzz-artifacts" >&2
}

run() {
  local name=$1 seconds=$2 corpus=$3
  echo "fuzz: $name for ${seconds}s"
  if ! (cd "$WORK/cwd" && VOLMAR_FUZZ_SCRATCH="$WORK/scratch" "$BUILD/tests/fuzz/$name" \
      -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -max_len=262144 -print_final_stats=1 \
      -artifact_prefix="$WORK/artifacts/$name-" "$corpus" 2>"$WORK/$name.log"); then
    tail -n 60 "$WORK/$name.log" >&2
    keep_artifacts
    exit 1
  fi
  grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb|^#[0-9]+.*DONE" "$WORK/$name.log" || true
}

run fuzz_payload "$SECONDS_PAYLOAD" "$WORK/corpus/payload"
run fuzz_manifest "$SECONDS_MANIFEST" "$WORK/corpus/manifest"

# Nothing may remain outside the per-input staging folders: the fuzzer's
# scratch root holds only its own, now empty, folder, and the working
# directory is untouched.
leftover=$(find "$WORK/scratch" -mindepth 2 | head -n 20)
strays=$(find "$WORK/cwd" -mindepth 1 | head -n 20)
if [ -n "$leftover" ] || [ -n "$strays" ]; then
  echo "fuzz: files written outside the staging directory:" >&2
  printf '%s\n' $leftover $strays >&2
  exit 1
fi
echo "fuzz: passed"
