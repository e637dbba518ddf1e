#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a bounded time on its committed seed corpus.
# Usage: scripts/fuzz.sh [seconds per target, default 60]
# New inputs go to build/fuzz/corpus/<target>; a crash leaves crash-* in build/fuzz/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" >/dev/null
mkdir -p build/fuzz/artifacts
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in build/fuzz/fuzz/fuzz_*; do
  name=$(basename "$target")
  seeds=fuzz/corpus/${name#fuzz_}
  work=build/fuzz/corpus/$name
  mkdir -p "$work" "$seeds"
  echo "=== $name (${seconds}s)"
  # The library's own lines (standard output, and the platform log stand-in's copies on standard
  # error) would fill the log; sanitizer and libFuzzer reports stay.
  set +e
  "$target" -max_total_time="$seconds" -print_final_stats=1 -close_fd_mask=1 \
    -artifact_prefix=build/fuzz/artifacts/ "$work" "$seeds" 2>&1 | grep -av ' QPX_LOG_DBG: ' \
    >build/fuzz/$name.log
  status=${PIPESTATUS[0]}
  set -e
  if [ "$status" -ne 0 ]; then tail -60 build/fuzz/$name.log; exit 1; fi
  grep -E "stat::number_of_executed_units|Done" build/fuzz/$name.log | tail -1
done
