#!/usr/bin/env bash
# The sensor stage through the tool: raw readers subtract the black level written and scale by the
# white level, the pedestal is the exact rule, NoiseProfile carries the noise model, the noise is
# the same for any thread count, and --random-params records each frame's camera.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
sample=$SOURCE_DIR/samples/sample_640x480
convert() { "$DERAW" -q -y -W 640 -H 480 -p "$sample.json" "$@"; }

# 1. Black and white level: dcraw scales with them, LibRaw reads the per-colour values by position.
convert --bit-depth 12 --black-level 256 "$sample.p010" -o b.dng
scaling=$(dcraw -v -c b.dng 2>&1 >/dev/null)
grep -q "darkness 256, saturation 4095," <<<"$scaling" || fail "black and white level: $scaling"
while read -r pattern want; do
  convert --bit-depth 12 --pattern "$pattern" --black-level 250,252,254,256 "$sample.p010" -o c.dng
  grep -q "cblack\[6 .. 9\]: $want" <<<"$(raw-identify -v c.dng)" || fail "$pattern: per-colour black levels"
done <<'CASES'
RGGB 250 252 254 256
GBRG 254 256 250 252
CASES

# 2. The pedestal is black + v (W - black) / W to the nearest integer (one black: it is the largest),
#    v the library's sample.
convert --bit-depth 12 "$sample.p010" -o clean.raw
convert --bit-depth 12 --black-level 256 --output-format raw16 "$sample.p010" -o pedestal.raw
/usr/bin/python3 - <<'PY' || fail "pedestal rule"
import numpy as np
v = np.fromfile("clean.raw", "<u2").astype(np.int64)
want = (2 * (256 * 4095 + v * (4095 - 256)) + 4095) // (2 * 4095)
assert np.array_equal(np.fromfile("pedestal.raw", "<u2"), want)
PY
dcraw -D -4 -c b.dng >b.pgm
"$DERAW_CHECK" compare-pgm b.pgm pedestal.raw 640 480 || fail "the DNG's samples are not the pedestal's"

# 3. Noise: NoiseProfile (S, O per plane), the same frames whatever the threads, another frame
#    number other noise.
convert --bit-depth 12 --black-level 256 --noise-iso 800 --seed 3 "$sample.p010" -o n.dng
grep -q "Tag 51041: 0.000800,0.000001,0.000800,0.000001,0.000800,0.000001" <<<"$(tiffinfo n.dng 2>&1)" ||
  fail "NoiseProfile: $(tiffinfo n.dng 2>&1 | grep 51041)"
mkdir in j1 j4
for i in 0 1 2 3; do cp "$sample.p010" "in/f$i.p010"; done
convert -j 1 --bit-depth 12 --noise-iso 800 --seed 3 --output-format raw16 --out-dir j1 in/*.p010
convert -j 4 --bit-depth 12 --noise-iso 800 --seed 3 --output-format raw16 --out-dir j4 in/*.p010
for i in 0 1 2 3; do cmp -s "j1/f$i.raw" "j4/f$i.raw" || fail "frame $i differs with 4 threads"; done
cmp -s j1/f0.raw j1/f1.raw && fail "two frames drew the same noise"

# 4. --random-params: each frame's camera in its record; a frame made again alone is the same.
convert --json --bit-depth 12 --random-params 9 --output-format raw16 --out-dir r in/*.p010 >records.jsonl
/usr/bin/python3 - <<'PY' || fail "records: $(cat records.jsonl)"
import json
records = {r["input"]: r for r in map(json.loads, open("records.jsonl"))}
assert len(records) == 4
for i in range(4):
    s = records["in/f%d.p010" % i]["sensor"]
    assert s["frame"] == i and s["seed"] == 9 and s["camera"]["frame"] == i, s
    assert records["in/f%d.p010" % i]["parameters"]["curve"] == s["camera"]["curve"]
PY
convert --bit-depth 12 --random-params 9 --frame-index 2 --output-format raw16 in/f2.p010 -o again.raw
cmp -s again.raw r/f2.raw || fail "frame 2 made again differs"
# A frame picked by --frames keeps its index in what it draws: the same as in the run of all.
cat in/f0.p010 in/f1.p010 in/f2.p010 >three.p010
convert --bit-depth 12 --random-params 9 --output-format raw16 three.p010 -o 'all_%d.raw'
convert --bit-depth 12 --random-params 9 --output-format raw16 three.p010 --frames 2 -o picked.raw
cmp -s picked.raw all_2.raw || fail "--frames 2 drew another camera than frame 2 of the whole run"
convert --bit-depth 12 --noise-iso 800 --seed 5 --output-format raw16 three.p010 -o 'nall_%d.raw'
convert --bit-depth 12 --noise-iso 800 --seed 5 --output-format raw16 three.p010 --frames 1: -o 'npick_%d.raw'
cmp -s npick_1.raw nall_1.raw && cmp -s npick_2.raw nall_2.raw || fail "--frames 1: drew other noise"
# Of several inputs a picked frame has no such number: refused, with the way out.
set +e
err=$(convert --random-params 9 --frames 1 three.p010 three.p010 --out-dir two 2>&1)
rc=$?
set -e
[ "$rc" = 2 ] && grep -q -- "--frame-index N" <<<"$err" && [ ! -e two ] || fail "several inputs with --frames: exit $rc: $err"

# 5. Refusals name the flag and exit 2 before any work.
for args in "--black-level 4095" "--black-level 1,2" "--shot-noise -1" "--noise-iso 0"; do
  set +e
  err=$(convert --bit-depth 12 $args "$sample.p010" -o refused.dng 2>&1)
  rc=$?
  set -e
  [ "$rc" = 2 ] || fail "$args: exit $rc"
  grep -q -- "${args%% *}" <<<"$err" || fail "$args: $err"
  [ -e refused.dng ] && fail "$args: wrote an output"
done
echo "sensor stage through the tool: ok"
