#!/usr/bin/env python3
"""Throughput of pemo_deraw.batch on a local Dask cluster against the deraw tool's threads.

Converts the same M frames (1920 x 1080 P010, one file each, to 12-bit DNGs with a black level
and ISO 800 noise) with 1, 2, 4 and 8 worker processes and with `deraw -j N`: the batch with its
defaults (headerless frames 4 to a task) and with one task per frame. Each is written twice: to
a folder on the disk (the temporary folder, each file synced before it is renamed into place, as
both do by default) and to a tmpfs (/dev/shm, where the sync costs nothing), so that what the
disk caps is told apart from what the batch costs. Prints frames per second, the batch's share
of the tool's, the scaling per added worker or thread (frames per second per worker against one
worker's; the tool's own is the machine's ceiling) and the cost per task that the cluster adds
with one task per frame: N (T_batch - T_tool) / M. Every batch's DNGs are compared with the
tool's, byte for byte.

The cluster (the batch's own, behind TLS) is started before the clock runs; its start-up is
printed apart. Each count runs ROUNDS times, the runs of a round in turn and their order
reversed every other round, and gives medians: the machine may be shared. Worker counts above
the CPUs the process may use are left out (run it under taskset to bound them).

    PYTHONPATH=python PEMO_DERAW_LIBRARY=build/native/src/libpemo_deRaw.so \\
        taskset -c 0-7 /usr/bin/python3 scripts/batch_throughput.py build/native/tools/deraw [FRAMES [ROUNDS]]
"""
import filecmp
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


def main():
    tool = sys.argv[1]
    frames = int(sys.argv[2]) if len(sys.argv) > 2 else 128
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    targets = [("disk", tempfile.gettempdir())]
    if os.path.isdir("/dev/shm"):
        targets.append(("tmpfs", "/dev/shm"))

    # The inputs on the tmpfs when there is one: read from memory by every run alike.
    with tempfile.TemporaryDirectory(dir=targets[-1][1]) as d:
        src = os.path.join(d, "in")
        os.mkdir(src)
        rng = np.random.default_rng(1)
        size = (W * H + (H // 2) * (W // 2) * 2)
        for i in range(frames):
            (rng.integers(0, 1024, size, dtype=np.uint16) << 6).astype("<u2").tofile(os.path.join(src, "f%03d.p010" % i))
        inputs = sorted(os.path.join(src, f) for f in os.listdir(src))
        outs = {name: tempfile.mkdtemp(dir=base) for name, base in targets}
        runs = [(name, kind) for name, _ in targets for kind in ("tool", "batch", "batch1")]
        times = {}
        starts = {}
        counts = [n for n in (1, 2, 4, 8) if n <= batch.usable_cpus()]
        try:
            for n in counts:
                t0 = time.monotonic()
                client, cluster = batch.local_cluster(n)
                client.run(lambda: __import__("pemo_deraw").version())  # each worker loads the libraries once
                starts[n] = time.monotonic() - t0
                for r in range(rounds):
                    for name, kind in (runs if r % 2 == 0 else runs[::-1]):
                        out = os.path.join(outs[name], kind)
                        shutil.rmtree(out, ignore_errors=True)
                        os.mkdir(out)
                        t0 = time.monotonic()
                        if kind == "tool":
                            subprocess.run([tool, "-q", "-j", str(n), "-W", str(W), "-H", str(H), "--bit-depth", "12",
                                            "--black-level", "64", "--noise-iso", "800", "--out-dir", out] + inputs,
                                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                        else:
                            records = batch.convert([src], out, Params(bit_depth=12), client=client, width=W, height=H,
                                                    frames_per_task=1 if kind == "batch1" else None, progress=False,
                                                    **SENSOR)
                        times.setdefault((n, name, kind), []).append(time.monotonic() - t0)
                        if kind != "tool":
                            assert all(x["status"] == "converted" for x in records), records
                    if r == 0:  # the batch writes the tool's bytes
                        for name, _ in targets:
                            want = os.path.join(outs[name], "tool")
                            for kind in ("batch", "batch1"):
                                got = os.path.join(outs[name], kind)
                                names = sorted(os.listdir(want))
                                assert sorted(os.listdir(got)) == names and len(names) == frames
                                _, bad, errors = filecmp.cmpfiles(want, got, names, shallow=False)
                                assert not bad and not errors, (name, kind, bad, errors)
                client.close()
                cluster.close()
        finally:
            for out in outs.values():
                shutil.rmtree(out, ignore_errors=True)

    fps = {key: frames / statistics.median(v) for key, v in times.items()}
    for name, base in targets:
        print("\n%s (%s), %d frames, medians of %d rounds:\n" % (name, base, frames, rounds))
        print("| workers, -j | deraw -j N frames/s | its scaling | batch (default tasks) frames/s | ÷ tool | scaling "
              "| batch (task per frame) frames/s | ÷ tool | scaling | cost per task | cluster start |")
        print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for n in counts:
            row = [str(n)]
            for kind in ("tool", "batch", "batch1"):
                f = fps[(n, name, kind)]
                row.append("%.1f" % f)
                if kind != "tool":
                    row.append("%.2f" % (f / fps[(n, name, "tool")]))
                row.append("%.2f" % (f / n / fps[(1, name, kind)]))
            tb = statistics.median(times[(n, name, "batch1")])
            tt = statistics.median(times[(n, name, "tool")])
            row.append("%.1f ms" % (1e3 * n * (tb - tt) / frames))
            row.append("%.1f s" % starts[n])
            print("| " + " | ".join(row) + " |", flush=True)


if __name__ == "__main__":
    main()
