"""Inputs from outside bound what they cost: SIGINT and SIGTERM end a read_frames loop waiting on
a writer that never delivers, and the batch refuses pictures declaring more pixels than its
limit (lower than the tool's by default) before decoding them."""
import os
import shutil
import signal
import struct
import subprocess
import sys
import textwrap
import time
import zlib

import pytest

import pemo_deraw
from pemo_deraw import batch

from test_batch import cluster  # noqa: F401  (its local cluster of worker processes)

FFMPEG = shutil.which("ffmpeg") or "ffmpeg"  # scripts/setup.sh installs it


def ffmpeg(*args):
    subprocess.run([FFMPEG, "-nostdin", "-v", "error", "-y", *map(str, args)], check=True)


def png_declaring(path, width, height):
    """A PNG of a few bytes whose header declares width x height."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                     chunk(b"IDAT", zlib.compress(b"\0" * 100)) + chunk(b"IEND", b""))


# The reading process: SIGINT as an interactive user has it (a job started in the background
# ignores it, and so does the read then).
READER = textwrap.dedent("""
    import signal, sys
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import pemo_deraw
    print("reading", flush=True)
    try:
        for frame in pemo_deraw.read_frames(sys.argv[1]):
            pass
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
        sys.exit(3)
    print("ended", flush=True)
""")


@pytest.mark.parametrize("number, given, status", [
    (signal.SIGINT, 0, 3),  # nothing written: the wait is for the bytes that recognise it
    (signal.SIGINT, 20000, 3),  # the start of a clip: the wait is inside the decoder's reads
    (signal.SIGTERM, 0, -signal.SIGTERM),  # Python's default: the process ends by the signal
    (signal.SIGTERM, 20000, -signal.SIGTERM),
])
def test_a_signal_ends_read_frames_waiting_on_a_writer(tmp_path, number, given, status):
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p",
           "-f", "matroska", tmp_path / "clip.mkv")
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(pemo_deraw.__file__)))
    run = subprocess.Popen([sys.executable, "-c", READER, str(fifo)], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert run.stdout.readline() == "reading\n"
        with open(fifo, "wb") as writer:  # open, then nothing more than the start
            writer.write((tmp_path / "clip.mkv").read_bytes()[:given])
            writer.flush()
            time.sleep(0.5)
            assert run.poll() is None, run.communicate()
            sent = time.monotonic()
            run.send_signal(number)
            try:
                run.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pytest.fail("the read went on after the signal")
            took = time.monotonic() - sent
    finally:
        run.kill()
        out, err = run.communicate()
    assert run.returncode == status, (out, err)
    assert took < 2, took
    if status == 3:
        assert out.endswith("KeyboardInterrupt\n") and "ValueError" not in err, (out, err)


def test_batch_refuses_pictures_beyond_its_pixel_limit(tmp_path, cluster):
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=0.3", "-c:v", "libx264", "-pix_fmt", "yuv420p",
           tmp_path / "clip.mp4")
    png_declaring(tmp_path / "bomb.png", 12000, 12000)  # 144 million pixels in 80 bytes
    # A width that FFmpeg's decoders pad to their alignment: at the limit exactly it converts.
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=200x100", "-frames:v", "1", tmp_path / "edge.png")
    clip, bomb, edge = str(tmp_path / "clip.mp4"), str(tmp_path / "bomb.png"), str(tmp_path / "edge.png")
    # inputs | max_pixels (None: the default) | (input, frame, status, the start of the reason)
    cases = [
        ([clip], 3071, [(clip, None, "failed", "declares a 64x48 picture (3072 pixels), beyond the limit of 3071")]),
        ([clip], 3072, [(clip, f, "converted", None) for f in range(3)]),
        ([edge], 20000, [(edge, 0, "converted", None)]),
        ([edge], 19999, [(edge, 0, "failed", "no frame could be decoded: is a 200x100 picture (20000 pixels), beyond "
                          "the limit of 19999")]),
        ([bomb], None, [(bomb, 0, "failed", "no frame could be decoded: cannot be decoded: Invalid argument "
                         "(IMGUTILS: Picture size 12000x12000 exceeds specified max pixel count 100000000")]),
        # The library's own limit: the picture is decoded, and found cut short.
        ([bomb], 0, [(bomb, 0, "failed", "no frame could be decoded: cannot be decoded: Invalid data")]),
    ]
    for n, (inputs, limit, want) in enumerate(cases):
        kwargs = {} if limit is None else dict(max_pixels=limit)
        records = batch.convert(inputs, str(tmp_path / ("o%d" % n)), client=cluster, **kwargs)
        got = [(r["input"], r["frame"], r["status"]) for r in records]
        assert got == [w[:3] for w in want], (limit, records)
        for r, w in zip(records, want):
            assert w[3] is None or r["error"].startswith(w[3]), (limit, r)
    assert batch.MAX_PIXELS == 100_000_000
    for bad in (-1, 1.5, True):
        with pytest.raises(ValueError, match="max_pixels: a number of pixels"):
            batch.convert([clip], str(tmp_path / "x"), client=cluster, max_pixels=bad)
    # The command line's --max-pixels.
    run = subprocess.run([sys.executable, "-m", "pemo_deraw", "batch", clip, "-o", str(tmp_path / "c"), "-q",
                          "--workers", "1", "--max-pixels", "3071"], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(batch.__file__))))
    assert run.returncode == 1 and "beyond the limit of 3071 pixels" in run.stderr, run.stderr


def test_read_frames_takes_the_tools_pixel_limit_and_decoder_threads(tmp_path):
    # read_frames had neither: every video decoded with a thread per CPU, up to the library's limit.
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=0.3", "-c:v", "libx264", "-pix_fmt", "yuv420p",
           tmp_path / "clip.mp4")
    clip = str(tmp_path / "clip.mp4")
    with pytest.raises(ValueError, match="declares a 64x48 picture \\(3072 pixels\\), beyond the limit of 3071"):
        list(pemo_deraw.read_frames(clip, max_pixels=3071))
    every = list(pemo_deraw.read_frames(clip))
    for kwargs in (dict(max_pixels=3072), dict(threads=1), dict(threads=2, max_pixels=0)):
        got = list(pemo_deraw.read_frames(clip, **kwargs))
        assert [(f.index, f.y.tobytes(), f.uv.tobytes()) for f in got] == [
            (f.index, f.y.tobytes(), f.uv.tobytes()) for f in every], kwargs
    for bad in (dict(max_pixels=-1), dict(threads=-1), dict(threads=1.5)):
        with pytest.raises(ValueError):
            list(pemo_deraw.read_frames(clip, **bad))


def test_a_movie_whose_samples_are_in_another_file_is_refused(tmp_path, cluster):
    # Its track is held in its neighbour (an alias data reference) and its own samples are zeros:
    # it read as "no video frame", and a reader following references reads the neighbour.
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=32x24:rate=10:duration=0.5", "-c:v", "libx264", "-pix_fmt", "yuv420p",
           tmp_path / "clip.mp4")
    shutil.copy(tmp_path / "clip.mp4", tmp_path / "beside.mp4")
    ref = str(tmp_path / "ref.mov")
    subprocess.run([sys.executable, os.path.join(os.environ["PEMO_SOURCE_DIR"], "tools", "tests", "external_ref.py"),
                    str(tmp_path / "clip.mp4"), ref, str(tmp_path / "beside.mp4")], check=True)
    reason = "%s: a data reference names other files; deraw reads only the files it is given" % ref
    with pytest.raises(ValueError) as raised:
        list(pemo_deraw.read_frames(ref, errors="raise"))
    assert str(raised.value) == reason
    [record] = batch.convert([ref], str(tmp_path / "o"), client=cluster)
    assert record["status"] == "failed" and reason.endswith(record["error"]), record
    assert not (tmp_path / "o").exists() or not os.listdir(tmp_path / "o")


def test_a_movie_whose_sample_tables_declare_more_than_it_holds_is_refused(tmp_path, cluster):
    # 2^25 samples of 64 bytes in 3 KB: the movie demuxer built a 1.6 GB index of them while
    # opening the file, then read it as "no video frame".
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=0.5", "-c:v", "libx264", "-bf", "0",
           "-pix_fmt", "yuv420p", tmp_path / "clip.mp4")
    bomb = str(tmp_path / "tables.mp4")
    subprocess.run([sys.executable, os.path.join(os.environ["PEMO_SOURCE_DIR"], "tools", "tests", "stsz_bomb.py"),
                    str(tmp_path / "clip.mp4"), bomb, "constant", "64", str(1 << 25)], check=True)
    reason = ("%s: its sample table declares 33554432 samples of 64 bytes (2 GiB), more than the file's %d bytes "
              "holds; refused before reading" % (bomb, os.path.getsize(bomb)))
    with pytest.raises(ValueError) as raised:
        list(pemo_deraw.read_frames(bomb, errors="raise"))
    assert str(raised.value) == reason
    [record] = batch.convert([bomb], str(tmp_path / "o"), client=cluster)
    assert record["status"] == "failed" and reason.endswith(record["error"]), record



def test_a_signal_swallowed_inside_dask_still_ends_the_batch(tmp_path, monkeypatch, capsys):
    # The handler raises where the signal finds the main thread: inside a __del__ of Dask's the
    # exception was swallowed, and the batch ran on to exit 0 as if never asked to stop.
    def convert(*args, **kwargs):
        try:
            os.kill(os.getpid(), signal.SIGTERM)
            time.sleep(5)
        except BaseException:  # noqa: B036  (as Python does with what a __del__ raises)
            pass
        return []

    monkeypatch.setattr(batch, "convert", convert)
    assert batch.main([str(tmp_path / "a.p010"), "-o", str(tmp_path / "o")]) == 128 + signal.SIGTERM
    err = capsys.readouterr().err
    assert err.startswith("pemo_deraw batch: interrupted by SIGTERM after ") and len(err.splitlines()) == 1, err
