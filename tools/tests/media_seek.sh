#!/usr/bin/env bash
# Entering a video at a keyframe: for clips with B-frames and open GOPs (H.264 and HEVC; MP4,
# Matroska, MPEG-TS; an MP4 whose edit list starts in the middle of a GOP), the frames read from
# every first frame, entered at the keyframe before it, equal those of a decode from the start:
# indices, times and samples. Past the first entry the reader must stay entered (the fast path
# is what is tested, not its fallback).
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
ff() { ffmpeg -nostdin -v error -y "$@"; }

src="-f lavfi -i testsrc2=size=96x64:rate=24 -frames:v 60"
ff $src -c:v libx264 -bf 3 -x264-params open-gop=1:keyint=12:min-keyint=12:scenecut=0 \
  -pix_fmt yuv420p h264.mp4
ff $src -c:v libx265 -x265-params log-level=error:bframes=3:keyint=12:min-keyint=12:scenecut=0:open-gop=1 \
  -pix_fmt yuv420p10le hevc.mp4
ff -i h264.mp4 -c copy h264.mkv
ff -i h264.mp4 -c copy h264.ts
ff -ss 0.55 -i h264.mp4 -c copy edited.mp4  # an edit list that starts after a keyframe

for clip in h264.mp4 hevc.mp4 h264.mkv h264.ts edited.mp4; do
  "$MEDIA_DUMP" --entries "$clip" >entries
  [ "$(wc -l <entries)" -ge 3 ] || fail "$clip: $(wc -l <entries) entries, want one per keyframe"
  second=$(awk 'NR == 2 {print $2}' entries)
  "$MEDIA_DUMP" "$clip" full.raw >full.txt 2>/dev/null || true
  grep '^frame ' full.txt >full.frames
  frames=$(wc -l <full.frames)
  [ "$frames" -ge 30 ] || fail "$clip: $frames frames decoded from the start"
  frame_bytes=$(( $(stat -c %s full.raw) / frames ))
  last=$(awk 'END {print $2}' full.frames)
  for ((n = 0; n <= last; ++n)); do
    "$MEDIA_DUMP" --enter --frames "$n:" "$clip" part.raw >part.txt 2>/dev/null || true
    awk -v n="$n" '$2 >= n' full.frames >want.frames
    grep '^frame ' part.txt | cmp -s - want.frames ||
      fail "$clip from frame $n: frames $(grep '^frame ' part.txt | head -3 | awk '{print $2}' | tr '\n' ' ')..., want $(head -3 want.frames | awk '{print $2}' | tr '\n' ' ')..."
    skip=$(( ($(wc -l <full.frames) - $(wc -l <want.frames)) * frame_bytes ))
    tail -c +$((skip + 1)) full.raw | cmp -s - part.raw || fail "$clip from frame $n: samples differ"
    if [ "$n" -ge "$second" ]; then
      grep -qx 'entered: 1' part.txt || fail "$clip from frame $n: went back to the start"
    fi
  done
done
echo "media_seek: ok"
