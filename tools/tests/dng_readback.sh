#!/usr/bin/env bash
# The DNG files must open in real raw readers (LibRaw's tools and dcraw) and give back the very
# mosaic that was written, sample for sample.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

# readback DNG RAW16 W H: both readers' mosaics equal the raw16 file.
readback() {
  dcraw -D -4 -c "$1" >dcraw.pgm || fail "dcraw could not read $1"
  "$DERAW_CHECK" compare-pgm dcraw.pgm "$2" "$3" "$4" || fail "dcraw's mosaic of $1 differs from $2"
  rm -f "$1.pgm"
  unprocessed_raw -q "$1" >/dev/null || fail "unprocessed_raw could not read $1"
  "$DERAW_CHECK" compare-pgm "$1.pgm" "$2" "$3" "$4" || fail "LibRaw's mosaic of $1 differs from $2"
}

# 1. The DNG writer alone, on seeded random mosaics: every arrangement, several depths, odd sizes.
#    (dcraw takes nothing below 22 x 22.)
while read -r pattern bits w h; do
  "$DERAW_CHECK" mosaic "$w" "$h" "$bits" "$pattern" 17 m.dng m.raw
  readback m.dng m.raw "$w" "$h"
  identified=$(raw-identify -v m.dng)
  grep -q "Filter pattern: ${pattern}${pattern}" <<<"$identified" || fail "$pattern: LibRaw reads another pattern"
  grep -q "DNG Version: 1.4.0.0" <<<"$identified" || fail "DNGVersion"
  # WhiteLevel is what dcraw scales by.
  scaling=$(dcraw -v -c m.dng 2>&1 >/dev/null)
  grep -q "saturation $(((1 << bits) - 1))," <<<"$scaling" || fail "$bits bits: WhiteLevel not read back: $scaling"
done <<'CASES'
RGGB 10 64 48
GRBG 12 37 23
BGGR 16 22 22
GBRG 8 65 33
CASES

# 2. The bundled sample through the library: the DNG holds exactly the raw16 output.
sample=$SOURCE_DIR/samples/sample_640x480
for pattern in RGGB GBRG; do
  "$DERAW" -q -y -W 640 -H 480 -p "$sample.json" --pattern "$pattern" "$sample.p010" -o s.raw >/dev/null
  "$DERAW" -q -y -W 640 -H 480 -p "$sample.json" --pattern "$pattern" "$sample.p010" -o s.dng >/dev/null
  [ "$(stat -c %s s.raw)" = $((640 * 480 * 2)) ] || fail "raw16 size"
  readback s.dng s.raw 640 480
done
# Many frames on several threads give each frame's output as one run alone does.
mkdir batch
for i in 1 2 3 4; do cp "$sample.p010" "batch/f$i.p010"; done
"$DERAW" -q -j 4 -W 640 -H 480 -p "$sample.json" --pattern GBRG --output-format raw16 batch/*.p010 >/dev/null
for i in 1 2 3 4; do cmp -s "batch/f$i.raw" s.raw || fail "frame $i of a threaded batch differs"; done

# AsShotNeutral comes from the gains: readers take the sample's 1.9, 1, 1.6 back as multipliers.
identified=$(dcraw -i -v s.dng)
grep -q "Camera multipliers: 1.9[0-9]* 1.0[0-9]* 1.6[0-9]*" <<<"$identified" || fail "camera multipliers: $identified"

# AsShotNeutral is the camera's colour of processed white for any matrix: with rows that sum to
# 1.08, 1.00 and 0.90 (white does not stay white) and the gains 1.9, 1, 1.6, a flat grey frame
# (Y 900, neutral chroma) developed on AsShotNeutral by dcraw and by LibRaw stays grey in every
# arrangement. 0.5 % leaves room for the truncation of the samples (0.2 %); AsShotNeutral from the
# gains alone is 5 to 10 % off. Black levels that differ by colour keep it grey too: the readers
# scale every colour by white minus the largest black (a colour scaled by its own range was
# 2.4 % off with these).
printf '\000\341%.0s' $(seq 3072) >grey.p010
printf '\000\200%.0s' $(seq 1536) >>grey.p010
for pattern in RGGB GRBG BGGR GBRG; do
  for sensor in "" "--bit-depth 12 --black-level 200,256,240,300"; do
    # shellcheck disable=SC2086
    "$DERAW" -q -y -W 64 -H 48 --color-matrix 1.5,-0.3,-0.12,-0.2,1.4,-0.2,0,-0.5,1.4 --red-gain 1.9 --blue-gain 1.6 \
      --pattern $pattern $sensor grey.p010 -o grey.dng >/dev/null
    dcraw -w -o 1 -4 -c grey.dng >grey.ppm || fail "dcraw could not develop grey.dng"
    "$DERAW_CHECK" grey grey.ppm 0.005 >/dev/null || fail "$pattern $sensor: dcraw -w renders grey tinted"
    dcraw_emu -w -o 1 -4 grey.dng || fail "LibRaw could not develop grey.dng"
    "$DERAW_CHECK" grey grey.dng.ppm 0.005 >/dev/null || fail "$pattern $sensor: LibRaw renders grey tinted"
  done
done

# How a DNG was made: DateTime is the input's time, Software names the tool's and the library's
# versions, and ImageDescription is a parameter file that converts the same way again.
cp "$sample.p010" dated.p010
TZ=UTC touch -d '2024-05-06 07:08:09' dated.p010
TZ=UTC "$DERAW" -q -W 640 -H 480 -p "$sample.json" dated.p010 -o dated.dng >/dev/null
tags=$(tiffinfo dated.dng 2>&1)
grep -q "DateTime: 2024:05:06 07:08:09" <<<"$tags" || fail "DateTime: $tags"
grep -q "Timestamp: Mon May  6 07:08:09 2024" <<<"$(TZ=UTC dcraw -i -v dated.dng)" || fail "dcraw reads another time"
version=$("$DERAW" --version | sed -n 's/^\(deraw [0-9.]*\) (\(libpemo_deRaw [^,]*\),.*/\1 (\2)/p')
[ -n "$version" ] && grep -qF "Software: $version" <<<"$tags" || fail "Software: $tags"
sed -n 's/^  ImageDescription: //p' <<<"$tags" >made.json
grep -q '"comment":"made by deraw .* from a 640x480 p010 frame of 10-bit samples; effective gains 1.9' made.json ||
  fail "ImageDescription: $(cat made.json)"
TZ=UTC "$DERAW" -q -W 640 -H 480 -p made.json dated.p010 -o again.dng >/dev/null
cmp -s dated.dng again.dng || fail "the DNG's own parameters give another DNG"

# The parameters as the tool reports them read back to the very same values (deraw_check checks
# every float bit for bit), for the sample and for floats at the edges of the range.
"$DERAW_CHECK" params-json "$sample.json" >sample.params.json || fail "sample parameters do not round-trip"
echo '{"redGain": 0.1, "gainFactor": 1e-45, "colorMatrix": [[3.4028234663852886e38, 0, 0], [0, -0.0, 1.08], [0, 0, 1]],
       "bayerPattern": "gbrg", "bitDepth": 16, "curve": [0, 4, 4095]}' >edge.json
"$DERAW_CHECK" params-json edge.json >/dev/null || fail "edge parameters do not round-trip"
echo "DNG read-back: ok"
