#!/usr/bin/env python3
"""Time of pemo_deraw.batch on a video against the deraw tool, at two lengths: linear in the length
when each task enters the video at a keyframe.

Makes 1920 x 1080 H.264 clips (ffmpeg's libx264 with its default keyframe interval of 250 frames
and B-frames) of the given lengths, converts each with the batch on a local cluster started
before the clock runs (default tasks: from the keyframes; and, for comparison, FRAMES_PER_TASK
given) and with `deraw -j N`, and prints the seconds and their ratio to the shorter clip's.

    PYTHONPATH=python PEMO_DERAW_LIBRARY=build/native/src/libpemo_deRaw.so \
        /usr/bin/python3 scripts/batch_video_bench.py build/native/tools/deraw [WORKERS [LENGTHS...]]
"""
import os
import subprocess
import sys
import tempfile
import time

from pemo_deraw import batch


def main():
    tool = sys.argv[1]
    workers = int(sys.argv[2]) if len(sys.argv) > 2 else (os.cpu_count() or 1)
    lengths = [int(a) for a in sys.argv[3:]] or [250, 500]
    import distributed

    with tempfile.TemporaryDirectory() as d:
        cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                                           dashboard_address=None, silence_logs=50)
        client = distributed.Client(cluster)
        client.run(lambda: __import__("pemo_deraw").version())  # each worker loads the libraries once
        rows = []
        for n in lengths:
            clip = os.path.join(d, "clip%d.mp4" % n)
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc2=size=1920x1080:rate=25", "-frames:v", str(n), "-c:v", "libx264",
                            "-pix_fmt", "yuv420p10le", clip], check=True)
            times = {}
            for label, per_task in (("batch", None), ("batch, 4 per task", 4)):
                out = os.path.join(d, "out%d_%s" % (n, per_task))
                t0 = time.monotonic()
                records = batch.convert(clip, out, client=client, frames_per_task=per_task)
                times[label] = time.monotonic() - t0
                assert all(r["status"] == "converted" for r in records) and len(records) == n, records[:3]
            out = os.path.join(d, "tool%d" % n)
            os.mkdir(out)
            t0 = time.monotonic()
            subprocess.run([tool, "-q", "-j", str(workers), clip, "-o", os.path.join(out, "f_%05d.dng")], check=True)
            times["deraw -j %d" % workers] = time.monotonic() - t0
            rows.append((n, times))
        client.close()
        cluster.close()
    labels = list(rows[0][1])
    print("| frames | " + " | ".join("%s s (× shortest)" % l for l in labels) + " |")
    print("|---:|" + "---:|" * len(labels))
    for n, times in rows:
        print("| %d | " % n + " | ".join("%.2f (%.2f)" % (times[l], times[l] / rows[0][1][l]) for l in labels) + " |")


if __name__ == "__main__":
    main()
