#!/usr/bin/env bash
# Runs the whole test suite natively and cross-built for aarch64 under qemu-user, then the
# reliability runs: the suite under AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency
# tests under ThreadSanitizer, the pipeline tests under valgrind memcheck, and a short fuzz run.
# Usage: scripts/test.sh [all|native|aarch64|asan|tsan|memcheck|fuzz]   (default: all)
#   PEMO_FUZZ_SECONDS: seconds per fuzz target (default 30; scripts/fuzz.sh alone runs longer)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test

jobs=$(nproc)
# Every ctest run's closing line is kept, so the script can close with one total.
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
counted() { "$@" | tee -a "$summary"; }
build() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs" "${@:2}"
}
run() {
  echo "=== $1 ==="
  build "$1"
  counted ctest --preset "$1" -j "$jobs"
}

# Sanitizer reports go to files: many tests capture standard error, which would swallow them.
sanitized() {
  local preset=$1 logs
  logs=$PWD/build/$preset/sanitizer-logs
  rm -rf "$logs" && mkdir -p "$logs"
  echo "=== $preset ==="
  build "$preset" "${@:2}"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:log_path=$logs/asan \
       UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan \
       TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:log_path=$logs/tsan \
       counted ctest --preset "$preset" -j "$jobs"; then
    cat "$logs"/* 2>/dev/null || true
    exit 1
  fi
  if compgen -G "$logs/*" >/dev/null; then
    cat "$logs"/*
    echo "sanitizer reports above" >&2
    exit 1
  fi
}

memcheck() {
  echo "=== memcheck ==="
  build default
  counted ctest --preset memcheck -j "$jobs"
}

fuzz() {
  echo "=== fuzz ==="
  bash scripts/fuzz.sh "${PEMO_FUZZ_SECONDS:-30}"
}

what=${1:-all}
case "$what" in
  native) run default ;;
  aarch64) run aarch64 ;;
  asan) sanitized asan ;;
  tsan) sanitized tsan --target concurrency_tests pool_complete deraw deraw_check ;;
  memcheck) memcheck ;;
  fuzz) fuzz ;;
  all) run default; run aarch64; sanitized asan; sanitized tsan --target concurrency_tests pool_complete deraw deraw_check
       memcheck; fuzz ;;
  *) echo "usage: $0 [all|native|aarch64|asan|tsan|memcheck|fuzz]" >&2; exit 2 ;;
esac

# One closing line for the whole run (the fuzz targets are not counted as tests). ctest counts a
# skipped test among those that passed: it is told apart here.
total=$( (grep -E "tests passed, 0 tests failed out of [0-9]+" "$summary" || true) | awk '{n += $NF} END {print n + 0}')
skipped=$(grep -c -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*Skipped' "$summary" || true)
echo "summary: $((total - skipped)) passed, 0 failed, ${skipped} skipped"
