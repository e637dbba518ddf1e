#!/usr/bin/env bash
# HEIC and AVIF photos: pictures made here with libheif's encoder (heif_make) and ffmpeg, converted
# by the tool with no parameters, and their mosaics compared with the same picture read as PNG
# (within the codec's loss); orientation, odd sizes and grids, and the files it must refuse.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
ff() { ffmpeg -nostdin -v error -y "$@"; }

# A smooth picture (what codec loss leaves close), as 16-bit RGB, at two sizes; odd sizes are
# stored by libheif's HEVC encoder as a grid around the coded picture.
picture() { # W H NAME
  ff -f lavfi -i "gradients=size=$1x$2:c0=red:c1=blue:c2=green:nb_colors=3:seed=1,format=rgb48le" \
    -frames:v 1 -f rawvideo "$3.rgb48"
  ff -f rawvideo -pix_fmt rgb48le -s "$1x$2" -i "$3.rgb48" -pix_fmt rgb48be "$3.16.png"
  ff -f rawvideo -pix_fmt rgb48le -s "$1x$2" -i "$3.rgb48" -pix_fmt rgb24 "$3.8.png"
}
picture 64 48 g
picture 63 47 odd

# Two raw16 mosaics of W x H: the mean and the largest difference in codes of the 10-bit output,
# against limits that a wrong matrix, range, depth or orientation far exceeds.
close() { # A B W H WHAT
  python3 - "$@" <<'EOF'
import struct, sys
a, b, w, h, what = sys.argv[1:]
x, y = (open(f, "rb").read() for f in (a, b))
n = int(w) * int(h)
if len(x) != 2 * n or len(y) != 2 * n:
    sys.exit("%s: %d and %d bytes, not %s x %s samples" % (what, len(x), len(y), w, h))
d = [abs(i - j) for i, j in zip(struct.unpack("<%dH" % n, x), struct.unpack("<%dH" % n, y))]
mean, top = sum(d) / n, max(d)
if mean > 3 or top > 64:
    sys.exit("%s: differs from the PNG by %.2f codes on average, %d at most" % (what, mean, top))
EOF
}

raw() { "$DERAW" -q -y "$@" 2>err.txt || { cat err.txt >&2; fail "deraw $*"; }; }

# (ffmpeg makes the 10-bit AVIF: libaom fails on the 10-bit pictures libheif hands it here; its
# BT.709 conversion from RGB is itself off by more than the codec loses, its BT.601 one is not.)
# name | file | how it is made | the PNG it is compared with | deraw options | W H
# heif_make's ORIENTATION is EXIF's: 6 turns 90 degrees clockwise, 3 is 180, 2 a mirror.
# The test's own encoder: x265 keeps a block for the process, which the leak check would report.
heif_make_program=$HEIF_MAKE
heif_make() { ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 "$heif_make_program" "$@"; }
HEIF_MAKE=heif_make
cases="heic-8bit|a.heic|$HEIF_MAKE g.rgb48 64 48 8 hevc 1 a.heic|g.8.png||64 48
heic-10bit|b.heic|$HEIF_MAKE g.rgb48 64 48 10 hevc 1 b.heic|g.16.png|--input-bits 10|64 48
heic-12bit-limited-709|c.heic|$HEIF_MAKE g.rgb48 64 48 12 hevc 1 c.heic 1 0|g.16.png|--input-bits 12|64 48
heic-2020-limited|k.heic|$HEIF_MAKE g.rgb48 64 48 10 hevc 1 k.heic 9 0|g.16.png|--input-bits 10|64 48
heic-444|d.heic|$HEIF_MAKE g.rgb48 64 48 8 hevc 1 d.heic 6 1 444|g.8.png||64 48
heic-odd-grid|e.heic|$HEIF_MAKE odd.rgb48 63 47 8 hevc 1 e.heic|odd.8.png||63 47
avif-8bit|f.avif|$HEIF_MAKE g.rgb48 64 48 8 av1 1 f.avif|g.8.png||64 48
avif-odd|h.avif|$HEIF_MAKE odd.rgb48 63 47 8 av1 1 h.avif|odd.8.png||63 47
avif-10bit-ffmpeg|i.avif|ff -i g.16.png -vf scale=out_color_matrix=bt601:out_range=pc,format=yuv420p10le -color_range pc -colorspace smpte170m -c:v libaom-av1 -crf 8 -still-picture 1 i.avif|g.16.png|--input-bits 10|64 48"

while IFS='|' read -r name file make png opts size; do
  # shellcheck disable=SC2086
  $make || fail "$name: could not make the input"
  # shellcheck disable=SC2086
  raw $opts "$png" -o png.raw
  # With no parameters (only the depth of the PNG it is compared with).
  # shellcheck disable=SC2086
  raw $opts "$file" -o ours.raw
  # shellcheck disable=SC2086
  close png.raw ours.raw $size "$name"
done <<<"$cases"
grep -q 'item_type: grid' <<<"$(heif-info -d e.heic)" || fail "the odd-sized HEIC is not a grid"

# Recognised by content: no extension, and a DNG with no parameters at all.
cp a.heic photo
"$DERAW" -q photo -o photo.dng || fail "a HEIC without its extension"
[ -s photo.dng ] || fail "no DNG from a HEIC without its extension"
"$DERAW" --json photo -o photo2.dng >rec.json 2>/dev/null || fail "--json of a HEIC"
grep -q '"container":"heif","codec":"hevc","pixelFormat":"yuv420p"' rec.json ||
  fail "HEIC source described as $(cat rec.json)"
grep -q '"range":"pc","matrix":"smpte170m"' rec.json || fail "HEIC colour: $(cat rec.json)"
"$DERAW" --json f.avif -o f.dng >rec.json 2>/dev/null
grep -q '"codec":"av1"' rec.json || fail "AVIF source described as $(cat rec.json)"

# Orientation: turned upright as irot/imir say (the PNG turned by ffmpeg's filters), or kept as
# stored with --no-autorotate.
for o in "6 transpose=clock 48 64" "3 hflip,vflip 64 48" "2 hflip 64 48" "8 transpose=cclock 48 64"; do
  read -r exif filter w h <<<"$o"
  "$HEIF_MAKE" g.rgb48 64 48 8 hevc "$exif" r.heic
  ff -i g.8.png -vf "$filter" turned.png
  raw turned.png -o png.raw
  raw r.heic -o ours.raw
  close png.raw ours.raw "$w" "$h" "orientation $exif"
  raw --no-autorotate r.heic -o ours.raw
  raw g.8.png -o png.raw
  close png.raw ours.raw 64 48 "orientation $exif kept as stored"
done

# Refused, naming the file, with no output: a truncated file, damaged boxes, a damaged AV1
# stream, a picture whose declared size is beyond the limit (refused from its boxes, before
# any decoding: its coded data is a 64 x 48 picture), and one whose coded data is beyond the
# limit that its boxes keep within.
python3 - <<'EOF'
d = open("a.heic", "rb").read()
open("cut.heic", "wb").write(d[: len(d) * 7 // 10])
b = bytearray(d)
at = b.find(b"iloc")
b[at + 4 : at + 40] = b"\xff" * 36
open("boxes.heic", "wb").write(bytes(b))
b = bytearray(open("f.avif", "rb").read())
at = b.rfind(b"mdat") + 8
b[at : at + 12] = b"\xff" * 12
open("stream.avif", "wb").write(bytes(b))
def declaring(name, side):  # every ispe of the picture saying side x side
    b = bytearray(d)
    at = b.find(b"ispe")
    while at >= 0:
        b[at + 8 : at + 16] = side.to_bytes(4, "big") * 2
        at = b.find(b"ispe", at + 4)
    open(name, "wb").write(bytes(b))
declaring("huge.heic", 30000)
declaring("small.heic", 8)
# The primary image's item type made a grid, an identity and an overlay: derived pictures with no
# parts (no dimg reference), their data the coded picture's.
for kind in ("grid", "iden", "iovl"):
    b = bytearray(d)
    at = b.find(b"hvc1", b.find(b"iinf"))
    b[at : at + 4] = kind.encode()
    open(kind + ".heic", "wb").write(bytes(b))
EOF
refusals="cut.heic|is not a HEIF picture that libheif can read
boxes.heic|is not a HEIF picture that libheif can read
stream.avif|cannot be decoded
huge.heic|declares a 30000x30000 picture (900000000 pixels), beyond the limit of
small.heic|decodes to a 64x48 picture (3072 pixels), beyond the limit of 100 pixels, where it declares 8x8|--max-pixels 100
grid.heic|cannot be decoded: libheif finds no coded picture in its primary image
iden.heic|cannot be decoded: libheif finds no coded picture in its primary image
iovl.heic|cannot be decoded: libheif finds no coded picture in its primary image"
while IFS='|' read -r file why opts; do
  # shellcheck disable=SC2086
  if "$DERAW" -q $opts "$file" -o out.dng 2>err.txt; then fail "$file was converted"; fi
  grep -qF "$file: $why" err.txt || fail "$file: $(cat err.txt)"
  [ ! -e out.dng ] || fail "$file left an output"
done <<<"$refusals"

# From a stream it cannot be read (libheif needs the whole file): said, not misread as YUV.
if "$DERAW" -q - -o out.dng <a.heic 2>err.txt; then fail "a HEIC on standard input was converted"; fi
grep -q "is a HEIF picture" err.txt || fail "HEIC on standard input: $(cat err.txt)"
echo "heif input: all checks passed"
