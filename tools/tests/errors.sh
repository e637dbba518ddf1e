#!/usr/bin/env bash
# Every refused input gives one clear message on standard error and a non-zero exit, and never a
# half-written or stray output file.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

geo="-W 64 -H 48"
head -c 9216 /dev/zero >good.p010          # 64 x 48 P010: 64*48*2 + 32*24*2*2 bytes
head -c 9215 /dev/zero >short.p010
head -c 9217 /dev/zero >long.p010
head -c 9216 /dev/zero | tr '\0' '\377' >full.yuv16   # 0xffff everywhere: not a 10-bit value
echo '{"curve": [0, 1023' >bad.json
echo '{"redGain": 1e99999}' >hugenumber.json
echo '{"redGain": 1e300}' >hugefloat.json
echo '{"redGain": "two"}' >badtype.json
echo '{"bayerPattern": "RGBG"}' >badpattern.json
echo '{"whiteBalance": 1}' >unknownkey.json
echo '{"colorMatrix": [1, 0, 0, 0, 1, 0, 0, 0]}' >shortmatrix.json
mkdir out
echo "previous" >out/keep.dng

# exit | message on stderr (fixed text) | arguments
while IFS='|' read -r want message args; do
  [ -z "$want" ] && continue
  set +e
  # shellcheck disable=SC2086
  eval "\"\$DERAW\" $args" >stdout 2>stderr
  got=$?
  set -e
  [ "$got" = "$want" ] || fail "deraw $args: exit $got, expected $want; stderr: $(cat stderr)"
  grep -qF -- "$message" stderr || fail "deraw $args: stderr lacks \"$message\": $(cat stderr)"
  grep -q "^deraw: error: " stderr || [ "$want" = 0 ] || fail "deraw $args: message not marked as an error"
done <<'CASES'
1|missing.p010: cannot open: No such file or directory|$geo missing.p010 -o out/a.dng
1|short.p010: file is short: 9215 bytes, a 64x48 p010 frame has 9216|$geo short.p010 -o out/a.dng
1|long.p010: file is too long: 9217 bytes|$geo long.p010 -o out/a.dng
1|file is short: 9216 bytes, a 64x50 p010 frame has 9600|-W 64 -H 50 good.p010 -o out/a.dng
1|luma sample 65535 at row 0, element 0 does not fit in 10 bits|$geo -f yuv16 --bits 10 full.yuv16 -o out/a.dng
2|unknown format "yuv420" (use p010, p016, yuv16 or nv12)|$geo -f yuv420 good.p010 -o out/a.dng
2|unknown pattern "RGBG" (use RGGB, GRBG, BGGR or GBRG)|$geo --pattern RGBG good.p010 -o out/a.dng
2|unknown bayerPattern "RGBG"|$geo -p badpattern.json good.p010 -o out/a.dng
2|bad.json: bad JSON|$geo -p bad.json good.p010 -o out/a.dng
2|hugenumber.json: bad JSON|$geo -p hugenumber.json good.p010 -o out/a.dng
2|"redGain" is beyond the range of a float|$geo -p hugefloat.json good.p010 -o out/a.dng
2|strides must be positive|$geo --y-stride -256 good.p010 -o out/a.dng
2|"redGain" must be a number|$geo -p badtype.json good.p010 -o out/a.dng
2|unknown key "whiteBalance"|$geo -p unknownkey.json good.p010 -o out/a.dng
2|"colorMatrix" must hold 9 numbers|$geo -p shortmatrix.json good.p010 -o out/a.dng
2|missing.json: cannot open parameter file|$geo -p missing.json good.p010 -o out/a.dng
2|--color-matrix: needs 9 numbers, got 3|$geo --color-matrix 1,0,0 good.p010 -o out/a.dng
2|--curve: "x" is not a number|$geo --curve 0,x,1023 good.p010 -o out/a.dng
2|tone curve values must lie from 0 to the last point (1023)|$geo --curve 0,2000,1023 good.p010 -o out/a.dng
2|bitDepth must be from 8 to 16|$geo --bit-depth 20 good.p010 -o out/a.dng
2|gains, gainDivisor and gainFactor must be positive|$geo --red-gain 0 good.p010 -o out/a.dng
2|--width and --height must be at least 1|-W 0 -H 48 good.p010 -o out/a.dng
2|--y-stride is smaller than a luma row (128 bytes)|$geo --y-stride 100 good.p010 -o out/a.dng
2|--bits must be from 8 to 16|$geo -f yuv16 --bits 4 good.p010 -o out/a.dng
2|--width|-H 48 good.p010 -o out/a.dng
2|names one file; with several inputs use --out-dir|$geo good.p010 short.p010 -o out/a.dng
2|would overwrite its input|$geo good.p010 -o good.p010
2|unknown output format "tiff" (use dng or raw16)|$geo --output-format tiff good.p010 -o out/a.dng
1|cannot create a file in nowhere/at/all|$geo good.p010 -o nowhere/at/all/a.dng
1|short.p010: file is short|$geo short.p010 -o out/keep.dng
1|converted 1 of 2 frames (1 failed)|$geo good.p010 short.p010 --out-dir out
CASES

# A refused call names the library's status: a pool that refuses every block starves the tone tables.
set +e
LD_LIBRARY_PATH=$REFUSING_POOL_DIR "$DERAW" $geo good.p010 -o out/b.dng >stdout 2>stderr
got=$?
set -e
[ "$got" = 1 ] || fail "refused call: exit $got; stderr: $(cat stderr)"
grep -qF "the library had no memory for its tone tables (status 5, DERAW_ERR_NO_MEMORY)" stderr ||
  fail "refused call: $(cat stderr)"

# Nothing half-written: no temporary files, the earlier file intact, no output from failed frames.
[ "$(cat out/keep.dng)" = "previous" ] || fail "a failed conversion replaced an existing output"
leftovers=$(find . -name '*.tmp.*')
[ -z "$leftovers" ] || fail "temporary files left behind: $leftovers"
[ ! -e out/a.dng ] && [ ! -e out/b.dng ] && [ ! -e out/short.dng ] || fail "a failed conversion left an output: $(ls out)"
[ -s out/good.dng ] || fail "the good frame of a mixed batch was not converted"
echo "errors: ok"
