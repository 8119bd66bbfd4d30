#!/usr/bin/env bash
# Installs what is missing, builds everything (warnings are errors) and runs
# every test: the release build first, then the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, the unit and service tests
# under ThreadSanitizer (scripts/tsan.sh), and each fuzz target for a bounded
# time (scripts/fuzz.sh), and last the Windows cross build with its unit tests
# under wine (scripts/windows-test.sh).
# Desktop tests run inside a private headless desktop (scripts/with-desktop.sh).
#
# What runs depends on the machine, so that a run ends within the CI limit on
# two cores: the release and ASan/UBSan trees and the Windows tests always;
# the ThreadSanitizer tree and fuzzing only with 4 cores or more (each is a
# build of its own). QUILL_TEST_FULL=1 runs them on any machine,
# QUILL_TEST_FULL=0 leaves them out on any machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh

start=$(date +%s)
stage_start=$start
stage() {  # prints how long the stage that just ended took
  local now
  now=$(date +%s)
  echo "test: $1 done in $((now - stage_start)) s ($((now - start)) s in all)"
  stage_start=$now
}

jobs=$(nproc)
fuzz_seconds=${QUILL_FUZZ_SECONDS:-15}
full=${QUILL_TEST_FULL:-}
if [ -z "$full" ]; then
  if [ "$jobs" -ge 4 ]; then full=1; else full=0; fi
fi
if [ "$full" = 1 ]; then
  echo "test: $jobs cores: release, ASan/UBSan, TSan, fuzzing and Windows"
else
  echo "test: $jobs cores: release, ASan/UBSan and Windows; the TSan tree and fuzzing are left out" \
    "(QUILL_TEST_FULL=1 runs them; alone: scripts/tsan.sh, scripts/fuzz.sh)"
fi

cmake -S . -B build -G Ninja -DQUILL_WERROR=ON -DQUILL_BENCH=ON -DQUILL_LINE_TABLES=ON >/dev/null
cmake --build build -j "$jobs"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILL_SANITIZE=ON -DQUILL_WERROR=ON -DQUILL_BENCH=OFF \
  -DQUILL_LINE_TABLES=ON >/dev/null
cmake --build build-asan -j "$jobs"
stage "release and ASan/UBSan builds"

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
bash scripts/with-desktop.sh bash -c "
  set -e
  ctest --test-dir build --output-on-failure -j $jobs
  ctest --test-dir build-asan --output-on-failure -j $jobs -LE pages
"
stage "release and ASan/UBSan tests"
if [ "$full" = 1 ]; then
  bash scripts/tsan.sh
  stage "TSan"
  bash scripts/fuzz.sh "$fuzz_seconds"
  stage "fuzzing"
fi
QUILL_JOBS=$jobs bash scripts/windows-test.sh build-win
stage "Windows"
