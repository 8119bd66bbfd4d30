#!/usr/bin/env bash
# The Windows build and its tests, from Linux: builds the dependencies with
# mingw-w64 (scripts/windows-deps.sh), cross compiles the program and the unit
# tests (warnings are errors) and runs the tests under wine, in a throwaway
# wine prefix inside the build tree, each run under a time limit: the unit
# tests, the program's start-up against the Linux program's (build/quill-talk,
# when built) and the back ends' desktop tests (inside scripts/with-desktop.sh).
#   usage: scripts/windows-test.sh [build-tree]   (default: build-win)
set -euo pipefail
cd "$(dirname "$0")/.."
tree=${1:-build-win}
jobs=${QUILL_JOBS:-$(nproc)}
start=$(date +%s)

QUILL_JOBS=$jobs bash scripts/windows-deps.sh "$tree"
cmake -S . -B "$tree" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw64.cmake -DQUILL_WERROR=ON -DQUILL_LINE_TABLES=ON >/dev/null
cmake --build "$tree" -j "$jobs"

# A wine prefix of our own, made once per build tree; only its own server is
# ever stopped.
export WINEPREFIX
WINEPREFIX=$(realpath "$tree")/wineprefix
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  timeout 300 wineboot -i >/dev/null 2>&1 || { echo "windows-test: wineboot failed" >&2; exit 1; }
  timeout 60 wineserver -w || true
fi
status=0
timeout 900 ctest --test-dir "$tree" --output-on-failure -L windows --no-tests=error --timeout 300 || status=$?
timeout 30 wineserver -k >/dev/null 2>&1 || true
echo "windows-test: $(( $(date +%s) - start )) s"
exit "$status"
