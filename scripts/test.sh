#!/usr/bin/env bash
# Runs the whole test suite twice: natively, and cross-built for aarch64 under qemu-user.
# Usage: scripts/test.sh [native|aarch64|all]   (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
run() {
  local preset=$1
  echo "=== ${preset} ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
}

what=${1:-all}
case "$what" in
  native) run default ;;
  aarch64) run aarch64 ;;
  all) run default; run aarch64 ;;
  *) echo "usage: $0 [native|aarch64|all]" >&2; exit 2 ;;
esac
