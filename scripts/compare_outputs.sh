#!/usr/bin/env bash
# Runs one table of conversions with two builds and compares every output byte: the tool's DNG,
# raw16, preview and --json records, and the Python package's results. For changes that must
# not change what a user gets (a restructuring, a speed-up).
# Usage: scripts/compare_outputs.sh BEFORE AFTER [GROUP...]
#   BEFORE, AFTER  build folders (build/native of each tree); each tree's Python package is taken
#                  from the python/ folder two levels above its build folder
#   GROUP          yuv, media, python (default: all three)
# Exit status: 0 when every output is identical, 1 when one differs (each difference named).
set -euo pipefail
[ $# -ge 2 ] || { sed -n 2,9p "$0" >&2; exit 2; }
before=$(cd "$1" && pwd) after=$(cd "$2" && pwd)
shift 2
groups=${*:-yuv media python}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python=${PYTHON:-/usr/bin/python3}
samples=$(cd "$(dirname "$0")/../samples" && pwd)

# Inputs, made once so that both builds read the same bytes (and the same times of change).
mkdir -p "$work/in"
cp "$samples/sample_640x480.p010" "$samples/sample_640x480.json" "$work/in/"
"$python" - "$work/in" <<'EOF'
import sys, numpy as np
d = sys.argv[1]
rng = np.random.default_rng(20270103)
# Three 97x61 P010 frames (odd sizes), 10 significant bits in the high bits.
(rng.integers(0, 1024, size=3 * (97 * 61 + 49 * 31 * 2), dtype=np.uint16) << 6).tofile(d + "/three_97x61.p010")
# Two 64x48 16-bit planar frames.
rng.integers(0, 65536, size=2 * (64 * 48 + 32 * 24 * 2), dtype=np.uint16).tofile(d + "/two_64x48.yuv420p16")
EOF
if [[ " $groups " == *" media "* ]]; then
  ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=10:duration=0.6 -pix_fmt yuv420p10le -c:v libx264 \
    -g 4 "$work/in/clip.mkv"
  ffmpeg -v error -f lavfi -i testsrc2=size=160x120 -frames:v 1 "$work/in/picture.png"
  ffmpeg -v error -f lavfi -i testsrc2=size=160x120 -frames:v 1 -q:v 3 "$work/in/picture.jpg"
fi
touch -d '2026-05-01 12:00:00' "$work/in"/*

# Each run: a name, then the tool's arguments (run inside the run's own folder; inputs in ../in).
runs=()
add() { runs+=("$*"); }
if [[ " $groups " == *" yuv "* ]]; then
  add sample -W 640 -H 480 -f p010 -p ../../in/sample_640x480.json ../../in/sample_640x480.p010 -o a.dng --preview a.png --json
  add raw16 -W 640 -H 480 -f p010 -p ../../in/sample_640x480.json ../../in/sample_640x480.p010 -o a.raw --output-format raw16
  add frames -W 97 -H 61 -f p010 --pattern GBRG --bit-depth 12 ../../in/three_97x61.p010 -o 'f_%03d.dng' --previews --json
  add yuv16 -W 64 -H 48 -f yuv420p16 --curve 0,300,700,1023 --red-gain 1.8 --blue-gain 1.4 ../../in/two_64x48.yuv420p16 -o 's_%d.dng' --json
  add sensor -W 97 -H 61 -f p010 --bit-depth 14 --black-level 200,256,256,300 --noise-iso 800 --seed 7 ../../in/three_97x61.p010 -o 'n_%d.dng' --json
  add random -W 97 -H 61 -f p010 --random-params 11 --frame-index 5 ../../in/three_97x61.p010 -o 'r_%d.dng' --json
  add rawnoise -W 97 -H 61 -f p010 --black-level 64 --shot-noise 0.001 --read-noise 0.0001 ../../in/three_97x61.p010 -o 'q_%d.raw' --output-format raw16
fi
if [[ " $groups " == *" media "* ]]; then
  add video ../../in/clip.mkv -o 'v_%02d.dng' --json
  add video16 ../../in/clip.mkv --input-bits 16 --frames 1:4 -o 'w_%02d.dng' --json
  add png ../../in/picture.png -o p.dng --preview p.png --json
  add jpeg ../../in/picture.jpg -o j.dng --json
fi

status=0
for side in before after; do
  build=${!side}
  for run in "${runs[@]}"; do
    read -r name args <<<"$run"
    mkdir -p "$work/$side/$name"
    # shellcheck disable=SC2086  # the table's arguments hold no spaces
    (cd "$work/$side/$name" && rc=0 && "$build/tools/deraw" -q -j 2 $args >records.jsonl 2>stderr.txt || rc=$?
     echo $rc >status)
  done
  if [[ " $groups " == *" python "* ]]; then
    mkdir -p "$work/$side/python"
    (cd "$work/$side/python" && rc=0 && PYTHONPATH=$build/../../python PEMO_DERAW_LIBRARY=$build/src/libpemo_deRaw.so \
      "$python" - ../../in >result.txt 2>stderr.txt <<'EOF' || rc=$?
import hashlib, sys, warnings
import numpy as np
import pemo_deraw

warnings.simplefilter("ignore")
d = sys.argv[1]
def show(name, a):
    a = np.ascontiguousarray(a)
    print(name, a.dtype, a.shape, hashlib.sha256(a.tobytes()).hexdigest())
params = pemo_deraw.Params.load(d + "/sample_640x480.json")
for i, frame in enumerate(pemo_deraw.read_frames(d + "/sample_640x480.p010", "p010", 640, 480)):
    show("frame%d.y" % i, frame.y)
    mosaic = pemo_deraw.deraw(*frame, params, input_bits=frame.input_bits)
    show("mosaic%d" % i, mosaic)
    pemo_deraw.write_dng("f%d.dng" % i, mosaic, params, frame=frame)
    pemo_deraw.write_raw16("f%d.raw" % i, mosaic)
    pemo_deraw.write_preview("f%d.png" % i, mosaic, params)
    pemo_deraw.write_dng("s%d.dng" % i, mosaic, params, frame=frame,
                         sensor={"black_level": [200, 256, 256, 300], "shot_noise": 0.002, "read_noise": 0.0003,
                                 "seed": 3, "frame": i})
rng = np.random.default_rng(5)
for bits in (8, 10, 16):
    y = rng.integers(0, 2**bits, size=(33, 47), dtype=np.uint16)
    uv = rng.integers(0, 2**bits, size=(17, 48), dtype=np.uint16)
    show("deraw%d" % bits, pemo_deraw.deraw(y, uv, params.replace(bit_depth=12), input_bits=bits))
for bits in (4, 8, 12, 16):
    m = rng.integers(0, 2**bits, size=(31, 45), dtype=np.uint16)
    show("sensor%d" % bits, pemo_deraw.sensor.apply_sensor(m, bit_depth=bits, pattern="GRBG", black_level=[3, 5, 7, 9],
                                                          iso=3200, seed=9, frame=2))
print("camera", pemo_deraw.sensor.sample_camera(4, 17))
print("params", params.to_json())
EOF
    echo $rc >status)
  fi
done

# Records come in the order frames finish: compared as sets of lines.
for f in "$work"/*/*/records.jsonl; do sort -o "$f" "$f"; done
# DNG, raw and PNG outputs, records, messages and statuses: all compared.
if ! diff -r "$work/before" "$work/after" >"$work/diff.txt"; then
  status=1
  grep -E '^(Binary files|Only in|diff )' "$work/diff.txt" | sed "s|$work/||g" >&2 || true
  grep -vE '^(Binary files|Only in|diff )' "$work/diff.txt" | head -n 40 >&2 || true
fi
for f in "$work"/after/*/status; do
  [ "$(cat "$f")" = 0 ] || echo "note: ${f#"$work"/after/} is $(cat "$f") (compared all the same)" >&2
done
count=$(find "$work/after" -type f | wc -l)
[ $status -eq 0 ] && echo "identical: $count files of ${#runs[@]} tool runs (groups: $groups)"
exit $status
