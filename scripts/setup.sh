#!/usr/bin/env bash
# Installs the Debian packages that a job needs, grouped by purpose. Idempotent; needs root (or
# sudo) only when something is missing.
# Usage: scripts/setup.sh [sample|install|python|bench|test]   (default: test, the full set)
#   sample   build the library and the deraw tool and convert the bundled sample (README's first
#            command): no cross compiler, emulator, clang or valgrind
#   install  the same packages, for scripts/install.sh
#   python   what README's Python section needs beyond the sample's: numpy, venv, pip, setuptools
#   bench    the library and Google Benchmark
#   test     everything: the whole suite natively and for aarch64 under qemu, the sanitizer,
#            valgrind and fuzz runs, the tool's and the binding's tests
set -euo pipefail

# Compilers and build tools for the native build.
build=(cmake g++ make binutils pkgconf)
# The default configuration also configures the tests (GoogleTest is built from its sources).
unit_tests=(googletest)
# The deraw tool, with FFmpeg's libraries for its media input and libheif for HEIC and AVIF
# photos (its Debian build carries the HEVC and AV1 decoders).
tool=(libtiff-dev libpng-dev libcli11-dev nlohmann-json3-dev
  libavformat-dev libavcodec-dev libavfilter-dev libswscale-dev libavutil-dev libheif-dev)
# Benchmarks.
bench=(libbenchmark-dev)
# The aarch64 cross build and its tests under the emulator.
cross=(g++-aarch64-linux-gnu qemu-user)
# The Python package: numpy, a virtual environment and pip with Debian's setuptools (README's
# Python section), Dask's distributed for its batch (with cryptography for the local cluster's
# TLS, and openssl for README's certificate), pytest for its tests.
python=(python3 python3-numpy python3-venv python3-pip python3-setuptools python3-wheel python3-pytest
  python3-distributed python3-cryptography openssl)
# Raw developers and media tools that the tool's tests read its output and input with (heif-enc
# makes the HEIC and AVIF test photos; darktable and RawTherapee render its DNGs as users see them).
media=(libraw-bin dcraw libtiff-tools ffmpeg libheif-examples darktable rawtherapee)
# Reliability runs: clang for the fuzz targets, valgrind for memcheck.
reliability=(clang libclang-rt-14-dev valgrind)

job=${1:-test}
case "$job" in
  sample | install) packages=("${build[@]}" "${unit_tests[@]}" "${tool[@]}") ;;
  python) packages=("${python[@]}") ;;
  bench) packages=("${build[@]}" "${unit_tests[@]}" "${tool[@]}" "${bench[@]}") ;;
  test)
    packages=("${build[@]}" "${unit_tests[@]}" "${tool[@]}" "${bench[@]}" "${cross[@]}"
      "${python[@]}" "${media[@]}" "${reliability[@]}")
    ;;
  *)
    echo "usage: scripts/setup.sh [sample|install|python|bench|test]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
