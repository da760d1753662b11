#!/usr/bin/env bash
# Bounded fuzzing run: tests/fuzz/run.sh BUILD_DIR
# Runs, from seed corpora made here and in a scratch folder of their own:
#   fuzz_payload   the payload archive's validation and staging (each input
#                  staged into a fresh directory)
#   fuzz_manifest  the payload manifest's decoding
#   fuzz_delta     a delta payload's validation and its rebuild against a
#                  fixed installed base (each input into fresh staging
#                  directories; the base must stay as it was)
#   fuzz_delta_patch  the same with the input as the delta's patch frame,
#                  packed into an otherwise sound delta: the patch decoding
#   fuzz_verify    the launcher's release document verification (envelopes)
#   fuzz_release   the same behind a valid signature (signed release documents)
#   fuzz_json      the launcher's JSON reader
#   fuzz_url       the launcher's update address parser
# and fails on a crash, a leak, a timeout, a broken invariant or any file left
# outside the staging directories. VOLMAR_FUZZ_SECONDS is the whole run's time
# (default 100), split in fixed shares: most to the payload archives, full
# and delta, whose inputs are the largest and whose paths are the most.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: tests/fuzz/run.sh BUILD_DIR" >&2
  exit 2
fi
BUILD=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
TOTAL=${VOLMAR_FUZZ_SECONDS:-100}
share() { local s=$((TOTAL * $1 / 100)); echo $((s > 0 ? s : 1)); }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/volmar-fuzz.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/corpus/payload" "$WORK/corpus/manifest" "$WORK/corpus/delta" "$WORK/corpus/delta-patch" \
  "$WORK/scratch" "$WORK/cwd" "$WORK/artifacts"
python3 "$HERE/make_seeds.py" "$WORK/corpus/payload" "$WORK/corpus/manifest"
# The delta seeds are made against the fuzzers' own fixed base, by a program
# built beside them.
"$BUILD/tests/fuzz/make_delta_seeds" "$WORK/corpus/delta" "$WORK/corpus/delta-patch"
# A throw-away release key for the verification fuzzers; the seeds are signed with it.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out "$WORK/release-key.pem" 2>/dev/null
python3 "$HERE/make_launcher_seeds.py" "$WORK/corpus" "$WORK/release-key.pem"
export VOLMAR_FUZZ_RELEASE_KEY="$WORK/release-key.pem"

keep_artifacts() {
  mkdir -p "$BUILD/fuzz-artifacts"
  cp -a "$WORK/artifacts/." "$BUILD/fuzz-artifacts/" 2>/dev/null || true
  echo "fuzz: failing inputs copied to $BUILD/fuzz-artifacts" >&2
}

# run NAME SECONDS CORPUS MAX_LEN TIMEOUT
run() {
  local name=$1 seconds=$2 corpus=$3 max_len=$4 timeout=$5
  echo "fuzz: $name for ${seconds}s"
  if ! (cd "$WORK/cwd" && VOLMAR_FUZZ_SCRATCH="$WORK/scratch" "$BUILD/tests/fuzz/$name" \
      -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2048 -max_len="$max_len" -print_final_stats=1 \
      -artifact_prefix="$WORK/artifacts/$name-" "$corpus" 2>"$WORK/$name.log"); then
    tail -n 60 "$WORK/$name.log" >&2
    keep_artifacts
    exit 1
  fi
  grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb|^#[0-9]+.*DONE|slowest" "$WORK/$name.log" || true
}

# The verification must take a few milliseconds per input; -timeout=1 (the
# smallest libFuzzer knows) makes anything near a second a failure, and the
# slowest verification is printed as a figure.
run fuzz_payload "$(share 25)" "$WORK/corpus/payload" 262144 30
run fuzz_delta "$(share 10)" "$WORK/corpus/delta" 262144 30
run fuzz_delta_patch "$(share 10)" "$WORK/corpus/delta-patch" 262144 30
run fuzz_manifest "$(share 10)" "$WORK/corpus/manifest" 262144 30
run fuzz_verify "$(share 15)" "$WORK/corpus/verify" 40000 1
run fuzz_release "$(share 15)" "$WORK/corpus/release" 16384 1
run fuzz_json "$(share 10)" "$WORK/corpus/json" 40000 1
run fuzz_url "$(share 5)" "$WORK/corpus/url" 4096 1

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
