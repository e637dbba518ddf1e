"""pemo_deraw.batch: many frames through the library on a Dask cluster, a few frames per task.

    from pemo_deraw import Params, batch

    if __name__ == "__main__":  # in a script: the local cluster's workers are new processes that import it
        records = batch.convert(["clip.p010", "more/"], "raw/{stem}_{frame:05d}.dng", Params.load("cam.json"),
                                width=1920, height=1080, format="p010", noise_iso=800, random_params=7)

    python3 -m pemo_deraw batch clip.p010 -W 1920 -H 1080 -o raw/ --noise-iso 800 --scheduler tcp://host:8786
    python3 -m pemo_deraw batch clip.mp4 photos/ -o raw/ --noise-iso 800

Inputs are videos and pictures (MP4, MKV, MOV, PNG, JPEG, TIFF, ...: whatever the deraw tool
reads through FFmpeg's libraries, recognised by their content, as its -f auto does), headerless
YUV 4:2:0 files of one or more frames (width, height and format as the deraw tool's -W, -H, -f;
P010 under format "auto"), folders of them, or (path, start, stop) frame ranges. A video's
frames are counted by its container when it says (MP4, MOV), else by reading the file once
while planning (MKV, WebM); its keyframes are found in one pass over its packets, and each task
enters the video at the keyframe at or before its first frame (frames, numbers and damage as a
decode from the start gives them; a video whose frames cannot be numbered that way, such as a
stream without time stamps, is decoded from the start by each task). By default a task is a run
of whole keyframe intervals (at least 8 frames; a longer interval than 48 frames is cut evenly
into pieces, each decoded from its keyframe); headerless frames go in batch order, from one file or
several (a folder of one-frame files too), in tasks as long as leaves every worker at least 4
(4 to 32 frames; a lone worker's are 32); frames_per_task sets the length instead. A frame of a video or picture is decoded and converted by the tool's own reader and
its DNG describes its origin as the tool's does: byte for byte the DNG of
`deraw clip.mp4 -o 'x_%05d.dng'`. The output is a folder (one file per frame: STEM.dng, or STEM_FRAME.dng for files of several frames) or a pattern
with {stem} and {frame} (the frame's number in its file, from 0); a name ending in .raw is
written as raw16. Each worker reads, converts and writes through the package, that is through the
library and the tool's own readers and writers: a frame is written as the tool writes it, into a
staging folder of the batch beside its output, then renamed into place, so no output is ever
partial; a frame done twice (its worker died after writing) is the same bytes renamed onto the
same name; the staging folders go at the end, with whatever dead workers left in them.

An existing output is kept unless overwrite (-y) is given; skip_existing (-n) converts only what
is missing. Each output is synced to the disk before it is renamed into place; sync=False
(--no-sync, as the tool's) skips that for scratch outputs only: after a crash such a file can
come back empty, and -n would then take it as done. A frame that fails (bad input) is reported with its reason and the batch goes on; a
worker that dies costs only its tasks, which the scheduler gives to other workers. The command
ends on Ctrl-C, SIGTERM or SIGHUP with the outputs written so far whole and its staging folders
removed (exit status 130, 143, 129).

The sensor options are the tool's (black_level, noise_iso, shot_noise, read_noise, seed,
random_params, frame_index): a frame's number for its noise and camera is frame_index plus its
position in the batch (inputs in the order given, frames in file order), whatever the worker or
the order the tasks run in, so the tool or the batch make any frame again alike. Without a client
or a scheduler address, a local cluster of worker processes is started on the loopback address
behind throwaway TLS credentials (one single-threaded worker per CPU the process may use, its
affinity and cgroup quota, unless workers= says otherwise), its workers in a session of their own
with their scratch folders in a folder of the user's alone.
"""

from __future__ import annotations

import argparse
import bisect
import contextlib
import dataclasses
import json
import operator
import os
import shutil
import signal
import sys
import tempfile
import threading
import time
import uuid
import warnings
import weakref
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union


from . import _messages, sensor

_EXTENSIONS = (".yuv", ".p010", ".p016", ".nv12", ".yuv16")

Input = Union[str, "os.PathLike[str]", Tuple[Any, int, int]]


@dataclasses.dataclass
class _Geometry:
    width: int
    height: int
    format: str
    bits: int
    frame_bytes: int = 0
    input_bits: int = 0

    def checked(self) -> "_Geometry":
        """The tool's checks of the geometry; its bytes per frame and input bits."""
        from . import _io

        c, self.frame_bytes, self.input_bits = _io.frame_size(self.format, self.width, self.height, 0, 0, self.bits)
        self.width, self.height, self.bits = c.width, c.height, c.bits
        return self


@dataclasses.dataclass
class _Frame:
    input: str
    frame: int  # in its file
    index: int  # in the batch: with frame_index, the number its noise and camera are drawn for
    output: str
    media: bool = False  # a video or picture, decoded by the tool's media reader


@dataclasses.dataclass
class _Sensor:
    black_level: Any = None
    noise_iso: Optional[float] = None
    shot_noise: Optional[float] = None
    read_noise: Optional[float] = None
    seed: Optional[int] = None
    random_params: Optional[int] = None
    frame_index: int = 0

    def active(self) -> bool:
        return any(v is not None for v in (self.black_level, self.noise_iso, self.shot_noise, self.read_noise,
                                           self.random_params))


def _expand(inputs: Sequence[Input]) -> List[Tuple[str, Optional[int], Optional[int]]]:
    out: List[Tuple[str, Optional[int], Optional[int]]] = []
    for item in inputs:
        if isinstance(item, tuple):
            try:
                path, start, stop = item
                start = 0 if start is None else operator.index(start)  # None: from the first frame
                stop = None if stop is None else operator.index(stop)  # None: to the last
            except (TypeError, ValueError):
                raise ValueError("inputs: a frame range is (path, start, stop) with whole numbers (or None for "
                                 "either end), not %r" % (item,)) from None
            if start < 0 or (stop is not None and stop < start):
                raise ValueError("inputs: the frames of %r run from start (0 or more) up to stop (not before start)"
                                 % (item,))
            out.append((os.fspath(path), start, stop))
            continue
        path = os.fspath(item)
        if os.path.isdir(path):
            from . import _io

            # Frame files by their names; videos and pictures by their first bytes, as the tool knows them.
            listed = os.listdir(path)
            unnamed = [n for n in listed if not n.lower().endswith(_EXTENSIONS)]
            media = {n for n, kind in zip(unnamed, _io.is_media_each([os.path.join(path, n) for n in unnamed]))
                     if kind == 1}
            names = sorted(n for n in listed if n.lower().endswith(_EXTENSIONS) or n in media)
            out.extend((os.path.join(path, n), None, None) for n in names)
        else:
            out.append((path, None, None))
    return out


# The batch's default limit on a decoded frame's pixels: its inputs often come from outside, and a
# small file can declare a huge picture. 10000x10000 holds every camera's and video's frame.
MAX_PIXELS = 100_000_000


def _failed(path: str, frame: Optional[int], index: Optional[int], output: Optional[str], why: str) -> Dict[str, Any]:
    return {"input": path, "frame": frame, "index": index, "output": output, "status": "failed", "error": why}


def _reason(path: str, message: str) -> str:
    """A message of the tool's readers without the file's name in front (the record names it)."""
    return message[len(path) + 2:] if message.startswith(path + ": ") else message


def _media_frames(path: str, start: Optional[int], stop: Optional[int],
                  max_pixels: int) -> Tuple[int, int, int, Optional[str]]:
    """(frames in the file, first and end of those selected, why it cannot be read to the end or None).

    The container's count when it has one; else the frames are counted by reading them."""
    from . import _io

    first = 0 if start is None else max(0, start)
    count, selected, _ = _io.probe_media(path, first, stop, max_pixels)
    if selected >= 0:
        return count, first, first + selected, None
    reader, end, why = _io.MediaReader(path, first, stop, max_pixels=max_pixels, threads=1), first, None
    try:
        while True:
            got = reader.next()
            if got is None:
                break
            end = got[2].index + 1
    except ValueError as e:
        why = _reason(path, str(e))
    finally:
        reader.close()
    return end, first, end, why


def _plan(inputs: Sequence[Input], output: str, g: Optional[_Geometry], fmt: str, skip_existing: bool,
          overwrite: bool, max_pixels: int, records_fd: Optional[int] = None):
    """The frames to convert, and the records of frames skipped or refused before any work."""
    from . import _io

    pattern = "{" in output
    frames: List[_Frame] = []
    records: List[Dict[str, Any]] = []
    # Outputs are told apart by the files they are, as the tool tells them: no output is an input,
    # no two frames write one file, however the names are spelled.
    expanded = _expand(inputs)
    claims = _io.OutputClaims()
    for number, (path, _, _) in enumerate(expanded):
        claims.protect_input(path, number)
    if records_fd is not None:
        claims.protect_records(records_fd)
    index = 0
    # Under "auto" each file is looked at, all of them at once: one after another, thousands of
    # frame files would keep every worker waiting.
    looked = fmt == "auto" and g is not None
    kinds = _io.is_media_each([path for path, _, _ in expanded]) if looked else []
    for number, (path, start, stop) in enumerate(expanded):
        media = fmt == "media" or g is None or (looked and kinds[number] == 1)
        if media:
            try:
                count, first, last, why = _media_frames(path, start, stop, max_pixels)
            except (OSError, ValueError) as e:
                records.append(_failed(path, None, None, None, _reason(path, str(e))))
                continue
            if why is not None:  # the frames before the fault are converted
                records.append(_failed(path, None, None, None, why))
        else:
            assert g is not None
            try:
                size = os.stat(path).st_size
            except OSError as e:
                records.append(_failed(path, None, None, None, "cannot read: %s" % e.strerror))
                continue
            count, rest = divmod(size, g.frame_bytes)
            if rest or not count:
                records.append(_failed(path, None, None, None, "%d bytes is not a whole number of %dx%d %s frames "
                                       "(%d bytes each)" % (size, g.width, g.height, g.format, g.frame_bytes)))
                continue
            first = 0 if start is None else start
            last = count if stop is None else min(count, stop)
        numbered = count > 1 or start is not None
        for f in range(first, last):
            if pattern:
                name = output.format(stem=_io.output_stem(path), frame=f)
            else:
                name = _io.output_name(path, output, numbered, f, ".dng")
            frame = _Frame(path, f, index, name, media)
            index += 1
            status, claim, why = claims.claim(name, number, f)
            if status == claims.TAKEN:
                records.append(_failed(path, f, frame.index, name, "would be written twice (also for %s): put {stem} "
                                       "and {frame} in the output" % expanded[claim.input][0]))
                continue
            if status == claims.INPUT and claim.input < 0:
                records.append(_failed(path, f, frame.index, name, why))
                continue
            if status == claims.INPUT:
                records.append(_failed(path, f, frame.index, name, "the output is the input" +
                                       ("" if claim.input == number else " " + expanded[claim.input][0])))
                continue
            if status == claims.FAILED:
                records.append(_failed(path, f, frame.index, name, why))
                continue
            if claim.exists:
                if skip_existing:
                    records.append({"input": path, "frame": f, "index": frame.index, "output": name,
                                    "status": "skipped"})
                    continue
                if not overwrite:
                    records.append(_failed(path, f, frame.index, name, "%s exists; -y (--overwrite) replaces it, "
                                           "-n (--skip-existing) skips it" % name))
                    continue
            frames.append(frame)
    return frames, records


# Default task lengths: shorter tasks would spend their time on the cluster and on opening the
# video; within a longer keyframe interval, a task's share of the decoding from its keyframe stays
# below the conversion of its own frames.
_MIN_TASK_FRAMES, _MAX_TASK_FRAMES, _UNSEEKABLE_TASK_FRAMES = 8, 48, 4
# Headerless frames: as long a task as leaves each worker 4 or more (the last ones to end keep
# the others waiting no longer than a quarter of a worker's share), within these bounds; each
# task costs the cluster a round trip and its last frame's sync, which no next frame overlaps.
# A lone worker keeps nobody waiting: its tasks are as long as the bound.
_FRAME_TASK_FRAMES = (4, 32)


def _frame_task_length(frames: List["_Frame"], workers: int) -> int:
    count = sum(not f.media for f in frames)
    low, high = _FRAME_TASK_FRAMES
    if workers == 1:
        return high
    return max(low, min(high, count // (4 * max(1, workers))))  # 0: none has joined yet


def _media_entries(frames: List["_Frame"]) -> Dict[str, List[Tuple[int, int, int]]]:
    """The keyframes where each video of the batch can be entered ([] for pictures, streams and
    videos whose frames are numbered only by decoding from the start)."""
    from . import _io

    entries: Dict[str, List[Tuple[int, int, int]]] = {}
    for path in dict.fromkeys(f.input for f in frames if f.media):
        try:
            entries[path] = _io.media_entries(path)
        except (OSError, ValueError):  # its tasks say why it cannot be read
            entries[path] = []
    return entries


def _entry(entries: List[Tuple[int, int, int]], frame: int) -> Optional[Tuple[int, int, int]]:
    """The last entry at or before frame; None: from the start."""
    i = bisect.bisect_right([e[0] for e in entries], frame)
    return entries[i - 1] if i else None


def _task_starts(entries: List[Tuple[int, int, int]], end: int) -> List[int]:
    """The frames at which default tasks start, up to end: keyframes, with intervals shorter than
    _MIN_TASK_FRAMES joined, and longer ones than _MAX_TASK_FRAMES cut evenly."""
    bounds = [e[0] for e in entries if e[0] < end] + [end]
    starts: List[int] = []
    for a, b in zip(bounds, bounds[1:]):
        pieces = -(-(b - a) // _MAX_TASK_FRAMES)
        for k in range(pieces):
            c = a + (b - a) * k // pieces
            if not (k == 0 and starts and c - starts[-1] < _MIN_TASK_FRAMES):
                starts.append(c)
    return starts


def _tasks(frames: List[_Frame], per_task: Optional[int],
           entries: Optional[Dict[str, List[Tuple[int, int, int]]]] = None,
           frame_task: int = _UNSEEKABLE_TASK_FRAMES) -> List[List[_Frame]]:
    """Runs of frames at most per_task long: a video's or picture's consecutive frames of one file
    (one reader), headerless frames in batch order whatever their files (a folder of one-frame
    files shares the cost per task too); without per_task, a video's runs follow its keyframes
    (_task_starts), headerless frames' are frame_task long and others' _UNSEEKABLE_TASK_FRAMES."""
    tasks: List[List[_Frame]] = []
    starts_of: Dict[str, set] = {}
    ends: Dict[str, int] = {}
    for f in frames:
        ends[f.input] = max(ends.get(f.input, 0), f.frame + 1)
    for f in frames:
        t = tasks[-1] if tasks else None
        known = (entries or {}).get(f.input) if per_task is None and f.media else None
        if known and f.input not in starts_of:
            starts_of[f.input] = set(_task_starts(known, ends[f.input]))
        length = per_task or (_UNSEEKABLE_TASK_FRAMES if f.media else frame_task)
        ended = (f.frame in starts_of[f.input]) if known else len(t or ()) >= length
        if (t and not ended and t[-1].media == f.media
                and (not f.media or (t[-1].input == f.input and t[-1].frame + 1 == f.frame))):
            t.append(f)
        else:
            tasks.append([f])
    return tasks


def frame_sensor(s: _Sensor, params, index: int):
    """The frame's parameters (its camera under random_params), its sensor model as
    apply_sensor's keywords, and its record (the tool's --json "sensor") as the tool's JSON text:
    all made by the tool's own code (its frameSensor and sensorRecord, through the C interface),
    so the DNG's description and the records carry the tool's numbers."""
    from . import _io
    from ._params import Params

    number = s.frame_index + index
    c_params = params.checked().record
    model, text = _io.sensor_frame(c_params, number, s.black_level, s.noise_iso, s.shot_noise, s.read_noise, s.seed,
                                   s.random_params)
    if s.random_params is not None:
        params = Params._from_record(c_params)
    sensor_model = dict(bit_depth=params.bit_depth, pattern=params.pattern, black_level=list(model.blackLevel),
                        shot_noise=model.shotNoise, read_noise=model.readNoise, seed=model.seed, frame=model.frame)
    return params, sensor_model, text


def _staging(output: str, tag: str) -> str:
    return os.path.join(os.path.dirname(output) or ".", ".pemo_deraw-batch-" + tag)


def _marker(f: _Frame, tag: str) -> str:
    """The staging folder's second name for the file a frame commits: the same file as the
    output once the frame is in place, whoever asks (a retry of its task, the client after its
    workers went away)."""
    return os.path.join(_staging(f.output, tag), "%d.committed" % f.index)


def _on_disk(f: _Frame, tag: str) -> bool:
    try:
        return os.path.samefile(_marker(f, tag), f.output)
    except OSError:
        return False


def _done(f: _Frame, params, s: _Sensor) -> Dict[str, Any]:
    """The record of a frame found in place whose task did not report (its worker or scheduler
    went away after the commit, or the batch was stopped)."""
    rec = {"input": f.input, "frame": f.frame, "index": f.index, "output": f.output, "status": "converted"}
    if s.active():
        rec["sensor"] = json.loads(frame_sensor(s, params, f.index)[2])
    return rec


# A worker's buffers, one set per thread, kept from frame to frame and task to task: a worker
# converts frames of one size after another, and fresh buffers of megabytes cost their page
# faults and zero-filling on every frame (a third of a frame's time at 1080p).
_buffers = threading.local()


def _kept(name: str, make, key) -> Any:
    """This thread's buffer called name for key (made by make() when the key changes)."""
    held = getattr(_buffers, name, None)
    if held is None or held[0] != key:
        held = (key, make())
        setattr(_buffers, name, held)
    return held[1]


def _mosaic(height: int, width: int):
    import numpy as np

    return _kept("mosaic", lambda: np.empty((height, width), dtype=np.uint16), (height, width))


def _write_frame(f: _Frame, frame, params, s: _Sensor, tag: str, start: float, overwrite: bool):
    """One frame (a Frame of read_frames) converted, given its sensor and written to its staging
    file; returns what puts it in place and gives its record (_Commits runs it)."""
    from . import ParamWarning, deraw, quiet, write_dng, write_raw16

    p, model, text = frame_sensor(s, params, f.index)
    rec = {"input": f.input, "frame": f.frame, "index": f.index, "output": f.output, "status": "converted"}

    def record() -> Dict[str, Any]:
        rec.update(seconds=round(time.monotonic() - start, 6), worker=os.getpid())
        if frame.pts is not None:
            rec["time"] = round(frame.pts, 6)
        if s.active():
            rec["sensor"] = json.loads(text)
        return rec

    if _on_disk(f, tag):  # an earlier run of this task put it in place before its worker died
        return record
    with quiet(), warnings.catch_warnings():
        # The run's parameters were warned of once, as the tool warns; a frame's own camera
        # (random_params) is no mistake of the user's.
        warnings.simplefilter("ignore", ParamWarning)
        # A video's or picture's own curve unless the parameters give one.
        mosaic = deraw(frame, p, out=_mosaic(*frame.y.shape))
    if s.active():
        sensor.apply_sensor(mosaic, out=mosaic, **model)
    stage = _staging(f.output, tag)
    os.makedirs(stage, exist_ok=True)
    temp = os.path.join(stage, "%d-%s" % (os.getpid(), os.path.basename(f.output)))
    try:
        if f.output.lower().endswith((".raw", ".raw16")):
            write_raw16(temp, mosaic, overwrite=True)
        else:
            write_dng(temp, mosaic, p, overwrite=True, frame=frame,
                      time=None if f.media else os.stat(f.input).st_mtime,
                      sensor=dict(model, record=text) if s.active() else None)
    except OSError as e:  # the file the user asked for, not the staging folder's
        raise OSError(str(e).replace(temp, f.output)) from None

    def put_in_place() -> Dict[str, Any]:
        from . import _io

        marker = _marker(f, tag)
        try:
            _io.sync_file(temp, f.output)
            with contextlib.suppress(FileNotFoundError):
                os.unlink(marker)  # of an earlier run that did not commit
            os.link(temp, marker)
            try:
                _io.commit_file(temp, f.output, overwrite)  # the tool's rule: what appeared meanwhile is kept
            except FileExistsError as e:
                raise FileExistsError("%s; -y (--overwrite) replaces it" % e) from None
        except OSError:
            for name in (marker, temp):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(name)
            raise
        return record()

    return put_in_place


class _Commits:
    """A task's records, its frames put in place on a thread of the worker's while the next frame
    converts, as the tool's commit thread does: each frame's sync, rename and record in order, at
    most one frame behind, with the task's sync setting."""

    def __init__(self, sync: bool) -> None:
        self.sync = sync
        self.records: List[Any] = []
        self.pending: Optional[int] = None  # the place of the record still being committed

    def add(self, record: Dict[str, Any]) -> None:
        self.records.append(record)

    def put(self, f: _Frame, finish) -> None:
        import concurrent.futures

        self._wait()
        committer = getattr(_buffers, "committer", None)  # one for each of the worker's threads
        if committer is None:
            committer = _buffers.committer = concurrent.futures.ThreadPoolExecutor(
                1, thread_name_prefix="pemo_deraw commit")
        self.pending = len(self.records)
        self.records.append(committer.submit(self._run, f, finish))

    def _run(self, f: _Frame, finish) -> Dict[str, Any]:
        from . import _io

        before = _io.sync_outputs(self.sync)  # for this thread's syncs alone
        try:
            return finish()
        except Exception as e:  # a bad frame is reported, the batch goes on
            return _failed(f.input, f.frame, f.index, f.output, str(e) or type(e).__name__)
        finally:
            _io.sync_outputs(before)

    def _wait(self) -> None:
        if self.pending is not None:
            self.records[self.pending] = self.records[self.pending].result()
            self.pending = None

    def done(self) -> List[Dict[str, Any]]:
        self._wait()
        return self.records


def _convert_media(frames: List[_Frame], params, s: _Sensor, tag: str, overwrite: bool,
                   entry: Optional[Tuple[int, int, int]] = None, max_pixels: int = 0,
                   sync: bool = True) -> List[Dict[str, Any]]:
    """One task of a video's or picture's frames (consecutive), decoded by the tool's media reader
    from entry (a keyframe at or before the first; None: from the start)."""
    from . import Frame, _io

    wanted = {f.frame: f for f in frames}
    records = _Commits(sync)
    why = "is not in the file"
    start = time.monotonic()
    reader = None
    try:
        # One decoder thread: the workers are one per core already.
        reader = _io.MediaReader(frames[0].input, frames[0].frame, frames[-1].frame + 1, entry,
                                 max_pixels=max_pixels, threads=1)
        while wanted:
            got = reader.next()
            if got is None:
                break
            y, uv, rec, text = got
            f = wanted.pop(rec.index, None)
            if f is None:
                continue
            if y is None:  # the tool's failed frame: reported, the others go on
                records.add(_failed(f.input, f.frame, f.index, f.output,
                                    _reason("%s: frame %d" % (f.input, f.frame), text)))
                continue
            frame = Frame(y, uv, rec.inputBits, "media", rec.dngTime if rec.dngTime >= 0 else None, rec.index,
                          rec.time if rec.time >= 0 else None, text, *reader.colour())
            try:
                records.put(f, _write_frame(f, frame, params, s, tag, start, overwrite))
            except Exception as e:  # a bad frame is reported, the batch goes on
                records.add(_failed(f.input, f.frame, f.index, f.output, str(e) or type(e).__name__))
            start = time.monotonic()
    except (OSError, ValueError) as e:  # the file cannot be read further
        why = _reason(frames[0].input, str(e))
    finally:
        if reader is not None:
            reader.close()
    for f in wanted.values():
        records.add(_failed(f.input, f.frame, f.index, f.output, why))
    return records.done()


def _convert_frames(frames: List[_Frame], params, g: Optional[_Geometry], s: _Sensor, tag: str,
                    overwrite: bool = False, max_pixels: int = 0,
                    entries: Optional[Dict[str, List[Tuple[int, int, int]]]] = None,
                    sync: bool = True) -> List[Dict[str, Any]]:
    """One task, on a worker: each frame read, converted, given its sensor and written (synced to
    the disk before it is renamed into place unless sync is False)."""
    from . import _io

    # This thread's writes unsynced: each file is synced on the commit thread (_Commits) while
    # the next frame converts. Back as it was after the task.
    before = _io.sync_outputs(False)
    try:
        return _convert_task(frames, params, g, s, tag, overwrite, max_pixels, entries, sync)
    finally:
        _io.sync_outputs(before)


def _convert_task(frames: List[_Frame], params, g: Optional[_Geometry], s: _Sensor, tag: str, overwrite: bool,
                  max_pixels: int, entries: Optional[Dict[str, List[Tuple[int, int, int]]]],
                  sync: bool) -> List[Dict[str, Any]]:
    from . import Frame, _io

    if frames and frames[0].media:
        return _convert_media(frames, params, s, tag, overwrite,
                              _entry((entries or {}).get(frames[0].input, []), frames[0].frame), max_pixels, sync)
    assert g is not None
    import numpy as np

    geometry, _, _ = _io.frame_size(g.format, g.width, g.height, 0, 0, g.bits)
    key = (g.width, g.height, g.format, g.bits)
    data = _kept("frame_bytes", lambda: np.empty(g.frame_bytes, dtype=np.uint8), key)
    planes = _kept("planes", lambda: _io._planes(geometry), key)
    records = _Commits(sync)
    for f in frames:
        start = time.monotonic()
        try:
            with open(f.input, "rb", buffering=0) as fh:
                fh.seek(f.frame * g.frame_bytes)
                view, got = memoryview(data), 0
                while got < g.frame_bytes:
                    n = fh.readinto(view[got:])
                    if not n:
                        raise ValueError("frame %d is cut short" % f.frame)
                    got += n
            y, uv = _io.decode_frame(data, geometry, planes)
            records.put(f, _write_frame(f, Frame(y, uv, g.input_bits, g.format), params, s, tag, start, overwrite))
        except Exception as e:  # a bad frame is reported, the batch goes on
            records.add(_failed(f.input, f.frame, f.index, f.output, str(e) or type(e).__name__))
    return records.done()


def _distributed():
    """Dask's distributed, or an ImportError saying what to install."""
    try:
        import distributed
    except ImportError:
        raise ImportError("pemo_deraw.batch runs on Dask's distributed, which is not installed "
                          "(apt install python3-distributed)") from None
    return distributed


def usable_cpus() -> int:
    """The CPUs this process may use: those of its affinity mask, at most its cgroup's CPU quota
    (rounded up), as a local cluster's default number of workers."""
    try:
        cpus = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cpus = os.cpu_count() or 1
    try:  # cgroup v2: "QUOTA PERIOD" or "max PERIOD" in cpu.max, the tightest on the way to the root
        with open("/proc/self/cgroup") as f:
            group = next(line.split(":", 2)[2].strip() for line in f if line.startswith("0::"))
    except (OSError, StopIteration):
        return max(1, cpus)
    while True:
        try:
            with open(os.path.join("/sys/fs/cgroup", group.lstrip("/"), "cpu.max")) as f:
                quota, period = f.read().split()[:2]
            if quota != "max":
                cpus = min(cpus, -(-int(quota) // int(period)))
        except (OSError, ValueError):
            pass
        if group in ("/", ""):
            return max(1, cpus)
        group = os.path.dirname(group)


def local_cluster(workers: Optional[int] = None):
    """A client of worker processes (single-threaded, one per usable CPU by default) on 127.0.0.1,
    behind throwaway TLS credentials that only this process holds: another user of the machine
    who finds the address cannot run code as the batch's user. The workers run in a session of
    their own: a terminal's Ctrl-C reaches this process only, which ends them."""
    distributed = _distributed()

    if workers is not None and (isinstance(workers, bool) or not isinstance(workers, int) or workers < 1):
        raise ValueError("workers: at least 1, not %r" % (workers,))  # Dask waits for -1 workers for ever
    import dask

    # The workers' scratch folders in a folder of this user's alone: under the system's shared
    # dask-worker-space, another user could swap a worker's folder, which Dask puts on the worker's
    # import path, for one of their own.
    scratch = tempfile.mkdtemp(prefix="pemo_deraw-dask-")
    made: Dict[str, Any] = {}
    ended = threading.Event()

    def start() -> None:
        try:
            # The batch's tasks hang on nothing: each worker is sent all of its share at once and
            # runs it task after task, rather than waiting a round trip to the scheduler for the next.
            # Every server on the loopback address: the scheduler's and the workers' HTTP servers
            # (metrics, health; no dashboard) listen on every interface unless they are given one.
            with dask.config.set({"distributed.scheduler.worker-saturation": float("inf")}), _workers_apart():
                made["cluster"] = _ScratchCluster(scratch)(
                    n_workers=workers or usable_cpus(), threads_per_worker=1, processes=True, host="127.0.0.1",
                    dashboard_address="127.0.0.1:0", scheduler_kwargs={"dashboard": False},
                    worker_dashboard_address="127.0.0.1:0", silence_logs=50, security=True,
                    local_directory=scratch)
            made["client"] = distributed.Client(made["cluster"])
            made["client"].register_worker_plugin(_LocalWorker(), name="pemo_deraw-local-worker")
        except BaseException as e:
            made["error"] = e
        finally:
            ended.set()

    # Started on a thread of its own while this one waits: a signal that ends the batch during the
    # start (it takes most of a second) is taken here, and what the start made is then closed
    # whole, rather than left half made for the interpreter's exit to wait on.
    starter = threading.Thread(target=start, name="pemo_deraw local cluster", daemon=True)
    starter.start()
    try:
        ended.wait()  # not the thread's join: once interrupted, it takes the thread for ended
    except BaseException:
        ended.wait(_START_GRACE)
        _close_quietly(made.get("client"), made.get("cluster"))
        shutil.rmtree(scratch, ignore_errors=True)
        raise
    if "error" in made:
        _close_quietly(made.get("client"), made.get("cluster"))
        shutil.rmtree(scratch, ignore_errors=True)
        raise made["error"]
    weakref.finalize(made["cluster"], shutil.rmtree, scratch, ignore_errors=True)  # if never closed
    return made["client"], made["cluster"]


def _ScratchCluster(scratch: str):
    """The local cluster's class: its close removes the workers' scratch folder too."""
    distributed = _distributed()

    class LocalCluster(distributed.LocalCluster):
        def close(self, *args: Any, **kwargs: Any) -> Any:
            try:
                return super().close(*args, **kwargs)
            finally:
                shutil.rmtree(scratch, ignore_errors=True)

    return LocalCluster


_START_GRACE = 1.5  # seconds a stopped batch waits for its cluster's start to end, to close it


def _close_quietly(*parts: Any) -> None:
    """Closes each part (a client, then its cluster: closed under its client, the client
    reconnects) within a bound, whatever it raises."""
    for part in parts:
        if part is not None:
            with contextlib.suppress(Exception):
                part.close(timeout=5)


_spawned: List[Any] = []  # the worker processes started apart: multiprocessing reaps them by their pids
_apart_lock = threading.Lock()


@contextlib.contextmanager
def _workers_apart():
    """Starts the processes that multiprocessing spawns meanwhile (the local cluster's workers) in a
    session of their own, as its own spawn does otherwise. In the terminal's process group they
    took its Ctrl-C while Python was still starting, before anything could ignore it: each printed
    a traceback, and the cluster's start and close waited for workers that had died."""
    import subprocess
    from multiprocessing import util

    def spawn(path: str, args: Sequence[str], passfds: Sequence[int]) -> int:
        child = subprocess.Popen(list(args), executable=path, pass_fds=tuple(sorted(map(int, passfds))),
                                 close_fds=True, restore_signals=False, start_new_session=True)
        _spawned.append(child)  # held, so that subprocess never reaps what multiprocessing waits for
        return child.pid

    with _apart_lock:
        usual, util.spawnv_passfds = util.spawnv_passfds, spawn
        try:
            yield
        finally:
            util.spawnv_passfds = usual


class _LocalWorker:
    """A worker plugin of the local cluster: a worker that the cluster starts again after one
    died is in the terminal's process group; it ignores Ctrl-C, which the batch's process takes,
    and prints no traceback."""

    def setup(self, worker: Any) -> None:
        if threading.current_thread() is threading.main_thread():
            signal.signal(signal.SIGINT, signal.SIG_IGN)


def scheduler_client(address: str, security=None):
    """A client of the scheduler at address; security: a distributed.Security (a tls:// scheduler's
    credentials), or None for Dask's configuration (its distributed.comm.tls keys)."""
    distributed = _distributed()
    try:
        return distributed.Client(address, security=security)
    except (OSError, TypeError, ValueError) as e:  # TypeError: a tls:// address without credentials
        hint = " (a tls:// scheduler takes --tls-ca-file, --tls-cert and --tls-key)" if (
            address.startswith("tls://") and security is None) else ""
        raise OSError("cannot connect to the scheduler %s: %s%s" % (address, e, hint)) from None


def _runs(completed) -> Any:
    """The futures of as_completed as they end, each with those that ended meanwhile."""
    meanwhile = getattr(completed, "next_batch", None)
    for fut in completed:
        yield [fut] + (meanwhile(block=False) if meanwhile is not None else [])


def _record_task(fut, results: Dict[Any, Any], by_key: Dict[Any, List[_Frame]], add, params, s: _Sensor,
                 tag: str) -> None:
    """The records of a task that has ended: its own (from results, else fetched), or for a task
    that failed every time it ran (its workers died) one per frame."""
    if fut.key in results:
        add(results[fut.key])
        return
    if fut.status == "finished":
        add(fut.result())
        return
    try:
        error = fut.exception() if fut.status == "error" else None
    except Exception:  # a future whose scheduler is gone may not say
        error = None
    why = ("its task failed: %r" % (error,) if error is not None else
           "its task was %s: the scheduler or its workers went away" % fut.status)
    # A frame its task put in place before the end is converted, whatever became of the task.
    add(_done(f, params, s) if _on_disk(f, tag) else _failed(f.input, f.frame, f.index, f.output, why)
        for f in by_key[fut.key])


def convert(inputs: Union[Input, Sequence[Input]], output: Union[str, "os.PathLike[str]"], params=None, *, client=None,
            width: Optional[int] = None, height: Optional[int] = None, format: Optional[str] = None, bits: int = 10,
            scheduler: Optional[str] = None, workers: Optional[int] = None, frames_per_task: Optional[int] = None,
            skip_existing: bool = False, overwrite: bool = False, black_level=None, noise_iso: Optional[float] = None,
            shot_noise: Optional[float] = None, read_noise: Optional[float] = None, seed: Optional[int] = None,
            random_params: Optional[int] = None, frame_index: int = 0, progress: Optional[bool] = None,
            retries: int = 2, security=None, max_pixels: int = MAX_PIXELS, sync: bool = True,
            _report: Optional["_Report"] = None, _records_fd: Optional[int] = None) -> List[Dict[str, Any]]:
    """Converts every frame of inputs (one path, or a sequence of paths and (path, start, stop)
    frame ranges, stop not included, None for either end); returns one record per frame, in batch order (see the module). Without client
    or scheduler, call it under ``if __name__ == "__main__":`` in a script: the local cluster's
    workers are new Python processes, which import the script. security: the scheduler's
    credentials (a distributed.Security) when it is given by address.

    max_pixels: a video or picture declaring frames of more pixels is refused (its record says
    so) from its declared size, before any decoding; default MAX_PIXELS (100 million, a
    10000x10000 picture), as a batch's inputs often come from outside, where a file of a few
    bytes can declare a picture of gigabytes; 0: the library's own limit.

    sync=False: each output is renamed into place without its fsync, as the tool's --no-sync,
    for scratch outputs only: after a crash such a file can come back empty, and a later
    skip_existing run would then take it as done."""
    as_completed = _distributed().as_completed

    from . import ParamWarning, Params

    if isinstance(inputs, (str, bytes, os.PathLike)):  # one path, not a sequence of its letters
        inputs = [os.fsdecode(inputs)]
    if isinstance(params, (str, os.PathLike)):
        params = Params.load(params)
    params = params if isinstance(params, Params) else Params(**(params or {}))
    params.checked()
    fmt = (format or "auto").lower()
    if bool(width) != bool(height):
        raise ValueError("width and height go together: give both (or neither, for videos and pictures)")
    if fmt not in ("auto", "media") and not width:
        raise ValueError("width and height: the frames' size (headerless YUV has none of its own)")
    if frames_per_task is not None and frames_per_task < 1:
        raise ValueError("frames_per_task: at least 1 (or None: from the videos' keyframes)")
    if skip_existing and overwrite:
        raise ValueError("skip_existing and overwrite ask for opposite things; give one")
    if isinstance(max_pixels, bool) or not isinstance(max_pixels, int) or max_pixels < 0:
        raise ValueError("max_pixels: a number of pixels, 0 or more (0: the library's limit), not %r" % (max_pixels,))
    output = os.fspath(output)
    if "{" in output:  # a pattern, as the planning takes it
        try:
            output.format(stem="stem", frame=0)
        except (KeyError, IndexError, ValueError) as e:
            raise ValueError("output %r: a pattern names {stem} and {frame} (as {frame:05d}) and no other field (%s: %s)"
                             % (output, type(e).__name__, e)) from None
    # Headerless frames under "auto" are P010, as the tool's -f auto takes them.
    g = None
    if width and fmt != "media":
        g = _Geometry(width, height, "p010" if fmt == "auto" else fmt, bits).checked()
    # The tool's warnings of the run's parameters, once: for headerless frames at their depth; a
    # picture's or video's depth is the source's, whose curve scale is no mistake (0).
    for sentence in params.checked().record.warnings(g.input_bits if g is not None else 0):
        warnings.warn(sentence, ParamWarning, stacklevel=2)
    s = _Sensor(black_level, noise_iso, shot_noise, read_noise, seed, random_params, int(frame_index))
    if s.active():  # the tool's checks of the settings, once, before any work
        frame_sensor(s, params, 0)
    frames, planned = _plan(inputs, output, g, fmt, skip_existing, overwrite, max_pixels, _records_fd)
    report = _report if _report is not None else _Report()
    report.total = len(frames) + len(planned)
    records = report.records
    records.extend(planned)
    recorded = set()

    def add(done) -> None:
        for r in done:
            records.append(r)
            recorded.add(r["index"])

    tag = uuid.uuid4().hex[:12]  # names this batch's staging folders

    own = None
    ended = False  # every task's records taken
    if client is None:
        if scheduler:
            client = scheduler_client(scheduler, security)
            own = (client,)
        else:
            own = local_cluster(workers)
            client = own[0]
    try:
        entries = _media_entries(frames)
        workers_now = len(client.scheduler_info().get("workers", {}))
        tasks = _tasks(frames, frames_per_task, entries, _frame_task_length(frames, workers_now))
        futures = client.map(_convert_frames, tasks, params=params, g=g, s=s, tag=tag, overwrite=overwrite,
                             max_pixels=max_pixels, entries=entries, sync=bool(sync), pure=False,
                             retries=retries)
        by_key = {fut.key: task for fut, task in zip(futures, tasks)}
        if futures and (progress if progress is not None else sys.stderr.isatty()):
            from distributed import progress as dask_progress

            with contextlib.redirect_stdout(sys.stderr):  # standard output is the caller's
                dask_progress(futures)
            print(file=sys.stderr)
        for done in _runs(as_completed(futures)):
            # The records of the tasks finished meanwhile come in one round trip, not one each.
            finished = [fut for fut in done if fut.status == "finished"]
            try:
                results = dict(zip([fut.key for fut in finished], client.gather(finished))) if finished else {}
            except Exception:  # one was lost meanwhile (its worker died): each on its own, as below
                results = {}
            for fut in done:
                _record_task(fut, results, by_key, add, params, s, tag)
        ended = True
    finally:
        def close() -> None:
            if own and (not ended or stop is not None):
                # Ended by a signal or a failure (or a signal cut this close short): within a bound,
                # as a client's close may wait up to a minute (twice its connect timeout) for a
                # scheduler that no longer answers, and the batch must end.
                _close_quietly(*own)
                return
            for c in own or ():  # the client first: a cluster closed under it makes it reconnect
                c.close()

        def record_on_disk() -> None:
            # The report holds what is on disk: after a signal, the frames put in place whose
            # records had not come back.
            add(_done(f, params, s) for f in frames if f.index not in recorded and _on_disk(f, tag))

        def remove_staging() -> None:
            for folder in {_staging(f.output, tag) for f in frames}:
                shutil.rmtree(folder, ignore_errors=True)

        # The signal that ends a batch may come during its clean-up too: the step it cut short is
        # done again (each may be), and the rest after it, and the signal is raised at the end.
        stop = None
        for step in (close, record_on_disk, remove_staging):
            while True:
                try:
                    step()
                    break
                except (KeyboardInterrupt, _Interrupted) as e:
                    if stop is not None:
                        raise
                    stop = e
        if stop is not None:
            raise stop
    records.sort(key=lambda r: (r["index"] is None, r["index"] or 0, r["input"]))
    return records


class _Report:
    """A batch's records as they come, and the number of records a whole run gives."""

    def __init__(self) -> None:
        self.records: List[Dict[str, Any]] = []
        self.total: Optional[int] = None


def summary(records: List[Dict[str, Any]], seconds: float) -> str:
    count = {k: sum(r["status"] == k for r in records) for k in ("converted", "skipped", "failed")}
    return "pemo_deraw batch: converted %d, skipped %d, failed %d frames in %.2f s (%.2f frames/s)" % (
        count["converted"], count["skipped"], count["failed"], seconds,
        count["converted"] / seconds if seconds else 0.0)


def counts(records: List[Dict[str, Any]], total: Optional[int]) -> str:
    """"converted 3 of 5 frames (1 failed, 1 skipped)", as the tool counts a run."""
    count = {k: sum(r["status"] == k for r in records) for k in ("converted", "skipped", "failed")}
    text = "converted %d" % count["converted"]
    if total is not None:
        text += " of %d" % max(total, len(records))
    text += " frames (%d failed" % count["failed"]
    if count["skipped"]:
        text += ", %d skipped" % count["skipped"]
    return text + ")"


class _Interrupted(BaseException):
    """A signal that ends the batch (not an Exception: nothing on the way may take it for a failure)."""

    def __init__(self, number: int) -> None:
        super().__init__(number)
        self.number = number


_stopped_by: List[int] = []  # the signal that ended the command's batch


def _interrupt(number: int, _frame: Any) -> None:
    # One signal ends the batch; more while it cleans up would leave the staging folders behind.
    for other in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(other, signal.SIG_IGN)
    # Kept apart from the exception, which may be raised where it is swallowed (in a __del__ of
    # Dask's) or turned into another (a cancelled future): the batch still ends as interrupted.
    _stopped_by.append(number)
    raise _Interrupted(number)


def _descriptor(stream: Any) -> Optional[int]:
    """The descriptor of a standard stream, None when it has none (closed, replaced)."""
    try:
        return stream.fileno()
    except (AttributeError, OSError, ValueError):
        return None


def main(argv: Optional[List[str]] = None) -> int:
    ap = argparse.ArgumentParser(prog="python3 -m pemo_deraw batch",
                                 description="Converts many frames on a Dask cluster (pemo_deraw.batch).",
                                 epilog="The library's own diagnostic lines are kept out of the way: the workers run "
                                 "it quietly (python3 -m pemo_deraw -v, or deraw -v, shows them for a frame, and "
                                 "whether the memory-pool library was found).")
    ap.add_argument("inputs", nargs="+", help="videos, pictures, YUV 4:2:0 files of one or more frames, or folders "
                    "of them")
    ap.add_argument("-o", "--output", required=True, help="output folder, or a pattern with {stem} and {frame}")
    ap.add_argument("-W", "--width", type=int, help="width of headerless YUV frames")
    ap.add_argument("-H", "--height", type=int, help="height of headerless YUV frames")
    ap.add_argument("-f", "--format", default="auto",
                    help="the tool's -f (default auto: videos and pictures by their content, else p010)")
    ap.add_argument("--bits", type=int, default=10, help="significant bits of yuv16 input (default 10)")
    ap.add_argument("-p", "--params", help="JSON parameter file of the deraw tool")
    ap.add_argument("--bit-depth", type=int, help="bits of each output sample (overrides -p)")
    ap.add_argument("--pattern", help="RGGB, GRBG, BGGR or GBRG (overrides -p)")
    ap.add_argument("--scheduler", help="address of a Dask scheduler, tcp:// or tls:// (default: a local cluster "
                    "on 127.0.0.1 with credentials of its own)")
    ap.add_argument("--tls-ca-file", help="a tls:// scheduler's certificate authority (PEM; with --tls-cert and "
                    "--tls-key; else Dask's configuration, distributed.comm.tls)")
    ap.add_argument("--tls-cert", help="this client's certificate (PEM)")
    ap.add_argument("--tls-key", help="this client's private key (PEM)")
    ap.add_argument("--workers", type=int, help="worker processes of the local cluster (default: one per CPU the "
                    "process may use)")
    ap.add_argument("--frames-per-task", type=int, default=None,
                    help="frames per task (default: a video's keyframe intervals; headerless frames 4 to 32, "
                    "at least 4 tasks a worker, 32 for a lone worker)")
    ap.add_argument("-n", "--skip-existing", action="store_true", help="convert only the outputs that are missing")
    ap.add_argument("-y", "--overwrite", action="store_true", help="replace existing outputs")
    ap.add_argument("--black-level", help="N, R,G,B or R,Gr,Gb,B")
    ap.add_argument("--noise-iso", type=float)
    ap.add_argument("--shot-noise", type=float)
    ap.add_argument("--read-noise", type=float)
    ap.add_argument("--seed", type=int)
    ap.add_argument("--random-params", type=int, metavar="SEED")
    ap.add_argument("--frame-index", type=int, default=0, help="the number of the batch's first frame")
    ap.add_argument("--no-sync", action="store_true", help="rename outputs into place without fsync, for scratch "
                    "outputs only: after a crash such a file can come back empty, and -n would then skip it as done")
    ap.add_argument("--json", action="store_true", help="one JSON record per frame on standard output")
    ap.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no summary")
    ap.add_argument("--max-pixels", type=int, default=MAX_PIXELS, metavar="N",
                    help="refuse videos and pictures declaring frames of more pixels, before decoding (default "
                    "%d; 0: the library's limit)" % MAX_PIXELS)
    a = ap.parse_args(argv)
    black = None
    if a.black_level is not None:
        try:
            black = [int(v) for v in a.black_level.split(",")]
        except ValueError:
            ap.error("--black-level: integers separated by commas, not %r" % a.black_level)
    tls = (a.tls_ca_file, a.tls_cert, a.tls_key)
    security = None
    if any(tls):
        if not all(tls):
            ap.error("--tls-ca-file, --tls-cert and --tls-key go together: give all three")
        if not a.scheduler:
            ap.error("--tls-ca-file, --tls-cert and --tls-key are a --scheduler's credentials (the local cluster "
                     "makes its own)")
        try:
            security = _distributed().Security(tls_ca_file=a.tls_ca_file, tls_client_cert=a.tls_cert,
                                               tls_client_key=a.tls_key, require_encryption=True)
        except ImportError as e:
            _messages.say("pemo_deraw batch", "error: %s" % e)
            return 2
    start = time.monotonic()
    handled = {}
    if threading.current_thread() is threading.main_thread():
        # As the tool: SIGINT, SIGTERM and SIGHUP end the batch through convert()'s clean-up (the
        # cluster closed, the frames put in place found, the staging folders removed).
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            handled[number] = signal.signal(number, _interrupt)
    report = _Report()
    stopped = None
    del _stopped_by[:]
    shown = warnings.showwarning
    warnings.showwarning = lambda message, *_: _messages.say("pemo_deraw batch", "warning: %s" % message)
    try:
        from . import Params

        params = Params.load(a.params) if a.params else Params()
        params = params.replace(bit_depth=a.bit_depth, pattern=a.pattern)
        convert(a.inputs, a.output, params, width=a.width, height=a.height, format=a.format, bits=a.bits,
                scheduler=a.scheduler, workers=a.workers, frames_per_task=a.frames_per_task,
                skip_existing=a.skip_existing, overwrite=a.overwrite, black_level=black, noise_iso=a.noise_iso,
                shot_noise=a.shot_noise, read_noise=a.read_noise, seed=a.seed, random_params=a.random_params,
                frame_index=a.frame_index, progress=False if a.quiet else None, security=security,
                max_pixels=a.max_pixels, sync=not a.no_sync, _report=report,
                _records_fd=_descriptor(sys.stdout) if a.json else None)
    except (KeyboardInterrupt, _Interrupted) as e:
        stopped = e.number if isinstance(e, _Interrupted) else signal.SIGINT
    except BaseException as e:
        if not _stopped_by:
            if isinstance(e, (OSError, ValueError, ImportError)):
                _messages.say("pemo_deraw batch", "error: %s" % e)
                return 2
            raise
    finally:
        if _stopped_by and stopped is None:
            stopped = _stopped_by[0]
        warnings.showwarning = shown
        for number, handler in handled.items():
            signal.signal(number, handler)
    records = report.records
    records.sort(key=lambda r: (r["index"] is None, r["index"] or 0, r["input"]))
    for r in records:
        if r["status"] == "failed":
            where = "" if r["frame"] is None else ": frame %d" % r["frame"]
            _messages.say("pemo_deraw batch", "error: %s%s: %s" % (r["input"], where, r["error"]))
        if a.json:
            print(json.dumps(r), flush=True)
    if stopped is not None:
        print("pemo_deraw batch: interrupted by %s after %.2f s: %s; the outputs written are whole, no temporary "
              "is left" % (signal.Signals(stopped).name, time.monotonic() - start, counts(records, report.total)),
              file=sys.stderr)
        return 128 + stopped
    if not a.quiet:
        print(summary(records, time.monotonic() - start), file=sys.stderr)
    return 1 if any(r["status"] == "failed" for r in records) else 0


if __name__ == "__main__":
    # Through the package's module, not __main__: the workers find the task function by its name.
    from pemo_deraw.batch import main as _main

    sys.exit(_main())
