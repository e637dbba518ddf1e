#!/usr/bin/env bash
# The C interface's media reader on a clip of PNG frames whose third frame is damaged (made by
# ffmpeg): that frame reported with its file and number, the frames after it delivered.
# Usage: io_media.sh DERAW_IO_CHECK
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=32x24:rate=10:duration=0.4 -c:v png -f matroska png.mkv
python3 "$here/damage_png_frame.py" png.mkv damaged.mkv 3
"$1" "$work" damaged.mkv
