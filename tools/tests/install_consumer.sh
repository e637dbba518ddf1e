#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs a small consumer against it,
# once through the CMake package and once through pkg-config.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
prefix=$work/prefix

cmake --install "$BINARY_DIR" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
libdir=$(dirname "$(find "$prefix" -name libpemo_deRaw.so -print -quit)")
[ -f "$libdir/libpemolog.so" ] || fail "libpemolog.so, which libpemo_deRaw.so needs, is not installed"
[ -f "$prefix/include/pemodeRaw.h" ] || fail "the header is not installed"

# CMake package.
cmake -S "$SOURCE_DIR/tools/tests/consumer" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure"; }
cmake --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build"; }
run_consumer() {
  local out
  out=$(env -u LD_LIBRARY_PATH "$1" 2>"$work/stderr") || fail "$2 consumer failed: $out $(cat "$work/stderr")"
  echo "$out" | grep -q "consumer: ok$" || fail "$2 consumer printed: $out"
}
run_consumer "$work/build/consumer" "CMake-package"

# pkg-config, from the installed prefix only.
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion pemo_deRaw)" = "1.0.0.2" ] || fail "pkg-config version"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Werror -o "$work/consumer_pc" "$SOURCE_DIR/tools/tests/consumer/consumer.c" \
  $(pkg-config --cflags --libs pemo_deRaw) -Wl,-rpath,"$libdir" || fail "build with pkg-config"
run_consumer "$work/consumer_pc" "pkg-config"

# README's lines for the pkg-config build, as written (PREFIX and app.c put in), run from a
# folder of their own: the program must find the library under a prefix the loader does not
# search. Then the other way README gives, LD_LIBRARY_PATH, for a program built without rpath.
readme=$(awk '/^## /{keep = ($0 == "## Using the installed library")} keep && /^```sh$/{code = 1; next}
  code && /^```$/{code = 0} code' "$SOURCE_DIR/README.md")
[ -n "$readme" ] || fail "README's \"Using the installed library\" lost its pkg-config lines"
mkdir "$work/readme" && cp "$SOURCE_DIR/tools/tests/consumer/consumer.c" "$work/readme/app.c"
out=$(cd "$work/readme" && env -u LD_LIBRARY_PATH -u PKG_CONFIG_PATH bash -euo pipefail -c "${readme//PREFIX/$prefix}" 2>&1) ||
  fail "README's pkg-config lines: $out"
echo "$out" | grep -q "consumer: ok$" || fail "README's pkg-config program printed: $out"
# shellcheck disable=SC2046
cc -std=c11 -o "$work/consumer_env" "$SOURCE_DIR/tools/tests/consumer/consumer.c" $(pkg-config --cflags --libs pemo_deRaw)
out=$(LD_LIBRARY_PATH=$(pkg-config --variable=libdir pemo_deRaw) "$work/consumer_env" 2>&1) ||
  fail "a program built without rpath, run with LD_LIBRARY_PATH: $out"
echo "$out" | grep -q "consumer: ok$" || fail "the LD_LIBRARY_PATH program printed: $out"

# The installed tool finds the installed library on its own.
grep -q "libpemo_deRaw 1.0.0.2" <<<"$("$prefix/bin/deraw" --version 2>/dev/null)" || fail "installed deraw --version"
echo "install consumer: ok"
