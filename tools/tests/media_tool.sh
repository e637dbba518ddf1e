#!/usr/bin/env bash
# deraw on videos and pictures, end to end: each frame's mosaic equals the one deraw makes from
# the media input's conversion of that frame written as headerless YUV (media_dump; the samples
# themselves are checked against the rule in media_input.sh), the DNGs read back by LibRaw, and
# every output says where it came from (file, frame, time).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
ff() { ffmpeg -nostdin -v error -y "$@"; }

# A clip of 6 frames at 10 per second, 10-bit BT.709 limited range (as a phone's), and a picture.
ff -f lavfi -i testsrc2=size=48x32:rate=10:duration=0.6 -c:v libx264 -pix_fmt yuv420p10le -color_range tv \
  -colorspace bt709 -color_primaries bt709 -color_trc bt709 -metadata creation_time=2026-05-01T12:30:00Z clip.mp4
ff -f lavfi -i smptehdbars=size=41x27 -frames:v 1 -pix_fmt rgb24 photo.png
conv="exact bt709 limited to bt601 full, 10-bit, chroma left"

# The commands of the README, as written.
"$DERAW" -q clip.mp4 -o 'raw/f_%05d.dng' >out.txt 2>err.txt || fail "clip to DNGs: $(cat err.txt)"
[ "$(ls raw)" = "$(printf 'f_%05d.dng\n' 0 1 2 3 4 5)" ] || fail "clip to DNGs: $(ls raw)"
[ ! -s out.txt ] || fail "standard output carries: $(head -c 200 out.txt)"
"$DERAW" -q photo.png -o photo.dng || fail "picture to DNG"

# The depth of a picture is its own: a 16-bit picture's curve may reach 65535 without a warning,
# which comes only where --input-bits sets a depth the curve passes.
ff -f lavfi -i testsrc=size=16x8 -frames:v 1 -pix_fmt rgb48be deep.png
"$DERAW" --curve 0,30000,65535 deep.png -o deep.dng 2>err.txt || fail "16-bit picture: $(cat err.txt)"
! grep -q 'warning' err.txt || fail "16-bit picture with a 16-bit curve warned: $(cat err.txt)"
"$DERAW" --curve 0,30000,65535 --input-bits 10 deep.png -o deep10.dng 2>err.txt || fail "--input-bits 10"
grep -qF 'beyond the largest 10-bit input value' err.txt || fail "--input-bits 10, curve to 65535: $(cat err.txt)"

# Every size kept: an odd picture becomes a DNG of its own size.
ff -f lavfi -i testsrc2=size=802x602 -frames:v 1 -vf format=rgb24,crop=801:601 odd.png
"$DERAW" -q odd.png -o odd.dng || fail "801 x 601 picture"
[ "$(tiffinfo odd.dng 2>/dev/null | grep -c 'Image Width: 801 Image Length: 601')" = 1 ] ||
  fail "801 x 601 picture: $(tiffinfo odd.dng 2>/dev/null | grep 'Image Width')"

# Each frame's mosaic equals deraw's from the conversion of it as headerless YUV, read back by
# LibRaw, under the curve the media run took (the source's own, as its --json record gives it;
# headerless YUV has no transfer of its own).
"$MEDIA_DUMP" clip.mp4 frames.p010 >/dev/null || fail "media_dump clip.mp4"
own_curve() {  # own_curve INPUT PARAMS.json: a parameter file of the curve deraw takes for INPUT
  "$DERAW" -q --json --frames 0 "$1" -o own_curve.raw -y | python3 -c '
import json, sys
json.dump({"curve": json.loads(sys.stdin.readline())["parameters"]["curve"]}, open(sys.argv[1], "w"))' "$2"
}
own_curve clip.mp4 clip_curve.json
own_curve photo.png photo_curve.json

"$DERAW" -q -W 48 -H 32 -p clip_curve.json frames.p010 -o 'ref_%d.raw' || fail "reference conversion"
"$DERAW" -q clip.mp4 -o 'media_%d.raw' || fail "clip to raw16"
for i in 0 1 2 3 4 5; do
  cmp -s "media_$i.raw" "ref_$i.raw" || fail "frame $i differs from its conversion as YUV"
  rm -f "raw/f_0000$i.dng.pgm"
  unprocessed_raw -q "raw/f_0000$i.dng" >/dev/null || fail "LibRaw cannot read frame $i"
  "$DERAW_CHECK" compare-pgm "raw/f_0000$i.dng.pgm" "ref_$i.raw" 48 32 || fail "LibRaw reads frame $i otherwise"
done
"$MEDIA_DUMP" photo.png photo.nv12 >/dev/null || fail "media_dump photo.png"
"$DERAW" -q -W 41 -H 27 -f nv12 -p photo_curve.json photo.nv12 -o ref.raw
unprocessed_raw -q photo.dng >/dev/null || fail "LibRaw cannot read photo.dng"
"$DERAW_CHECK" compare-pgm photo.dng.pgm ref.raw 41 27 || fail "photo.dng differs from its conversion as YUV"

# Where each output came from: the DNG's description and the --json record.
desc=$(tiffinfo raw/f_00003.dng 2>/dev/null | sed -n 's/^ *ImageDescription: //p')
grep -qF 'from frame 3 (0.300 s) of clip.mp4: h264 yuv420p10le, limited range, bt709 matrix' <<<"$desc" ||
  fail "DNG description: $desc"
grep -qF "converted by $conv" <<<"$desc" || fail "DNG description lacks the conversion: $desc"
when=$(tiffinfo raw/f_00003.dng 2>/dev/null | sed -n 's/^ *DateTime: //p')
[ "$when" = "$(date -d 2026-05-01T12:30:00Z '+%Y:%m:%d %H:%M:%S')" ] || fail "DNG DateTime $when, not the recording's"
"$DERAW" -q clip.mp4 --frames 4:6 --json -o 'j_%d.dng' >records.txt || fail "--json"
python3 - records.txt <<'EOF' || fail "--json records: $(cat records.txt)"
import json, sys
records = sorted((json.loads(line) for line in open(sys.argv[1])), key=lambda r: r["frame"])
assert [(r["input"], r["frame"], r["time"], r["status"]) for r in records] == \
    [("clip.mp4", 4, 0.4, "ok"), ("clip.mp4", 5, 0.5, "ok")], records
r = records[0]
assert (r["width"], r["height"], r["inputBits"], r["format"]) == (48, 32, 10, "media"), r
assert r["source"]["codec"] == "h264" and r["source"]["matrix"] == "bt709", r
EOF

# The progress bar (on a terminal) counts to the clip's frames, as its container says.
if command -v script >/dev/null; then
  script -qec "'$DERAW' -j 2 clip.mp4 -o 'bar_%d.raw'" /dev/null >bar.txt 2>&1 || fail "progress: $(cat bar.txt)"
  tr '\r' '\n' <bar.txt | grep -aq '\] 6/6 frames' || fail "progress bar: $(tr '\r' '\n' <bar.txt | tail -3)"
  # Standard input on a terminal is refused rather than waited on.
  script -qec "timeout 10 '$DERAW' - -o 'tty_%d.raw'" /dev/null >tty.txt 2>&1 </dev/null || true
  grep -aq "standard input is a terminal" tty.txt || fail "standard input on a terminal: $(cat tty.txt)"
fi

# By time, and the colour overrides.
"$DERAW" -q clip.mp4 --start 0.2 --duration 0.2 -o 't_%d.raw' || fail "--start/--duration"
[ "$(ls t_*.raw | tr '\n' ' ')" = "t_2.raw t_3.raw " ] || fail "--start 0.2 --duration 0.2: $(ls t_*.raw)"
cmp -s t_2.raw ref_2.raw || fail "--start: frame 2 differs"
"$DERAW" -q clip.mp4 --frames 1 --source-range full --source-matrix bt601 -o over.raw || fail "overrides"
"$MEDIA_DUMP" --range full --matrix bt601 clip.mp4 over.p010 >/dev/null ||
  fail "media_dump --range full --matrix bt601"
"$DERAW" -q -W 48 -H 32 -p clip_curve.json over.p010 --frames 1 -o over_ref.raw
cmp -s over.raw over_ref.raw || fail "--source-range/--source-matrix: differs from its conversion as YUV"

# Untagged HD is taken as BT.709, as players do; the note says how to tell a clip ffmpeg made
# (BT.601-coded) and what to pass, by the file's writer where it names one.
ff -f lavfi -i testsrc2=size=1280x720 -frames:v 1 -c:v libx264 -pix_fmt yuv420p hd.mp4
ff -i hd.mp4 -c copy -f h264 hd.h264  # an elementary stream: no container to name its writer
while IFS='|' read -r input message; do
  "$DERAW" "$input" -o hd.raw -y 2>err.txt || fail "$input: $(cat err.txt)"
  grep -qF "$message" err.txt || fail "$input: note lacks \"$message\": $(cat err.txt)"
done <<'CASES'
hd.mp4|bt709 matrix (--source-range, --source-matrix override); this file was written by FFmpeg (encoder "Lav
hd.mp4|which codes untagged HD as BT.601 unless told otherwise: if it was made by ffmpeg from RGB or SD material, pass --source-matrix bt601
hd.h264|an untagged HD clip made by ffmpeg is BT.601-coded (ffprobe shows its encoder as Lavf or Lavc): then pass --source-matrix bt601
CASES

# A name that is not UTF-8 goes into ImageDescription with its stray bytes replaced.
cp photo.png "$(printf 'bad\377name.png')"
"$DERAW" -q "$(printf 'bad\377name.png')" -o badname.dng 2>err.txt || fail "a non-UTF-8 name: $(cat err.txt)"
grep -q "ImageDescription: .*bad.name.png" <<<"$(tiffinfo badname.dng 2>/dev/null)" || fail "a non-UTF-8 name: no description"

# A selection that picks no frame is an error, by time as by index, also where the container
# does not count its frames (standard input).
while IFS='|' read -r message args; do
  set +e
  eval "\"\$DERAW\" -q $args" 2>err.txt
  status=$?
  set -e
  [ $status = 1 ] && grep -qF "$message" err.txt || fail "$args: exit $status: $(cat err.txt)"
done <<'CASES'
clip.mp4: holds 6 frames; --start 5 selects none|clip.mp4 --start 5 -o 'none_%d.raw'
standard input: holds 6 frames; --frames 9: selects none|- --frames 9: -o 'none_%d.raw' <clip.mp4
CASES

# Recognised by content: a picture with a YUV name is a picture; a headerless file without a size
# says what it needs; standard input may be either.
cp photo.png photo.p010
"$DERAW" -q photo.p010 -o named.raw && "$DERAW" -q photo.png -o png.raw && cmp -s named.raw png.raw ||
  fail "a picture named .p010"
set +e
"$DERAW" -q frames.p010 -o x.dng 2>err.txt
status=$?
set -e
[ $status = 1 ] && grep -qF "frames.p010: is not a video or picture that FFmpeg's libraries read; for headerless YUV" err.txt ||
  fail "headerless without -W/-H: exit $status: $(cat err.txt)"
"$DERAW" -q - -o 'stdin_%d.raw' <clip.mp4 || fail "a clip on standard input"
for i in 0 5; do cmp -s "stdin_$i.raw" "ref_$i.raw" || fail "standard input: frame $i differs"; done
"$DERAW" -q -W 48 -H 32 -p clip_curve.json - --frames 2 -o stdin_yuv.raw <frames.p010 || fail "YUV on standard input"
cmp -s stdin_yuv.raw ref_2.raw || fail "YUV on standard input: frame 2 differs"

# A damaged frame in the middle: reported with its index, the others written, exit 1.
ff -f lavfi -i testsrc2=size=32x24:rate=10:duration=0.4 -c:v png -f matroska png.mkv
python3 "$here/damage_png_frame.py" png.mkv damaged.mkv 2
set +e
"$DERAW" damaged.mkv -o 'd_%d.raw' 2>err.txt
status=$?
set -e
[ $status = 1 ] || fail "damaged frame: exit $status"
grep -qF "error: damaged.mkv: frame 1: cannot be decoded" err.txt || fail "damaged frame: $(cat err.txt)"
[ "$(ls d_*.raw | tr '\n' ' ')" = "d_0.raw d_2.raw d_3.raw " ] || fail "damaged frame: wrote $(ls d_*.raw)"
grep -q "converted 3 frames (1 failed)" err.txt || fail "damaged frame: summary $(tail -1 err.txt)"
echo "media through the tool: ok"
