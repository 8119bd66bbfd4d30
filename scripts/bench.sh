#!/usr/bin/env bash
# Builds and runs the benchmarks (speed and memory goals), in the private
# headless desktop where a benchmark needs one.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake -S . -B build -G Ninja -DQUILL_BENCH=ON >/dev/null
cmake --build build -j "$(nproc)" --target quill_bench quill-talk
bash scripts/with-desktop.sh ./build/quill_bench "$@"
# The real program: start-up to a ready trigger, idle memory and wake-ups.
bash scripts/with-desktop.sh python3 bench/process_bench.py build/quill-talk
