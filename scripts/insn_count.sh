#!/usr/bin/env bash
# Guest instructions per pixel of DeRawProcess, counted under qemu-user by bench/insn_count (a TCG
# plugin), at 4000 x 3000, 10-bit and 16-bit input, 12-bit output. Each figure is
# (instructions of 3 calls - instructions of 1 call) / (2 x pixels): setup cancels out. The sensor
# stage's rows (bench/sensor_calls: 12-bit mosaic, black level W/16, ISO 800 noise) are counted the
# same way, so its cost reads against DeRawProcess's on the same CPU.
#   aarch64 (default): the NEON build, cross-compiled into build/aarch64-count.
#   x86-64: the native build of the bench preset (AVX2 + FMA under qemu's -cpu max), a stable
#           complement to timings on a shared machine.
# Usage: scripts/insn_count.sh [aarch64|x86-64] [WIDTH HEIGHT]
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:-aarch64}
width=${2:-4000}
height=${3:-3000}
case "$arch" in
  aarch64)
    build=build/aarch64-count
    mkdir -p "$build"
    cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/aarch64-linux-gnu.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DPEMO_BUILD_BENCH=ON -DPEMO_BUILD_TESTS=OFF \
      -DPEMO_BUILD_TOOLS=OFF >/dev/null
    emulator=(qemu-aarch64 -L /usr/aarch64-linux-gnu)
    ;;
  x86-64)
    build=build/bench
    cmake --preset bench >/dev/null
    emulator=(qemu-x86_64 -cpu max)
    ;;
  *) echo "usage: $0 [aarch64|x86-64] [WIDTH HEIGHT]" >&2; exit 2 ;;
esac
cmake --build "$build" --target deraw_calls sensor_calls -j 6 >/dev/null
gcc -O2 -shared -fPIC -fvisibility=hidden -Wall -Wextra -Werror \
  bench/insn_count/insn_count_plugin.c -o "$build/libinsn_count.so"
# count PROGRAM ARGS...: the guest instructions of one run.
count() {
  LD_LIBRARY_PATH="$build/src:$build/platform" "${emulator[@]}" \
    -plugin "$build/libinsn_count.so" -d plugin -D "$build/qemu.log" \
    "$build/bench/$1" "${@:2}" >/dev/null 2>&1
  sed -n 's/^guest instructions: //p' "$build/qemu.log"
}
per_pixel() {  # LABEL ONE THREE
  python3 -c "print('%-12s %.2f' % ('$1', ($3 - $2) / (2 * $width * $height)))"
}
printf '%-12s %s\n' "input bits" "$arch instructions per pixel (${width} x ${height}, 12-bit output)"
for bits in 10 16; do
  per_pixel "$bits" "$(count deraw_calls "$width" "$height" "$bits" 12 1)" \
    "$(count deraw_calls "$width" "$height" "$bits" 12 3)"
done
per_pixel "pedestal" "$(count sensor_calls "$width" "$height" 12 0 1)" \
  "$(count sensor_calls "$width" "$height" 12 0 3)"
per_pixel "noise" "$(count sensor_calls "$width" "$height" 12 800 1)" \
  "$(count sensor_calls "$width" "$height" 12 800 3)"

