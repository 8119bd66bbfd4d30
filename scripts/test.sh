#!/usr/bin/env bash
# Installs what is missing, builds everything (warnings are errors) and runs
# every test: the release build first, then the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, the unit and service tests
# under ThreadSanitizer (scripts/tsan.sh), and each fuzz target for a bounded
# time (scripts/fuzz.sh), and last the Windows cross build with its unit tests
# under wine (scripts/windows-test.sh).
# Desktop tests run inside a private headless desktop (scripts/with-desktop.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh

jobs=$(nproc)
fuzz_seconds=${QUILL_FUZZ_SECONDS:-15}
cmake -S . -B build -G Ninja -DQUILL_WERROR=ON -DQUILL_BENCH=ON >/dev/null
cmake --build build -j "$jobs"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILL_SANITIZE=ON -DQUILL_WERROR=ON -DQUILL_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
bash scripts/with-desktop.sh bash -c "
  set -e
  ctest --test-dir build --output-on-failure -j $jobs
  ctest --test-dir build-asan --output-on-failure -j $jobs -LE pages
"
bash scripts/tsan.sh
bash scripts/fuzz.sh "$fuzz_seconds"
QUILL_JOBS=$jobs bash scripts/windows-test.sh build-win
