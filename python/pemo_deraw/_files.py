"""Frame files in, raw files out: the deraw tool's own readers and writers."""

from __future__ import annotations

import io
import json
import math
import os
import stat
import warnings
from typing import Any, BinaryIO, Iterator, Mapping, Optional, Tuple, Union

import numpy as np

from . import _io
from ._convert import _frame_curve, _luma
from ._params import Params, PathLike, _as_params

Source = Union[PathLike, BinaryIO]
ParamsLike = Union[Params, Mapping[str, Any], None]


class FrameWarning(UserWarning):
    """A frame of a video that cannot be used (damaged, or refused by the conversion): read_frames
    warns with the tool's message ("clip.mp4: frame 3: REASON") and goes on with the others."""


class Frame(tuple):
    """One frame: the pair (y, uv), and where it came from.

    Unpacks as a pair (for y, uv in read_frames(...)); deraw(*frame, input_bits=frame.input_bits).
    input_bits: the depth of its samples; format: the file's format ("p010", ..., "media" for a
    video or picture); time: the DNG's DateTime as the tool writes it (seconds since 1970): the
    modification time of the file it was read from, or when a video's frame was recorded when the
    file says when the recording began; None for a stream. index: its number in its file, from 0;
    pts: a video frame's presentation time in seconds (None when unknown, or for YUV); source: a
    video or picture frame's origin, as the tool's DNG describes it.
    A video's or picture's frame also carries its file's colour as the tool takes it by default:
    curve, the tone curve that undoes its transfer (read-only int32 points), and curve_name, the
    transfer's name ("bt709", "iec61966-2-1 (assumed)"); or, for a transfer that is not undone
    without a curve given (PQ, HLG), curve None and curve_refusal saying so; primaries, those its
    DNG's colour is made for ("bt709", "bt2020", "smpte432"). None for headerless YUV.
    deraw(frame) takes its curve unless one is given, as the tool does.
    write_dng(path, mosaic, params, frame=frame) records format, origin, time, the curve taken
    and the primaries' colour as the tool does.
    """

    input_bits: int
    format: str
    time: Optional[int]
    index: int
    pts: Optional[float]
    source: Optional[str]
    curve: Optional[np.ndarray]
    curve_name: Optional[str]
    curve_refusal: Optional[str]
    primaries: Optional[str]

    def __new__(cls, y: np.ndarray, uv: np.ndarray, input_bits: int, format: str = "yuv16",
                time: Optional[int] = None, index: int = 0, pts: Optional[float] = None,
                source: Optional[str] = None, curve: Optional[np.ndarray] = None, curve_name: Optional[str] = None,
                curve_refusal: Optional[str] = None, primaries: Optional[str] = None) -> "Frame":
        self = super().__new__(cls, (y, uv))
        self.input_bits = input_bits
        self.format = format
        self.time = time
        self.index = index
        self.pts = pts
        self.source = source
        self.curve = curve
        self.curve_name = curve_name
        self.curve_refusal = curve_refusal
        self.primaries = primaries
        return self

    def __getnewargs__(self) -> tuple:  # pickles whole, for process pools and Dask workers
        return (self[0], self[1], self.input_bits, self.format, self.time, self.index, self.pts, self.source,
                self.curve, self.curve_name, self.curve_refusal, self.primaries)

    def __repr__(self) -> str:
        return "Frame(y=%s %s, uv=%s %s, input_bits=%d, format=%r, time=%r, index=%d, pts=%r)" % (
            self[0].dtype, self[0].shape, self[1].dtype, self[1].shape, self.input_bits, self.format, self.time,
            self.index, self.pts)

    @property
    def y(self) -> np.ndarray:
        """Luma, uint16 (height, width)."""
        return self[0]

    @property
    def uv(self) -> np.ndarray:
        """U, V pairs, uint16 (ceil(height / 2), ceil(width / 2), 2)."""
        return self[1]


def _read_exactly(f: Any, buffer: bytearray) -> int:
    view, done = memoryview(buffer), 0
    while done < len(buffer):
        n = f.readinto(view[done:]) if hasattr(f, "readinto") else _read_into(f, view[done:])
        if not n:
            break
        done += n
    return done


def _read_into(f: Any, view: memoryview) -> int:
    data = f.read(len(view))
    view[: len(data)] = data
    return len(data)


FrameSpec = Union[int, Tuple[Optional[int], Optional[int]], None]


def _frame_range(frames: FrameSpec) -> Tuple[int, Optional[int]]:
    """(first, end) of frames: N alone, or (A, B) as the tool's --frames A:B (None: open)."""
    if frames is None:
        return 0, None
    if isinstance(frames, (int, np.integer)) and not isinstance(frames, bool):
        first, end = int(frames), int(frames) + 1
    else:
        try:
            first, end = frames  # type: ignore[misc]
        except (TypeError, ValueError):
            raise ValueError("frames: N or (first, end), as the tool's --frames N or A:B, not %r" % (frames,)) from None
        first = 0 if first is None else int(first)
        end = None if end is None else int(end)
    if first < 0 or (end is not None and end < first):
        raise ValueError("frames: the first frame is 0 or more and the end not before it, not %r" % (frames,))
    return first, end


def _media_frames(path: str, first: int, end: Optional[int], errors: str, max_pixels: int = 0,
                  threads: int = 0) -> Iterator[Frame]:
    reader = _io.MediaReader(path, first, end, max_pixels=max_pixels, threads=threads)
    try:
        while True:
            got = reader.next()
            if got is None:
                return
            y, uv, rec, text = got
            if y is None:  # the tool's failed frame: reported, and the others go on
                if errors == "raise":
                    raise ValueError(text)
                warnings.warn(text, FrameWarning, stacklevel=3)
                continue
            yield Frame(y, uv, rec.inputBits, "media", rec.dngTime if rec.dngTime >= 0 else None, rec.index,
                        rec.time if rec.time >= 0 else None, text, *reader.colour())
    finally:
        reader.close()


def read_frames(source: Source, format: str = "auto", width: Optional[int] = None, height: Optional[int] = None,
                *, y_stride: int = 0, uv_stride: int = 0, bits: int = 10, frames: FrameSpec = None,
                errors: str = "warn", max_pixels: int = 0, threads: int = 0) -> Iterator[Frame]:
    """Yields every frame of a video, a picture, or a headerless YUV 4:2:0 file or stream, as the
    deraw tool reads it.

    source: a path (a file, a FIFO, a device; "-" for standard input), read by the tool's own
    readers, or a binary file object (headerless YUV only). Frames are read one at a time:
    memory does not grow with the input's length.

    format "auto" (the default, as the tool's -f auto): a file whose first bytes are a video or
    picture that FFmpeg's libraries read (MP4, MKV, MOV, PNG, JPEG, TIFF, ...) is decoded and
    converted as the tool converts it (full range, BT.601, 4:2:0, the source's depth); anything
    else is headerless P010 of width x height, which must then be given. "media": a video or
    picture always. Any other format is one the tool's -f takes for headerless YUV ("p010",
    "p016", "yuv16", "nv12", "yuv420p10", "yuv420p16"), with width and height the frame's size
    in pixels; y_stride, uv_stride: bytes per row in the file when rows are padded (0: packed);
    bits: the significant bits of "yuv16" input. A stream ("-", a FIFO) under "auto" without a
    size is recognised by its first bytes, as the tool does.

    frames: the frames wanted, N or (first, end) counted from 0 (end not included, None: to the
    last), as the tool's --frames N or A:B.

    Each frame comes in the library's layout, ready for deraw(): y, uint16 (height, width), and
    uv, uint16 (ceil(height / 2), ceil(width / 2), 2) (planar chroma interleaved, P010 shifted
    down to 10-bit values, as the tool does), with frame.input_bits. ValueError, with the tool's
    message, for a geometry the tool refuses, a file that is not a whole number of frames, a
    sample beyond its depth, a stream that ends inside a frame (after the whole frames), or a
    video that cannot be read further (after the frames before the fault). A video frame that
    cannot be used is reported as the tool reports it, with its file and number, and the others
    follow: as a FrameWarning (errors="warn"), or as a ValueError that ends the frames
    (errors="raise").

    max_pixels: a video or picture declaring frames of more pixels is refused (ValueError) before
    any decoding, as the tool's --max-pixels (0, the default: the library's own limit); threads:
    the decoder's threads, as the tool's -j bounds them (0, the default: one per CPU).
    """
    if errors not in ("warn", "raise"):
        raise ValueError('errors: "warn" or "raise", not %r' % (errors,))
    first, end = _frame_range(frames)
    name = str(format).lower()
    sized = width is not None and height is not None
    if (width is None) != (height is None):
        raise ValueError("width and height go together: give both (or neither, for a video or picture)")
    if name in ("auto", "media"):
        if not isinstance(source, (str, bytes, os.PathLike)):
            if not sized:
                raise ValueError("a file object is read as headerless YUV: give format, width and height")
            name = "p010"
        else:
            path = os.fsdecode(source)
            kind = _io.is_media(path)
            if name == "media" or kind == 1 or not sized:
                yield from _media_frames(path, first, end, errors, max_pixels, threads)
                return
            name = "p010"  # the tool's format for headerless frames under -f auto
    elif not sized:
        raise ValueError("headerless YUV (format %r) needs width and height" % (format,))
    for frame in _yuv_frames(source, name, width, height, y_stride, uv_stride, bits):  # type: ignore[arg-type]
        if frame.index < first:
            continue
        if end is not None and frame.index >= end:
            return
        yield frame


def _yuv_frames(source: Source, format: str, width: int, height: int, y_stride: int, uv_stride: int,
                bits: int) -> Iterator[Frame]:
    geometry, frame_bytes, input_bits = _io.frame_size(format, width, height, y_stride, uv_stride, bits)
    name = str(format)
    if isinstance(source, (str, bytes, os.PathLike)):
        path = os.fsdecode(source)
        time = _io.input_time(path)
        index = 0
        reader = _io.Reader(path, geometry)
        try:
            while True:
                planes = reader.next()
                if planes is None:
                    return
                yield Frame(planes[0], planes[1], input_bits, name, time, index)
                index += 1
        finally:
            reader.close()
    if isinstance(source, io.TextIOBase):
        raise ValueError("source must be opened in binary mode ('rb')")
    if not hasattr(source, "readinto") and not hasattr(source, "read"):
        raise TypeError("source must be a path or a binary file object, not %s" % type(source).__name__)
    shown = getattr(source, "name", "<stream>")
    buffer = bytearray(frame_bytes)
    index = 0
    while True:
        got = _read_exactly(source, buffer)
        if got == 0 and index > 0:
            return
        if got < frame_bytes:
            raise ValueError("%s: ended inside frame %d: %d whole frames were read, then %d bytes of the %d that a "
                             "%dx%d %s frame has" % (shown, index, index, got, frame_bytes, width, height, name))
        try:
            y, uv = _io.decode_frame(buffer, geometry)
        except ValueError as e:
            raise ValueError("%s: frame %d: %s" % (shown, index, e)) from None
        yield Frame(y, uv, input_bits, name, None, index)
        index += 1


def _mosaic(mosaic: Any) -> tuple:
    mosaic, stride = _luma(mosaic, "mosaic")
    if mosaic.size == 0:
        raise ValueError("mosaic is empty (shape %s)" % (mosaic.shape,))
    return mosaic, stride


def _record(params: ParamsLike) -> Any:
    return _as_params(params).checked().record


def write_dng(path: PathLike, mosaic: np.ndarray, params: ParamsLike = None, *, frame: Optional[Frame] = None,
              time: Optional[float] = None, overwrite: bool = False, sensor: Optional[dict] = None) -> None:
    """Writes the mosaic as the deraw tool's DNG, byte for byte.

    mosaic: uint16 (height, width), as deraw() returns it; params: the Params (or a mapping of
    its fields) it was made with: the colour filter arrangement, WhiteLevel (bit_depth), the
    colour matrix and white balance derived from the forward processing, and the parameters
    themselves in ImageDescription. frame: the Frame it was made from (read_frames), whose
    format the description names and whose file's time becomes DateTime, as the tool does;
    time (seconds since 1970) sets DateTime instead; neither: the time of writing.

    Written as the tool writes an output: a regular file under a temporary name, renamed into
    place when complete; a FIFO, a device or "-" (standard output) straight. An existing file
    is kept (FileExistsError) unless overwrite=True.

    sensor: for a mosaic that went through the sensor stage (pemo_deraw.sensor), the model as
    its keywords (black_level, shot_noise, read_noise, seed, frame; a "record" too, for the
    description's comment: a dict, or the JSON text of pemo_deraw.batch.frame_sensor, as the tool's): BlackLevel, WhiteLevel and NoiseProfile are then written as deraw
    writes them with its sensor flags.
    """
    mosaic, stride = _mosaic(mosaic)
    source = None
    if frame is not None and not isinstance(frame, Frame):
        raise TypeError("frame must be a Frame of read_frames, not %s" % type(frame).__name__)
    when = -1 if time is None else _seconds(time)
    media_source = curve_name = primaries = None
    if frame is not None:
        if getattr(frame, "source", None) is not None:
            media_source = frame.source
            primaries = frame.primaries
            own = _frame_curve(frame, params, None)
            if own is not None:  # the frame's own curve, in the description as the tool writes it
                params = _as_params(params).replace(curve=own)
                curve_name = frame.curve_name
        else:
            source, _, _ = _io.frame_size(frame.format, frame.y.shape[1], frame.y.shape[0], 0, 0, frame.input_bits)
        if time is None and frame.time is not None:
            when = frame.time
    c_params = _record(params)
    c_sensor = record = None
    if sensor is not None:
        c_sensor = _sensor(sensor, c_params)
        record = sensor.get("record")
        if record is not None and not isinstance(record, str):
            record = json.dumps(record)
    _io.write("dng", path, mosaic, stride, c_params, overwrite, source, when, c_sensor, record, media_source,
              curve_name, primaries)


def _seconds(time: Any) -> int:
    try:
        t = float(time)
    except (TypeError, ValueError):
        t = math.nan
    if not (math.isfinite(t) and -2**63 <= t < 2**63):
        raise ValueError("time must be a number of seconds since 1970, not %r" % (time,))
    return int(t)


# write_dng's sensor keywords: apply_sensor's model (bit_depth and pattern come from params) and the record.
_SENSOR_KEYS = ("black_level", "shot_noise", "read_noise", "seed", "frame", "record", "bit_depth", "pattern")


def _sensor(sensor: Mapping[str, Any], c_params: Any) -> Any:
    """The sensor model of write_dng, after the tool's checks: ValueError naming what is refused."""
    unknown = sorted(set(sensor) - set(_SENSOR_KEYS))
    if unknown:
        raise ValueError("sensor: unknown keys %s (it takes %s)" % (", ".join(map(repr, unknown)), ", ".join(_SENSOR_KEYS)))
    black = sensor.get("black_level", 0)
    values = [black] if isinstance(black, (int, np.integer)) else list(black)
    try:
        blacks = _io.black_levels([_io._whole(b, "sensor black_level", -2**31, 2**31) for b in values])
    except ValueError as e:
        raise ValueError("sensor: %s" % e) from None
    noise = []
    for name in ("shot_noise", "read_noise"):
        try:
            noise.append(float(sensor.get(name, 0.0)))
        except (TypeError, ValueError):
            raise ValueError("sensor %s must be a number, not %r" % (name, sensor.get(name))) from None
    c_sensor = _io.sensor_struct(blacks, noise[0], noise[1], _io._whole(sensor.get("seed", 0), "sensor seed", 0, 2**64),
                                 _io._whole(sensor.get("frame", 0), "sensor frame", 0, 2**64))
    try:  # the tool's checks of the model (a pedestal below white, noise from 0 to 1), on a sample of its own
        _io.sensor_apply(np.zeros((1, 1), dtype=np.uint16), 2, c_params, c_sensor)
    except ValueError as e:
        raise ValueError("sensor: %s" % e) from None
    return c_sensor


def write_raw16(path: PathLike, mosaic: np.ndarray, *, overwrite: bool = False) -> None:
    """Writes the mosaic as the tool's raw16 file: little-endian 16-bit samples, rows packed."""
    mosaic, stride = _mosaic(mosaic)
    _io.write("raw16", path, mosaic, stride, None, overwrite)


def write_preview(path: PathLike, mosaic: np.ndarray, params: ParamsLike = None, *, overwrite: bool = False) -> None:
    """Writes the tool's PNG preview of the mosaic: 3 x 3 average demosaic, gains and matrix put
    back, sRGB gamma. A quick look, not a rendering."""
    mosaic, stride = _mosaic(mosaic)
    _io.write("preview", path, mosaic, stride, _record(params), overwrite)
