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
echo '{"curve": [0, 18446744073709551615]}' >wrapcurve.json      # 2^64 - 1: must not become -1
echo '{"bitDepth": 9223372036854775808}' >wrapdepth.json         # 2^63
echo '{"redGain": 1e-50}' >tinygain.json                         # would be 0 as a float
echo '{"curve": [1023]}' >onepoint.json
echo '{"blueGain": 1e-40}' >subnormal.json                       # a float, but not a normal one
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
1|long.p010: file ends inside a frame: 9217 bytes hold 1 whole frame and 1 byte more|$geo long.p010 -o out/a.dng
1|file is short: 9216 bytes, a 64x50 p010 frame has 9600|-W 64 -H 50 good.p010 -o out/a.dng
1|good.p010: is headerless YUV, whose frames have no times: pick them with --frames|$geo --start 1 good.p010 -o out/a.dng
1|luma sample 65535 at row 0, element 0 does not fit in 10 bits|$geo -f yuv16 --bits 10 full.yuv16 -o out/a.dng
2|unknown format "yuv420" (use auto, media, p010, p016, yuv16, nv12, yuv420p10 or yuv420p16)|$geo -f yuv420 good.p010 -o out/a.dng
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
2|out: is a folder, not a parameter file|$geo -p out good.p010 -o out/a.dng
2|/dev/zero: is larger than 16 MiB: not a parameter file|$geo -p /dev/zero good.p010 -o out/a.dng
2|--color-matrix: needs 9 numbers, got 3|$geo --color-matrix 1,0,0 good.p010 -o out/a.dng
2|--curve: "x" is not a number|$geo --curve 0,x,1023 good.p010 -o out/a.dng
2|wrapcurve.json: "curve"[1] is out of range: 18446744073709551615|$geo -p wrapcurve.json good.p010 -o out/a.dng
2|wrapdepth.json: "bitDepth" is out of range: 9223372036854775808|$geo -p wrapdepth.json good.p010 -o out/a.dng
2|tinygain.json: "redGain" is too close to 0 for a float: 1e-50|$geo -p tinygain.json good.p010 -o out/a.dng
2|--curve: value 2 of "0,,1023" is empty|$geo --curve 0,,1023 good.p010 -o out/a.dng
2|--curve: value 3 of "0,1023," is empty|$geo --curve 0,1023, good.p010 -o out/a.dng
2|--curve: "99999999999" is out of range|$geo --curve 0,99999999999 good.p010 -o out/a.dng
2|--curve: "1.5" is not an integer|$geo --curve 0,1.5,1023 good.p010 -o out/a.dng
2|--color-matrix: value 5 of "1,0,0,0,,1,0,0,0,1" is empty|$geo --color-matrix 1,0,0,0,,1,0,0,0,1 good.p010 -o out/a.dng
2|--color-matrix: "1e99" is beyond the range of a float|$geo --color-matrix 1,0,0,0,1,0,0,0,1e99 good.p010 -o out/a.dng
2|--color-matrix: "nan" is not a number|$geo --color-matrix 1,0,0,0,1,0,0,0,nan good.p010 -o out/a.dng
2|--red-gain: "1e39" is beyond the range of a float|$geo --red-gain 1e39 good.p010 -o out/a.dng
2|--blue-gain: "1e-400" is too close to 0 for a float|$geo --blue-gain 1e-400 good.p010 -o out/a.dng
2|--jobs: an empty value is not a number|$geo -j "" good.p010 -o out/a.dng
2|--params: an empty value names nothing|$geo -p "" good.p010 -o out/a.dng
2|--output: an empty value names nothing|$geo good.p010 -o ""
2|--out-dir: standard output is not a folder (for one frame on standard output use -o -)|$geo good.p010 --out-dir -
2|--gain-factor: "2,5" is not a number|$geo --gain-factor 2,5 good.p010 -o out/a.dng
0|deraw: warning: the colour matrix is singular (its determinant is 0 in single precision)|$geo --color-matrix 1,2,3,2,4,6,0,0,1 good.p010 -o out/w1.dng
0|deraw: warning: the tone curve falls from 800 to 700 (points 2 and 3)|$geo --curve 0,800,700,1023 good.p010 -o out/w2.dng
0|deraw: warning: the tone curve reaches 4095, beyond the largest 10-bit input value (1023)|$geo --curve 0,2000,4095 good.p010 -o out/w3.dng
0|deraw: warning: the tone curve reaches 1023, beyond the largest 8-bit input value (255)|-W 64 -H 96 -f nv12 --curve 0,600,1023 good.p010 -o out/w4.dng
0|deraw: warning: under this colour matrix and these gains processed white has no camera colour|$geo --color-matrix 1,0,0,0,1,0,0,0,-1 good.p010 -o out/w5.dng
0|deraw: warning: --seed has no effect here: there is no noise|$geo --seed 7 good.p010 -o out/w6.dng
0|deraw: warning: --bits has no effect here: it gives the depth of -f yuv16 input|$geo --bits 12 good.p010 -o out/w7.dng
0|deraw: warning: --source-matrix has no effect here: it is for videos and pictures, and -f p010 reads|$geo -f p010 --source-matrix bt709 good.p010 -o out/w8.dng
2|tone curve values must lie from 0 to the last point (1023)|$geo --curve 0,2000,1023 good.p010 -o out/a.dng
2|bitDepth must be from 8 to 16|$geo --bit-depth 20 good.p010 -o out/a.dng
2|--black-level -1 is below 0 (use 0 to 1022)|$geo --black-level -1 good.p010 -o out/a.dng
2|gains, gainDivisor and gainFactor must be positive|$geo --red-gain 0 good.p010 -o out/a.dng
2|the tone curve needs at least two points (such as 0,1023), got 1|$geo --curve 5 good.p010 -o out/a.dng
2|parameters: the tone curve needs at least two points|$geo -p onepoint.json good.p010 -o out/a.dng
2|redGain 1e-45 is below the smallest normal float (1.1754944e-38)|$geo --red-gain 1e-45 good.p010 -o out/a.dng
2|gainFactor 1e-39 is below the smallest normal float|$geo --gain-factor 1e-39 good.p010 -o out/a.dng
2|blueGain 1e-40 is below the smallest normal float|$geo -p subnormal.json good.p010 -o out/a.dng
2|--width and --height must be at least 1|-W 0 -H 48 good.p010 -o out/a.dng
2|--y-stride is smaller than a luma row (128 bytes)|$geo --y-stride 100 good.p010 -o out/a.dng
2|with these strides a frame takes 103079218128 bytes of the file, beyond 2 GiB|$geo --y-stride 2147483647 good.p010 -o out/a.dng
2|--bits must be from 8 to 16|$geo -f yuv16 --bits 4 good.p010 -o out/a.dng
2|--width|-H 48 good.p010 -o out/a.dng
2|names one file; with several inputs use --out-dir|$geo good.p010 short.p010 -o out/a.dng
2|would overwrite its input|$geo good.p010 -o good.p010
2|unknown output format "tiff" (use dng or raw16)|$geo --output-format tiff good.p010 -o out/a.dng
0|wrote nowhere/at/all/a.dng|$geo good.p010 -o nowhere/at/all/a.dng
1|short.p010: file is short|$geo short.p010 -o out/keep.dng
1|converted 1 of 2 frames (1 failed)|$geo good.p010 short.p010 --out-dir out
2|out/ is a folder: name the files in it (out/*), or convert the folder as a dataset with the batch (python3 -m pemo_deraw batch out -o DIR)|out/
2|out is a folder: name the files in it (out/*)|$geo good.p010 out --out-dir o2
2|out is a folder: name the files in it (out/*)|-f media out
CASES

# A refused call names the library's status: a pool that refuses every block starves the tone tables.
set +e
LD_LIBRARY_PATH=$REFUSING_POOL_DIR "$DERAW" $geo good.p010 -o out/b.dng >stdout 2>stderr
got=$?
set -e
[ "$got" = 1 ] || fail "refused call: exit $got; stderr: $(cat stderr)"
grep -qF "the library had no memory for its tone tables (status 5, DERAW_ERR_NO_MEMORY)" stderr ||
  fail "refused call: $(cat stderr)"
# --version says whether the library found its memory pool, on standard output, once.
LD_LIBRARY_PATH=$REFUSING_POOL_DIR "$DERAW" --version >stdout 2>stderr
[ "$(grep -c "^memory pool: libpemo.mempool.so found" stdout)" = 1 ] && [ ! -s stderr ] ||
  fail "--version with the pool: $(cat stdout stderr)"
"$DERAW" --version >stdout 2>stderr
grep -q "^memory pool: libpemo.mempool.so not found" stdout && [ ! -s stderr ] ||
  fail "--version without the pool: $(cat stdout stderr)"

# Warnings are for mistakes only: the sample's own parameters, a straight curve at another scale,
# and "+" or spaces in lists give none.
"$DERAW" -q -W 640 -H 480 -p "$SOURCE_DIR/samples/sample_640x480.json" "$SOURCE_DIR/samples/sample_640x480.p010" \
  -o out/sample.dng >stdout 2>stderr
"$DERAW" -q $geo --curve "0, 4095" --red-gain +2 --color-matrix "1 0 0, 0 1 0, 0 0 1" good.p010 -o out/plain.dng \
  >>stdout 2>>stderr
! grep -q "warning" stderr || fail "warnings for sound parameters: $(cat stderr)"
rm -f out/w?.dng out/sample.dng out/plain.dng

# A matrix whose determinant is 0 only in the library's single-precision arithmetic (exactly it is
# -2^-46): the library takes out the identity, and the tool's warning follows the same rule.
near=1,0,0,0,1.0000002384185791,1.0000001192092896,0,1.0000001192092896,1
"$DERAW" -q $geo --color-matrix $near good.p010 -o out/near.raw >stdout 2>stderr
grep -q "the colour matrix is singular" stderr || fail "near-singular matrix: no warning: $(cat stderr)"
"$DERAW" -q $geo good.p010 -o out/identity.raw >/dev/null 2>&1
cmp -s out/near.raw out/identity.raw || fail "the library did not take the identity for the near-singular matrix"
rm -f out/near.raw out/identity.raw

# Nothing half-written: no temporary files, the earlier file intact, no output from failed frames.
[ "$(cat out/keep.dng)" = "previous" ] || fail "a failed conversion replaced an existing output"
leftovers=$(find . -name '*.tmp.*')
[ -z "$leftovers" ] || fail "temporary files left behind: $leftovers"
[ ! -e out/a.dng ] && [ ! -e out/b.dng ] && [ ! -e out/short.dng ] || fail "a failed conversion left an output: $(ls out)"
[ -s out/good.dng ] || fail "the good frame of a mixed batch was not converted"
echo "errors: ok"
