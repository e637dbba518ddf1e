#!/usr/bin/env bash
# The media input's colour: small clips and pictures made here with ffmpeg, decoded and converted
# by the tool's media input (media_dump), checked against the colour rule worked out from the
# source's samples (exact_colour.py; part "colour"); frame selection, a pipe, a damaged
# frame in the middle, a truncated file and the files it must refuse (part "frames").
# Usage: media_input.sh colour|frames
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
ff() { ffmpeg -nostdin -v error -y "$@"; }
src() { echo "-f lavfi -i $1"; }

colour() {
# name | how ffmpeg makes it (output file last) | media_dump options | the conversion it must
# choose (matrix and range from the tags, or the usual defaults; the output depth; the chroma
# siting as tagged, else left for video and center for JPEG and for RGB's block means).
# Odd sizes come from FFV1, which keeps them (x264 and x265 want even sizes).
cases="h264-709-limited|$(src testsrc2=size=64x48:rate=10:duration=0.3) -c:v libx264 -pix_fmt yuv420p -color_range tv -colorspace bt709 a.mp4||bt709 limited 8
h264-10bit-709|$(src testsrc2=size=64x48:rate=10:duration=0.3) -c:v libx264 -pix_fmt yuv420p10le -color_range tv -colorspace bt709 b.mp4||bt709 limited 10
hevc-10bit-2020|$(src smptehdbars=size=64x48:rate=10:duration=0.2) -c:v libx265 -x265-params log-level=error -pix_fmt yuv420p10le -color_range tv -colorspace bt2020nc -color_primaries bt2020 c.mp4||bt2020 limited 10
odd-10bit-601-full|$(src smptehdbars=size=35x19:rate=10:duration=0.3) -c:v ffv1 -pix_fmt yuv420p10le -color_range pc -colorspace bt470bg d.mkv||bt601 full 10
odd-8bit-601-full|$(src testsrc2=size=33x17:rate=10:duration=0.3) -c:v ffv1 -pix_fmt yuv420p -color_range pc -colorspace smpte170m e.mkv||bt601 full 8
untagged-sd|$(src testsrc2=size=33x17:rate=10:duration=0.3) -c:v ffv1 -pix_fmt yuv420p f.mkv||bt601 limited 8
untagged-hd|$(src testsrc2=size=1280x16:rate=10:duration=0.1) -c:v libx264 -pix_fmt yuv420p g.mp4||bt709 limited 8
overridden|f.mkv|--range full --matrix bt709|bt709 full 8
sliced|b.mp4|--threads 4|bt709 limited 10
8bit-as-10|a.mp4|--bits 10|bt709 limited 10
8bit-as-16|f.mkv|--bits 16|bt601 limited 16
png-rgb24|$(src testsrc2=size=41x31) -frames:v 1 -pix_fmt rgb24 p.png||bt601 full 8
png-grey16|$(src testsrc2=size=40x30) -frames:v 1 -pix_fmt gray16be q.png||bt601 full 16
tiff-rgb48|$(src smptehdbars=size=42x30) -frames:v 1 -pix_fmt rgb48le t.tiff||bt601 full 16
jpeg|$(src testsrc2=size=43x29) -frames:v 1 -pix_fmt yuvj420p j.jpg||bt601 full 8"

while IFS='|' read -r name make opts want; do
  if [ -n "${make##* }" ] && [ "$make" != "${make##* }" ]; then
    # shellcheck disable=SC2086
    ff $make || fail "$name: ffmpeg could not make the input"
  fi
  file=${make##* }
  # shellcheck disable=SC2086
  "$MEDIA_DUMP" $opts "$file" ours.yuv >dump.txt 2>dump.err || { cat dump.err >&2; fail "$name: media_dump"; }
  conversion=$(sed -n 's/^conversion: //p' dump.txt)
  # The samples against the colour rule, from the source's own samples as decoded.
  probe() { ffprobe -v error -select_streams v:0 -show_entries "stream=$1" -of csv=p=0 "$file"; }
  fmt=$(probe pix_fmt) loc=$(probe chroma_location) size=$(probe width)x$(probe height)
  case $loc in left | center | topleft) ;; *) loc=left ;; esac
  case $fmt in yuvj*) [ "$loc" != left ] || loc=center ;; esac
  read -r matrix range bits <<<"$want"
  case $fmt in
    rgb* | bgr* | gbr*) expected="exact rgb to bt601 full, $bits-bit, chroma center" ;;
    gray*) expected="exact grey full to bt601 full, $bits-bit" ;;
    *) expected="exact $matrix $range to bt601 full, $bits-bit, chroma $loc" ;;
  esac
  [ "$conversion" = "$expected" ] || fail "$name: chose '$conversion', expected '$expected'"
  case $bits in 8) out=nv12 ;; 10) out=p010le ;; 16) out=p016le ;; esac
  ff -i "$file" -f rawvideo -pix_fmt "$fmt" source.raw
  python3 "$here/exact_colour.py" source.raw "$fmt" "${size%x*}" "${size#*x}" "$range" "$matrix" \
    "$loc" "$out" ours.yuv || fail "$name: not the colour rule's samples"
  # Only the helper's own lines reach standard output, whatever FFmpeg logs.
  stray=$(grep -vE '^(conversion:|curve:|bits:|count:|size:|created:|frame) ' dump.txt || true)
  [ -z "$stray" ] || fail "$name: stray output: $stray"
done <<<"$cases"

# Turned upright as the display matrix says, as ffmpeg turns it (the muxer's rotate=R is R
# degrees counter-clockwise: turning it upright is 360 - R clockwise), exactly: for an even size
# the turned frames equal the upright frames turned sample for sample, chroma siting and all.
for r in 90 180 270; do
  ff -i a.mp4 -c copy -metadata:s:v rotate=$r rot.mp4
  "$MEDIA_DUMP" rot.mp4 ours.yuv >dump.txt 2>/dev/null
  "$MEDIA_DUMP" a.mp4 upright.yuv >/dev/null 2>&1
  case $r in 180) size=64x48 ;; *) size=48x64 ;; esac
  grep -qx "size: $size rotation $((360 - r))" dump.txt || fail "rotation $r: $(grep size dump.txt)"
  /usr/bin/python3 - upright.yuv ours.yuv $((360 - r)) <<'PY' || fail "rotation $r: not the frames turned"
import sys, numpy as np
a, b, turn = np.fromfile(sys.argv[1], np.uint8), np.fromfile(sys.argv[2], np.uint8), int(sys.argv[3])
w, h, n = 64, 48, 3
def planes(buf, w, h):
    f = buf.reshape(n, -1)
    y = f[:, :w * h].reshape(n, h, w)
    uv = f[:, w * h:].reshape(n, h // 2, w // 2, 2)
    return y, uv[..., 0], uv[..., 1]
k = -turn // 90  # numpy turns counter-clockwise
ow, oh = (h, w) if turn != 180 else (w, h)
for p, q in zip(planes(a, w, h), planes(b, ow, oh)):
    assert np.array_equal(np.rot90(p, k, axes=(1, 2)), q), "differs"
PY
done

# EXIF orientation, all eight values, an odd size: the picture ffmpeg shows, sample for sample (a
# full-range BT.601 JPEG comes through unchanged); --no-autorotate keeps it as stored.
planar() {  # NV12 to planar 4:2:0, the same samples
  /usr/bin/python3 -c '
import sys, numpy as np
w, h = map(int, sys.argv[3].split("x"))
b = np.fromfile(sys.argv[1], np.uint8)
uv = b[w * h:]
open(sys.argv[2], "wb").write(b[:w * h].tobytes() + uv[0::2].tobytes() + uv[1::2].tobytes())' "$@"
}
ff $(src testsrc2=size=38x24) -frames:v 1 -vf scale=37:23 -pix_fmt yuvj420p stored.jpg
for o in 1 2 3 4 5 6 7 8; do
  python3 "$here/exif_jpeg.py" stored.jpg o$o.jpg $o
  ff -i o$o.jpg -f rawvideo -pix_fmt yuvj420p theirs.yuv
  "$MEDIA_DUMP" o$o.jpg ours.nv12 >dump.txt 2>/dev/null || fail "orientation $o: media_dump"
  case $o in 5 | 6 | 7 | 8) size=23x37 ;; *) size=37x23 ;; esac
  grep -q "^size: $size " dump.txt || fail "orientation $o: $(grep size dump.txt), expected $size"
  planar ours.nv12 ours.yuv $size
  cmp -s ours.yuv theirs.yuv || fail "orientation $o: not the picture ffmpeg shows"
  "$MEDIA_DUMP" --no-autorotate o$o.jpg kept.nv12 >dump.txt 2>/dev/null
  grep -q "^size: 37x23 rotation 0" dump.txt || fail "orientation $o, --no-autorotate: $(grep size dump.txt)"
  ff -noautorotate -i o$o.jpg -f rawvideo -pix_fmt yuvj420p theirs.yuv
  planar kept.nv12 ours.yuv 37x23
  cmp -s ours.yuv theirs.yuv || fail "orientation $o, --no-autorotate: not the stored picture"
done

# The transfer its default tone curve undoes: as tagged; untagged, BT.709 for a video and sRGB
# for a picture; PQ named and refused. A colour code FFmpeg has no name for (AV1's decoder passes
# on any byte) is untagged, as FFmpeg's own parsers read such codes in containers.
ff -i a.mp4 -c:v libx264 -color_trc smpte170m trc.mp4
ff $(src testsrc2=size=32x16:rate=5) -frames:v 2 -c:v libaom-av1 -cpu-used 8 -f ivf av1.ivf
for code in transfer_characteristics=130 color_primaries=34 matrix_coefficients=200; do
  ff -i av1.ivf -c copy -bsf:v "av1_metadata=$code" -f ivf "${code%=*}.ivf"
done
ff $(src testsrc2=size=64x48:rate=10:duration=0.1) -c:v libx265 -x265-params log-level=error -pix_fmt yuv420p10le \
  -color_trc smpte2084 -color_primaries bt2020 -colorspace bt2020nc pq.mp4
while IFS='|' read -r f want; do
  "$MEDIA_DUMP" "$f" x.yuv >dump.txt 2>/dev/null
  got=$(sed -n 's/^curve: //p' dump.txt)
  case $want in none:*) [[ $got == "$want"* ]] ;; *) [ "$got" = "$want" ] ;; esac ||
    fail "$f: curve '$got', expected '$want'"
done <<'EOF'
a.mp4|bt709 (assumed)
trc.mp4|bt709
p.png|iec61966-2-1 (assumed)
j.jpg|iec61966-2-1 (assumed)
pq.mp4|none: its transfer smpte2084 (PQ) is not undone by default
transfer_characteristics.ivf|bt709 (assumed)
color_primaries.ivf|bt709 (assumed)
matrix_coefficients.ivf|bt709 (assumed)
EOF

# Tagged sources: read from their tags as when the same range and matrix are given.
for case in "a.mp4 limited bt709" "d.mkv full bt601"; do
  read -r f range matrix <<<"$case"
  "$MEDIA_DUMP" "$f" ours.yuv >/dev/null 2>&1
  "$MEDIA_DUMP" --range "$range" --matrix "$matrix" "$f" theirs.yuv >/dev/null 2>&1
  cmp -s ours.yuv theirs.yuv || fail "$f: tags read otherwise than $range $matrix"
done

# Recognised by content, whatever the name: media, but not headerless YUV.
cp p.png picture.p010
# A JPEG whose end lies beyond the bytes looked at.
ff $(src testsrc2=size=800x600) -frames:v 1 big.jpg
for case in "a.mp4 3" "d.mkv -1" "picture.p010 1" "t.tiff 1" "j.jpg 1" "big.jpg 1"; do
  read -r f n <<<"$case"
  [ "$("$MEDIA_DUMP" --probe "$f")" = "media $n" ] || fail "$f: $("$MEDIA_DUMP" --probe "$f"), expected media $n"
done
cp ours.yuv frames.mp4
for f in "$SOURCE_DIR/samples/sample_640x480.p010" frames.mp4 ours.yuv; do
  [ "$("$MEDIA_DUMP" --probe "$f")" = raw ] || fail "$f taken for media"
done
}

frames() {
# Frame selection: 20 frames, a key frame every 5, B-frames; indices and times in presentation order.
ff $(src testsrc2=size=48x32:rate=10:duration=2) -c:v libx264 -g 5 -pix_fmt yuv420p -movflags +faststart \
  -metadata creation_time=2026-05-01T12:30:00Z clip.mp4
fs=$((48 * 32 * 3 / 2))
"$MEDIA_DUMP" clip.mp4 all.yuv >all.txt 2>/dev/null
grep -qx 'count: 20' all.txt || fail "frame count: $(grep count all.txt)"
grep -qx "created: $(date -d 2026-05-01T12:30:00Z +%s)" all.txt || fail "creation time: $(grep created all.txt)"
slice() { tail -c +$(($1 * fs + 1)) all.yuv | head -c $(($2 * fs)); }
check_selection() {  # options, first frame, frames, first time
  # shellcheck disable=SC2086
  "$MEDIA_DUMP" $1 clip.mp4 sel.yuv >sel.txt 2>/dev/null || fail "selection $1"
  [ "$(grep -c '^frame ' sel.txt)" = "$3" ] || fail "selection $1: $(grep -c '^frame ' sel.txt) frames, expected $3"
  grep -m1 '^frame ' sel.txt | grep -qx "frame $2 $4" || fail "selection $1 starts at $(grep -m1 '^frame ' sel.txt)"
  cmp -s sel.yuv <(slice "$2" "$3") || fail "selection $1: samples differ from the same frames of the whole clip"
}
check_selection "--frames 3:7" 3 4 0.300000
check_selection "--frames 17:" 17 3 1.700000
check_selection "--start 0.5 --duration 0.3" 5 3 0.500000
check_selection "--start 1.55" 16 4 1.600000
check_selection "--frames 2:12 --start 0.95" 10 2 1.000000

# From a pipe, as from the file.
ff -i clip.mp4 -c copy clip.mkv
"$MEDIA_DUMP" - piped.yuv <clip.mkv >/dev/null 2>&1 || fail "reading a pipe"
cmp -s piped.yuv all.yuv || fail "a pipe gives other frames than the file"

# A damaged frame in the middle (PNG frames, the third one's header broken): that frame is
# reported with its index, every other frame is converted as from the intact file.
ff $(src testsrc2=size=32x24:rate=10:duration=0.6) -c:v png -f matroska png.mkv
"$MEDIA_DUMP" png.mkv intact.yuv >/dev/null 2>&1
python3 "$here/damage_png_frame.py" png.mkv damaged.mkv 3
set +e
"$MEDIA_DUMP" damaged.mkv damaged.yuv >damaged.txt 2>damaged.err
status=$?
set -e
[ $status = 1 ] || fail "damaged frame: exit $status"
grep -q '^error: frame 2: cannot be decoded' damaged.err || fail "damaged frame: $(cat damaged.err)"
indices=$(grep '^frame ' damaged.txt | cut -d' ' -f2 | tr '\n' ' ')
[ "$indices" = "0 1 3 4 5 " ] || fail "damaged frame: frames $indices converted"
fs=$((32 * 24 * 3 / 2))
cmp -s damaged.yuv <(head -c $((2 * fs)) intact.yuv; tail -c +$((3 * fs + 1)) intact.yuv) ||
  fail "damaged frame: the other frames differ"

# A truncated file: the frames before the cut, identical, then an error naming the file.
head -c $(($(stat -c %s clip.mp4) * 6 / 10)) clip.mp4 >cut.mp4
set +e
"$MEDIA_DUMP" cut.mp4 cut.yuv >cut.txt 2>cut.err
status=$?
set -e
[ $status = 1 ] || fail "truncated: exit $status"
grep -q '^error: cut.mp4: the file ends early or is damaged after' cut.err || fail "truncated: $(cat cut.err)"
n=$(grep -c '^frame ' cut.txt)
[ "$n" -ge 5 ] || fail "truncated: only $n frames before the cut"
cmp -s cut.yuv <(head -c $((n * 48 * 32 * 3 / 2)) all.yuv) || fail "truncated: frames before the cut differ"

# Files it must refuse, each with a message naming the file.
echo "not a picture" >notes.txt
ff $(src sine=duration=0.1) tone.wav
head -c 768 /dev/zero >y411.raw  # a pixel format libswscale cannot read
ff -f rawvideo -pix_fmt uyyvyy411 -s 16x16 -i y411.raw -c:v copy y411.nut
while IFS='|' read -r file want; do
  if "$MEDIA_DUMP" "$file" x.yuv >/dev/null 2>err.txt; then fail "$file was accepted"; fi
  grep -qF "error: $file: $want" err.txt || fail "$file: $(cat err.txt)"
done <<'EOF'
missing.mp4|cannot be opened: No such file or directory
notes.txt|not a video or picture that FFmpeg's libraries can read
tone.wav|has no video stream
y411.nut|pixel format uyyvyy411 cannot be converted by FFmpeg's scaler
EOF
}

case ${1:-} in
  colour) colour ;;
  frames) frames ;;
  *) echo "usage: $0 colour|frames" >&2; exit 2 ;;
esac
echo "media input, $1: ok"
