#!/usr/bin/env bash
# Builds the unit tests under ThreadSanitizer in build-tsan/ and runs the
# ctest labels `unit` and `service` there (scripts/test.sh runs it).
# Debian's GLib, GTK, WebKit and PulseAudio are not instrumented, so the
# desktop tests would report races inside them that TSan cannot see the
# synchronisation of; they do not run here.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
jobs=$(nproc)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILL_TSAN=ON -DQUILL_WERROR=ON -DQUILL_BENCH=OFF -DQUILL_LINE_TABLES=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target unit_tests
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
# TSan needs a fixed address-space layout; without address randomisation it
# also works on kernels that randomise more bits than it expects.
setarch "$(uname -m)" -R ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L 'unit|service'
