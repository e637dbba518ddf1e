"""Videos and pictures through the tool's media reader: read_frames and the batch give the frames,
origins and DNGs the deraw tool gives, byte for byte; a damaged frame is reported, the others go on."""
import os
import shutil
import subprocess
import sys
import warnings

import numpy as np
import pytest

import pemo_deraw
from conftest import run_tool

from pemo_deraw import batch
from test_batch import cluster  # noqa: F401  (its local cluster of worker processes)

FFMPEG = shutil.which("ffmpeg") or "ffmpeg"  # scripts/setup.sh installs it


def ffmpeg(*args):
    subprocess.run([FFMPEG, "-nostdin", "-v", "error", "-y", *map(str, args)], check=True)


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    """A 6-frame 10-bit clip (its container counts its frames), a PNG and a JPEG picture, and a
    4-frame clip of PNG frames whose third frame is damaged."""
    d = tmp_path_factory.mktemp("media")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=48x32:rate=10:duration=0.6", "-c:v", "libx264", "-pix_fmt",
           "yuv420p10le", "-colorspace", "bt709", "-metadata", "creation_time=2026-05-01T12:30:00Z", d / "clip.mp4")
    pictures = d / "pictures"
    pictures.mkdir()
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=40x26", "-frames:v", "1", pictures / "a.png")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=40x26", "-frames:v", "1", pictures / "b.jpg")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=32x24:rate=10:duration=0.4", "-c:v", "png", "-f", "matroska",
           d / "png.mkv")
    data = bytearray((d / "png.mkv").read_bytes())
    at = -1
    for _ in range(3):
        at = data.index(b"IHDR", at + 1)
    data[at:at + 4] = b"XXXX"
    (d / "damaged.mkv").write_bytes(data)
    return d


def test_read_frames_takes_a_video_as_the_tool_does(media, tool, tmp_path):
    clip = str(media / "clip.mp4")
    run_tool(tool, clip, "--frames", "2:5", "-o", tmp_path / "t_%d.dng")
    got = list(pemo_deraw.read_frames(clip, frames=(2, 5)))  # format "auto", no size: a video
    assert [f.index for f in got] == [2, 3, 4] and [f.pts for f in got] == pytest.approx([0.2, 0.3, 0.4])
    assert all(f.format == "media" and f.input_bits == 10 and f.y.shape == (32, 48) for f in got)
    assert got[0].source.startswith("frame 2 (0.200 s) of %s: h264 yuv420p10le" % clip)
    assert got[0].time == 1777638600  # recorded 2026-05-01 12:30:00 UTC: its DNG's DateTime
    for f in got:
        mosaic = pemo_deraw.deraw(f)  # its own curve, as the tool takes it
        pemo_deraw.write_dng(tmp_path / ("p_%d.dng" % f.index), mosaic, frame=f)
        assert (tmp_path / ("p_%d.dng" % f.index)).read_bytes() == (tmp_path / ("t_%d.dng" % f.index)).read_bytes()
    assert [f.index for f in pemo_deraw.read_frames(clip, "media", frames=5)] == [5]


def test_read_frames_refusals_and_a_damaged_frame(media, tmp_path):
    (tmp_path / "x.p010").write_bytes(bytes(100))
    cases = [
        ((str(tmp_path / "x.p010"),), {}, ValueError, "x.p010: is not a video or picture"),
        ((str(tmp_path / "none.mp4"),), {}, OSError, "none.mp4: cannot open"),
        ((str(media / "clip.mp4"),), dict(frames=(3, 1)), ValueError, "frames: the first frame"),
        ((str(media / "clip.mp4"),), dict(frames=2**64), ValueError, "frames: frame numbers below 2"),  # frame 0
        ((str(media / "clip.mp4"),), dict(frames=(0, 2**64)), ValueError, "frames: frame numbers below 2"),  # none
        ((str(media / "clip.mp4"),), dict(width=48), ValueError, "width and height go together"),
    ]
    for args, kwargs, kind, message in cases:
        with pytest.raises(kind, match=message):
            list(pemo_deraw.read_frames(*args, **kwargs))
    damaged = str(media / "damaged.mkv")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert [f.index for f in pemo_deraw.read_frames(damaged)] == [0, 1, 3]
    assert len(caught) == 1 and caught[0].category is pemo_deraw.FrameWarning
    assert str(caught[0].message).startswith("%s: frame 2: cannot be decoded: " % damaged)
    with pytest.raises(ValueError, match="frame 2: cannot be decoded"):
        list(pemo_deraw.read_frames(damaged, errors="raise"))


def test_dozens_of_inputs_are_each_recognised_as_alone(media, tool, tmp_path):
    """Many inputs are looked at on several threads at once: each keeps its own kind, in its place,
    in the C call, the batch's folder listing and the tool's plan."""
    frame = bytes(range(256)) * 3  # a 16x16 P010 frame
    d = tmp_path / "in"
    d.mkdir()
    for i in range(34):  # headerless by name (.p010) or by content alone
        (d / ("f_%02d.p010" % i if i % 2 else "x_%02d" % i)).write_bytes(frame)
    shutil.copy(media / "pictures" / "a.png", d / "x_11")
    shutil.copy(media / "clip.mp4", d / "x_27")
    os.mkfifo(d / "fifo")
    paths = sorted(str(p) for p in d.iterdir()) + [str(tmp_path / "missing"), str(tmp_path)]
    alone = [pemo_deraw._io.is_media(p) for p in paths]
    assert sum(k == 1 for k in alone) == 2 and alone.count(2) == 1
    assert pemo_deraw._io.is_media_each(paths, threads=4) == alone
    named = sorted(str(d / n) for n in os.listdir(d) if n.startswith("f_"))
    assert batch._expand([str(d)]) == [(p, None, None) for p in sorted(named + [str(d / "x_11"), str(d / "x_27")])]
    # The tool takes the picture and the clip as they are alone, among the headerless frames.
    inputs = [p for p in paths[:-2] if not p.endswith("fifo")]
    run_tool(tool, "-W", 16, "-H", 16, "--out-dir", tmp_path / "all", *inputs)
    run_tool(tool, d / "x_11", "-o", tmp_path / "picture.dng")
    assert (tmp_path / "all" / "x_11.dng").read_bytes() == (tmp_path / "picture.dng").read_bytes()
    assert len(os.listdir(tmp_path / "all")) == 34 + 1 + 6  # the clip's six frames


def test_batch_converts_videos_and_pictures_as_the_tool_does(media, tool, tmp_path, cluster):
    clip = str(media / "clip.mp4")
    run_tool(tool, clip, "-o", tmp_path / "x_%05d.dng")
    records = batch.convert([clip, str(media / "pictures"), str(media / "damaged.mkv")], str(tmp_path / "out"),
                            client=cluster, frames_per_task=4)
    got = [(os.path.basename(r["input"]), r["frame"], r["status"]) for r in records]
    assert got == [("clip.mp4", i, "converted") for i in range(6)] + [
        ("a.png", 0, "converted"), ("b.jpg", 0, "converted"), ("damaged.mkv", 0, "converted"),
        ("damaged.mkv", 1, "converted"), ("damaged.mkv", 2, "failed"), ("damaged.mkv", 3, "converted")]
    assert records[-2]["error"].startswith("cannot be decoded")
    for i in range(6):  # two tasks of the clip, each from its own frame on: the tool's bytes
        assert (tmp_path / "out" / ("clip_%05d.dng" % i)).read_bytes() == \
            (tmp_path / ("x_%05d.dng" % i)).read_bytes()
    for name in ("a", "b"):
        run_tool(tool, media / "pictures" / (name + (".png" if name == "a" else ".jpg")), "-o",
                 tmp_path / (name + ".dng"))
        assert (tmp_path / "out" / (name + ".dng")).read_bytes() == (tmp_path / (name + ".dng")).read_bytes()
    # The module's one-file entry point takes a picture too.
    from pemo_deraw.__main__ import main
    assert main([str(media / "pictures" / "a.png"), "-o", str(tmp_path / "m.dng")]) == 0
    assert (tmp_path / "m.dng").read_bytes() == (tmp_path / "a.dng").read_bytes()
    assert sorted(os.listdir(tmp_path / "out")) == ["a.dng", "b.dng"] + ["clip_%05d.dng" % i for i in range(6)] + [
        "damaged_%05d.dng" % i for i in (0, 1, 3)]


def test_the_batch_warns_of_the_tone_curve_as_the_tool_does(media, tool, tmp_path):
    # With --random-params each 8-bit picture was warned of "the tone curve reaches 1023, beyond the
    # largest 8-bit input value (255)", where the tool with the same flags is silent.
    flags = ["--random-params", "3", "--bit-depth", "12"]
    deraw = subprocess.run([tool, *flags, str(media / "pictures" / "a.png"), "--out-dir", str(tmp_path / "t")],
                           capture_output=True, text=True)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(batch.__file__)))
    run = subprocess.run([sys.executable, "-m", "pemo_deraw", "batch", str(media / "pictures"), "-o",
                          str(tmp_path / "b"), "--workers", "1", "-q", *flags], capture_output=True, text=True,
                         env=env, timeout=120)
    assert (deraw.returncode, run.returncode) == (0, 0), run.stderr
    assert "warning" not in deraw.stderr and run.stderr == ""
    # A curve beyond the headerless frames' depth is the user's mistake: warned once, as the tool does.
    (tmp_path / "p.json").write_text('{"curve": [0, 500, 4000]}')
    (tmp_path / "a.p010").write_bytes(b"\0" * (8 * 6 * 3 * 3))
    deraw = subprocess.run([tool, "-q", "-W", "8", "-H", "6", "-p", str(tmp_path / "p.json"), str(tmp_path / "a.p010"),
                            "-o", str(tmp_path / "t_%d.raw")], capture_output=True, text=True)
    run = subprocess.run([sys.executable, "-m", "pemo_deraw", "batch", str(tmp_path / "a.p010"), "-W", "8", "-H", "6",
                          "-p", str(tmp_path / "p.json"), "-o", str(tmp_path / "b" / "{frame}.raw"), "--workers", "1",
                          "-q"], capture_output=True, text=True, env=env, timeout=120)
    assert [line.split("warning: ")[1] for line in run.stderr.splitlines()] == [
        line.split("warning: ")[1] for line in deraw.stderr.splitlines()] and "4000" in run.stderr


def test_frames_carry_their_own_curve_and_primaries_and_default_as_the_tool_does(media, tool, tmp_path):
    # Each case: the source, the parameters (the tool's flags and the package's), the curve's name
    # in the frame, its primaries; the package's DNG must be the tool's, byte for byte.
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=32x24:rate=10:duration=0.1", "-c:v", "libx264", "-qp", "0",
           "-pix_fmt", "yuv420p10le", "-color_primaries", "bt2020", "-color_trc", "bt2020-10", "-colorspace",
           "bt2020nc", tmp_path / "wide.mp4")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=32x24:rate=10:duration=0.1", "-c:v", "libx265", "-x265-params",
           "log-level=error", "-pix_fmt", "yuv420p10le", "-color_trc", "smpte2084", "-color_primaries", "bt2020",
           "-colorspace", "bt2020nc", tmp_path / "pq.mp4")
    (tmp_path / "gains.json").write_text('{"redGain": 1.5}')
    (tmp_path / "curve.json").write_text('{"curve": [0, 700, 1023]}')
    picture = str(media / "pictures" / "a.png")
    cases = [
        (picture, [], None, "iec61966-2-1 (assumed)", "bt709"),
        (picture, ["-p", tmp_path / "gains.json"], pemo_deraw.Params.load(tmp_path / "gains.json"),
         "iec61966-2-1 (assumed)", "bt709"),
        (picture, ["-p", tmp_path / "curve.json"], pemo_deraw.Params.load(tmp_path / "curve.json"),
         "iec61966-2-1 (assumed)", "bt709"),
        (picture, ["--curve", "0,1023"], dict(curve=[0, 1023]), "iec61966-2-1 (assumed)", "bt709"),
        (str(tmp_path / "wide.mp4"), [], pemo_deraw.Params(), "bt2020", "bt2020"),
        (str(tmp_path / "pq.mp4"), ["--curve", "0,500,1023"], dict(curve=[0, 500, 1023]), None, "bt2020"),
    ]
    for n, (source, flags, params, name, primaries) in enumerate(cases):
        run_tool(tool, *flags, source, "--frames", "0", "-o", tmp_path / ("t%d.dng" % n))
        frame = next(iter(pemo_deraw.read_frames(source, frames=0)))
        assert (frame.curve_name, frame.primaries) == (name, primaries), (source, frame.curve_name)
        assert (frame.curve is None) == (name is None)
        mosaic = pemo_deraw.deraw(frame, params)
        pemo_deraw.write_dng(tmp_path / ("p%d.dng" % n), mosaic, params, frame=frame)
        assert (tmp_path / ("p%d.dng" % n)).read_bytes() == (tmp_path / ("t%d.dng" % n)).read_bytes(), (source, flags)
    # The default curve is the source's, not the identity: the mosaics differ.
    frame = next(iter(pemo_deraw.read_frames(picture)))
    assert not np.array_equal(pemo_deraw.deraw(frame), pemo_deraw.deraw(frame, curve=[0, 1023]))
    # PQ has no curve of its own: refused without one, naming the file and what to give.
    frame = next(iter(pemo_deraw.read_frames(str(tmp_path / "pq.mp4"))))
    assert frame.curve is None and "smpte2084 (PQ) is not undone by default" in frame.curve_refusal
    for call in (lambda: pemo_deraw.deraw(frame), lambda: pemo_deraw.deraw(frame, pemo_deraw.Params()),
                 lambda: pemo_deraw.write_dng(tmp_path / "pq.dng", frame.y, frame=frame)):
        with pytest.raises(ValueError, match=r"pq\.mp4: its transfer smpte2084 \(PQ\) .*curve="):
            call()
    assert not (tmp_path / "pq.dng").exists()
