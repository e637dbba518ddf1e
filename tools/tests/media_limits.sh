#!/usr/bin/env bash
# The media input bounded in time and memory and honest about damage: a picture declaring a huge
# size is refused with FFmpeg's own reason, a limit on pixels is checked on the declared size, a
# container claiming 2^31-1 frames neither grows planning nor hides the frames it never gives, a
# movie whose sample tables declare more than the file holds is refused before they are read, a
# pipe that stalls fails naming the input, and a clip with damaged bytes gives only frames equal
# to the intact clip's (the damaged ones and those after them up to the next key frame refused,
# or kept and marked when asked).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
ff() { ffmpeg -nostdin -v error -y "$@"; }
# shellcheck source=memory_limit.sh
source "$here/memory_limit.sh"

# A 69-byte PNG declaring 60000x60000.
python3 - <<'PY'
import struct, zlib
def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
open('huge.png', 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 60000, 60000, 8, 2, 0, 0, 0)) +
                             chunk(b'IDAT', zlib.compress(b'\0' * 100)) + chunk(b'IEND', b''))
PY
ff -f lavfi -i testsrc2=size=64x48:rate=10:duration=0.5 -c:v libx264 -bf 0 -pix_fmt yuv420p small.mp4
python3 "$here/stts_bomb.py" small.mp4 bomb.mp4
# Raw pictures whose container states 20000x20000 (the decoder takes the size from there).
ff -f lavfi -i testsrc2=size=256x256:rate=10:duration=0.3 -c:v rawvideo -pix_fmt yuv420p raw.avi
ff -f lavfi -i testsrc2=size=256x256:rate=10:duration=0.3 -c:v rawvideo -pix_fmt yuv420p raw.mkv
python3 - <<'PY'
import struct
d = bytearray(open('raw.avi', 'rb').read())
i = d.find(b'avih') + 8
d[i + 32:i + 40] = struct.pack('<II', 20000, 20000)
i = d.find(b'strf') + 8
d[i + 4:i + 12] = struct.pack('<ii', 20000, 20000)
open('stated.avi', 'wb').write(bytes(d))
d = bytearray(open('raw.mkv', 'rb').read())
for ident in (b'\xb0\x82', b'\xba\x82'):  # PixelWidth, PixelHeight, two bytes each
    i = d.find(ident, d.find(b'\xae'))
    d[i + 2:i + 4] = struct.pack('>H', 20000)
open('stated.mkv', 'wb').write(bytes(d))
PY

# media_dump's arguments | the message after "error: "
while IFS='|' read -r args want; do
  set +e
  # A limit on memory: an allocation per claimed frame would fail here rather than pass.
  limited 2000000 timeout 60 "$MEDIA_DUMP" $args x.yuv >out.txt 2>err.txt
  status=$?
  set -e
  [ $status = 1 ] || fail "$args: exit $status: $(cat err.txt)"
  grep -qF "error: $want" err.txt || fail "$args: $(grep -v '^ffmpeg' err.txt)"
done <<'CASES'
huge.png|huge.png: no frame could be decoded: cannot be decoded: Invalid data found when processing input (IMGUTILS: Picture size 60000x60000 is invalid
--max-pixels 3071 small.mp4|small.mp4: declares a 64x48 picture (3072 pixels), beyond the limit of 3071 pixels
stated.avi|stated.avi: declares a 20000x20000 picture (400000000 pixels), beyond the limit of 357913933 pixels
--max-pixels 100000 stated.mkv|stated.mkv: declares a 20000x20000 picture (400000000 pixels), beyond the limit of 100000 pixels
CASES
"$MEDIA_DUMP" --max-pixels 3072 small.mp4 x.yuv >/dev/null 2>&1 || fail "a picture at the limit was refused"
# At the limit exactly, whatever the width (FFmpeg's decoders count rows padded to their
# alignment), and one pixel less refused (by the declared size, or a picture's decoded size):
# pictures and a video of 200x100.
ff -f lavfi -i testsrc2=size=200x100 -frames:v 1 edge.png
ff -f lavfi -i testsrc2=size=200x100 -frames:v 1 edge.jpg
ff -f lavfi -i testsrc2=size=200x100 -frames:v 1 -c:v libwebp edge.webp
ff -f lavfi -i testsrc2=size=200x100:rate=10:duration=0.3 -c:v libx264 -pix_fmt yuv420p edge.mp4
for f in edge.png edge.jpg edge.webp edge.mp4; do
  "$MEDIA_DUMP" --max-pixels 20000 $f x.yuv >/dev/null 2>err.txt || fail "$f at the limit: $(cat err.txt)"
  "$DERAW" -q --max-pixels 20000 $f -o "at_${f/./_}_%d.raw" 2>err.txt || fail "deraw $f at the limit: $(cat err.txt)"
  if "$DERAW" -q --max-pixels 19999 $f -o "below_${f/./_}_%d.raw" 2>err.txt; then fail "deraw $f below the limit was accepted"; fi
  grep -qE "^deraw: error: $f: (declares a|no frame could be decoded: is a) 200x100 picture \(20000 pixels\), beyond the limit of 19999 pixels$" err.txt ||
    fail "deraw $f below the limit: $(cat err.txt)"
done
# A stream that declares a small picture and grows: each picture beyond the limit is refused by
# its own size, the ones before it converted.
ff -f lavfi -i testsrc2=size=64x48:rate=10:duration=0.3 -c:v libx264 -bsf:v h264_mp4toannexb grow1.h264
ff -f lavfi -i testsrc2=size=320x240:rate=10:duration=0.3 -c:v libx264 -bsf:v h264_mp4toannexb grow2.h264
cat grow1.h264 grow2.h264 >grow.h264
set +e
"$DERAW" -q --max-pixels 50000 grow.h264 -o 'grow_%d.raw' 2>err.txt
status=$?
set -e
[ $status = 1 ] && [ "$(ls grow_*.raw | wc -l)" = 3 ] || fail "growing stream: exit $status, wrote $(ls grow_*.raw)"
for i in 3 4 5; do
  grep -qxF "deraw: error: grow.h264: frame $i: is a 320x240 picture (76800 pixels), beyond the limit of 50000 pixels" err.txt ||
    fail "growing stream, frame $i: $(cat err.txt)"
done

# deraw: the frames there are, then the ones claimed but never given, exit 1, with a message.
set +e
limited 4000000 timeout 60 "$DERAW" -q bomb.mp4 -o 'b_%d.raw' 2>err.txt
status=$?
set -e
[ $status = 1 ] || fail "claimed frames: exit $status: $(cat err.txt)"
grep -qF "bomb.mp4: the container lists 2147483647 frames but gave 5" err.txt || fail "claimed frames: $(cat err.txt)"
[ "$(ls b_*.raw | wc -l)" = 5 ] || fail "claimed frames: wrote $(ls b_*.raw)"
# Sample tables declaring more than the file holds: the movie demuxer would build an index of
# them while opening the file (1.6 GB for the first), so under a limit of 300 MB the file must be
# refused before that, by the tables, naming them.
bytes=$(stat -c %s small.mp4)
over=$((bytes + 1))
overText=$(awk "BEGIN { printf \"%.1f KiB\", $over / 1024 }")
# stsz_bomb.py's arguments | the reason after "FILE: "
while IFS='|' read -r args want; do
  python3 "$here/stsz_bomb.py" small.mp4 tables.mp4 $args
  set +e
  limited 300000 timeout 60 "$DERAW" -q tables.mp4 -o 't_%d.raw' 2>err.txt
  status=$?
  set -e
  [ $status = 1 ] && grep -qxF "deraw: error: tables.mp4: $want; refused before reading" err.txt ||
    fail "tables $args: exit $status: $(cat err.txt)"
done <<CASES
constant 64 33554432|its sample table declares 33554432 samples of 64 bytes (2 GiB), more than the file's $bytes bytes holds
constant 1 $over|its sample table declares $over samples of 1 byte ($overText), more than the file's $bytes bytes holds
table 33554432|its sample size table declares 33554432 sizes (128 MiB), more than its box's 20 bytes holds
compact 33554432|its sample size table declares 33554432 sizes (64 MiB), more than its box's 20 bytes holds
chunks 100000000|its chunk offset table declares 100000000 chunks (381.5 MiB), more than its box's 4 bytes holds
twice 64 33554432|its sample table declares 33554432 samples of 64 bytes (2 GiB), more than the file's $((bytes + 20)) bytes holds
CASES
# The same on standard input redirected from the file, also from a file it begins inside of (a
# pipe's tables cannot be judged: how much it will hold is not known). One thread: under a
# limit on address space, the stacks of a thread per CPU leave the reader no room.
python3 "$here/stsz_bomb.py" small.mp4 tables.mp4 constant 64 33554432
{ head -c 100 /dev/zero; cat tables.mp4; } >inside.mp4
for how in whole inside; do
  set +e
  if [ $how = whole ]; then
    limited 300000 timeout 60 "$DERAW" -q -j 1 - -o 's_%d.raw' <tables.mp4 2>err.txt
  else
    { dd bs=100 count=1 of=/dev/null 2>/dev/null; limited 300000 timeout 60 "$DERAW" -q -j 1 - -o 's_%d.raw'; } \
      <inside.mp4 2>err.txt
  fi
  status=$?
  set -e
  [ $status = 1 ] && grep -qxF "deraw: error: standard input: its sample table declares 33554432 samples of 64 \
bytes (2 GiB), more than the file's $bytes bytes holds; refused before reading" err.txt ||
    fail "tables on standard input ($how): exit $status: $(cat err.txt)"
done
# As many bytes of samples as the file holds: not refused for its tables (its samples are garbage).
python3 "$here/stsz_bomb.py" small.mp4 tables.mp4 constant 1 "$bytes"
if "$DERAW" -q tables.mp4 -o 'f_%d.raw' 2>err.txt || grep -qF "refused before reading" err.txt; then
  fail "tables of the file's size: $(cat err.txt)"
fi
set +e
"$DERAW" -q huge.png -o huge.dng 2>err.txt
status=$?
set -e
[ $status = 1 ] && grep -qF "Picture size 60000x60000 is invalid" err.txt || fail "deraw huge.png: exit $status: $(cat err.txt)"

# A lossy WebP of 64x64 declaring 16255x16255 (about a kilobyte for 264 megapixels, below the
# pixel limit): FFmpeg's decoder conceals it without a word; it is a damaged picture, no DNG. The
# picture as made converts.
ff -f lavfi -i testsrc2=size=64x64 -frames:v 1 -c:v libwebp -q:v 50 small.webp
python3 - <<'PY'
import struct
d = bytearray(open('small.webp', 'rb').read())
i = d.find(b'\x9d\x01\x2a')  # the VP8 key frame's start code, then its width and height
d[i + 3:i + 7] = struct.pack('<HH', 16255, 16255)
open('bomb.webp', 'wb').write(bytes(d))
PY
set +e
"$DERAW" -q bomb.webp -o bomb.dng 2>err.txt
status=$?
set -e
[ $status = 1 ] && [ ! -e bomb.dng ] && grep -qF "cannot code the 1032256 macroblocks of its 16255x16255 picture" err.txt ||
  fail "deraw bomb.webp: exit $status: $(cat err.txt)"
"$DERAW" -q small.webp -o small.dng 2>err.txt || fail "deraw small.webp: $(cat err.txt)"
# Damaged pictures: none gives a DNG. A PNG whose chunk checksum is wrong (its data intact, so
# the decoder alone would not notice), a PNG and a JPEG cut short.
ff -f lavfi -i testsrc2=size=320x240 -frames:v 1 whole.png
ff -f lavfi -i testsrc2=size=320x240 -frames:v 1 whole.jpg
python3 - <<'PY'
import struct
d = bytearray(open('whole.png', 'rb').read())
i = d.find(b'IDAT')
d[i + 4 + struct.unpack('>I', d[i - 4:i])[0]] ^= 0xFF  # the chunk's CRC
open('crc.png', 'wb').write(bytes(d))
for name in ('png', 'jpg'):
    whole = open('whole.' + name, 'rb').read()
    open('cut.' + name, 'wb').write(whole[:len(whole) * 2 // 3])
PY
# file | the reason's part after "FILE: "
while IFS='|' read -r f want; do
  set +e
  "$DERAW" -q "$f" -o "$f.dng" 2>err.txt
  status=$?
  set -e
  [ $status = 1 ] && [ ! -e "$f.dng" ] && grep -qF "deraw: error: $f: $want" err.txt ||
    fail "deraw $f: exit $status: $(cat err.txt)"
done <<'CASES'
crc.png|no frame could be decoded: cannot be decoded: Generic error in an external library (png: CRC mismatch in chunk
cut.png|no frame could be decoded: cannot be decoded:
cut.jpg|no frame could be decoded: the decoder found errors in it
CASES
"$DERAW" -q whole.png -o whole.dng 2>err.txt || fail "deraw whole.png: $(cat err.txt)"

# A pipe whose writer stops: the read fails after the stated time, naming the input.
ff -f lavfi -i testsrc2=size=64x48:rate=10:duration=2 -c:v libx264 -pix_fmt yuv420p -f matroska clip.mkv
mkfifo stalled
(head -c 2000 clip.mkv; exec sleep 30) >stalled &
writer=$!
set +e
timeout 20 "$MEDIA_DUMP" --stall 1 - x.yuv <stalled >/dev/null 2>err.txt
status=$?
set -e
kill "$writer" 2>/dev/null || true
[ $status = 1 ] && grep -qF "error: standard input: no data came for 1 s: the input stalled" err.txt ||
  fail "stalled pipe: exit $status: $(cat err.txt)"

# Damaged bytes in a clip with a key frame every 25: every frame given equals the intact clip's
# frame of the same time; some are refused, named by frame, with the decoder's reason.
ff -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -c:v libx264 -g 25 -pix_fmt yuv420p intact.mp4
ff -i intact.mp4 -c copy intact.mkv
python3 "$here/damage_bytes.py" intact.mkv damaged.mkv
"$MEDIA_DUMP" intact.mkv intact.yuv >intact.txt 2>/dev/null
set +e
"$MEDIA_DUMP" damaged.mkv damaged.yuv >damaged.txt 2>damaged.err
status=$?
set -e
[ $status = 1 ] || fail "damaged clip: exit $status"
grep -q '^error: frame [0-9]*: the decoder found errors in it' damaged.err || fail "damaged clip: no frame named damaged"
grep -q '^error: frame [0-9]*: refers to frame [0-9]*, which' damaged.err || fail "damaged clip: no frame refused as referring to one"
python3 - <<'PY' || fail "damaged clip: a frame given differs from the intact clip's"
fs = 320 * 240 * 3 // 2
def frames(txt, yuv):
    data = open(yuv, 'rb').read()
    times = [line.split()[2] for line in open(txt) if line.startswith('frame ')]
    return {t: data[i * fs:(i + 1) * fs] for i, t in enumerate(times)}
intact, damaged = frames('intact.txt', 'intact.yuv'), frames('damaged.txt', 'damaged.yuv')
assert 10 < len(damaged) < len(intact), (len(damaged), len(intact))
bad = [t for t, f in damaged.items() if intact.get(t) != f]
assert not bad, bad
PY
# Kept when asked, and marked.
"$MEDIA_DUMP" --keep-damaged damaged.mkv kept.yuv >kept.txt 2>/dev/null || true
[ "$(grep -c ' damaged$' kept.txt)" -gt 0 ] || fail "--keep-damaged: no frame marked"
[ "$(grep -c '^frame ' kept.txt)" -gt "$(grep -c '^frame ' damaged.txt)" ] || fail "--keep-damaged kept nothing more"
echo "media limits: ok"
