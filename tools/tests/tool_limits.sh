#!/usr/bin/env bash
# deraw bounded by what its inputs declare: --max-pixels refuses a picture by its declared size,
# damaged frames fail the run unless --keep-damaged writes them (warned, marked in --json and in
# the DNG's description), and a file of 10^10 tiny frames is planned in bounded memory (its
# claims are not all kept), running out of memory being a message, never an abort.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=memory_limit.sh
source "$here/memory_limit.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
ff() { ffmpeg -nostdin -v error -y "$@"; }

ff -f lavfi -i testsrc2=size=64x48:rate=10:duration=0.5 -c:v libx264 -pix_fmt yuv420p small.mp4
head -c 9216 /dev/zero >yuv.p010

# deraw's arguments | exit status | files written | what its standard error says
while IFS='|' read -r args want files line; do
  rm -rf o && mkdir o
  set +e
  eval "\"\$DERAW\" $args" >/dev/null 2>err.txt
  status=$?
  set -e
  [ $status = "$want" ] || fail "$args: exit $status: $(cat err.txt)"
  [ "$(ls o | wc -l)" = "$files" ] || fail "$args: wrote $(ls o)"
  grep -qF -- "$line" err.txt || fail "$args: $(cat err.txt)"
done <<'CASES'
-q --max-pixels 3071 small.mp4 --out-dir o|1|0|deraw: error: small.mp4: declares a 64x48 picture (3072 pixels), beyond the limit of 3071 pixels
--max-pixels 3072 small.mp4 --out-dir o|0|5|deraw: converted 5 of 5 frames (0 failed) in
--max-pixels 0 small.mp4 --out-dir o|2|0|deraw: error: --max-pixels: must be a number of pixels, 1 or more
-q -f p010 -W 64 -H 48 --max-pixels 10 --keep-damaged yuv.p010 --out-dir o|0|1|deraw: warning: --max-pixels has no effect here: it is for videos and pictures, and -f p010 reads headerless YUV
CASES

# Damaged bytes in a clip: the frames the decoder found errors in, and those referring to them,
# fail the run; --keep-damaged writes exactly those, each warned of, marked in its record and in
# its DNG's description with the same reason.
ff -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -c:v libx264 -g 25 -pix_fmt yuv420p intact.mp4
ff -i intact.mp4 -c copy intact.mkv
python3 "$here/damage_bytes.py" intact.mkv damaged.mkv
set +e
"$DERAW" damaged.mkv -o 'r/f_%d.dng' --json >refused.json 2>refused.err
refused=$?
"$DERAW" damaged.mkv -o 'k/f_%d.dng' --json --keep-damaged >kept.json 2>kept.err
kept=$?
set -e
[ $refused = 1 ] || fail "damaged clip: exit $refused"
python3 - "$kept" <<'PY' || fail "--keep-damaged: see above"
import json, os, re, sys
refused = [json.loads(line) for line in open('refused.json')]
kept = [json.loads(line) for line in open('kept.json')]
damage = re.compile(r'^(the decoder found errors in it|refers to frame \d+, which is damaged)')
as_damaged = {r['frame']: r['error'] for r in refused if r['status'] == 'failed' and damage.match(r['error'])}
marked = {r['frame']: r['damaged'] for r in kept if 'damaged' in r}
assert as_damaged, "no frame refused as damaged"
assert marked == as_damaged, (sorted(marked), sorted(as_damaged))
assert all(r['status'] == 'ok' for r in kept if 'damaged' in r)
assert not any('damaged' in r for r in refused)
for frame, why in marked.items():
    assert not os.path.exists('r/f_%d.dng' % frame), frame
    dng = open('k/f_%d.dng' % frame, 'rb').read()
    assert ('; DAMAGED, kept as asked: ' + why).encode() in dng, frame
warned = re.findall(r'^deraw: warning: damaged.mkv: frame (\d+): damaged, written as --keep-damaged asks: (.*)$',
                    open('kept.err').read(), re.M)
assert {int(f): why for f, why in warned} == marked, warned
failed = any(r['status'] == 'failed' for r in kept)  # frames of which nothing could be decoded
assert int(sys.argv[1]) == (1 if failed else 0), sys.argv[1]
PY

# 10^10 frames of 2x2 in a sparse file: planning neither grows nor aborts under a memory limit;
# the run starts at once, and ends when its records can no longer be written.
truncate -s 120G big.p010
set +e
limited 1000000 timeout 60 "$DERAW" -q big.p010 -W 2 -H 2 -j 1 -o 'b/f_%d.raw' --json 2>big.err | head -n 1 >/dev/null
status=${PIPESTATUS[0]}
set -e
[ $status = 1 ] && grep -qxF "deraw: error: cannot write the records to standard output: Broken pipe" big.err ||
  fail "120 GB of 2x2 frames: exit $status: $(cat big.err)"
# Inputs of too many frames to claim each still have their first frames' names checked.
mkdir -p a
truncate -s 120G a/big.p010
set +e
limited 1000000 timeout 60 "$DERAW" -q big.p010 a/big.p010 -W 2 -H 2 --out-dir b 2>big.err
status=$?
set -e
[ $status = 2 ] && grep -qF "b/big_00000.dng would be written twice: by frame 0 of big.p010 and by frame 0 of a/big.p010" big.err ||
  fail "two inputs of one name: exit $status: $(cat big.err)"
# The default thread count's CPU quota, from a cgroup's cpu.max: rounded up, at most 2^20, and
# none for what is not a quota (quotas near the largest number once overflowed).
while IFS='|' read -r text want; do
  got=$("$DERAW_CHECK" cpus-of-quota "$text")
  [ "$got" = "$want" ] || fail "cpu.max \"$text\": $got CPUs, not $want"
done <<'EOF'
max 100000|0
150000 100000|2
100000 100000|1
1 100000|1
9223372036854775807 100000|1048576
9223372036854775807 9223372036854775807|1
0 100000|0
-1 100000|0
100000 0|0
100000|0
many 100000|0
EOF
echo "tool limits: ok"
