"""numpy binding of libpemo_deRaw: turns a 16-bit YUV 4:2:0 frame back into a Bayer mosaic.

    import pemo_deraw
    mosaic = pemo_deraw.deraw(y, uv, input_bits=10, **pemo_deraw.load_params("frame.json"))

The shared library is looked for, in this order: the file named by the environment variable
PEMO_DERAW_LIBRARY; libpemo_deRaw.so in this package's folder or in the folder that holds it;
the dynamic loader's search path. It is loaded on first use, so the parameter helpers work
without it.

ctypes releases the GIL for the length of each library call, so several threads can convert
frames at the same time.
"""

import ctypes
import json
import operator
import os
import threading
from collections import namedtuple

import numpy as np

__all__ = [
    "DeRawError",
    "VersionInfo",
    "PATTERNS",
    "deraw",
    "version",
    "version_info",
    "load_params",
    "save_params",
    "library_path",
]

LIBRARY_NAME = "libpemo_deRaw.so"
LIBRARY_ENV = "PEMO_DERAW_LIBRARY"

DERAW_OK = 0
DERAW_ERR_REFUSED = 3
DERAW_ERR_NO_MEMORY = 5

# Colour filter arrangements by name, as DERAW_PATTERN_* numbers them.
PATTERNS = {"RGGB": 0, "GRBG": 1, "BGGR": 2, "GBRG": 3}

_STATUS_NAMES = {
    DERAW_ERR_REFUSED: ("DERAW_ERR_REFUSED", "bad arguments, empty frame, or no working memory"),
    DERAW_ERR_NO_MEMORY: ("DERAW_ERR_NO_MEMORY", "no scratch memory for the tone tables"),
}

_INT32_MIN = -(2**31)
_INT32_MAX = 2**31 - 1


class DeRawError(RuntimeError):
    """DeRawProcess refused a frame; .status holds the library's status code."""

    def __init__(self, status):
        self.status = status
        name, meaning = _STATUS_NAMES.get(status, ("unknown status", "not a documented status"))
        super().__init__("DeRawProcess returned %d (%s: %s)" % (status, name, meaning))


# ---- Records, laid out at the offsets of pemodeRaw.h (64-bit builds) -------------------------

_u16_p = ctypes.POINTER(ctypes.c_uint16)


class DeRawYuvFrame(ctypes.Structure):
    _fields_ = [
        ("reserved0", ctypes.c_uint8 * 16),
        ("yPlane", _u16_p),
        ("uvPlane", _u16_p),
        ("reserved1", ctypes.c_uint8 * 16),
        ("yStride", ctypes.c_int32),
        ("uvStride", ctypes.c_int32),
    ]


class DeRawBayerFrame(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int32),
        ("height", ctypes.c_int32),
        ("rowStride", ctypes.c_int32),
        ("reserved0", ctypes.c_uint8 * 44),
        ("pixels", _u16_p),
        ("reserved1", ctypes.c_uint8 * 40),
        ("bitDepth", ctypes.c_int32),
        ("bayerPattern", ctypes.c_int32),
    ]


class DeRawColorMatrix(ctypes.Structure):
    _fields_ = [("m", ctypes.c_float * 9)]


class DeRawVersionInfo(ctypes.Structure):
    _fields_ = [
        ("info", ctypes.c_int32 * 4),
        ("versionText", ctypes.c_char_p),
        ("buildStamp", ctypes.c_char_p),
    ]


VersionInfo = namedtuple("VersionInfo", ["info", "text", "build_stamp"])


# ---- Loading -------------------------------------------------------------------------------

_lib = None
_lib_path = None
_lib_lock = threading.Lock()


def _candidates():
    explicit = os.environ.get(LIBRARY_ENV)
    if explicit:
        # Named on purpose: no quiet fallback to some other copy.
        return [explicit], True
    here = os.path.dirname(os.path.abspath(__file__))
    return [
        os.path.join(here, LIBRARY_NAME),
        os.path.join(os.path.dirname(here), LIBRARY_NAME),
        LIBRARY_NAME,  # bare name: the loader's own search path
    ], False


def _bind(lib):
    lib.DeRawProcess.restype = ctypes.c_int32
    lib.DeRawProcess.argtypes = [
        ctypes.POINTER(DeRawYuvFrame),
        ctypes.POINTER(DeRawBayerFrame),
        ctypes.c_int32,
        ctypes.POINTER(ctypes.c_int32),
        ctypes.c_int32,
        ctypes.POINTER(DeRawColorMatrix),
        ctypes.c_float,
        ctypes.c_float,
        ctypes.c_float,
        ctypes.c_float,
        ctypes.c_float,
    ]
    lib.pemodeRawGetVersion.restype = DeRawVersionInfo
    lib.pemodeRawGetVersion.argtypes = []


def _library():
    global _lib, _lib_path
    if _lib is not None:
        return _lib
    with _lib_lock:
        if _lib is not None:
            return _lib
        if ctypes.sizeof(ctypes.c_void_p) != 8:
            raise OSError("libpemo_deRaw's records are laid out for 64-bit processes only")
        candidates, explicit = _candidates()
        errors = []
        for path in candidates:
            if os.sep in path and not os.path.exists(path) and not explicit:
                continue
            try:
                # CDLL (not PyDLL): the GIL is released during every call.
                lib = ctypes.CDLL(path)
            except OSError as e:
                errors.append("%s: %s" % (path, e))
                continue
            _bind(lib)
            _lib, _lib_path = lib, path
            return lib
        hint = "set %s to the library's path" % LIBRARY_ENV
        raise OSError("cannot load %s (%s); tried: %s" % (LIBRARY_NAME, hint, "; ".join(errors)))


def library_path():
    """The path (or bare name) that the library was loaded from, loading it if needed."""
    _library()
    return _lib_path


def version_info():
    """The library's version record: info (1, 0, 0, 0), text and build stamp."""
    v = _library().pemodeRawGetVersion()
    return VersionInfo(tuple(v.info), v.versionText.decode("ascii"), v.buildStamp.decode("ascii"))


def version():
    """The library's version text, "libpemo_deRaw 1.0.0.2"."""
    return version_info().text


# ---- Argument checks -----------------------------------------------------------------------


def _int32(value, what):
    try:
        v = operator.index(value)
    except TypeError:
        raise ValueError("%s must be an integer, not %r" % (what, value)) from None
    if isinstance(value, bool):
        raise ValueError("%s must be an integer, not %r" % (what, value))
    if not _INT32_MIN <= v <= _INT32_MAX:
        raise ValueError("%s must fit in 32 bits, got %d" % (what, v))
    return v


def _float(value, what):
    if isinstance(value, bool):
        raise ValueError("%s must be a number, not %r" % (what, value))
    try:
        return float(value)
    except (TypeError, ValueError):
        raise ValueError("%s must be a number, not %r" % (what, value)) from None


def _pattern(pattern):
    if isinstance(pattern, str):
        code = PATTERNS.get(pattern.upper())
        if code is None:
            raise ValueError("pattern must be one of RGGB, GRBG, BGGR, GBRG, got %r" % pattern)
        return code
    try:
        code = operator.index(pattern)
    except TypeError:
        code = None
    if isinstance(pattern, bool) or code not in PATTERNS.values():
        raise ValueError("pattern must be one of RGGB, GRBG, BGGR, GBRG (or 0 to 3), got %r" % (pattern,))
    return code


def _plane(a, name, shape=None, writeable=False):
    """Checks a uint16 plane whose rows are packed (any row stride) and returns its row stride."""
    if not isinstance(a, np.ndarray):
        raise ValueError("%s must be a numpy.ndarray, not %s" % (name, type(a).__name__))
    if a.dtype != np.dtype(np.uint16):
        raise ValueError("%s must have dtype uint16 in native byte order, not %s" % (name, a.dtype.str))
    if a.ndim != 2:
        raise ValueError("%s must be 2-dimensional, got %d dimensions" % (name, a.ndim))
    if shape is not None and a.shape != shape:
        raise ValueError("%s must have shape %s, got %s" % (name, shape, a.shape))
    if a.size == 0:
        return 2 * a.shape[1]  # nothing is read or written; numpy's strides mean nothing here
    if a.shape[1] > 1 and a.strides[1] != 2:
        raise ValueError("%s must have contiguous rows (column stride 2 bytes), got %d" % (name, a.strides[1]))
    if not a.flags.aligned:
        raise ValueError("%s must be aligned to 2 bytes" % name)
    row_stride = a.strides[0] if a.shape[0] > 1 else 2 * a.shape[1]
    if not _INT32_MIN <= row_stride <= _INT32_MAX:
        raise ValueError("%s's row stride %d does not fit in 32 bits" % (name, row_stride))
    if writeable:
        if not a.flags.writeable:
            raise ValueError("%s must be writeable" % name)
        if a.shape[0] > 1 and abs(row_stride) < 2 * a.shape[1]:
            raise ValueError("%s's rows overlap (row stride %d bytes for %d samples)" % (name, row_stride, a.shape[1]))
    return row_stride


def _u16_ptr(a):
    return ctypes.cast(ctypes.c_void_p(a.ctypes.data), _u16_p)


# ---- Conversion ----------------------------------------------------------------------------


def deraw(
    y,
    uv,
    *,
    input_bits,
    curve,
    matrix,
    red_gain,
    green_gain,
    blue_gain,
    gain_divisor=1.0,
    gain_factor=1.0,
    bit_depth=10,
    pattern="RGGB",
    out=None,
):
    """Turns a YUV 4:2:0 frame back into a Bayer mosaic and returns it (uint16, height x width).

    y: luma, uint16, height x width. uv: interleaved U, V, uint16, ceil(height / 2) rows of
    width rounded up to even samples. Rows must be packed; the row stride is free (views of
    larger arrays are fine). curve: the forward tone curve (integers); matrix: the forward
    colour matrix, 9 numbers row-major or 3 x 3. pattern: "RGGB", "GRBG", "BGGR" or "GBRG".
    out: optional uint16 height x width array to write into (its rows may be padded); it is
    returned. Raises ValueError for arrays or arguments of the wrong kind (before the library
    runs) and DeRawError when the library refuses the frame (out is then untouched).
    """
    y_stride = _plane(y, "y")
    height, width = y.shape
    uv_stride = _plane(uv, "uv", ((height + 1) // 2, (width + 1) // 2 * 2))
    if out is None:
        out = np.empty((height, width), dtype=np.uint16)
    out_stride = _plane(out, "out", (height, width), writeable=True)
    _int32(height, "height")
    _int32(width, "width")

    try:
        curve_array = np.asarray(curve)
    except (TypeError, ValueError) as e:
        raise ValueError("curve must be a sequence of integers: %s" % e) from None
    if curve_array.ndim != 1 or curve_array.size < 1:
        raise ValueError("curve must be a non-empty sequence of integers, got shape %s" % (curve_array.shape,))
    if curve_array.dtype.kind not in "iu":
        raise ValueError("curve must hold integers, not %s" % curve_array.dtype)
    if curve_array.min() < _INT32_MIN or curve_array.max() > _INT32_MAX:
        raise ValueError("curve values must fit in 32 bits")
    curve_array = np.ascontiguousarray(curve_array, dtype=np.int32)
    _int32(curve_array.size, "number of curve points")

    try:
        matrix_array = np.asarray(matrix, dtype=np.float64)
    except (TypeError, ValueError) as e:
        raise ValueError("matrix must hold 9 numbers: %s" % e) from None
    if matrix_array.shape not in ((9,), (3, 3)):
        raise ValueError("matrix must hold 9 numbers (row-major) or 3 rows of 3, got shape %s" % (matrix_array.shape,))

    yuv_frame = DeRawYuvFrame()
    yuv_frame.yPlane = _u16_ptr(y)
    yuv_frame.uvPlane = _u16_ptr(uv)
    yuv_frame.yStride = y_stride
    yuv_frame.uvStride = uv_stride

    bayer_frame = DeRawBayerFrame()
    bayer_frame.width = width
    bayer_frame.height = height
    bayer_frame.rowStride = out_stride
    bayer_frame.pixels = _u16_ptr(out)
    bayer_frame.bitDepth = _int32(bit_depth, "bit_depth")
    bayer_frame.bayerPattern = _pattern(pattern)

    color_matrix = DeRawColorMatrix()
    # Each entry rounded to single precision, as a C caller's float would be.
    color_matrix.m[:] = [float(v) for v in matrix_array.reshape(9)]

    scalars = (
        _int32(input_bits, "input_bits"),
        _float(gain_divisor, "gain_divisor"),
        _float(gain_factor, "gain_factor"),
        _float(red_gain, "red_gain"),
        _float(green_gain, "green_gain"),
        _float(blue_gain, "blue_gain"),
    )
    status = _library().DeRawProcess(
        ctypes.byref(yuv_frame),
        ctypes.byref(bayer_frame),
        scalars[0],
        curve_array.ctypes.data_as(ctypes.POINTER(ctypes.c_int32)),
        curve_array.size,
        ctypes.byref(color_matrix),
        *scalars[1:],
    )
    # y, uv, out and curve_array are referenced above, so they outlive the call.
    if status != DERAW_OK:
        raise DeRawError(status)
    return out


# ---- Parameter files (the deraw tool's JSON format) ------------------------------------------

# JSON key -> deraw() keyword.
_PARAM_KEYS = {
    "curve": "curve",
    "colorMatrix": "matrix",
    "gainDivisor": "gain_divisor",
    "gainFactor": "gain_factor",
    "redGain": "red_gain",
    "greenGain": "green_gain",
    "blueGain": "blue_gain",
    "bayerPattern": "pattern",
    "bitDepth": "bit_depth",
}


def _defaults():
    # The tool's defaults: identity curve and matrix, unit gains, RGGB at 10 bits.
    return {
        "curve": [0, 1023],
        "matrix": [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0],
        "gain_divisor": 1.0,
        "gain_factor": 1.0,
        "red_gain": 1.0,
        "green_gain": 1.0,
        "blue_gain": 1.0,
        "pattern": "RGGB",
        "bit_depth": 10,
    }


def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def _is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def parse_params(data, source="<parameters>"):
    """Parameters from the decoded JSON object of a parameter file, as deraw() keywords."""

    def fail(what):
        raise ValueError("%s: %s" % (source, what))

    if not isinstance(data, dict):
        fail("bad JSON: the top level must be an object")
    for key in data:
        if key not in _PARAM_KEYS and key != "comment":
            fail('unknown key "%s"' % key)
    params = _defaults()

    if "curve" in data:
        c = data["curve"]
        if not isinstance(c, list) or not c:
            fail('"curve" must be a non-empty array of integers')
        for i, v in enumerate(c):
            if not _is_int(v):
                fail('"curve"[%d] must be an integer' % i)
            if not _INT32_MIN <= v <= _INT32_MAX:
                fail('"curve"[%d] is out of range' % i)
        params["curve"] = list(c)
    if "colorMatrix" in data:
        m = data["colorMatrix"]
        flat = []
        if isinstance(m, list) and len(m) == 3 and isinstance(m[0], list):
            for row in m:
                if not isinstance(row, list) or len(row) != 3:
                    fail('"colorMatrix" rows must hold 3 numbers')
                flat.extend(row)
        elif isinstance(m, list):
            flat = list(m)
        if len(flat) != 9:
            fail('"colorMatrix" must hold 9 numbers (row-major) or 3 rows of 3')
        if not all(_is_number(v) for v in flat):
            fail('"colorMatrix" must hold numbers only')
        params["matrix"] = [float(v) for v in flat]
    for key in ("gainDivisor", "gainFactor", "redGain", "greenGain", "blueGain"):
        if key in data:
            if not _is_number(data[key]):
                fail('"%s" must be a number' % key)
            params[_PARAM_KEYS[key]] = float(data[key])
    if "bayerPattern" in data:
        p = data["bayerPattern"]
        if not isinstance(p, str):
            fail('"bayerPattern" must be one of RGGB, GRBG, BGGR, GBRG')
        if p.upper() not in PATTERNS:
            fail('unknown bayerPattern "%s" (use RGGB, GRBG, BGGR or GBRG)' % p)
        params["pattern"] = p.upper()
    if "bitDepth" in data:
        b = data["bitDepth"]
        if not _is_int(b):
            fail('"bitDepth" must be an integer')
        if not _INT32_MIN <= b <= _INT32_MAX:
            fail('"bitDepth" is out of range')
        params["bit_depth"] = b
    return params


def load_params(path):
    """Reads a parameter file of the deraw tool and returns deraw() keywords.

    Keys: "curve", "colorMatrix" (9 numbers row-major or 3 rows of 3), "gainDivisor",
    "gainFactor", "redGain", "greenGain", "blueGain", "bayerPattern" ("RGGB", "GRBG", "BGGR",
    "GBRG"), "bitDepth" and a free "comment"; keys left out keep the tool's defaults. The input
    depth is not part of the file: pass input_bits to deraw() yourself.
    """
    path = os.fspath(path)
    def no_constant(name):
        # NaN and Infinity are not JSON; the tool's reader refuses them too.
        raise ValueError("%s: bad JSON: %s is not a number in JSON" % (path, name))

    try:
        with open(path, "rb") as f:
            data = json.load(f, parse_constant=no_constant)
    except json.JSONDecodeError as e:
        raise ValueError("%s: bad JSON: %s" % (path, e)) from None
    return parse_params(data, path)


def save_params(path, *, curve, matrix, red_gain, green_gain, blue_gain, gain_divisor=1.0,
                gain_factor=1.0, bit_depth=10, pattern="RGGB", comment=None):
    """Writes deraw() keywords as a parameter file that the deraw tool reads."""
    code = _pattern(pattern)
    m = np.asarray(matrix, dtype=np.float64)
    if m.shape not in ((9,), (3, 3)):
        raise ValueError("matrix must hold 9 numbers (row-major) or 3 rows of 3")
    data = {}
    if comment is not None:
        data["comment"] = str(comment)
    data["curve"] = [_int32(v, "curve value") for v in curve]
    data["colorMatrix"] = [float(v) for v in m.reshape(9)]
    data["gainDivisor"] = _float(gain_divisor, "gain_divisor")
    data["gainFactor"] = _float(gain_factor, "gain_factor")
    data["redGain"] = _float(red_gain, "red_gain")
    data["greenGain"] = _float(green_gain, "green_gain")
    data["blueGain"] = _float(blue_gain, "blue_gain")
    data["bayerPattern"] = [k for k, v in PATTERNS.items() if v == code][0]
    data["bitDepth"] = _int32(bit_depth, "bit_depth")
    # The same checks as on reading, so a written file always reads back; nothing is written
    # when they fail.
    parse_params(data, os.fspath(path))
    text = json.dumps(data, indent=2, allow_nan=False) + "\n"
    with open(path, "w") as f:
        f.write(text)
