#!/usr/bin/env bash
# Installs what is missing, builds quill-talk and runs it. Arguments are
# passed to the program (e.g. --autostart).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake -S . -B build -G Ninja -DQUILL_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)" --target quill-talk
exec ./build/quill-talk "$@"
