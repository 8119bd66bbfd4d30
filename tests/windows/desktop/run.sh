#!/usr/bin/env bash
# Runs the Windows desktop tests under wine inside scripts/with-desktop.sh:
# a virtual microphone (the null sink's monitor) becomes the default source
# first, and the wine server of the prefix is stopped afterwards.
#   usage: scripts/with-desktop.sh tests/windows/desktop/run.sh <windows_desktop_tests.exe> [gtest args]
set -uo pipefail
# Only a prefix of the caller's own: its server is stopped at the end.
[ -n "${WINEPREFIX:-}" ] || { echo "run.sh: set WINEPREFIX to the test prefix" >&2; exit 1; }
pactl load-module module-remap-source master=mic_sink.monitor source_name=quill_test_mic >/dev/null
pactl set-default-source quill_test_mic
export WINEDEBUG=${WINEDEBUG:--all}
timeout 300 wine "$@"
rc=$?
wineserver -k 2>/dev/null || true
exit $rc
