#!/usr/bin/env python3
"""Throughput of pemo_deraw.batch on a local Dask cluster against the deraw tool's threads.

Converts the same M frames (1920 x 1080 P010, one file each, to 12-bit DNGs with a black level
and ISO 800 noise) with 1, 2, 4 and 8 worker processes (one task per frame) and with
`deraw -j N`, and prints frames per second, the scaling per added worker (frames per second per
worker against one worker's) and the cost per task that the cluster adds: N (T_batch - T_tool) / M.
The cluster (the batch's own, behind TLS) is started before the clock runs; its start-up is
printed apart. Each count runs ROUNDS times, batch and tool alternating, and gives medians: the
machine may be shared. Worker counts above the CPUs the process may use are left out.

    PYTHONPATH=python PEMO_DERAW_LIBRARY=build/native/src/libpemo_deRaw.so \\
        /usr/bin/python3 scripts/batch_throughput.py build/native/tools/deraw [FRAMES [ROUNDS]]
"""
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


def main():
    tool = sys.argv[1]
    frames = int(sys.argv[2]) if len(sys.argv) > 2 else 64
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3

    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "in")
        os.mkdir(src)
        rng = np.random.default_rng(1)
        size = (W * H + (H // 2) * (W // 2) * 2)
        for i in range(frames):
            (rng.integers(0, 1024, size, dtype=np.uint16) << 6).astype("<u2").tofile(os.path.join(src, "f%03d.p010" % i))
        inputs = sorted(os.path.join(src, f) for f in os.listdir(src))
        print("| workers | batch frames/s | deraw -j N frames/s | batch / tool | scaling per worker "
              "| cluster cost per task | cluster start |")
        print("|---:|---:|---:|---:|---:|---:|---:|")
        one = None
        for n in (1, 2, 4, 8):
            if n > batch.usable_cpus():
                break
            t0 = time.monotonic()
            client, cluster = batch.local_cluster(n)
            client.run(lambda: __import__("pemo_deraw").version())  # each worker loads the libraries once
            start = time.monotonic() - t0
            tb, tt = [], []
            for r in range(rounds):
                for side in (("batch", "tool") if r % 2 == 0 else ("tool", "batch")):
                    out = os.path.join(d, side)
                    shutil.rmtree(out, ignore_errors=True)
                    os.mkdir(out)
                    t0 = time.monotonic()
                    if side == "batch":
                        records = batch.convert([src], out, Params(bit_depth=12), client=client, width=W, height=H,
                                                frames_per_task=1, black_level=64, noise_iso=800, progress=False)
                        tb.append(time.monotonic() - t0)
                        assert all(r["status"] == "converted" for r in records), records
                    else:
                        subprocess.run([tool, "-q", "-j", str(n), "-W", str(W), "-H", str(H), "--bit-depth", "12",
                                        "--black-level", "64", "--noise-iso", "800", "--out-dir", out] + inputs,
                                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                        tt.append(time.monotonic() - t0)
            client.close()
            cluster.close()
            b, t = statistics.median(tb), statistics.median(tt)
            one = one or frames / b
            print("| %d | %.1f | %.1f | %.2f | %.2f | %.1f ms | %.1f s |" % (
                n, frames / b, frames / t, t / b, frames / b / n / one, 1e3 * n * (b - t) / frames, start),
                flush=True)


if __name__ == "__main__":
    main()
