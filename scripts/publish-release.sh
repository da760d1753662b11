#!/usr/bin/env bash
# Builds the Windows setup program for the release service's trust values,
# signs its release document and publishes both into the folder that the web
# server serves, in one go:
#
#   scripts/publish-release.sh --key PRIVATE_PEM --key-id ID --public-key PUBLIC_PEM \
#       [--backup-key-id ID --backup-public-key PUBLIC_PEM] \
#       --origin https://updates.example.com/ --channel alpha --root /srv/volmar-updates \
#       [--expires-in SECONDS] [--delta-from OLD_SETUP.exe ...]
#
# The private key is read only by `volmar-release sign`, on this machine.
# The backup key's id and public key (both or neither) are built into the
# launcher beside the primary's; its private key is not needed here.
# The document expires after --expires-in seconds (default 30 days); publish
# the same release again before then, or launchers report "unavailable".
# Each --delta-from (an earlier release's full setup program; repeatable)
# builds, beside the full setup program, the delta setup program that rebuilds
# this release from that one: dist/VOLMAR-Setup-delta-from-<old sequence>.exe.
# Deltas are built before anything is published; each is signed into the
# release document at a URL beside the full setup program's and published
# with it.
set -euo pipefail
SELF="$(realpath "$0")"

usage() {
  sed -n '6,9p' "$SELF" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

# A path as the caller gave it: a relative one from the caller's folder.
from_caller() {
  case "$1" in /*) printf '%s\n' "$1" ;; *) printf '%s/%s\n' "$PWD" "$1" ;; esac
}

KEY="" KEY_ID="" PUBLIC_KEY="" ORIGIN="" CHANNEL="" ROOT="" EXPIRES_IN=2592000
BACKUP_KEY_ID="" BACKUP_PUBLIC_KEY=""
DELTA_FROM=()
while (($#)); do
  [ $# -ge 2 ] || usage
  case "$1" in
    --key) KEY="$2" ;;
    --key-id) KEY_ID="$2" ;;
    --public-key) PUBLIC_KEY="$2" ;;
    --backup-key-id) BACKUP_KEY_ID="$2" ;;
    --backup-public-key) BACKUP_PUBLIC_KEY="$2" ;;
    --origin) ORIGIN="$2" ;;
    --channel) CHANNEL="$2" ;;
    --root) ROOT="$2" ;;
    --expires-in) EXPIRES_IN="$2" ;;
    --delta-from) DELTA_FROM+=("$(from_caller "$2")") ;;
    *) usage ;;
  esac
  shift 2
done
for v in "$KEY" "$KEY_ID" "$PUBLIC_KEY" "$ORIGIN" "$CHANNEL" "$ROOT"; do
  [ -n "$v" ] || usage
done
# Both backup options or neither.
[ -z "$BACKUP_KEY_ID" ] && [ -n "$BACKUP_PUBLIC_KEY" ] && usage
[ -n "$BACKUP_KEY_ID" ] && [ -z "$BACKUP_PUBLIC_KEY" ] && usage
case "$ORIGIN" in */) ;; *) echo "publish-release: the origin must end with /: $ORIGIN" >&2; exit 2 ;; esac
KEY="$(from_caller "$KEY")"
ROOT="$(from_caller "$ROOT")"
PUBLIC_KEY="$(realpath "$PUBLIC_KEY")"
BACKUP=()
if [ -n "$BACKUP_KEY_ID" ]; then
  BACKUP_PUBLIC_KEY="$(realpath "$BACKUP_PUBLIC_KEY")"
  BACKUP=(--backup-public-key "$BACKUP_PUBLIC_KEY" --backup-key-id "$BACKUP_KEY_ID")
fi
# The launcher's trust values for every build of it below; the backup ones set
# empty too without a backup key, so that a build folder's earlier one is dropped.
TRUST=(-DVOLMAR_UPDATE_ORIGIN="$ORIGIN" -DVOLMAR_RELEASE_KEY_ID="$KEY_ID"
  -DVOLMAR_RELEASE_PUBLIC_KEY="$PUBLIC_KEY" -DVOLMAR_UPDATE_CHANNEL="$CHANNEL"
  -DVOLMAR_RELEASE_BACKUP_KEY_ID="$BACKUP_KEY_ID" -DVOLMAR_RELEASE_BACKUP_PUBLIC_KEY="$BACKUP_PUBLIC_KEY")
cd "$(dirname "$SELF")/.."

scripts/install-deps.sh

# The release tool (Linux), then the Windows programs with the trust values
# compiled in, in a build folder of their own.
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release --target volmar-release
TOOL=build/linux-release/cmd/volmar-release/volmar-release
BUILD=build/publish-windows
cmake --preset windows -B "$BUILD" "${TRUST[@]}" >/dev/null
cmake --build "$BUILD" -j2 --target VOLMAR-Setup
SETUP="$BUILD/cmd/setup/VOLMAR-Setup.exe"
mkdir -p dist

# One delta setup program per earlier release: the same setup program around
# the delta payload in place of the full one, in a build folder of its own.
DELTA_BUILD=build/publish-windows-delta
SIGN_DELTAS=() PUBLISH_DELTAS=() DELTA_URLS=() DELTA_SEQUENCES=" "
for OLD in ${DELTA_FROM[@]+"${DELTA_FROM[@]}"}; do
  mkdir -p "$DELTA_BUILD"
  DELTA_ZIP="$DELTA_BUILD/delta.zip"
  rm -f "$DELTA_ZIP"
  REPORT="$("$TOOL" delta --from "$OLD" --to "$SETUP" --out "$DELTA_ZIP")"
  printf '%s\n' "$REPORT"
  OLD_SEQUENCE="$(printf '%s\n' "$REPORT" | sed -n 's/^from sequence \([0-9][0-9]*\) to [0-9][0-9]*$/\1/p')"
  [ -n "$OLD_SEQUENCE" ] || { echo "publish-release: no sequence for $OLD" >&2; exit 1; }
  case "$DELTA_SEQUENCES" in
    *" $OLD_SEQUENCE "*) echo "publish-release: two earlier releases of sequence $OLD_SEQUENCE given" >&2; exit 1 ;;
  esac
  DELTA_SEQUENCES+="$OLD_SEQUENCE "
  mv "$DELTA_ZIP" "$DELTA_BUILD/delta-from-$OLD_SEQUENCE.zip"
  cmake --preset windows -B "$DELTA_BUILD" "${TRUST[@]}" \
    -DVOLMAR_PAYLOAD_ARCHIVE="$PWD/$DELTA_BUILD/delta-from-$OLD_SEQUENCE.zip" >/dev/null
  cmake --build "$DELTA_BUILD" -j2 --target VOLMAR-Setup
  DELTA="dist/VOLMAR-Setup-delta-from-$OLD_SEQUENCE.exe"
  cp "$DELTA_BUILD/cmd/setup/VOLMAR-Setup.exe" "$DELTA"
  echo "delta setup program: $DELTA"
  # Beside the full setup program, named by its own digest like it.
  DELTA_URL="${ORIGIN}setup/VOLMAR-Setup-delta-from-$OLD_SEQUENCE-$(sha256sum "$DELTA" | cut -d' ' -f1).exe"
  SIGN_DELTAS+=(--delta "$DELTA" --delta-url "$DELTA_URL")
  PUBLISH_DELTAS+=(--delta "$DELTA")
  DELTA_URLS+=("$DELTA_URL")
done

# Named by its digest: a published setup program never changes under its URL.
SHA256="$(sha256sum "$SETUP" | cut -d' ' -f1)"
URL="${ORIGIN}setup/VOLMAR-Setup-$SHA256.exe"
ENVELOPE="dist/release-$SHA256.json"
"$TOOL" sign --setup "$SETUP" --key "$KEY" --key-id "$KEY_ID" --public-key "$PUBLIC_KEY" ${BACKUP[@]+"${BACKUP[@]}"} \
  --channel "$CHANNEL" --url "$URL" --expires-in "$EXPIRES_IN" --origin "$ORIGIN" --out "$ENVELOPE" \
  ${SIGN_DELTAS[@]+"${SIGN_DELTAS[@]}"}
"$TOOL" publish --envelope "$ENVELOPE" --setup "$SETUP" --root "$ROOT" --public-key "$PUBLIC_KEY" \
  ${PUBLISH_DELTAS[@]+"${PUBLISH_DELTAS[@]}"}
# What launchers will find there now: exits non-zero, naming each problem, when they could not take it.
"$TOOL" status --root "$ROOT" --public-key "$PUBLIC_KEY"
cp "$SETUP" dist/VOLMAR-Setup.exe
echo "published: $URL"
for DELTA_URL in ${DELTA_URLS[@]+"${DELTA_URLS[@]}"}; do
  echo "published delta: $DELTA_URL"
done
echo "release document: $ROOT/v1/launcher-updates/current (copy kept in $ENVELOPE)"
