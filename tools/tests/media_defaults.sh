#!/usr/bin/env bash
# Videos and pictures converted with no parameters develop, in a raw developer, to the source's
# own colours: the source's transfer undone (its tone curve), its primaries in the DNG's colour.
# Checked from outside: dcraw's and LibRaw's (dcraw_emu) linear renders, sRGB-encoded, against
# the source's colours worked out here from the standards' primaries; and the tool says which
# curve it took (standard error, --json, ImageDescription), refuses PQ and HLG without one, and
# keeps the parameters' curve for headerless YUV and wherever a curve is given.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
ff() { ffmpeg -nostdin -v error -y "$@"; }

# chart.py make OUT.rgb48 PRIMARIES: a 4 x 3 chart of flat 32 x 32 patches as 16-bit RGB of the
# source (its transfer applied: sRGB for a picture, BT.709's for a video), of colours that lie in
# sRGB's gamut whatever the source's primaries; chart.py check RENDER.ppm PRIMARIES WHAT: the
# linear sRGB render of a developer, sRGB-encoded, within 4 codes (of 255) of each patch's colour
# converted from the source's primaries.
cat >chart.py <<'PY'
import sys
import numpy as np

PRIMARIES = {"bt709": [0.64, 0.33, 0.30, 0.60, 0.15, 0.06],
             "bt2020": [0.708, 0.292, 0.170, 0.797, 0.131, 0.046],
             "smpte432": [0.680, 0.320, 0.265, 0.690, 0.150, 0.060]}
WHITE = [0.3127, 0.3290]  # D65, the white of all three


def to_xyz(name):
    xy = PRIMARIES[name]
    p = np.array([[x / y, 1, (1 - x - y) / y] for x, y in zip(xy[0::2], xy[1::2])]).T
    w = np.array([WHITE[0] / WHITE[1], 1, (1 - WHITE[0] - WHITE[1]) / WHITE[1]])
    return p * np.linalg.solve(p, w)


def srgb_code(lin):
    lin = np.clip(lin, 0, 1)
    return 255 * np.where(lin <= 0.0031308, 12.92 * lin, 1.055 * lin ** (1 / 2.4) - 0.055)


# Linear sRGB of each patch: greys, and colours of moderate saturation.
CHART = np.array([[[0.0] * 3, [0.05] * 3, [0.2] * 3, [0.6] * 3],
                  [[0.45, 0.06, 0.04], [0.06, 0.35, 0.07], [0.04, 0.07, 0.4], [0.85] * 3],
                  [[0.05, 0.35, 0.35], [0.35, 0.06, 0.35], [0.4, 0.35, 0.04], [0.18, 0.08, 0.03]]])


def source_linear(name):  # the chart in the source's RGB
    return CHART @ np.linalg.solve(to_xyz(name), to_xyz("bt709")).T


def main():
    what, path, name = sys.argv[1:4]
    if what == "make":
        lin = np.clip(source_linear(name), 0, 1)
        kind = sys.argv[4]
        if kind == "picture":
            v = np.where(lin <= 0.0031308, 12.92 * lin, 1.055 * lin ** (1 / 2.4) - 0.055)
        else:
            v = np.where(lin < 0.018, 4.5 * lin, 1.099 * lin ** 0.45 - 0.099)
        if kind == "picture":  # an 8-bit picture: the patches are its codes
            v = np.round(v * 255) / 255
        img = np.repeat(np.repeat(v, 32, axis=0), 32, axis=1)
        np.round(img * 65535).astype("<u2").tofile(path)
        return
    data = open(path, "rb").read()
    head = data.split(b"\n", 3)
    w, h = map(int, head[1].split())
    a = np.frombuffer(head[3], ">u2").reshape(h, w, 3) / int(head[2])
    got = np.array([[srgb_code(a[r * 32 + 8:r * 32 + 24, c * 32 + 8:c * 32 + 24].reshape(-1, 3).mean(0))
                     for c in range(4)] for r in range(3)])
    want = srgb_code(CHART)
    off = np.abs(got - want).max(axis=2)
    r, c = np.unravel_index(off.argmax(), off.shape)
    if off.max() > 4:
        sys.exit("FAIL: %s: patch (%d, %d) renders %s, the source's colour is %s: %.1f codes off"
                 % (sys.argv[4], r, c, got[r, c].round(1), want[r, c].round(1), off.max()))


main()
PY

# check DNG PRIMARIES WHAT: dcraw's and LibRaw's linear 16-bit renders in sRGB primaries, white
# balance as shot (LibRaw not stretching a chart whose brightest patch is below white), each
# against the chart of a source of PRIMARIES.
check() {
  local dng=$1 primaries=$2 what=$3
  dcraw -w -o 1 -4 -c "$dng" >"$dng.dcraw.ppm" || fail "$what: dcraw cannot develop $dng"
  /usr/bin/python3 chart.py check "$dng.dcraw.ppm" "$primaries" "$what, dcraw" || exit 1
  dcraw_emu -w -c 0 -o 1 -4 -Z "$dng.emu.ppm" "$dng" >/dev/null || fail "$what: dcraw_emu cannot develop $dng"
  /usr/bin/python3 chart.py check "$dng.emu.ppm" "$primaries" "$what, dcraw_emu" || exit 1
}

# A picture (8-bit sRGB PNG) with no parameters: its sRGB undone, its colours as they are.
/usr/bin/python3 chart.py make chart.rgb48 bt709 picture
ff -f rawvideo -pix_fmt rgb48le -s 128x96 -i chart.rgb48 -pix_fmt rgb24 chart.png
"$DERAW" chart.png -o chart.dng 2>err.txt || fail "chart.png: $(cat err.txt)"
grep -qF "chart.png: tone curve undoing its transfer, iec61966-2-1 (assumed) (--curve gives another)" err.txt ||
  fail "chart.png: no note of the curve: $(cat err.txt)"
check chart.dng bt709 "sRGB picture"

# Pictures carrying an ICC profile (v4 and v2 matrix/TRC display profiles written here; PNG, JPEG,
# WebP and HEIF) develop to the profile's primaries; one not recognised, truncated or garbage is
# one note and BT.709's colours; a profile's curves other than sRGB's are said, not applied. Each
# row: format, profile (primaries, curve, version; or a damaged one), the primaries expected, the
# note expected.
/usr/bin/python3 - <<'PY'
import os
open("garbage.icc", "wb").write(os.urandom(600))
PY
/usr/bin/python3 "$SOURCE_DIR/tools/tests/icc_embed.py" profile whole.icc smpte432 srgb
head -c 300 whole.icc >cut.icc
# Cut at 300 bytes with its header saying so: the tags past the cut are outside it.
/usr/bin/python3 -c 'import struct, sys; d = open("cut.icc", "rb").read(); open("cut-sized.icc", "wb").write(struct.pack(">I", len(d)) + d[4:])'
while IFS='|' read -r format profile primaries note; do
  name=icc-$format-${profile// /-}
  /usr/bin/python3 chart.py make "$name.rgb48" "$primaries" picture
  case $format in
    png) ff -f rawvideo -pix_fmt rgb48le -s 128x96 -i "$name.rgb48" -pix_fmt rgb24 "$name.plain.$format" ;;
    jpeg) ff -f rawvideo -pix_fmt rgb48le -s 128x96 -i "$name.rgb48" -pix_fmt yuvj444p -q:v 1 "$name.plain.$format" ;;
    webp) ff -f rawvideo -pix_fmt rgb48le -s 128x96 -i "$name.rgb48" -pix_fmt rgb24 -c:v libwebp -lossless 1 "$name.plain.$format" ;;
  esac
  if [ -f "$profile" ]; then
    cp "$profile" "$name.icc"
  else
    # shellcheck disable=SC2086 # the profile's words are its arguments
    /usr/bin/python3 "$SOURCE_DIR/tools/tests/icc_embed.py" profile "$name.icc" $profile
  fi
  if [ "$format" = heic ]; then  # libheif's encoder writes the profile as a colr prof box
    # x265, under libheif's encoder, leaks a block at exit: not this test's to report.
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 "$HEIF_MAKE" "$name.rgb48" 128 96 8 hevc 1 "$name.$format" 6 1 444 "$name.icc"
  else
    /usr/bin/python3 "$SOURCE_DIR/tools/tests/icc_embed.py" "$format" "$name.plain.$format" "$name.$format" "$name.icc" 128 96
  fi
  # 10-bit 4:2:0: an 8-bit picture's YUV steps, widened by a wide gamut's matrix, reach 5 codes
  # in the dark patches.
  "$DERAW" --json --input-bits 10 "$name.$format" -o "$name.dng" >rec.json 2>err.txt || fail "$name.$format: $(cat err.txt)"
  /usr/bin/python3 -c 'import json, sys; r = json.load(open("rec.json")); assert r["primaries"] == sys.argv[1], r["primaries"]' "$primaries" ||
    fail "$name.$format: --json primaries, expected $primaries"
  if [ -n "$note" ]; then
    [ "$(grep -cF "$note" err.txt)" = 1 ] || fail "$name.$format: not one note \"$note\": $(cat err.txt)"
  fi
  [ "$(grep -c "ICC" err.txt)" = "$([ -n "$note" ] && echo 1 || echo 0)" ] || fail "$name.$format: notes: $(cat err.txt)"
  check "$name.dng" "$primaries" "$name.$format"
done <<'CASES'
png|smpte432 srgb 4|smpte432|
png|bt2020 srgb 4|bt2020|
png|bt709 srgb 4|bt709|
png|smpte432 srgb-table 2|smpte432|
jpeg|smpte432 srgb 4|smpte432|
jpeg|bt2020 srgb-table 2|bt2020|
webp|smpte432 srgb 2|smpte432|
webp|bt2020 srgb 4|bt2020|
heic|smpte432 srgb 4|smpte432|
heic|bt2020 srgb 2|bt2020|
heic|garbage.icc|bt709|ICC profile not recognised; BT.709 colours assumed
jpeg|smpte432 gamma22 4|smpte432|the ICC profile's tone curves are not sRGB's and are not applied
png|adobe srgb 4|bt709|ICC profile not recognised; BT.709 colours assumed
png|garbage.icc|bt709|ICC profile not recognised; BT.709 colours assumed
jpeg|cut.icc|bt709|ICC profile not recognised; BT.709 colours assumed
png|cut-sized.icc|bt709|ICC profile not recognised; BT.709 colours assumed
CASES

# Videos of each primaries (10-bit, their BT.709 transfer, lossless): their own colours, and the
# primaries named in --json and the description.
while read -r primaries matrix; do
  /usr/bin/python3 chart.py make "$primaries.rgb48" "$primaries" video
  ff -f rawvideo -pix_fmt rgb48le -s 128x96 -i "$primaries.rgb48" \
    -vf "scale=out_color_matrix=$matrix:out_range=tv,format=yuv420p10le" -c:v libx264 -qp 0 \
    -color_primaries "$primaries" -color_trc bt709 -colorspace "${matrix/bt2020/bt2020nc}" -color_range tv \
    "$primaries.mp4"
  "$DERAW" -q --json "$primaries.mp4" -o "$primaries.dng" >rec.json || fail "$primaries.mp4"
  /usr/bin/python3 - "$primaries" rec.json <<'PY' || fail "$primaries.mp4: --json: $(cat rec.json)"
import json, sys
r = json.load(open(sys.argv[2]))
assert (r["curve"], r["primaries"]) == ("bt709", sys.argv[1]), r
assert len(r["parameters"]["curve"]) == 1024, r["parameters"]["curve"]
PY
  desc=$(tiffinfo "$primaries.dng" 2>/dev/null | sed -n 's/^ *ImageDescription: //p')
  grep -qF "tone curve undoing the source's transfer, bt709" <<<"$desc" || fail "$primaries.mp4: description: $desc"
  if [ "$primaries" != bt709 ]; then
    grep -qF "colour of $primaries primaries" <<<"$desc" || fail "$primaries.mp4: description: $desc"
  fi
  check "$primaries.dng" "$primaries" "$primaries video"
done <<'CASES'
bt709 bt709
bt2020 bt2020
smpte432 bt709
CASES

# A curve given (--curve, a parameter file's, --random-params' cameras) is the one taken, also for
# PQ and HLG, which are refused without one (exit 1, naming the file and the flag).
ff -f lavfi -i testsrc2=size=64x48:rate=10:duration=0.1 -c:v libx265 -x265-params log-level=error \
  -pix_fmt yuv420p10le -color_trc smpte2084 -color_primaries bt2020 -colorspace bt2020nc pq.mp4
ff -f lavfi -i testsrc2=size=64x48:rate=10:duration=0.1 -c:v libx265 -x265-params log-level=error \
  -pix_fmt yuv420p10le -color_trc arib-std-b67 -color_primaries bt2020 -colorspace bt2020nc hlg.mp4
echo '{"curve": [0, 1023]}' >identity.json
echo '{"redGain": 1.5}' >gains.json
while IFS='|' read -r status curve args; do
  set +e
  # shellcheck disable=SC2086 # the flags are words
  "$DERAW" -q --json -y $args -o out.dng >rec.json 2>err.txt
  got=$?
  set -e
  [ "$got" = "$status" ] || fail "$args: exit $got, expected $status: $(cat err.txt)"
  if [ "$status" = 1 ]; then
    grep -qF "error: ${args##* }: its transfer" err.txt && grep -qF -- "--curve" err.txt ||
      fail "$args: $(cat err.txt)"
    continue
  fi
  /usr/bin/python3 -c 'import json, sys; r = json.load(open("rec.json")); assert r["curve"] == sys.argv[1], r' "$curve" ||
    fail "$args: --json curve $(cat rec.json)"
done <<'CASES'
1||pq.mp4
1||hlg.mp4
1||-p gains.json pq.mp4
0|given|--curve 0,1023 pq.mp4
0|given|-p identity.json hlg.mp4
0|given|--random-params 5 pq.mp4
0|iec61966-2-1 (assumed)|-p gains.json chart.png
0|given|--curve 0,1023 chart.png
CASES
# The curve given is the one used: the identity's mosaic is the default's of no curve before.
"$DERAW" -q --curve 0,1023 chart.png -o given.raw
"$DERAW" -q chart.png -o own.raw
! cmp -s given.raw own.raw || fail "chart.png: the source's curve and the identity give one mosaic"

# Headerless YUV keeps the parameters' curve: no curve record, no note.
"$MEDIA_DUMP" chart.png chart.nv12 >/dev/null
"$DERAW" --json -W 128 -H 96 -f nv12 chart.nv12 -o yuv.dng >rec.json 2>err.txt
/usr/bin/python3 -c 'import json; r = json.load(open("rec.json")); assert "curve" not in r and r["parameters"]["curve"] == [0, 1023], r' ||
  fail "headerless YUV: $(cat rec.json)"
! grep -q "tone curve" err.txt || fail "headerless YUV: $(cat err.txt)"
echo "videos and pictures develop to their own colours: ok"
