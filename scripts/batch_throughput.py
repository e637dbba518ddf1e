#!/usr/bin/env python3
"""Throughput of pemo_deraw.batch on a local Dask cluster against the deraw tool's threads.

Converts P frames per worker (1920 x 1080 P010, one file each, to 12-bit DNGs with a black level
and ISO 800 noise) with 1, 2, 4 and 8 workers: N x P frames for N workers, so that what a run
pays once (the tool's start, the batch's graph and its last records) weighs the same at every
count and the scaling is that of the work itself. Four ways: `deraw -j N`; N separate
`deraw -j 1` processes started together, each on its share with the sensor numbers the one run
gives it (nothing shared but the machine: the scaling the machine allows); the batch with its
defaults (headerless frames 4 to 32 to a task); and the batch with one task per frame. Each is
written twice: to a folder on the disk (the temporary folder, each file synced before it is
renamed into place, as both do by default) and to a tmpfs (/dev/shm, where the sync costs
nothing), so that what the disk caps is told apart from what the batch costs. Prints frames per
second, the batch's share of the tool's, the scaling per added worker, thread or process (frames
per second per worker against one worker's) and the cost per task that the cluster adds with
one task per frame: N (T_batch - T_tool) / (N x P). The outputs of the first round are compared
with the tool's, byte for byte.

The inputs are hardlinks to 64 distinct frames (more than the caches hold), on the tmpfs when
there is one. The cluster (the batch's own, behind TLS) is started before the clock runs; its
start-up is printed apart. Each count runs ROUNDS times, the runs of a round in turn and their
order reversed every other round, and gives medians: the machine may be shared. Worker counts
above the CPUs the process may use are left out (run it under taskset to bound them).

    PYTHONPATH=python PEMO_DERAW_LIBRARY=build/native/src/libpemo_deRaw.so \\
        taskset -c 0-7 /usr/bin/python3 scripts/batch_throughput.py build/native/tools/deraw [PER_WORKER [ROUNDS]]
"""
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

from pemo_deraw import Params, batch

W, H = 1920, 1080
SENSOR = dict(black_level=64, noise_iso=800)
TOOL_ARGS = ["-q", "-W", str(W), "-H", str(H), "--bit-depth", "12", "--black-level", "64", "--noise-iso", "800"]
DISTINCT = 64
KINDS = ("tool", "procs", "batch", "batch1")


def digests(folder):
    out = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = hashlib.sha256(f.read()).hexdigest()
    return out


def run(kind, tool, n, per, src, inputs, out, client):
    """Converts inputs (sorted) into out, the kind's way with n workers."""
    if kind == "tool":
        subprocess.run([tool, "-j", str(n)] + TOOL_ARGS + ["--out-dir", out] + inputs,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elif kind == "procs":
        procs = [subprocess.Popen([tool, "-j", "1", "--frame-index", str(k * per)] + TOOL_ARGS +
                                  ["--out-dir", out] + inputs[k * per:(k + 1) * per],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for k in range(n)]
        assert all(p.wait() == 0 for p in procs)
    else:
        records = batch.convert([src], out, Params(bit_depth=12), client=client, width=W, height=H,
                                frames_per_task=1 if kind == "batch1" else None, progress=False, **SENSOR)
        assert all(x["status"] == "converted" for x in records), records


def main():
    tool = sys.argv[1]
    per = int(sys.argv[2]) if len(sys.argv) > 2 else 48
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    targets = [("disk", tempfile.gettempdir())]
    if os.path.isdir("/dev/shm"):
        targets.append(("tmpfs", "/dev/shm"))
    counts = [n for n in (1, 2, 4, 8) if n <= batch.usable_cpus()]

    with tempfile.TemporaryDirectory(dir=targets[-1][1]) as d:
        rng = np.random.default_rng(1)
        size = W * H + (H // 2) * (W // 2) * 2
        distinct = []
        for i in range(DISTINCT):
            distinct.append(os.path.join(d, "d%02d.p010" % i))
            (rng.integers(0, 1024, size, dtype=np.uint16) << 6).astype("<u2").tofile(distinct[-1])
        outs = {name: tempfile.mkdtemp(dir=base) for name, base in targets}
        runs = [(name, kind) for name, _ in targets for kind in KINDS]
        times, starts = {}, {}
        try:
            for n in counts:
                src = os.path.join(d, "in%d" % n)
                os.mkdir(src)
                for i in range(n * per):
                    os.link(distinct[i % DISTINCT], os.path.join(src, "f%04d.p010" % i))
                inputs = sorted(os.path.join(src, f) for f in os.listdir(src))
                t0 = time.monotonic()
                client, cluster = batch.local_cluster(n)
                client.run(lambda: __import__("pemo_deraw").version())  # each worker loads the libraries once
                starts[n] = time.monotonic() - t0
                for r in range(rounds):
                    want = {}
                    for name, kind in (runs if r % 2 == 0 else runs[::-1]):
                        out = os.path.join(outs[name], kind)
                        shutil.rmtree(out, ignore_errors=True)
                        os.mkdir(out)
                        t0 = time.monotonic()
                        run(kind, tool, n, per, src, inputs, out, client)
                        times.setdefault((n, name, kind), []).append(time.monotonic() - t0)
                        if r == 0:  # every way writes the tool's bytes
                            got = digests(out)
                            assert len(got) == n * per, (name, kind, len(got))
                            assert want.setdefault(name, got) == got, (name, kind)
                        shutil.rmtree(out)
                client.close()
                cluster.close()
                shutil.rmtree(src)
        finally:
            for out in outs.values():
                shutil.rmtree(out, ignore_errors=True)

    fps = {key: key[0] * per / statistics.median(v) for key, v in times.items()}
    for name, base in targets:
        print("\n%s (%s), %d frames per worker, medians of %d rounds:\n" % (name, base, per, rounds))
        print("| workers, -j | deraw -j N frames/s | scaling | N processes frames/s | scaling "
              "| batch (default tasks) frames/s | ÷ tool | scaling "
              "| batch (task per frame) frames/s | ÷ tool | scaling | cost per task | cluster start |")
        print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for n in counts:
            row = [str(n)]
            for kind in KINDS:
                f = fps[(n, name, kind)]
                row.append("%.1f" % f)
                if kind.startswith("batch"):
                    row.append("%.2f" % (f / fps[(n, name, "tool")]))
                row.append("%.2f" % (f / n / fps[(1, name, kind)]))
            tb = statistics.median(times[(n, name, "batch1")])
            tt = statistics.median(times[(n, name, "tool")])
            row.append("%.1f ms" % (1e3 * (tb - tt) / per))
            row.append("%.1f s" % starts[n])
            print("| " + " | ".join(row) + " |", flush=True)


if __name__ == "__main__":
    main()
