#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*.cpp, clang, ASan/UBSan) in build-fuzz/
# and runs each for the given number of seconds (60 when none is given), starting from the
# inputs in fuzz/corpus/<name>/,
# all targets at once. Prints executions and crashes per target; exits non-zero
# when any target found a crash. Crash inputs are kept in build-fuzz/crashes/<name>/;
# inputs that reached new code are kept in build-fuzz/corpus/<name>/ for the next run.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]     e.g. bash scripts/fuzz.sh 600 settings
# A target stops at its first crash (fix it, then run again).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true

cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQUILL_FUZZ=ON -DQUILL_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzzers

if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in fuzz/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
logs=build-fuzz/logs
mkdir -p "$logs"
pids=()
for t in "${targets[@]}"; do
  bin=build-fuzz/fuzz/fuzz_$t
  [ -x "$bin" ] || { echo "fuzz: no target $t" >&2; exit 2; }
  corpus=build-fuzz/corpus/$t crashes=build-fuzz/crashes/$t
  rm -rf "$crashes"; mkdir -p "$corpus" "$crashes"
  seeds=()
  [ -d "fuzz/corpus/$t" ] && seeds=("fuzz/corpus/$t")
  # A target stops at its first crash; that input is kept in $crashes.
  "$bin" "$corpus" "${seeds[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$crashes/" -print_final_stats=1 >"$logs/$t.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  wait "${pids[$i]}" || true
  t=${targets[$i]}
  runs=$(grep -ao 'stat::number_of_executed_units: *[0-9]*' "$logs/$t.log" | awk '{s += $2} END {print s + 0}' || true)
  crashes=$(find "build-fuzz/crashes/$t" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  printf 'fuzz %-16s %10s executions in %ss, %s crashes\n' "$t" "$runs" "$seconds" "$crashes"
  if [ "$crashes" -gt 0 ]; then
    status=1
    find "build-fuzz/crashes/$t" -type f | sed 's/^/  /'
    grep -a -m1 -A15 'ERROR\|property failed\|runtime error' "$logs/$t.log" | sed 's/^/  /' || true
  fi
done
exit $status
