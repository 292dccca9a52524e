#!/bin/sh
# Builds the Win32 backends and their tests with mingw-w64 and runs them under wine, in a
# wine prefix of their own inside the build folder (created on the first run).
# Usage: scripts/test-win32.sh [build folder]   (default: build-win32)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-win32"}
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac

export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64

cmake -S "$root/tests/win32" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Debug \
  -DNIMBREL_WINEPREFIX="$WINEPREFIX" >/dev/null
ninja -C "$build" win32_tests

# Whatever happens below, the wine server of this prefix is stopped at the end.
trap 'wineserver -k 2>/dev/null || true' EXIT

# One persistent server for the whole run, so each test process starts in a fraction of a
# second. The first wine process creates the prefix if needed (about 7 s) and starts the
# session's helper processes (services.exe, explorer.exe, ...); it runs with its output
# away from ctest, because the helpers keep the output of the process that started them
# open and ctest would wait for it to close.
mkdir -p "$WINEPREFIX"
wineserver -p 60
wine cmd /c exit </dev/null >/dev/null 2>&1

ctest --test-dir "$build" -L win32 --output-on-failure
