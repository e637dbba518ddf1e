#!/usr/bin/env bash
# The C interface's cancel on a FIFO that never delivers (io_cancel_check.c), with a clip to give
# it the start of.
# Usage: io_cancel.sh IO_CANCEL_CHECK
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -c:v libx264 -pix_fmt yuv420p \
  -f matroska "$work/clip.mkv"
timeout 60 "$1" "$work" "$work/clip.mkv"
