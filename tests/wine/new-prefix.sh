# Sourced by a suite's run.sh: a fresh, throw-away Wine prefix in $tmp (removed,
# with its wineserver, on exit), booted and with every process of the boot ended.
tmp=$(mktemp -d)
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$tmp"' EXIT
export WINEPREFIX="$tmp/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="   # no Mono/Gecko installers in a headless prefix
wineboot -i >/dev/null 2>&1
wineserver -w
