"""The tool's headerless runs, the Python readers and deraw(), each timed beside its floor, and
each checked byte for byte against a build from before the change (BEFORE).

  1. 8 x 4000x3000 P010 -> 12-bit DNG, -j 1 on one core, against bench/io_floor on one thread
     (pread into kept buffers, the shift, DeRawProcess, write + fsync + rename);
  2. the same with the default -j, against io_floor on as many threads;
  3. one 640x480 frame, the whole process, against io_floor's whole process;
  4. read_frames of one 12 MP P010 frame against np.fromfile + the shift in place;
  5. deraw() with out against the bare DeRawProcess call through ctypes (12 MP and 1080p);
  6. the tool's peak memory (default -j) against frames in flight x frame bytes + 64 MB, a frame
     in flight being its planes and its mosaic (57 MiB at 12 MP);
  7. a 1920x1080 10-bit H.264 clip (250 frames of ffmpeg's testsrc2, libx264) -> DNG, -j 1 on one
     core against ffmpeg's single-threaded decode (`ffmpeg -threads 1 -i clip -f null -`), and
     with the default -j against ffmpeg's decode with its default threads; then the peak memory
     of both, beside ffmpeg's own decode (its libraries and reference frames are in both).

Each case runs in alternating rounds (BEFORE, AFTER, floor; then the other way round) and gives
medians: the machine is shared, and single runs can be far off.

Usage: python3 scripts/io_bench.py BEFORE AFTER [--rounds N] [--core C] [--work DIR] [--video-only]
  BEFORE, AFTER: build folders (build/native or build/bench of each tree); AFTER must hold
  bench/io_floor (the bench preset). Each tree's Python package is the python/ folder two levels
  above its build folder. --work: where the frames and outputs go (default: a temporary folder;
  the disk's fsync is part of the figures).
"""
import argparse
import filecmp
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

W, H = 4000, 3000
FRAME_BYTES = (W * H + W * H // 2) * 2
IN_FLIGHT_BYTES = FRAME_BYTES + W * H * 2  # a worker's planes and mosaic


def tool(build):
    return os.path.join(build, "tools", "deraw")


def timed(cmd, quiet=False):
    start = time.perf_counter()
    # The library's own lines (io_floor does not silence them, as the tool does) are not wanted.
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL if quiet else None)
    return time.perf_counter() - start


def fresh(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


def same_outputs(a, b):
    names = sorted(os.listdir(a))
    if names != sorted(os.listdir(b)) or not names:
        return False
    return all(filecmp.cmp(os.path.join(a, n), os.path.join(b, n), shallow=False) for n in names)


def rounds(n, runners):
    """runners: name -> function giving seconds; alternating order; medians by name."""
    times = {name: [] for name in runners}
    order = list(runners)
    for r in range(n):
        for name in (order if r % 2 == 0 else order[::-1]):
            times[name].append(runners[name]())
    return {name: statistics.median(t) for name, t in times.items()}


def row(case, before, after, floor, per=1, target=None):
    ratio = after / floor
    met = "" if target is None else ("met" if ratio <= target else "NOT met")
    print("| %s | %.1f | %.1f | %.1f | %.2f | %s %s |" % (
        case, before * 1e3 / per, after * 1e3 / per, floor * 1e3 / per, ratio,
        "" if target is None else "<= %.1f" % target, met))


PY_READ = r"""
import sys, time, statistics, numpy as np, pemo_deraw
path, w, h, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
def floor():
    a = np.fromfile(path, dtype=np.uint16); a >>= 6; return a
def ours():
    return next(iter(pemo_deraw.read_frames(path, "p010", w, h)))
tf, to = [], []
for r in range(n):
    for name in (("f", "o") if r % 2 == 0 else ("o", "f")):
        t = time.perf_counter(); (floor if name == "f" else ours)(); (tf if name == "f" else to).append(time.perf_counter() - t)
f = ours()
np.save(sys.argv[5], np.concatenate([f.y.ravel(), f.uv.ravel()]))
print(statistics.median(to), statistics.median(tf))
"""

PY_DERAW = r"""
import sys, time, statistics, ctypes, numpy as np, pemo_deraw
from pemo_deraw import _library
w, h, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
rng = np.random.default_rng(3)
y = rng.integers(0, 1024, size=(h, w), dtype=np.uint16)
uv = rng.integers(0, 1024, size=((h + 1) // 2, (w + 1) // 2, 2), dtype=np.uint16)
out = np.empty((h, w), dtype=np.uint16)
bare_out = np.empty((h, w), dtype=np.uint16)
lib = _library.library()
u16 = lambda a: ctypes.cast(a.ctypes.data, _library._u16_p)
yf = _library.DeRawYuvFrame(); yf.yPlane = u16(y); yf.uvPlane = u16(uv); yf.yStride = 2 * w; yf.uvStride = 4 * ((w + 1) // 2)
bf = _library.DeRawBayerFrame(); bf.width = w; bf.height = h; bf.rowStride = 2 * w; bf.pixels = u16(bare_out)
bf.bitDepth = 12; bf.bayerPattern = 0
cm = _library.DeRawColorMatrix(); cm.m[:] = [1, 0, 0, 0, 1, 0, 0, 0, 1]
curve = np.array([0, 1023], dtype=np.int32); cp = curve.ctypes.data_as(ctypes.POINTER(ctypes.c_int32))
bare = lambda: lib.DeRawProcess(ctypes.byref(yf), ctypes.byref(bf), 10, cp, 2, ctypes.byref(cm), 1.0, 1.0, 1.0, 1.0, 1.0)
ours = lambda: pemo_deraw.deraw(y, uv, bit_depth=12, out=out)
fast = lambda: pemo_deraw.deraw(y, uv, bit_depth=12, out=out, check_range=False)
t = {"b": [], "o": [], "f": []}
for r in range(n):
    for name in (("b", "o", "f") if r % 2 == 0 else ("f", "o", "b")):
        fn = {"b": bare, "o": ours, "f": fast}[name]
        s = time.perf_counter(); fn(); t[name].append(time.perf_counter() - s)
assert np.array_equal(out, bare_out)
np.save(sys.argv[4], out)
print(statistics.median(t["o"]), statistics.median(t["f"]), statistics.median(t["b"]))
"""


VIDEO_W, VIDEO_H, VIDEO_FRAMES = 1920, 1080, 250
VIDEO_IN_FLIGHT_BYTES = VIDEO_W * VIDEO_H * 3 + VIDEO_W * VIDEO_H * 2  # planes and mosaic


def peak(cmd):
    """Peak resident memory of a command in MiB (/usr/bin/time)."""
    res = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, check=True, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    return int(res.stderr.split()[-1]) / 1024


def video_cases(a, before, after, work, pin, cores):
    clip = os.path.join(work, "clip_1080p10.mp4")
    made = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                           "testsrc2=size=%dx%d:rate=25" % (VIDEO_W, VIDEO_H), "-frames:v", str(VIDEO_FRAMES),
                           "-c:v", "libx264", "-pix_fmt", "yuv420p10le", clip])
    if made.returncode != 0:
        print("(no 10-bit H.264 clip: ffmpeg with libx264 is needed for the video cases)")
        return True
    ok = True
    out = {k: os.path.join(work, "video_" + k) for k in ("before", "after")}

    def tool_cmd(build, side, jobs):
        return [tool(build), "-q", "-y", clip, "-o", os.path.join(fresh(out[side]), "f_%05d.dng")] + \
            (["-j", str(jobs)] if jobs else [])

    def decode_cmd(jobs):
        return ["ffmpeg", "-nostdin", "-v", "error"] + (["-threads", "1"] if jobs == 1 else []) + \
            ["-i", clip, "-f", "null", "-"]

    for jobs, target in ((1, 2.0), (0, None)):
        p = pin if jobs == 1 else []
        m = rounds(a.rounds, {"before": lambda: timed(p + tool_cmd(before, "before", jobs)),
                              "after": lambda: timed(p + tool_cmd(after, "after", jobs)),
                              "floor": lambda: timed(p + decode_cmd(jobs))})
        ok &= same_outputs(out["before"], out["after"])
        if jobs == 1:
            case = "1080p 10-bit H.264 -> DNG, -j 1, one core, per frame (floor: ffmpeg -threads 1 decode)"
        else:
            case = "the same, default -j (%d cores), per frame (floor: ffmpeg's decode, its threads)" % cores
        row(case, m["before"], m["after"], m["floor"], VIDEO_FRAMES, target)
    for jobs in (1, 0):
        in_flight = jobs or cores
        mb = {side: peak(tool_cmd(build, side, jobs)) for side, build in (("before", before), ("after", after))}
        ok &= same_outputs(out["before"], out["after"])
        decoder = peak(decode_cmd(jobs))
        bound = in_flight * VIDEO_IN_FLIGHT_BYTES / 2**20 + 64
        print("video peak memory, -j %s (%d frames in flight): before %.0f MiB, after %.0f MiB; bound %.0f MiB: "
              "%s; ffmpeg's decode alone %.0f MiB, so the tool adds %.0f MiB to it" % (
                  jobs or "default", in_flight, mb["before"], mb["after"], bound,
                  "met" if mb["after"] <= bound else "NOT met", decoder, mb["after"] - decoder))
    return ok


def python_env(build):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.join(build, "..", "..", "python")
    env["PEMO_DERAW_LIBRARY"] = os.path.join(build, "src", "libpemo_deRaw.so")
    return env


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("before")
    ap.add_argument("after")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--core", type=int, default=3)
    ap.add_argument("--work")
    ap.add_argument("--video-only", action="store_true", help="only the video cases (7)")
    a = ap.parse_args()
    before, after = os.path.abspath(a.before), os.path.abspath(a.after)
    floor_bin = os.path.join(after, "bench", "io_floor")
    python = os.environ.get("PYTHON", "/usr/bin/python3")
    work = a.work or tempfile.mkdtemp(prefix="io_bench.")
    os.makedirs(work, exist_ok=True)
    pin = ["taskset", "-c", str(a.core)]
    ok = True
    cores = os.cpu_count() or 1
    if a.video_only:
        print("| case | before ms | after ms | floor ms | after / floor | target |")
        print("|---|---:|---:|---:|---:|---|")
        ok = video_cases(a, before, after, work, pin, cores)
        print("outputs identical to BEFORE's:" if ok else "OUTPUTS DIFFER from BEFORE's:", ok)
        if not a.work:
            shutil.rmtree(work, ignore_errors=True)
        return 0 if ok else 1

    big, small = os.path.join(work, "eight_12mp.p010"), os.path.join(work, "one_640x480.p010")
    one = os.path.join(work, "one_12mp.p010")
    subprocess.run([python, "-c", """
import sys, numpy as np
rng = np.random.default_rng(22)
frame = rng.integers(0, 1024, size=%d, dtype=np.uint16) << 6
np.concatenate([frame] * 8).tofile(sys.argv[1]); frame.tofile(sys.argv[3])
(rng.integers(0, 1024, size=640 * 480 * 3 // 2, dtype=np.uint16) << 6).tofile(sys.argv[2])
""" % (FRAME_BYTES // 2), big, small, one], check=True)
    out = {k: os.path.join(work, k) for k in ("before", "after", "floor")}

    def run_tool(build, side, jobs, src=big, w=W, h=H, pinned=True):
        def go():
            args = [tool(build), "-W", str(w), "-H", str(h), "-f", "p010", "--bit-depth", "12", "-q", "-y", src,
                    "-o", os.path.join(fresh(out[side]), "f_%d.dng")] + (["-j", str(jobs)] if jobs else [])
            return timed((pin if pinned else []) + args)
        return go

    def run_floor(threads, src=big, w=W, h=H, pinned=True):
        def go():
            args = [floor_bin, src, str(w), str(h), "12", fresh(out["floor"]), str(threads)]
            return timed((pin if pinned else []) + args, quiet=True)
        return go

    print("| case | before ms | after ms | floor ms | after / floor | target |")
    print("|---|---:|---:|---:|---:|---|")
    m = rounds(a.rounds, {"before": run_tool(before, "before", 1), "after": run_tool(after, "after", 1),
                          "floor": run_floor(1)})
    ok &= same_outputs(out["before"], out["after"])
    row("8 x 12 MP P010 -> 12-bit DNG, -j 1, per frame", m["before"], m["after"], m["floor"], 8, 1.6)

    m = rounds(a.rounds, {"before": run_tool(before, "before", 0, pinned=False),
                          "after": run_tool(after, "after", 0, pinned=False),
                          "floor": run_floor(min(cores, 8), pinned=False)})
    ok &= same_outputs(out["before"], out["after"])
    row("the same, default -j (%d cores), per frame" % cores, m["before"], m["after"], m["floor"], 8, 1.3)

    m = rounds(a.rounds * 4, {"before": run_tool(before, "before", 1, small, 640, 480),
                              "after": run_tool(after, "after", 1, small, 640, 480),
                              "floor": run_floor(1, small, 640, 480)})
    ok &= same_outputs(out["before"], out["after"])
    row("one 640x480 frame, whole process", m["before"], m["after"], m["floor"], 1, 2.5)

    got = {}
    for side, build in (("before", before), ("after", after)):
        res = subprocess.run(pin + [python, "-c", PY_READ, one, str(W), str(H), str(a.rounds * 3),
                                    os.path.join(work, side + "_read.npy")],
                             env=python_env(build), check=True, capture_output=True, text=True)
        got[side] = [float(v) for v in res.stdout.split()]
    ok &= filecmp.cmp(os.path.join(work, "before_read.npy"), os.path.join(work, "after_read.npy"), shallow=False)
    row("read_frames, one 12 MP P010 frame (floor: np.fromfile + shift)", got["before"][0], got["after"][0],
        got["after"][1], 1, 1.5)

    for w, h in ((W, H), (1920, 1080)):
        got = {}
        for side, build in (("before", before), ("after", after)):
            res = subprocess.run(pin + [python, "-c", PY_DERAW, str(w), str(h), str(a.rounds * 5),
                                        os.path.join(work, side + "_deraw.npy")],
                                 env=python_env(build), check=True, capture_output=True, text=True)
            got[side] = [float(v) for v in res.stdout.split()]
        ok &= filecmp.cmp(os.path.join(work, "before_deraw.npy"), os.path.join(work, "after_deraw.npy"),
                          shallow=False)
        row("deraw() with out, %dx%d (floor: the bare call)" % (w, h), got["before"][0], got["after"][0],
            got["after"][2], 1, 1.1)
        row("  the same, check_range=False", got["before"][1], got["after"][1], got["after"][2], 1, 1.1)

    ok &= video_cases(a, before, after, work, pin, cores)

    print()
    for jobs in (1, 0):
        peaks = {}
        for side, build in (("before", before), ("after", after)):
            args = [tool(build), "-W", str(W), "-H", str(H), "-f", "p010", "--bit-depth", "12", "-q", "-y", big,
                    "-o", os.path.join(fresh(out[side]), "f_%d.dng")] + (["-j", str(jobs)] if jobs else [])
            res = subprocess.run(["/usr/bin/time", "-f", "%M %R"] + args, check=True, capture_output=True, text=True)
            kb, faults = res.stderr.split()[-2:]
            peaks[side] = (int(kb) / 1024, int(faults))
        ok &= same_outputs(out["before"], out["after"])
        in_flight = min(jobs or cores, 8)
        bound = in_flight * IN_FLIGHT_BYTES / 2**20 + 64
        print("peak memory, -j %s (%d frames in flight): before %.0f MiB (%d page faults), after %.0f MiB (%d page "
              "faults); bound %.0f MiB: %s" % (jobs or "default", in_flight, peaks["before"][0], peaks["before"][1],
                                              peaks["after"][0], peaks["after"][1], bound,
                                              "met" if peaks["after"][0] <= bound else "NOT met"))
    print("outputs identical to BEFORE's:" if ok else "OUTPUTS DIFFER from BEFORE's:", ok)
    if not a.work:
        shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
