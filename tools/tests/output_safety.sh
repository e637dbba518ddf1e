#!/usr/bin/env bash
# Where deraw reads and writes, one row per behaviour, each from the command line in a throwaway
# folder: outputs compared with inputs and each other by identity, special files written as
# streams, existing files kept unless -y, write errors with the system's reason and nothing left
# behind, endless inputs read frame by frame, the library's limit, standard output kept clean,
# multi-frame inputs and standard input. Signals are below the table.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
deraw() { "$DERAW" "$@"; }
piped() { local file=$1; shift; cat "$file" | "$@"; }  # standard input as a pipe, not a file
# The preloaded library is not built with the sanitizers of an asan build.
preload() { ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 LD_PRELOAD=$FAILING_IO "$@"; }
frame=9216  # one 64 x 48 p010 frame
G="-W 64 -H 48"

head -c $frame /dev/urandom >in.p010
cp in.p010 in.copy
head -c $((3 * frame)) /dev/urandom >clip.p010
deraw -q $G in.p010 -o ref.raw
deraw -q $G in.p010 -o ref.dng
for i in 0 1 2; do
  dd if=clip.p010 of=clip$i.p010 bs=$frame skip=$i count=1 status=none
  deraw -q $G clip$i.p010 -o clip$i.ref.raw
done
mkdir sub a b real full
cp in.p010 sub/f.raw
cp in.p010 g.raw
cp in.p010 a/f.p010
cp in.p010 b/f.p010
ln in.p010 hard.p010
ln -s in.p010 soft.dng
ln -s real/target.dng link.dng
ln -s /proc/self/fd/1 mystdout
mkfifo fifo
mknod null c 1 3  # a character device of our own: the real /dev is never touched
cp in.p010 photo.p010
echo "the user's own picture" >photo.png
cp in.p010 half.p010
echo "an older preview" >half.png
echo "an older frame" >resume_00000.raw
deraw -q $G clip.p010 --frames 1:2 -o 'resume_%05d.raw'
long=$(printf 'n%.0s' $(seq 251)).dng  # 255 bytes: legal, and its temporary name must be too
(cat clip.p010; head -c 100 /dev/zero) >partial.p010
echo '{}' >pp.json
mkdir ro

# exit | text on stderr (fixed) | deraw's arguments (deraw is a function; env prefixes work) | check afterwards
while IFS='|' read -r want message args check; do
  [ -z "$want" ] && continue
  set +e
  eval "$args" >stdout 2>stderr
  got=$?
  set -e
  [ "$got" = "$want" ] || fail "$args: exit $got, expected $want; stderr: $(cat stderr)"
  [ -z "$message" ] || grep -qF -- "$message" stderr || fail "$args: stderr lacks \"$message\": $(cat stderr)"
  eval "$check" || fail "$args: check failed: $check; stderr: $(cat stderr)"
  leftovers=$(find . -name '.deraw.*')
  [ -z "$leftovers" ] || fail "$args: temporary files left behind: $leftovers"
done <<'CASES'
2|./in.p010 would overwrite its input in.p010 (the same file): name the outputs otherwise (-o, --preview, --out-dir)|deraw $G in.p010 -o ./in.p010 -y|cmp -s in.p010 in.copy
2|would overwrite its input sub/f.raw|deraw $G sub/f.raw --out-dir sub/ --output-format raw16 -y|cmp -s sub/f.raw in.copy
2|g.raw would overwrite its input g.raw|deraw $G g.raw --output-format raw16 -y|cmp -s g.raw in.copy
2|./x.dng is both the output and the preview|deraw $G in.p010 -o x.dng --preview ./x.dng|[ ! -e x.dng ]
2|hard.p010 would overwrite its input in.p010|deraw $G in.p010 -o hard.p010 --output-format raw16 -y|cmp -s in.p010 in.copy
2|soft.dng would overwrite its input in.p010|deraw $G in.p010 -o soft.dng -y|cmp -s in.p010 in.copy
2|o/f.dng would be written twice: by frame 0 of a/f.p010 and by frame 0 of b/f.p010 (inputs of the same name: convert them in separate runs, each with its own --out-dir)|deraw $G a/f.p010 b/f.p010 --out-dir o|[ ! -e o/f.dng ]
0||deraw -q $G in.p010 -o null|[ -c null ]
0||deraw -q $G in.p010 -o mystdout --output-format raw16|[ -L mystdout ] && cmp -s stdout ref.raw
0||(cat fifo >got.raw &) && deraw -q $G in.p010 -o fifo --output-format raw16|[ -p fifo ] && sleep 0.2 && cmp -s got.raw ref.raw
0||deraw -q $G in.p010 -o link.dng|[ -L link.dng ] && cmp -s real/target.dng ref.dng
0||deraw -q $G in.p010 -o - --output-format raw16|cmp -s stdout ref.raw
0||deraw -q $G in.p010 -o -|cmp -s stdout ref.dng
1|cannot write standard output: the tool was started without it|deraw $G in.p010 -o - >&-|true
1|photo.png exists (add -y to overwrite it, or -n to skip|deraw $G photo.p010 --previews|grep -q "own picture" photo.png && [ ! -e photo.dng ]
0|wrote photo.dng and photo.png|deraw -y $G photo.p010 --previews|[ "$(head -c 4 photo.png | tail -c 3)" = PNG ]
1|cannot rename onto both.png: Operation not permitted (check the folder's permissions); both.dng and both.png are as they were|echo old dng >both.dng && echo old png >both.png && FAIL_CALL=rename FAIL_SUFFIX=.png preload deraw -y $G in.p010 -o both.dng --preview both.png|[ "$(cat both.dng)" = "old dng" ] && [ "$(cat both.png)" = "old png" ]
1|new.dng and new.png are as they were|rm -f new.dng && echo old png >new.png && FAIL_CALL=rename FAIL_SUFFIX=.png preload deraw -y $G in.p010 -o new.dng --preview new.png|[ ! -e new.dng ] && [ "$(cat new.png)" = "old png" ]
1|cannot rename onto nb.png: Operation not permitted (check the folder's permissions); nb.dng and nb.png are as they were|echo old dng >nb.dng && echo old png >nb.png && FAIL_CALL=exchange FAIL_SUFFIX=.png preload deraw -y $G in.p010 -o nb.dng --preview nb.png|[ "$(cat nb.dng)" = "old dng" ] && [ "$(cat nb.png)" = "old png" ]
1|cannot rename onto nr.raw: Operation not permitted (check the folder's permissions); nr.raw and nr.png are as they were|echo old raw >nr.raw && echo old png >nr.png && FAIL_CALL=exchange FAIL_SUFFIX=.raw preload deraw -y $G in.p010 --output-format raw16 -o nr.raw --preview nr.png|[ "$(cat nr.raw)" = "old raw" ] && [ "$(cat nr.png)" = "old png" ]
1|; the old sb.png is kept as ./.deraw.|echo old png >sb.png && FAIL_CALL=exchange FAIL_SUFFIX=.png FAIL_PUTBACK=1 preload deraw -y $G in.p010 -o sb.dng --preview sb.png|! grep -q "as they were" stderr && mv "$(grep -o '\./\.deraw\.[A-Za-z0-9]*' stderr)" sb.png && [ "$(cat sb.png)" = "old png" ] && [ ! -e sb.dng ]
0|wrote both.dng and both.png|deraw -y $G in.p010 -o both.dng --preview both.png|cmp -s both.dng ref.dng && [ "$(head -c 4 both.png | tail -c 3)" = PNG ]
2|-y and -n ask for opposite things|deraw -y -n $G photo.p010 --previews|true
1|half.png exists but half.dng does not|deraw -n $G half.p010 --previews|[ ! -e half.dng ]
0|converted 1 of 3 frames (0 failed, 2 skipped)|deraw -n $G clip.p010 -o 'resume_%05d.raw'|grep -q older resume_00000.raw && cmp -s resume_00002.raw clip2.ref.raw
1|3 outputs exist; -y replaces them, -n skips them|touch ex_0.raw ex_1.raw ex_2.raw && deraw $G clip.p010 -o 'ex_%d.raw'|[ "$(grep -c "exists (add -y" stderr)" = 1 ] && [ ! -s ex_1.raw ]
1|ex_0.raw exists (add -y to overwrite it|deraw $G clip.p010 --frames 0 -o ex_0.raw|! grep -q "error: [0-9]* outputs exist" stderr
1|cannot write e1.dng: Input/output error|FAIL_CALL=close preload deraw $G in.p010 -o e1.dng|[ ! -e e1.dng ]
1|cannot write e2.dng: Input/output error|FAIL_CALL=fsync preload deraw $G in.p010 -o e2.dng|[ ! -e e2.dng ]
0|wrote e2.dng|FAIL_CALL=fsync preload deraw --no-sync $G in.p010 -o e2.dng|cmp -s e2.dng ref.dng && rm e2.dng
1|cannot write e3.dng: No space left on device|FAIL_CALL=pwrite FAIL_ERRNO=28 preload deraw $G in.p010 -o e3.dng|[ ! -e e3.dng ]
1|cannot write e4.png: No space left on device|FAIL_CALL=write FAIL_ERRNO=28 preload deraw $G in.p010 -o e4.dng --previews|[ ! -e e4.dng ] && [ ! -e e4.png ]
0||deraw -q $G in.p010 -o $long|cmp -s $long ref.dng
1|cannot write sp_0.raw: No space left on device (free some space or write elsewhere); stopped here, as every further frame would fail the same way|FAIL_CALL=write FAIL_ERRNO=28 preload deraw -j 1 $G clip.p010 -o 'sp_%d.raw'|[ "$(grep -c "No space" stderr)" = 1 ] && grep -q "converted 0 of 3 frames (1 failed, 2 not tried)" stderr && [ ! -e sp_0.raw ]
1|stopped here|FAIL_CALL=fsync FAIL_ERRNO=30 preload deraw -j 2 $G clip.p010 -o 'ro_%d.dng'|[ "$(grep -c "Read-only file system" stderr)" = 1 ]
1|stopped here|FAIL_CALL=close FAIL_ERRNO=122 preload deraw -q $G clip.p010 -o 'dq_%d.dng' --previews|[ "$(grep -c "Disk quota exceeded" stderr)" = 1 ]
1|cannot write io_2.raw: Input/output error|FAIL_CALL=write preload deraw -j 1 $G clip.p010 -o 'io_%d.raw'|[ "$(grep -c "Input/output error" stderr)" = 3 ] && ! grep -q "stopped" stderr
1|cannot write sf_0.dng: No space left on device (free some space or write elsewhere); stopped here|FAIL_CALL=fsync FAIL_ERRNO=28 preload deraw -j 1 $G clip.p010 -o 'sf_%d.dng'|grep -q "converted 0 of 3 frames (1 failed, 2 not tried)" stderr && [ "$(grep -c "No space" stderr)" = 1 ] && [ -z "$(ls sf_* 2>/dev/null)" ]
1|cannot write ky_2.dng: Input/output error|echo old >ky_1.dng && FAIL_CALL=fsync preload deraw -y -j 1 --json $G clip.p010 -o 'ky_%d.dng'|[ "$(cat ky_1.dng)" = old ] && [ "$(grep -o '"frame":[0-9]*' stdout | tr -d '\n')" = '"frame":0"frame":1"frame":2' ] && [ "$(grep -c '"status":"failed"' stdout)" = 3 ]
1|or_1.raw exists (add -y|touch or_1.raw && deraw -j 1 --json $G clip.p010 -o 'or_%d.raw'|[ "$(grep -o '"frame":[0-9]*,"status":"[a-z]*"' stdout | tr '\n' ' ')" = '"frame":0,"status":"ok" "frame":1,"status":"failed" "frame":2,"status":"ok" ' ] && cmp -s or_2.raw clip2.ref.raw && [ ! -s or_1.raw ]
1|cannot write the records to standard output: No space left on device|deraw -j 1 --json $G clip.p010 -o 'rf_%d.raw' >/dev/full|grep -q "wrote rf_0.raw" stderr && [ -e rf_0.raw ] && [ ! -e rf_1.raw ]
1|/dev/zero: holds more than one frame, but the output names one file|timeout 60 "$DERAW" $G /dev/zero -o z.dng|[ ! -e z.dng ]
0||timeout 60 "$DERAW" -q $G /dev/zero -o 'z_%d.raw' --frames 0:3|[ -e z_2.raw ] && [ ! -e z_3.raw ]
2|beyond the library's limit of 357913933 pixels|deraw -W 357913934 -H 1 /dev/zero -o big.raw|true
1|missing.p010: cannot open|deraw -W 357913933 -H 1 missing.p010 -o big.raw|true
0|wrote lib0.raw|deraw $G in.p010 -o lib0.raw|[ ! -s stdout ] && ! grep -q "dlopen" stderr
0|Failed to dlopen libpemo.mempool.so|deraw -v $G in.p010 -o lib1.raw|[ ! -s stdout ] && [ "$(grep -c "memory pool: libpemo.mempool.so" stderr)" = 1 ]
0||deraw -q $G in.p010 -o lib2.raw|[ ! -s stdout ] && [ ! -s stderr ]
0||deraw -q --log lib.log $G in.p010 -o lib3.raw|[ ! -s stdout ] && [ ! -s stderr ] && grep -q "Failed to dlopen" lib.log
0|Failed to dlopen libpemo.mempool.so|timeout 20 "$DERAW" -q --log /dev/stderr $G in.p010 -o lib4.raw|[ ! -s stdout ]
2|--log: /dev/stdout is standard output, which carries the --json records|timeout 20 "$DERAW" --json --log /dev/stdout $G in.p010 -o lib6.raw|[ ! -s stdout ] && [ ! -e lib6.raw ]
2|--log pp.json is the parameter file pp.json; name another file|deraw $G -p pp.json --log pp.json in.p010 -o lib5.raw|[ "$(cat pp.json)" = "{}" ]
0||deraw --version|grep -q '^deraw [0-9.]* (libpemo_deRaw [0-9.]*, built ' stdout && [ ! -s stderr ]
1|cannot write the version to standard output: No space left on device|deraw --version >/dev/full|true
2|clip.p010 holds 3 frames, but the output names one file|deraw $G clip.p010 -o one.dng|[ ! -e one.dng ]
0|converted 3 of 3 frames|deraw $G clip.p010 -o null|[ -c null ]
0|converted 3 of 3 frames|deraw $G clip.p010 -o 'pv_%d.raw' --preview null|cmp -s pv_2.raw clip2.ref.raw && [ ! -e pv_2.png ]
0|converted 3 of 3 frames|(cat fifo >all.raw &) && deraw -j 3 $G clip.p010 -o fifo --output-format raw16|sleep 0.2 && cat clip0.ref.raw clip1.ref.raw clip2.ref.raw | cmp -s - all.raw
0|converted 3 frames|(cat fifo >piped.raw &) && piped clip.p010 deraw $G - -o fifo --output-format raw16|sleep 0.2 && cat clip0.ref.raw clip1.ref.raw clip2.ref.raw | cmp -s - piped.raw
2|clip.p010 holds 3 frames, but the output names one file|deraw $G clip.p010 -o -|[ ! -s stdout ]
0|converted 3 of 3 frames|deraw $G clip.p010 --out-dir m --output-format raw16|for i in 0 1 2; do cmp -s m/clip_0000$i.raw clip$i.ref.raw; done
0|converted 3 of 3 frames (0 failed) in |taskset -c 0 "$DERAW" $G clip.p010 --out-dir tk1 --output-format raw16|grep -q " on 1 thread$" stderr
0|converted 3 of 3 frames (0 failed) in |taskset -c 0,1 "$DERAW" $G clip.p010 --out-dir tk2 --output-format raw16|grep -q " on 2 threads$" stderr
0|converted 2 frames|piped clip.p010 deraw $G - -o 'p_%05d.raw' --frames 1:|[ ! -e p_00000.raw ] && cmp -s p_00002.raw clip2.ref.raw
1|standard input: ended inside frame 3: 3 whole frames were read, then 100 bytes|piped partial.p010 deraw $G - -o 's_%d.raw'|cmp -s s_2.raw clip2.ref.raw
1|file ends inside a frame: 27748 bytes hold 3 whole frames and 100 bytes more|deraw $G partial.p010 -o 'r_%d.raw'|[ ! -e r_0.raw ]
1|standard input: holds more than one frame|piped clip.p010 deraw $G - -o s.raw|[ ! -e s.raw ]
1|file is short: 9216 bytes, a 64x50 p010 frame has 9600; that length fits -W 64 -H 48 with a 16-bit format|deraw -W 64 -H 50 in.p010 -o w.raw|true
2|--json: its records take standard output|deraw --json $G in.p010 -o -|true
2|--json: --output /dev/stdout is standard output, which carries the records|deraw --json $G in.p010 -o /dev/stdout|[ ! -s stdout ]
2|--json: --output /proc/self/fd/1 is standard output|deraw --json $G in.p010 -o /proc/self/fd/1 --output-format raw16|[ ! -s stdout ]
2|--json: --preview /dev/stdout is standard output|deraw --json $G in.p010 -o js.dng --preview /dev/stdout|[ ! -s stdout ] && [ ! -e js.dng ]
2|--json: --output mystdout is standard output|deraw --json $G in.p010 -o mystdout|[ ! -s stdout ]
2|--json: --output recs.raw is standard output|deraw --json $G in.p010 -o recs.raw >recs.raw|[ ! -s recs.raw ]
2|--output: "x%s.dng": only %d or %05d (the frame number) and %% are understood|deraw $G clip.p010 -o 'x%s.dng'|true
2|--frames: "3:1" is not A:B|deraw $G clip.p010 -o 'f_%d.raw' --frames 3:1|true
1|clip.p010: holds 3 frames; --frames 5:7 selects none|deraw $G clip.p010 -o 'f_%d.raw' --frames 5:7|[ ! -e f_5.raw ]
1|sub is a folder|deraw $G in.p010 -o sub|true
1|nl\nfake\033[2K.p010: cannot open: No such file or directory|deraw $G "$(printf 'nl\nfake\033[2K.p010')" -o cc.dng|[ "$(wc -l <stderr)" = 2 ] && ! grep -q "$(printf '\033')" stderr
2|cannot create the folder "out\tdir" for out\tdir/x.dng: out\tdir: Not a directory|touch "$(printf 'out\tdir')" && deraw $G in.p010 -o "$(printf 'out\tdir/x.dng')"|[ "$(wc -l <stderr)" = 1 ]
0|wrote nd/x.dng|deraw $G in.p010 -o nd/x.dng|cmp -s nd/x.dng ref.dng
0|wrote nd2/x.raw and nd3/x.png|deraw $G in.p010 -o nd2/x.raw --preview nd3/x.png|cmp -s nd2/x.raw ref.raw && [ -s nd3/x.png ]
1|file is short|deraw -W 64 -H 50 in.p010 -o e1/e2/x.dng|[ ! -e e1 ]
1|file is short|deraw -W 64 -H 50 in.p010 --out-dir e3/e4|[ ! -e e3 ]
1|file is short|deraw -W 64 -H 50 in.p010 -o 'e5/f_%d.dng' --preview 'e6/p_%d.png'|[ ! -e e5 ] && [ ! -e e6 ]
2|sub is a folder|deraw $G in.p010 sub --out-dir e7|[ ! -e e7 ]
1|file is short|mkdir -p e8 && deraw -W 64 -H 50 in.p010 --out-dir e8/e9|[ -d e8 ] && [ ! -e e8/e9 ]
CASES

# Memory holds the frames in flight, not the input: 60 frames of 1920 x 1080 (373 MB) through two
# threads into /dev/null stay far below the input's size. (Not with a sanitizer's own allocator.)
if ! grep -q 'lib[at]san' <<<"$(ldd "$DERAW")"; then
  mkdir mem
  for i in $(seq 0 59); do ln -s /dev/null "mem/f_$i.raw"; done
  peak=$(python3 -c '
import resource, subprocess, sys
subprocess.run(sys.argv[1:], check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss // 1024)' \
    "$DERAW" -q -j 2 -W 1920 -H 1080 /dev/zero --frames 0:60 -o 'mem/f_%d.raw') || fail "60 frames into /dev/null"
  [ "$peak" -lt 120 ] || fail "peak memory $peak MB for 60 frames of 6 MB on two threads"
  # More threads than the system gives (here a small address space): the run goes on with those
  # it has.
  (ulimit -v 400000 && "$DERAW" -q $G -j 1000 - -o 'jv_%d.raw' <in.p010) 2>stderr || fail "-j 1000: $(cat stderr)"
  grep -q "only [0-9]* threads could be started" stderr && cmp -s jv_0.raw ref.raw || fail "-j 1000: $(cat stderr)"
fi

# A real full disk and a read-only folder, where the system allows a private mount namespace: a
# tmpfs of three pages takes the DNG but not its preview, and the frame leaves nothing behind.
if unshare -m true 2>/dev/null; then
  set +e
  unshare -m bash -c 'mount -t tmpfs -o size=12k tmpfs full && "$0" -W 64 -H 48 in.p010 -o full/x.dng --previews
                      echo "exit $?"; ls -A full' "$DERAW" >stdout 2>stderr
  set -e
  grep -q "^exit 1$" stdout || fail "full disk: $(cat stdout stderr)"
  grep -q "cannot write full/x\..*: No space left on device" stderr || fail "full disk: $(cat stderr)"
  [ "$(sed 1d stdout)" = "" ] || fail "full disk: left behind: $(sed 1d stdout)"
  # A read-only folder: the error names the file and says what to do.
  unshare -m bash -c 'mount -t tmpfs -o ro tmpfs ro && "$0" -q -W 64 -H 48 in.p010 -o ro/x.dng' "$DERAW" 2>stderr &&
    fail "read-only folder: no error"
  grep -qF "cannot write ro/x.dng: Read-only file system (write elsewhere)" stderr || fail "read-only folder: $(cat stderr)"
else
  echo "full disk: skipped (no private mount namespace here)"
fi

# Signals: a batch stopped while frames are in flight keeps only complete frames (each DNG with its
# preview), leaves no temporary file, says what was done and exits 128 + the signal.
for case in "TERM 143" "INT 130" "HUP 129"; do
  read -r sig code <<<"$case"
  rm -rf sig && mkdir sig
  "$DERAW" -W 1920 -H 1080 -j 4 /dev/zero -o 'sig/f_%05d.dng' --previews --frames 0:400 2>sig.err &
  pid=$!
  # Wait (generously: sanitizer builds on a loaded machine are slow) until a frame is complete and
  # others are in flight; a signal sent before that would test nothing, or hit the tool before it
  # takes over its signals.
  ready=0
  for _ in $(seq 12000); do
    [ -e sig/f_00000.png ] && ls -A sig | grep -q '^\.deraw\.' && { ready=1; break; }
    kill -0 $pid 2>/dev/null || break
    sleep 0.01
  done
  [ "$ready" = 1 ] || { kill -KILL $pid 2>/dev/null; fail "SIG$sig: no frame in flight to stop: $(cat sig.err)"; }
  kill -"$sig" $pid
  set +e
  wait $pid
  got=$?
  set -e
  [ "$got" = "$code" ] || fail "SIG$sig: exit $got, expected $code: $(cat sig.err)"
  grep -q "interrupted by SIG$sig after .*: converted [0-9]* frames\?\b" sig.err || fail "SIG$sig: no summary: $(cat sig.err)"
  leftovers=$(find sig -name '.deraw.*')
  [ -z "$leftovers" ] || fail "SIG$sig: temporary files left behind: $leftovers"
  for f in sig/*.dng sig/*.png; do
    [ -e "${f%.*}.dng" ] && [ -e "${f%.*}.png" ] || fail "SIG$sig: $f without its pair"
  done
done
# A file replaced with -y keeps its permissions, never a set-user-ID, set-group-ID or sticky bit.
for mode in 4755:755 2775:775 1644:644 640:640; do
  cp ref.raw moded.raw && chmod "${mode%:*}" moded.raw
  deraw -q -y $G in.p010 -o moded.raw || fail "-y over a file of mode ${mode%:*}"
  [ "$(stat -c %a moded.raw)" = "${mode#*:}" ] || fail "-y over mode ${mode%:*} gave $(stat -c %a moded.raw)"
done
echo "output safety: ok"
