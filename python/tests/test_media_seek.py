"""Tasks that enter a video at a keyframe: frames and DNGs equal a decode from the start, from every
first frame, for a clip with B-frames and open GOPs and for an MP4 whose edit list starts inside a GOP."""
import os

import pytest

from conftest import run_tool
from pemo_deraw import _io, batch
from test_batch import cluster  # noqa: F401  (its local cluster of worker processes)
from test_media import ffmpeg


@pytest.fixture(scope="module")
def clips(tmp_path_factory):
    d = tmp_path_factory.mktemp("seek")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=64x48:rate=24", "-frames:v", "60", "-c:v", "libx264", "-bf", "3",
           "-x264-params", "open-gop=1:keyint=12:min-keyint=12:scenecut=0", "-pix_fmt", "yuv420p", d / "gop.mp4")
    ffmpeg("-ss", "0.55", "-i", d / "gop.mp4", "-c", "copy", d / "edited.mp4")
    return d


def frames(path, first=0, entry=None):
    """Every result from first on: (index, time, source text or failure, samples or None); the
    edited clip's container lists the frames its edit list drops, which the reader reports at the end."""
    reader = _io.MediaReader(path, first, None, entry)
    out = []
    try:
        while True:
            got = reader.next()
            if got is None:
                return out
            y, uv, rec, text = got
            out.append((rec.index, rec.time, text, None if y is None else y.tobytes() + uv.tobytes()))
    except ValueError as e:
        assert "the container lists" in str(e)
        return out
    finally:
        reader.close()


@pytest.mark.parametrize("name, keyframes", [("gop.mp4", [0, 12, 24, 36, 48]), ("edited.mp4", [10, 22, 34])])
def test_reader_entered_at_every_offset_gives_the_frames_from_the_start(clips, name, keyframes):
    path = str(clips / name)
    entries = _io.media_entries(path)
    assert [e[0] for e in entries] == keyframes
    full = frames(path)
    for first in range(full[-1][0] + 1):
        entry = batch._entry(entries, first)
        assert frames(path, first, entry) == [f for f in full if f[0] >= first], "from frame %d" % first


def test_tasks_from_every_offset_write_the_tools_dngs(clips, tool, tmp_path, cluster):
    clip = str(clips / "gop.mp4")
    run_tool(tool, clip, "-o", tmp_path / "x_%05d.dng")
    want = {i: (tmp_path / ("x_%05d.dng" % i)).read_bytes() for i in range(60)}
    for per_task in (1, 5, None):  # tasks starting at every frame, across keyframes, and the default
        out = tmp_path / ("out%s" % per_task)
        records = batch.convert(clip, str(out), client=cluster, frames_per_task=per_task)
        assert [(r["frame"], r["status"]) for r in records] == [(i, "converted") for i in range(60)]
        for i in range(60):
            assert (out / ("gop_%05d.dng" % i)).read_bytes() == want[i], "frames_per_task %s, frame %d" % (per_task, i)


@pytest.mark.parametrize("keyframes, end, starts", [
    ([0, 12, 24, 36, 48], 60, [0, 12, 24, 36, 48]),    # whole intervals
    ([0, 4, 8, 12, 16, 20], 24, [0, 8, 16]),            # short ones joined up to 8 frames
    ([0, 100], 150, [0, 33, 66, 100, 125]),              # long ones cut evenly, at most 48
    ([0, 12, 24], 30, [0, 12, 24]),                      # a selection that ends early
    ([0, 12, 24, 36], 20, [0, 12]),
])
def test_default_tasks_follow_the_keyframes(keyframes, end, starts):
    assert batch._task_starts([(k, 0, 0) for k in keyframes], end) == starts
