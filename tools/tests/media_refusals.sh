#!/usr/bin/env bash
# Inputs from outside that must not be turned against the user: a playlist, manifest, concat
# list or a movie's data reference names other files (by content, whatever its name, from a file or standard input); each is
# refused with a message naming the input, by the media input (media_dump) and by deraw, which
# writes nothing.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
ff() { ffmpeg -nostdin -v error -y "$@"; }

# The files a hostile list would pull in: elsewhere on the machine, and beside it.
mkdir hidden sub
ff -f lavfi -i testsrc2=size=32x24:rate=10:duration=0.5 -c:v libx264 -pix_fmt yuv420p hidden/clip.mp4
ff -i hidden/clip.mp4 -c copy -f mpegts hidden/hidden.ts
cp hidden/clip.mp4 sub/clip.mp4
(cd hidden && ff -i clip.mp4 -c copy -f dash -seg_duration 1 made.mpd)
printf '#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:0.5,\n%s\n#EXT-X-ENDLIST\n' "$work/hidden/hidden.ts" >list.m3u8
sed "s|<Period |<BaseURL>$work/hidden/</BaseURL><Period |" hidden/made.mpd >man.mpd
printf "ffconcat version 1.0\nfile 'sub/clip.mp4'\n" >list.ffconcat
printf "ffconcat version 1.0\nfile 'list.m3u8'\n" >nested.ffconcat
cp list.m3u8 frames.p010
# A movie whose track is held in its neighbour (an alias data reference); its own samples are
# zeros, so a frame read from it could only be the neighbour's.
cp hidden/clip.mp4 beside.mp4
python3 "$SOURCE_DIR/tools/tests/external_ref.py" hidden/clip.mp4 ref.mov "$work/beside.mp4"
[ "$(ffprobe -v error -enable_drefs 1 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 ref.mov)" = 5 ] ||
  fail "ref.mov does not read as its neighbour's frames where references are followed"
# Each reads today as the file it names (the list is the control: the same files, given).
"$DERAW" -q hidden/clip.mp4 -o 'given_%d.dng' || fail "the hidden clip itself cannot be read"

# deraw's arguments | media_dump's | the message after "NAME: "
while IFS='|' read -r args dump name what; do
  rm -rf o && mkdir o
  set +e
  eval "\"\$DERAW\" -q $args -o 'o/f_%d.dng'" 2>err.txt
  status=$?
  set -e
  [ $status = 1 ] || fail "deraw $args: exit $status: $(cat err.txt)"
  grep -qxF "deraw: error: $name: $what names other files; deraw reads only the files it is given" err.txt ||
    fail "deraw $args: $(cat err.txt)"
  [ -z "$(ls o)" ] || fail "deraw $args wrote $(ls o)"
  if eval "\"\$MEDIA_DUMP\" $dump x.yuv" >/dev/null 2>err.txt; then fail "media_dump $dump was accepted"; fi
  grep -qxF "error: $name: $what names other files; deraw reads only the files it is given" err.txt ||
    fail "media_dump $dump: $(cat err.txt)"
done <<'CASES'
list.m3u8|list.m3u8|list.m3u8|a playlist
man.mpd|man.mpd|man.mpd|a manifest
list.ffconcat|list.ffconcat|list.ffconcat|a concat list
nested.ffconcat|nested.ffconcat|nested.ffconcat|a concat list
-W 32 -H 24 frames.p010|frames.p010|frames.p010|a playlist
- <list.m3u8|- <list.m3u8|standard input|a playlist
-W 32 -H 24 - <frames.p010|- <frames.p010|standard input|a playlist
- <man.mpd|- <man.mpd|standard input|a manifest
- <list.ffconcat|- <list.ffconcat|standard input|a concat list
ref.mov|ref.mov|ref.mov|a data reference
- <ref.mov|- <ref.mov|standard input|a data reference
CASES
# FFmpeg's lines are kept whole, however long: the demuxer's note of a reference naming a path of
# 2,700 bytes comes as one line that holds all of it, and nothing of it is left to run into the
# lines after it.
long="/$(printf 'd%.0s' $(seq 200))/$(printf 'e%.0s' $(seq 2500))/beside.mp4"
python3 "$SOURCE_DIR/tools/tests/external_ref.py" hidden/clip.mp4 longref.mov "$long"
if "$MEDIA_DUMP" longref.mov x.yuv >/dev/null 2>err.txt; then fail "media_dump longref.mov was accepted"; fi
grep -F "Skipped opening external track" err.txt | grep -qF "path='$long'" ||
  fail "the long line was cut: $(cut -c1-200 err.txt)"
grep -qxF "error: longref.mov: a data reference names other files; deraw reads only the files it is given" err.txt ||
  fail "longref.mov: $(cut -c1-200 err.txt)"
echo "media refusals: ok"
