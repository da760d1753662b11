#!/usr/bin/env bash
# Installs everything that building and testing need on a fresh Debian 12 machine.
# Safe to run again: apt skips what is already there.
# With --build-only it stops after the Debian packages: building the release
# does not need PowerShell, Pester or the .NET SDK that installs them.
set -euo pipefail
BUILD_ONLY=0
[ "${1:-}" = "--build-only" ] && BUILD_ONLY=1

PACKAGES=(
  # toolchains and build
  build-essential cmake clang libclang-rt-14-dev
  mingw-w64 libz-mingw-w64-dev
  # libraries
  zlib1g-dev rapidjson-dev libssl-dev libcurl4-openssl-dev
  # delta payloads: binary patches (the library, and the command-line tool that tests and benchmarks compare with)
  libzstd-dev zstd
  # the benchmarks' whole-buffer floor only (benchmarks/zip-inflate --libdeflate)
  libdeflate-dev
  # assembles ISA-L's inflater, which both builds compile from Debian's source
  nasm
  googletest libgtest-dev
  # test tools
  python3 python3-pytest openssl unzip zip xxd unicode-data
  libarchive-tools p7zip-full
  wine wine64 xvfb xauth
  # the release service in the update tests (started by the tests on 127.0.0.1)
  nginx
  # benchmarks/bench_release_service.py: its load generator, simulation and plot
  wrk python3-numpy python3-matplotlib
  # reading back the Windows programs (import tables, resources)
  python3-pefile
  # Authenticode signing of the Windows programs and the payload's scripts
  osslsigncode
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
if ((${#missing[@]})); then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

# Debian 12's own osslsigncode (2.5) signs programs but not PowerShell scripts;
# bookworm-backports carries one that does (2.8 or later).
signer_version=$(osslsigncode --version 2>/dev/null || true)
if ! [[ $signer_version =~ ^osslsigncode\ ([3-9]|2\.([89]|[1-9][0-9])) ]]; then
  if [ "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")" = bookworm ]; then
    printf 'Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm-backports\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      | $SUDO tee /etc/apt/sources.list.d/bookworm-backports.sources >/dev/null
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq -t bookworm-backports osslsigncode
  fi
fi

# Debian ships no mingw-w64 build of ISA-L and no static one for Linux: both
# builds compile the release from Debian's own source package, fetched here
# (checked again by cmake/isal.cmake).
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
LIBISAL_DEB=2.30.0-5
LIBISAL_TARBALL=libisal_2.30.0.orig.tar.xz
LIBISAL_SHA256=f363f1be3d657d5676cef5253ee2233e60116e2fa9c9de86881185bf81e0e4b8
LIBISAL_CACHE="$ROOT/.cache/libisal"
if ! echo "$LIBISAL_SHA256  $LIBISAL_CACHE/$LIBISAL_TARBALL" | sha256sum -c --status 2>/dev/null; then
  if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list.d/ /etc/apt/sources.list; then
    printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      | $SUDO tee /etc/apt/sources.list.d/bookworm-src.sources >/dev/null
    $SUDO apt-get update -qq
  fi
  rm -rf "$LIBISAL_CACHE"
  mkdir -p "$LIBISAL_CACHE"
  (cd "$LIBISAL_CACHE" && apt-get source -qq --download-only "libisal=$LIBISAL_DEB")
  echo "$LIBISAL_SHA256  $LIBISAL_CACHE/$LIBISAL_TARBALL" | sha256sum -c --status || {
    echo "install-deps: $LIBISAL_TARBALL does not have the expected SHA-256" >&2
    exit 1
  }
fi

# Nor one of zstd: the cross build compiles the release that libzstd-dev was
# built from (checked again by cmake/zstd.cmake). That is a security update,
# whose source only the security archive's source index lists; it is read
# into a package list of this cache's own, so the machine's apt sources stay
# as they are.
LIBZSTD_DEB=1.5.4+dfsg2-5+deb12u1
LIBZSTD_SUMS="8cf4bbb65e77ec348d052c8d6230eba66d435bddf64c8b5be2fcb16880c19953  libzstd_1.5.4+dfsg2.orig.tar.xz
3fc65ef89cc6f2e0e31846122fa93b0ec2ad6e0c3a18480d82fc4ecfbf7fb5d4  libzstd_${LIBZSTD_DEB}.debian.tar.xz"
LIBZSTD_CACHE="$ROOT/.cache/libzstd"
if ! (cd "$LIBZSTD_CACHE" 2>/dev/null && echo "$LIBZSTD_SUMS" | sha256sum -c --status 2>/dev/null); then
  rm -rf "$LIBZSTD_CACHE"
  mkdir -p "$LIBZSTD_CACHE/apt/lists/partial" "$LIBZSTD_CACHE/apt/cache/archives/partial"
  printf 'Types: deb-src\nURIs: http://deb.debian.org/debian-security\nSuites: bookworm-security\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    > "$LIBZSTD_CACHE/apt/security-src.sources"
  LIBZSTD_APT=(-o "Dir::Etc::SourceList=$LIBZSTD_CACHE/apt/security-src.sources"
               -o "Dir::Etc::SourceParts=$LIBZSTD_CACHE/apt/none" -o "Dir::State::Lists=$LIBZSTD_CACHE/apt/lists"
               -o "Dir::Cache=$LIBZSTD_CACHE/apt/cache")
  apt-get -qq "${LIBZSTD_APT[@]}" update
  (cd "$LIBZSTD_CACHE" && apt-get -qq "${LIBZSTD_APT[@]}" source --download-only "libzstd=$LIBZSTD_DEB")
  rm -rf "$LIBZSTD_CACHE/apt"
  (cd "$LIBZSTD_CACHE" && echo "$LIBZSTD_SUMS" | sha256sum -c --status) || {
    echo "install-deps: Debian's zstd $LIBZSTD_DEB source does not have the expected SHA-256" >&2
    exit 1
  }
fi

if ((BUILD_ONLY)); then
  exit 0
fi

# PowerShell 7 (a pinned .NET tool) and Pester (a pinned NuGet package) run the
# payload's scripts in the tests. Both go into the project's own .tools folder.
PWSH_VERSION=7.6.9
if ! command -v dotnet >/dev/null 2>&1; then
  echo "install-deps: the .NET SDK 10 (the 'dotnet' command) is needed to install PowerShell $PWSH_VERSION and Pester; install it and run again" >&2
  exit 1
fi
if ! "$ROOT/.tools/pwsh/pwsh" -NoProfile -Command '$PSVersionTable.PSVersion.ToString()' 2>/dev/null | grep -qx "$PWSH_VERSION"; then
  rm -rf "$ROOT/.tools/pwsh"
  dotnet tool install PowerShell --version "$PWSH_VERSION" --tool-path "$ROOT/.tools/pwsh" >/dev/null
fi
if [ ! -f "$ROOT/.tools/nuget/pester/6.2.0/tools/Pester.psd1" ]; then
  dotnet restore "$ROOT/tests/powershell/pester/pester-restore.csproj" >/dev/null
fi
