"""The deraw tool's own parameter reader and checks, frame readers and file writers, reached
through the C interface of libpemo_deraw_io.so (beside libpemo_deRaw.so)."""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Any, List, Optional, Sequence, Tuple

import numpy as np

from . import _library

IO_LIBRARY_NAME = "libpemo_deraw_io.so"
_ERROR_SIZE = 2048

_io = None
_io_lock = threading.Lock()

_c_int32_p = ctypes.POINTER(ctypes.c_int32)
_c_float_p = ctypes.POINTER(ctypes.c_float)
_c_u16_p = ctypes.POINTER(ctypes.c_uint16)


class DerawIoGeometry(ctypes.Structure):
    _fields_ = [
        ("format", ctypes.c_int32),
        ("width", ctypes.c_int32),
        ("height", ctypes.c_int32),
        ("yStride", ctypes.c_int32),
        ("uvStride", ctypes.c_int32),
        ("bits", ctypes.c_int32),
    ]


class DerawIoSensor(ctypes.Structure):
    _fields_ = [
        ("blackLevel", ctypes.c_int32 * 4),
        ("shotNoise", ctypes.c_double),
        ("readNoise", ctypes.c_double),
        ("seed", ctypes.c_uint64),
        ("frame", ctypes.c_uint64),
    ]


class DerawIoSensorSettings(ctypes.Structure):
    _fields_ = [
        ("blackLevelCount", ctypes.c_int32),
        ("blackLevel", ctypes.c_int32 * 4),
        ("given", ctypes.c_uint32),
        ("noiseIso", ctypes.c_double),
        ("shotNoise", ctypes.c_double),
        ("readNoise", ctypes.c_double),
        ("seed", ctypes.c_uint64),
        ("randomParamsSeed", ctypes.c_uint64),
    ]


_NOISE_ISO, _SHOT_NOISE, _READ_NOISE, _SEED, _RANDOM_PARAMS = 1, 2, 4, 8, 16
_EXISTS = 2  # DERAW_IO_EXISTS: a writer kept an existing output
_SYSTEM = 3  # DERAW_IO_SYSTEM: the system refused to open or read an input
_RECORD_SIZE = 4096


class DerawIoDngOptions(ctypes.Structure):
    _fields_ = [
        ("input", ctypes.POINTER(DerawIoGeometry)),
        ("source", ctypes.c_char_p),
        ("time", ctypes.c_int64),
        ("sensor", ctypes.POINTER(DerawIoSensor)),
        ("sensorRecord", ctypes.c_char_p),
        ("overwrite", ctypes.c_int32),
        ("curve", ctypes.c_char_p),
        ("primaries", ctypes.c_char_p),
    ]


class DerawIoMediaInfo(ctypes.Structure):
    _fields_ = [("frameCount", ctypes.c_int64), ("selectedCount", ctypes.c_int64), ("picture", ctypes.c_int32)]


class DerawIoMediaFrame(ctypes.Structure):
    _fields_ = [
        ("index", ctypes.c_int64),
        ("time", ctypes.c_double),
        ("width", ctypes.c_int32),
        ("height", ctypes.c_int32),
        ("inputBits", ctypes.c_int32),
        ("dngTime", ctypes.c_int64),
    ]


class DerawIoMediaEntry(ctypes.Structure):
    _fields_ = [("frame", ctypes.c_int64), ("pts", ctypes.c_int64), ("dts", ctypes.c_int64)]


class DerawIoMediaOptions(ctypes.Structure):
    _fields_ = [
        ("maxPixels", ctypes.c_int64),
        ("threads", ctypes.c_int32),
        ("keepDamaged", ctypes.c_int32),
        ("stallSeconds", ctypes.c_double),
    ]


def _bind(lib: ctypes.CDLL) -> None:
    err = [ctypes.c_char_p, ctypes.c_size_t]
    lib.DerawIoParamsCreate.restype = ctypes.c_void_p
    lib.DerawIoParamsCreate.argtypes = []
    lib.DerawIoParamsDestroy.restype = None
    lib.DerawIoParamsDestroy.argtypes = [ctypes.c_void_p]
    lib.DerawIoParamsLoadJson.restype = ctypes.c_int32
    lib.DerawIoParamsLoadJson.argtypes = [ctypes.c_void_p, ctypes.c_char_p] + err
    lib.DerawIoParamsParseJson.restype = ctypes.c_int32
    lib.DerawIoParamsParseJson.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p] + err
    lib.DerawIoParamsGet.restype = ctypes.c_int32
    lib.DerawIoParamsGet.argtypes = [ctypes.c_void_p, _c_int32_p, ctypes.c_int32, _c_float_p, _c_float_p,
                                     _c_int32_p, _c_int32_p]
    lib.DerawIoParamsSet.restype = None
    lib.DerawIoParamsSet.argtypes = [ctypes.c_void_p, _c_int32_p, ctypes.c_int32, _c_float_p, _c_float_p,
                                     ctypes.c_int32, ctypes.c_int32]
    lib.DerawIoParamsCurveGiven.restype = ctypes.c_int32
    lib.DerawIoParamsCurveGiven.argtypes = [ctypes.c_void_p]
    lib.DerawIoMediaColour.restype = ctypes.c_int32
    lib.DerawIoMediaColour.argtypes = [ctypes.c_void_p, _c_int32_p, ctypes.c_int32, ctypes.c_char_p, ctypes.c_size_t,
                                       ctypes.c_char_p, ctypes.c_size_t]
    lib.DerawIoParamsValidate.restype = ctypes.c_int32
    lib.DerawIoParamsValidate.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t] + err
    lib.DerawIoParamsWarnings.restype = ctypes.c_int32
    lib.DerawIoParamsWarnings.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_char_p, ctypes.c_size_t]
    lib.DerawIoFormatFromName.restype = ctypes.c_int32
    lib.DerawIoFormatFromName.argtypes = [ctypes.c_char_p]
    lib.DerawIoFrameSize.restype = ctypes.c_int32
    lib.DerawIoFrameSize.argtypes = [ctypes.POINTER(DerawIoGeometry), ctypes.POINTER(ctypes.c_int64), _c_int32_p] + err
    lib.DerawIoDecodeFrame.restype = ctypes.c_int32
    lib.DerawIoDecodeFrame.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(DerawIoGeometry),
                                       _c_u16_p, _c_u16_p] + err
    lib.DerawIoReaderOpen.restype = ctypes.c_int32
    lib.DerawIoReaderOpen.argtypes = [ctypes.c_char_p, ctypes.POINTER(DerawIoGeometry),
                                      ctypes.POINTER(ctypes.c_void_p)] + err
    lib.DerawIoReaderNext.restype = ctypes.c_int32
    lib.DerawIoReaderNext.argtypes = [ctypes.c_void_p, _c_u16_p, _c_u16_p] + err
    lib.DerawIoReaderClose.restype = None
    lib.DerawIoReaderClose.argtypes = [ctypes.c_void_p]
    writer = [ctypes.c_char_p, _c_u16_p, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32]
    lib.DerawIoWriteDng.restype = ctypes.c_int32
    lib.DerawIoWriteDng.argtypes = writer + [ctypes.c_void_p, ctypes.POINTER(DerawIoDngOptions)] + err
    lib.DerawIoWriteRaw16.restype = ctypes.c_int32
    lib.DerawIoWriteRaw16.argtypes = writer + [ctypes.c_int32] + err
    lib.DerawIoWritePreviewPng.restype = ctypes.c_int32
    lib.DerawIoWritePreviewPng.argtypes = writer + [ctypes.c_void_p, ctypes.c_int32] + err
    lib.DerawIoWriteFile.restype = ctypes.c_int32
    lib.DerawIoWriteFile.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int32] + err
    lib.DerawIoCommitFile.restype = ctypes.c_int32
    lib.DerawIoCommitFile.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int32] + err
    lib.DerawIoSyncOutputs.restype = ctypes.c_int32
    lib.DerawIoSyncOutputs.argtypes = [ctypes.c_int32]
    lib.DerawIoSyncFile.restype = ctypes.c_int32
    lib.DerawIoSyncFile.argtypes = [ctypes.c_char_p, ctypes.c_char_p] + err
    lib.DerawIoInputTime.restype = ctypes.c_int64
    lib.DerawIoInputTime.argtypes = [ctypes.c_char_p]
    lib.DerawIoBayerPatternName.restype = ctypes.c_char_p
    lib.DerawIoBayerPatternName.argtypes = [ctypes.c_int32]
    lib.DerawIoInputBitsRange.restype = ctypes.c_int32
    lib.DerawIoInputBitsRange.argtypes = [_c_int32_p, _c_int32_p]
    lib.DerawIoMemoryPoolFound.restype = ctypes.c_int32
    lib.DerawIoMemoryPoolFound.argtypes = []
    lib.DerawIoFrameSizeCheck.restype = ctypes.c_int32
    lib.DerawIoFrameSizeCheck.argtypes = [ctypes.c_int32, ctypes.c_int32] + err
    lib.DerawIoProcessChecked.restype = ctypes.c_int32
    lib.DerawIoProcessChecked.argtypes = [ctypes.POINTER(_library.DeRawYuvFrame), ctypes.POINTER(_library.DeRawBayerFrame),
                                          ctypes.c_int32, ctypes.POINTER(ctypes.c_int32), ctypes.c_int32,
                                          ctypes.POINTER(_library.DeRawColorMatrix)] + [ctypes.c_float] * 5 + [
                                          ctypes.POINTER(ctypes.c_int32), ctypes.POINTER(ctypes.c_int32)]
    lib.DerawIoIsMedia.restype = ctypes.c_int32
    lib.DerawIoIsMedia.argtypes = [ctypes.c_char_p]
    lib.DerawIoIsMediaEach.restype = ctypes.c_int32
    lib.DerawIoIsMediaEach.argtypes = [ctypes.POINTER(ctypes.c_char_p), ctypes.c_size_t,
                                       ctypes.POINTER(ctypes.c_int32), ctypes.c_int32]
    lib.DerawIoMediaProbe.restype = ctypes.c_int32
    lib.DerawIoMediaProbe.argtypes = [ctypes.c_char_p, ctypes.c_int64, ctypes.c_int64,
                                      ctypes.POINTER(DerawIoMediaOptions), ctypes.POINTER(DerawIoMediaInfo)] + err
    lib.DerawIoMediaOpen.restype = ctypes.c_int32
    lib.DerawIoMediaOpen.argtypes = [ctypes.c_char_p, ctypes.c_int64, ctypes.c_int64, ctypes.POINTER(DerawIoMediaEntry),
                                     ctypes.POINTER(DerawIoMediaOptions), ctypes.POINTER(ctypes.c_void_p)] + err
    lib.DerawIoMediaDamage.restype = ctypes.c_size_t
    lib.DerawIoMediaDamage.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
    lib.DerawIoCancelReset.restype = None
    lib.DerawIoCancelReset.argtypes = []
    lib.DerawIoCancelOnSignals.restype = ctypes.c_int32
    lib.DerawIoCancelOnSignals.argtypes = err
    lib.DerawIoMediaNext.restype = ctypes.c_int32
    lib.DerawIoMediaNext.argtypes = [ctypes.c_void_p, ctypes.POINTER(DerawIoMediaFrame)] + err
    lib.DerawIoMediaPlanes.restype = ctypes.c_int32
    lib.DerawIoMediaPlanes.argtypes = [ctypes.c_void_p, _c_u16_p, _c_u16_p] + err
    lib.DerawIoMediaSource.restype = ctypes.c_size_t
    lib.DerawIoMediaSource.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
    lib.DerawIoMediaEntries.restype = ctypes.c_int32
    lib.DerawIoMediaEntries.argtypes = [ctypes.c_char_p, ctypes.POINTER(DerawIoMediaEntry), ctypes.c_size_t,
                                        ctypes.POINTER(ctypes.c_size_t)] + err
    lib.DerawIoMediaClose.restype = None
    lib.DerawIoMediaClose.argtypes = [ctypes.c_void_p]
    lib.DerawIoSensorApply.restype = ctypes.c_int32
    lib.DerawIoSensorApply.argtypes = [_c_u16_p, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p,
                                       ctypes.POINTER(DerawIoSensor)] + err
    lib.DerawIoSensorBlackLevels.restype = ctypes.c_int32
    lib.DerawIoSensorBlackLevels.argtypes = [ctypes.POINTER(DerawIoSensorSettings), _c_int32_p] + err
    lib.DerawIoSensorCheck.restype = ctypes.c_int32
    lib.DerawIoSensorCheck.argtypes = [ctypes.POINTER(DerawIoSensorSettings), ctypes.c_int32, ctypes.c_char_p,
                                       ctypes.c_size_t] + err
    lib.DerawIoSensorFrame.restype = ctypes.c_int32
    lib.DerawIoSensorFrame.argtypes = [ctypes.POINTER(DerawIoSensorSettings), ctypes.c_uint64, ctypes.c_void_p,
                                       ctypes.POINTER(DerawIoSensor), ctypes.c_char_p, ctypes.c_size_t,
                                       ctypes.POINTER(ctypes.c_size_t)] + err


def io_library() -> ctypes.CDLL:
    """libpemo_deraw_io.so, from the folder libpemo_deRaw.so was loaded from (else the loader's path)."""
    global _io
    if _io is not None:
        return _io
    with _io_lock:
        if _io is not None:
            return _io
        main = _library.library_path()
        path = os.path.join(os.path.dirname(main), IO_LIBRARY_NAME) if os.sep in main else IO_LIBRARY_NAME
        try:
            lib = ctypes.CDLL(path)
            _bind(lib)
        except (OSError, AttributeError) as e:
            raise OSError("cannot load %s, which sits beside %s when the deraw tool is built (%s)"
                          % (IO_LIBRARY_NAME, main, e)) from None
        _io = lib
        return lib


def _text(buffer: Any) -> str:
    return buffer.value.decode("utf-8", "replace")


def _path(path: Any) -> bytes:
    return os.fsencode(os.fspath(path))


def _input_error(status: int, error: Any) -> Exception:
    """An input's failure as its code says: the system's refusal an OSError, the file's content a ValueError."""
    return (OSError if status == _SYSTEM else ValueError)(_text(error))


class CParams:
    """A DerawIoParams record, freed with its owner."""

    def __init__(self) -> None:
        self._lib = io_library()
        self.handle = self._lib.DerawIoParamsCreate()
        if not self.handle:
            raise MemoryError("no memory for a parameter record")

    def __del__(self) -> None:
        handle, self.handle = getattr(self, "handle", None), None
        if handle:
            self._lib.DerawIoParamsDestroy(handle)

    def load_json(self, path: Any) -> None:
        error = ctypes.create_string_buffer(_ERROR_SIZE)
        if self._lib.DerawIoParamsLoadJson(self.handle, _path(path), error, _ERROR_SIZE):
            raise ValueError(_text(error))

    def parse_json(self, text: bytes, source: str) -> None:
        error = ctypes.create_string_buffer(_ERROR_SIZE)
        if self._lib.DerawIoParamsParseJson(self.handle, text, len(text), source.encode("utf-8", "replace"), error,
                                            _ERROR_SIZE):
            raise ValueError(_text(error))

    def get(self) -> Tuple[list, list, list, int, int]:
        """(curve, matrix, gains, bayer pattern, bit depth); matrix and gains as float32 values."""
        points = self._lib.DerawIoParamsGet(self.handle, None, 0, None, None, None, None)
        curve = (ctypes.c_int32 * max(points, 1))()
        matrix = (ctypes.c_float * 9)()
        gains = (ctypes.c_float * 5)()
        pattern, depth = ctypes.c_int32(), ctypes.c_int32()
        self._lib.DerawIoParamsGet(self.handle, curve, points, matrix, gains, ctypes.byref(pattern),
                                   ctypes.byref(depth))
        return list(curve[:points]), list(matrix), list(gains), pattern.value, depth.value

    def set(self, curve: np.ndarray, matrix: Sequence[float], gains: Sequence[float], pattern: int,
            bit_depth: int) -> None:
        curve = np.ascontiguousarray(curve, dtype=np.int32)
        self._lib.DerawIoParamsSet(self.handle, curve.ctypes.data_as(_c_int32_p), curve.size,
                                   (ctypes.c_float * 9)(*matrix), (ctypes.c_float * 5)(*gains), pattern, bit_depth)

    def curve_given(self) -> bool:
        """Whether the curve was given (a parameter file's "curve"), not the tool's default."""
        return bool(self._lib.DerawIoParamsCurveGiven(self.handle))

    def validate(self) -> Optional[Tuple[str, str]]:
        """None when the tool accepts the parameters, else (its key at fault, its reason)."""
        key = ctypes.create_string_buffer(64)
        error = ctypes.create_string_buffer(_ERROR_SIZE)
        if self._lib.DerawIoParamsValidate(self.handle, key, 64, error, _ERROR_SIZE):
            return _text(key), _text(error)
        return None


    def warnings(self, input_bits: int) -> list:
        """The tool's warnings for input of input_bits, one sentence each."""
        text = ctypes.create_string_buffer(_ERROR_SIZE * 4)
        if not self._lib.DerawIoParamsWarnings(self.handle, input_bits, text, len(text)):
            return []
        return _text(text).split("\n")


# ---- Frames ----------------------------------------------------------------------------------


def _int32(value: Any, name: str) -> int:
    """value as a C int32_t: an integer in range (ctypes would cut 2**32 + 640 down to 640)."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise ValueError("%s must be an integer, not %r" % (name, value))
    if not -(2**31) <= int(value) < 2**31:
        raise ValueError("%s must fit in 32 bits, got %d" % (name, value))
    return int(value)


def frame_size(fmt: str, width: int, height: int, y_stride: int, uv_stride: int, bits: int) -> Tuple[DerawIoGeometry, int, int]:
    """(geometry, bytes per frame, input bits), after the tool's checks of the geometry."""
    width, height, y_stride, uv_stride, bits = (
        _int32(v, name) for v, name in ((width, "width"), (height, "height"), (y_stride, "y_stride"),
                                        (uv_stride, "uv_stride"), (bits, "bits")))
    lib = io_library()
    code = lib.DerawIoFormatFromName(str(fmt).encode("utf-8", "replace"))
    if code < 0:
        raise ValueError("format %r is not one the deraw tool reads" % (fmt,))
    g = DerawIoGeometry(code, width, height, y_stride, uv_stride, bits)
    frame_bytes, input_bits = ctypes.c_int64(), ctypes.c_int32()
    error = ctypes.create_string_buffer(_ERROR_SIZE)
    if lib.DerawIoFrameSize(ctypes.byref(g), ctypes.byref(frame_bytes), ctypes.byref(input_bits), error, _ERROR_SIZE):
        raise ValueError(_text(error))
    return g, frame_bytes.value, input_bits.value


def frame_size_check(width: int, height: int) -> None:
    """ValueError with the tool's reason for a frame larger than the library takes."""
    error = ctypes.create_string_buffer(_ERROR_SIZE)
    if io_library().DerawIoFrameSizeCheck(_int32(width, "width"), _int32(height, "height"), error, _ERROR_SIZE):
        raise ValueError(_text(error))


def memory_pool_found() -> bool:
    """Whether the library takes its blocks from the optional memory-pool library."""
    lib = io_library()
    with _library.quiet(stderr=True):  # its probe is a conversion, which may print
        return bool(lib.DerawIoMemoryPoolFound())


def memory_pool_text() -> str:
    """The line of a command's -v, in the deraw tool's words."""
    if memory_pool_found():
        return "memory pool: libpemo.mempool.so found (the library's blocks come from it)"
    return ("memory pool: libpemo.mempool.so not found (optional: the library's blocks come from its own "
            "guarded heap)")


def input_bits_range() -> Tuple[int, int]:
    """The significant bits the library takes in input samples, lowest and highest."""
    lowest, highest = ctypes.c_int32(), ctypes.c_int32()
    io_library().DerawIoInputBitsRange(ctypes.byref(lowest), ctypes.byref(highest))
    return lowest.value, highest.value


def pattern_names() -> Tuple[str, ...]:
    """The colour filter arrangements by bayerPattern value, as a parameter file names them."""
    lib = io_library()
    names = []
    while lib.DerawIoBayerPatternName(len(names)) is not None:
        names.append(lib.DerawIoBayerPatternName(len(names)).decode("ascii"))
    return tuple(names)


def input_time(path: Any) -> Optional[int]:
    """The DateTime the tool gives a DNG made from the input at path; None for a stream."""
    t = io_library().DerawIoInputTime(_path(path))
    return None if t < 0 else t


def _planes(g: DerawIoGeometry) -> Tuple[np.ndarray, np.ndarray]:
    return (np.empty((g.height, g.width), dtype=np.uint16),
            np.empty(((g.height + 1) // 2, (g.width + 1) // 2, 2), dtype=np.uint16))


def decode_frame(data: Any, g: DerawIoGeometry,
                 planes: Optional[Tuple[np.ndarray, np.ndarray]] = None) -> Tuple[np.ndarray, np.ndarray]:
    """One frame's bytes (a bytes-like object) in the library's layout: y (H, W), uv (H/2, W/2, 2);
    into planes when given (a pair _planes(g) made, kept from frame to frame)."""
    lib = io_library()
    y, uv = planes if planes is not None else _planes(g)
    source = np.frombuffer(data, dtype=np.uint8)
    error = ctypes.create_string_buffer(_ERROR_SIZE)
    if lib.DerawIoDecodeFrame(source.ctypes.data, source.size, ctypes.byref(g), y.ctypes.data_as(_c_u16_p),
                              uv.ctypes.data_as(_c_u16_p), error, _ERROR_SIZE):
        raise ValueError(_text(error))
    return y, uv


class Reader:
    """The tool's reader of a path (a file, FIFO, device, or "-"): frames in order."""

    def __init__(self, path: Any, g: DerawIoGeometry) -> None:
        self._lib = io_library()
        self._g = g
        error, handle = ctypes.create_string_buffer(_ERROR_SIZE), ctypes.c_void_p()
        status = self._lib.DerawIoReaderOpen(_path(path), ctypes.byref(g), ctypes.byref(handle), error, _ERROR_SIZE)
        self._handle = handle.value
        if status:
            raise _input_error(status, error)

    def next(self) -> Optional[Tuple[np.ndarray, np.ndarray]]:
        """The next frame, or None after the last; ValueError as the tool reports it."""
        y, uv = _planes(self._g)
        error = ctypes.create_string_buffer(_ERROR_SIZE)
        got = self._lib.DerawIoReaderNext(self._handle, y.ctypes.data_as(_c_u16_p), uv.ctypes.data_as(_c_u16_p),
                                          error, _ERROR_SIZE)
        if got < 0:
            raise ValueError(_text(error))
        return (y, uv) if got else None

    def close(self) -> None:
        handle, self._handle = self._handle, None
        if handle:
            self._lib.DerawIoReaderClose(handle)

    __del__ = close


# ---- Videos and pictures -------------------------------------------------------------------


def is_media(path: Any) -> int:
    """1: a video or picture the tool reads; 0: anything else; 2: a stream, recognised when opened."""
    kind = io_library().DerawIoIsMedia(_path(path))
    if kind < 0:
        raise OSError("cannot load the media reader (libpemo_deraw_media.so beside %s): reinstall the package"
                      % IO_LIBRARY_NAME)
    return kind


def is_media_each(paths: Sequence[Any], threads: int = 0) -> List[int]:
    """is_media of each path, looked at in parallel (threads 0: one per usable CPU)."""
    names = (ctypes.c_char_p * len(paths))(*[_path(p) for p in paths])
    kinds = (ctypes.c_int32 * len(paths))()
    if io_library().DerawIoIsMediaEach(names, len(paths), kinds, int(threads)) < 0:
        raise OSError("cannot load the media reader (libpemo_deraw_media.so beside %s): reinstall the package"
                      % IO_LIBRARY_NAME)
    return list(kinds)


def _frames(first: int, end: Optional[int]) -> Tuple[int, int]:
    """first and end as the C interface's int64_t (end -1: to the last frame); ctypes would keep
    the low 64 bits of a larger number (frames=2**70 gave frame 0)."""
    if int(first) >= 2**63 or (end is not None and int(end) >= 2**63):
        raise ValueError("frames: frame numbers below 2**63, not %r" % ((first, end),))
    return int(first), -1 if end is None else int(end)


def _media_options(max_pixels: int, threads: int) -> DerawIoMediaOptions:
    """The reader's options; the stall limit is the tool's."""
    return DerawIoMediaOptions(_whole(max_pixels, "max_pixels", 0, 2**63), _whole(threads, "threads", 0, 2**31), 0,
                               -1.0)


def probe_media(path: Any, first: int = 0, end: Optional[int] = None, max_pixels: int = 0) -> Tuple[int, int, bool]:
    """(frames in the file, frames first..end selects, a still picture) as the container says, -1 unknown.
    max_pixels: a picture declared larger is refused (ValueError); 0: the library's limit."""
    info = DerawIoMediaInfo()
    error = ctypes.create_string_buffer(_ERROR_SIZE)
    options = _media_options(max_pixels, 0)
    status = io_library().DerawIoMediaProbe(_path(path), *_frames(first, end), ctypes.byref(options),
                                            ctypes.byref(info), error, _ERROR_SIZE)
    if status:
        raise _input_error(status, error)
    return info.frameCount, info.selectedCount, bool(info.picture)


def media_entries(path: Any) -> List[Tuple[int, int, int]]:
    """The keyframes where the video can be entered, as (frame, pts, dts) in frame order (MediaReader's
    entry); [] when its frames can only be numbered by decoding from the start."""
    lib, error, count = io_library(), ctypes.create_string_buffer(_ERROR_SIZE), ctypes.c_size_t()
    capacity = 256
    while True:
        entries = (DerawIoMediaEntry * capacity)()
        status = lib.DerawIoMediaEntries(_path(path), entries, capacity, ctypes.byref(count), error, _ERROR_SIZE)
        if status:
            raise _input_error(status, error)
        if count.value <= capacity:
            return [(e.frame, e.pts, e.dts) for e in entries[:count.value]]
        capacity = count.value


def _signals_first() -> None:
    """Runs Python's handlers of the signals that came during a C call, so that the signal that
    ended a read (KeyboardInterrupt) is what the caller sees, not the read's failure: they would
    run only at some later point of the interpreter's choosing."""
    ctypes.pythonapi.PyErr_CheckSignals()


class MediaReader:
    """The tool's media reader of a path (a file, FIFO or "-"): the selected frames in order; entered at
    entry (one of media_entries(path) at or before first) instead of decoding every frame before it.

    max_pixels: a picture declared larger is refused before decoding (0: the library's limit);
    threads: the decoder's (0: one per core). SIGINT and SIGTERM end a read waiting inside the C
    call at once (its handler goes in front of Python's, which then runs as the call returns)."""

    def __init__(self, path: Any, first: int = 0, end: Optional[int] = None,
                 entry: Optional[Tuple[int, int, int]] = None, max_pixels: int = 0, threads: int = 0) -> None:
        self._lib = io_library()
        error = ctypes.create_string_buffer(_ERROR_SIZE)
        options = _media_options(max_pixels, threads)
        range_ = _frames(first, end)
        # In front of any handler installed since (signal.signal takes its place); an earlier
        # interruption, which the caller has dealt with, does not end this reading.
        if self._lib.DerawIoCancelOnSignals(error, _ERROR_SIZE):
            raise OSError(_text(error))
        self._lib.DerawIoCancelReset()
        at, handle = None if entry is None else ctypes.byref(DerawIoMediaEntry(*entry)), ctypes.c_void_p()
        status = self._lib.DerawIoMediaOpen(_path(path), *range_, at, ctypes.byref(options), ctypes.byref(handle),
                                            error, _ERROR_SIZE)
        self._handle = handle.value
        if status:
            _signals_first()
            raise _input_error(status, error)

    def next(self) -> Any:
        """None after the last frame; (y, uv, record, source text) for a frame; (None, None, record,
        message) for a frame that cannot be used (the next call goes on after it); ValueError when
        the file cannot be read further."""
        record = DerawIoMediaFrame()
        error = ctypes.create_string_buffer(_ERROR_SIZE)
        got = self._lib.DerawIoMediaNext(self._handle, ctypes.byref(record), error, _ERROR_SIZE)
        if got < 0:
            _signals_first()
            raise ValueError(_text(error))
        if got == 0:
            return None
        if got == 2:
            return None, None, record, _text(error)
        y = np.empty((record.height, record.width), dtype=np.uint16)
        uv = np.empty(((record.height + 1) // 2, (record.width + 1) // 2, 2), dtype=np.uint16)
        if self._lib.DerawIoMediaPlanes(self._handle, y.ctypes.data_as(_c_u16_p), uv.ctypes.data_as(_c_u16_p), error,
                                        _ERROR_SIZE):
            raise ValueError(_text(error))
        length = self._lib.DerawIoMediaSource(self._handle, None, 0)
        text = ctypes.create_string_buffer(length + 1)
        self._lib.DerawIoMediaSource(self._handle, text, length + 1)
        return y, uv, record, text.value.decode("utf-8", "surrogateescape")

    def colour(self) -> Tuple[Optional[np.ndarray], Optional[str], Optional[str], str]:
        """The last frame's file's colour as the tool takes it by default: (its own tone curve, the
        curve's name, None, primaries), or (None, None, why it has no curve of its own, primaries);
        asked of the library once, after the first frame."""
        if getattr(self, "_colour", None) is not None:
            return self._colour
        transfer = ctypes.create_string_buffer(_ERROR_SIZE)
        primaries = ctypes.create_string_buffer(64)
        points = self._lib.DerawIoMediaColour(self._handle, None, 0, transfer, _ERROR_SIZE, primaries, 64)
        if points < 0:
            return None, None, None, None
        if points == 0:
            self._colour = None, None, _text(transfer), _text(primaries)
            return self._colour
        curve = np.empty(points, dtype=np.int32)
        self._lib.DerawIoMediaColour(self._handle, curve.ctypes.data_as(_c_int32_p), points, None, 0, None, 0)
        curve.flags.writeable = False  # shared by the file's frames
        self._colour = curve, _text(transfer), None, _text(primaries)
        return self._colour

    def close(self) -> None:
        handle, self._handle = getattr(self, "_handle", None), None
        if handle:
            self._lib.DerawIoMediaClose(handle)

    __del__ = close


# ---- Writers ---------------------------------------------------------------------------------


def sensor_struct(black_level: Sequence[int], shot: float, read: float, seed: int, frame: int) -> DerawIoSensor:
    return DerawIoSensor((ctypes.c_int32 * 4)(*black_level), shot, read, seed, frame)


def _whole(value: Any, name: str, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or not low <= int(value) < high:
        raise ValueError("%s: a whole number from %d to %d, not %r" % (name, low, high - 1, value))
    return int(value)


def _sensor_settings(black_level: Any = None, noise_iso: Optional[float] = None, shot_noise: Optional[float] = None,
                     read_noise: Optional[float] = None, seed: Optional[int] = None,
                     random_params: Optional[int] = None) -> DerawIoSensorSettings:
    st = DerawIoSensorSettings()
    if black_level is not None:
        blacks = [black_level] if isinstance(black_level, (int, np.integer)) else list(black_level)
        st.blackLevelCount = len(blacks)  # the tool refuses a count other than 1, 3 or 4
        for i, b in enumerate(blacks[:4]):
            st.blackLevel[i] = _whole(b, "black_level", -2**31, 2**31)
    for bit, field, value in ((_NOISE_ISO, "noiseIso", noise_iso), (_SHOT_NOISE, "shotNoise", shot_noise),
                              (_READ_NOISE, "readNoise", read_noise)):
        if value is not None:
            st.given |= bit
            setattr(st, field, float(value))
    for bit, field, value, name in ((_SEED, "seed", seed, "seed"),
                                    (_RANDOM_PARAMS, "randomParamsSeed", random_params, "random_params")):
        if value is not None:
            st.given |= bit
            setattr(st, field, _whole(value, name, 0, 2**64))
    return st


def black_levels(black_level: Any) -> Tuple[int, int, int, int]:
    """The black level of each colour (R, Gr, Gb, B) from black_level as the tool's --black-level."""
    st = _sensor_settings(black_level=black_level)
    levels = (ctypes.c_int32 * 4)()
    error = ctypes.create_string_buffer(_ERROR_SIZE)
    if io_library().DerawIoSensorBlackLevels(ctypes.byref(st), levels, error, _ERROR_SIZE):
        raise ValueError(_text(error))
    return tuple(levels)


def sensor_check(params: CParams, bit_depth: int, **settings: Any) -> Optional[Tuple[str, str]]:
    """None when the tool takes the sensor settings (sensor_frame's keywords) for outputs of
    bit_depth, else (the setting at fault, the tool's reason)."""
    st = _sensor_settings(**settings)
    key = ctypes.create_string_buffer(64)
    error = ctypes.create_string_buffer(_ERROR_SIZE)
    if io_library().DerawIoSensorCheck(ctypes.byref(st), bit_depth, key, 64, error, _ERROR_SIZE):
        return _text(key), _text(error)
    return None


def sensor_frame(params: CParams, frame: int, black_level: Any = None, noise_iso: Optional[float] = None,
                 shot_noise: Optional[float] = None, read_noise: Optional[float] = None, seed: Optional[int] = None,
                 random_params: Optional[int] = None) -> Tuple[DerawIoSensor, str]:
    """The tool's sensor for frame number frame, from its settings (the keywords as its flags):
    the model and the tool's "sensor" record (JSON text). Under random_params the frame's camera
    goes into params. ValueError with the tool's reason for settings it refuses."""
    st = _sensor_settings(black_level, noise_iso, shot_noise, read_noise, seed, random_params)
    frame = _whole(frame, "frame", 0, 2**64)
    lib = io_library()
    sensor = DerawIoSensor()
    error = ctypes.create_string_buffer(_ERROR_SIZE)
    length = ctypes.c_size_t()
    size = _RECORD_SIZE
    while True:
        record = ctypes.create_string_buffer(size)
        if not lib.DerawIoSensorFrame(ctypes.byref(st), frame, params.handle, ctypes.byref(sensor), record, size,
                                      ctypes.byref(length), error, _ERROR_SIZE):
            return sensor, record.value.decode("utf-8")
        if length.value < size:
            raise ValueError(_text(error))
        size = length.value + 1  # a longer record than expected: once more with room for it


def sensor_apply(mosaic: np.ndarray, row_stride: int, params: CParams, sensor: DerawIoSensor) -> None:
    """The tool's sensor stage in place on a writeable uint16 mosaic."""
    error = ctypes.create_string_buffer(_ERROR_SIZE)
    height, width = mosaic.shape
    if io_library().DerawIoSensorApply(mosaic.ctypes.data_as(_c_u16_p), width, height, row_stride, params.handle,
                                       ctypes.byref(sensor), error, _ERROR_SIZE):
        raise ValueError(_text(error))


def _raise_write_error(status: int, error: Any) -> None:
    message = _text(error)
    if status == _EXISTS:
        raise FileExistsError(message + "; pass overwrite=True to replace it")
    raise OSError(message)


def write(kind: str, path: Any, mosaic: np.ndarray, row_stride: int, params: Optional[CParams],
          overwrite: bool, source: Optional[DerawIoGeometry] = None, time: int = -1,
          sensor: Optional[DerawIoSensor] = None, record: Optional[str] = None,
          media_source: Optional[str] = None, curve_name: Optional[str] = None,
          primaries: Optional[str] = None) -> None:
    lib = io_library()
    error = ctypes.create_string_buffer(_ERROR_SIZE)
    height, width = mosaic.shape
    args = [_path(path), mosaic.ctypes.data_as(_c_u16_p), width, height, row_stride]
    if kind == "dng":
        options = DerawIoDngOptions(
            ctypes.pointer(source) if source is not None else None,
            media_source.encode("utf-8", "surrogateescape") if media_source is not None else None, time,
            ctypes.pointer(sensor) if sensor is not None else None,
            record.encode() if record is not None and sensor is not None else None, int(bool(overwrite)),
            curve_name.encode() if curve_name is not None else None,
            primaries.encode() if primaries is not None else None)
        status = lib.DerawIoWriteDng(*args, params.handle, ctypes.byref(options), error, _ERROR_SIZE)
    elif kind == "raw16":
        status = lib.DerawIoWriteRaw16(*args, int(bool(overwrite)), error, _ERROR_SIZE)
    else:
        status = lib.DerawIoWritePreviewPng(*args, params.handle, int(bool(overwrite)), error, _ERROR_SIZE)
    if status:
        _raise_write_error(status, error)


def write_file(path: Any, data: bytes, overwrite: bool) -> None:
    """data as a file of its own, written as the tool writes its outputs (whole or absent)."""
    error = ctypes.create_string_buffer(_ERROR_SIZE)
    status = io_library().DerawIoWriteFile(_path(path), data, len(data), int(bool(overwrite)), error, _ERROR_SIZE)
    if status:
        _raise_write_error(status, error)


def commit_file(staged: Any, output: Any, overwrite: bool) -> None:
    """The finished file at staged put at output as the tool commits an output (an existing file,
    also one that appeared meanwhile, kept unless overwrite: FileExistsError)."""
    error = ctypes.create_string_buffer(_ERROR_SIZE)
    status = io_library().DerawIoCommitFile(_path(staged), _path(output), int(bool(overwrite)), error, _ERROR_SIZE)
    if status == _EXISTS:
        raise FileExistsError(_text(error))
    if status:
        raise OSError(_text(error))


def sync_outputs(sync: bool) -> bool:
    """Whether the writers fsync the files this thread writes before renaming them into place
    (the default; False is the tool's --no-sync, for scratch outputs only); the setting before."""
    return bool(io_library().DerawIoSyncOutputs(int(bool(sync))))


def sync_file(path: Any, name: Any) -> None:
    """The file at path, finished on a thread whose writes were not synced, synced as the writers
    sync one (unless this thread's setting is off); an OSError names name, the output it becomes."""
    error = ctypes.create_string_buffer(_ERROR_SIZE)
    if io_library().DerawIoSyncFile(_path(path), _path(name), error, _ERROR_SIZE):
        raise OSError(_text(error))


# ---- Output names and claims: the tool's naming of outputs and its claims on their files ----------

_CLAIMED, _CLAIM_FAILED, _CLAIM_INPUT, _CLAIM_TAKEN = 0, 1, 2, 3
_outputs_bound = False


class DerawIoClaim(ctypes.Structure):
    _fields_ = [("exists", ctypes.c_int32), ("input", ctypes.c_int64), ("frame", ctypes.c_int64)]


def _outputs_library() -> ctypes.CDLL:
    global _outputs_bound
    lib = io_library()
    if not _outputs_bound:
        err = [ctypes.c_char_p, ctypes.c_size_t]
        lib.DerawIoOutputName.restype = ctypes.c_size_t
        lib.DerawIoOutputName.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int32, ctypes.c_int64,
                                          ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]
        lib.DerawIoOutputStem.restype = ctypes.c_size_t
        lib.DerawIoOutputStem.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]
        lib.DerawIoOutputPatternName.restype = ctypes.c_int32
        lib.DerawIoOutputPatternName.argtypes = [ctypes.c_char_p, ctypes.c_int64, ctypes.c_char_p, ctypes.c_size_t,
                                           ctypes.POINTER(ctypes.c_size_t)] + err
        lib.DerawIoOutputClaimsCreate.restype = ctypes.c_void_p
        lib.DerawIoOutputClaimsCreate.argtypes = []
        lib.DerawIoOutputClaimsDestroy.restype = None
        lib.DerawIoOutputClaimsDestroy.argtypes = [ctypes.c_void_p]
        lib.DerawIoOutputClaimsProtectInput.restype = ctypes.c_int32
        lib.DerawIoOutputClaimsProtectInput.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int64] + err
        lib.DerawIoOutputClaimsProtectRecords.restype = ctypes.c_int32
        lib.DerawIoOutputClaimsProtectRecords.argtypes = [ctypes.c_void_p, ctypes.c_int32] + err
        lib.DerawIoOutputClaim.restype = ctypes.c_int32
        lib.DerawIoOutputClaim.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int64, ctypes.c_int64,
                                           ctypes.POINTER(DerawIoClaim)] + err
        _outputs_bound = True
    return lib


def _sized_text(call) -> str:
    """The text of a call that returns its length and writes it into (buffer, size)."""
    size = 256
    while True:
        buffer = ctypes.create_string_buffer(size)
        length = call(buffer, size)
        if length < size:
            return os.fsdecode(buffer.value)
        size = length + 1


def output_name(input: Any, folder: Any, numbered: bool, frame: int, extension: str) -> str:
    """The tool's name for the frame's output of input in folder, when no name is given."""
    lib = _outputs_library()
    return _sized_text(lambda b, n: lib.DerawIoOutputName(_path(input), _path(folder), int(bool(numbered)), frame,
                                                          extension.encode(), b, n))


def output_stem(input: Any) -> str:
    """The stem the tool names input's outputs by."""
    lib = _outputs_library()
    return _sized_text(lambda b, n: lib.DerawIoOutputStem(_path(input), b, n))


def pattern_name(pattern: Any, frame: int) -> str:
    """The frame's name by a pattern as the tool's -o takes it (%05d); ValueError for another."""
    lib = _outputs_library()
    error = ctypes.create_string_buffer(_ERROR_SIZE)
    length = ctypes.c_size_t()
    size = 256
    while True:
        name = ctypes.create_string_buffer(size)
        if not lib.DerawIoOutputPatternName(_path(pattern), frame, name, size, ctypes.byref(length), error, _ERROR_SIZE):
            return os.fsdecode(name.value)
        if length.value < size:
            raise ValueError(_text(error))
        size = length.value + 1


class OutputClaims:
    """The tool's claims on output files, by the file each name is: no output is an input, no two frames
    write one file."""

    CLAIMED, FAILED, INPUT, TAKEN = _CLAIMED, _CLAIM_FAILED, _CLAIM_INPUT, _CLAIM_TAKEN

    def __init__(self) -> None:
        self._lib = _outputs_library()
        self.handle = self._lib.DerawIoOutputClaimsCreate()
        if not self.handle:
            raise MemoryError("no memory for the output claims")

    def __del__(self) -> None:
        handle, self.handle = getattr(self, "handle", None), None
        if handle:
            self._lib.DerawIoOutputClaimsDestroy(handle)

    def protect_input(self, path: Any, input: int) -> None:
        error = ctypes.create_string_buffer(_ERROR_SIZE)
        if self._lib.DerawIoOutputClaimsProtectInput(self.handle, _path(path), input, error, _ERROR_SIZE):
            raise ValueError(_text(error))

    def protect_records(self, fd: int) -> None:
        """The file open as fd carries the --json records: a claim of it is INPUT with input -1."""
        error = ctypes.create_string_buffer(_ERROR_SIZE)
        if self._lib.DerawIoOutputClaimsProtectRecords(self.handle, fd, error, _ERROR_SIZE):
            raise ValueError(_text(error))

    def claim(self, output: Any, input: int, frame: int) -> Tuple[int, DerawIoClaim, str]:
        """(one of CLAIMED, FAILED, INPUT, TAKEN; whether the name exists and the input and frame met; the reason)."""
        error = ctypes.create_string_buffer(_ERROR_SIZE)
        claim = DerawIoClaim()
        status = self._lib.DerawIoOutputClaim(self.handle, _path(output), input, frame, ctypes.byref(claim), error,
                                              _ERROR_SIZE)
        return status, claim, _text(error) if status else ""
