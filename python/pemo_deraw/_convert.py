"""deraw(): one YUV 4:2:0 frame through DeRawProcess, after the deraw tool's checks."""

from __future__ import annotations

import ctypes
import warnings
from typing import Any, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _io, _library
from ._params import Params, _as_params, _int, _refuse, _ToolCurve

ParamsLike = Union[Params, Mapping[str, Any], None]



class ParamWarning(UserWarning):
    """A parameter the library takes but that is almost certainly a mistake (the deraw tool's
    warnings: a singular colour matrix, a falling tone curve, a curve beyond the input's range,
    a matrix under which white has no camera colour). Filter it with the warnings module."""


_INT32_MIN = -(2**31)
_INT32_MAX = 2**31 - 1


def _array(a: Any, name: str) -> np.ndarray:
    if not isinstance(a, np.ndarray):
        raise ValueError("%s must be a numpy.ndarray, not %s" % (name, type(a).__name__))
    if a.dtype != np.dtype(np.uint16):
        raise ValueError("%s must have dtype uint16 in native byte order, not %s" % (name, a.dtype.str))
    return a


def _row_stride(a: np.ndarray, name: str, row_bytes: int) -> int:
    """The row stride of a plane whose rows are packed runs of uint16 (any stride between rows)."""
    if a.size == 0:
        return row_bytes  # nothing is read or written; numpy's strides mean nothing here
    if not a.flags.aligned:
        raise ValueError("%s must be aligned to 2 bytes" % name)
    stride = a.strides[0] if a.shape[0] > 1 else row_bytes
    if not _INT32_MIN <= stride <= _INT32_MAX:
        raise ValueError("%s's row stride %d does not fit in 32 bits" % (name, stride))
    return stride


def _luma(y: Any, name: str = "y") -> Tuple[np.ndarray, int]:
    y = _array(y, name)
    if y.ndim != 2:
        raise ValueError("%s must be 2-dimensional (height, width), got %d dimensions" % (name, y.ndim))
    if y.shape[1] > 1 and y.size and y.strides[1] != 2:
        raise ValueError("%s must have contiguous rows (column stride 2 bytes), got %d" % (name, y.strides[1]))
    return y, _row_stride(y, name, 2 * y.shape[1])


def _chroma(uv: Any, height: int, width: int) -> Tuple[np.ndarray, int]:
    """uv as (ceil(H/2), ceil(W/2), 2) U, V pairs, or flat as (ceil(H/2), 2 * ceil(W/2))."""
    uv = _array(uv, "uv")
    rows, pairs = (height + 1) // 2, (width + 1) // 2
    if uv.ndim == 3:
        if uv.shape != (rows, pairs, 2):
            raise ValueError("uv must have shape %s (or %s), got %s" % ((rows, pairs, 2), (rows, 2 * pairs), uv.shape))
        if uv.size and ((pairs > 1 and uv.strides[1] != 4) or uv.strides[2] != 2):
            raise ValueError("uv must have contiguous rows (strides 4 and 2 bytes within a row), got %s"
                             % (uv.strides,))
    elif uv.ndim == 2:
        if uv.shape != (rows, 2 * pairs):
            raise ValueError("uv must have shape %s (or %s), got %s" % ((rows, pairs, 2), (rows, 2 * pairs), uv.shape))
        if uv.size and uv.strides[1] != 2:
            raise ValueError("uv must have contiguous rows (column stride 2 bytes), got %d" % uv.strides[1])
    else:
        raise ValueError("uv must be 3-dimensional %s (or 2-dimensional %s), got %d dimensions"
                         % ((rows, pairs, 2), (rows, 2 * pairs), uv.ndim))
    return uv, _row_stride(uv, "uv", 4 * pairs)


def _output(out: Any, height: int, width: int) -> Tuple[np.ndarray, int]:
    if out is None:
        out = np.empty((height, width), dtype=np.uint16)
    out, stride = _luma(out, "out")
    if out.shape != (height, width):
        raise ValueError("out must have shape %s, got %s" % ((height, width), out.shape))
    if not out.flags.writeable:
        raise ValueError("out must be writeable")
    if height > 1 and abs(stride) < 2 * width:
        raise ValueError("out's rows overlap (row stride %d bytes for %d samples)" % (stride, width))
    return out, stride


def _frame_size(height: int, width: int) -> None:
    """The tool's check of the frame size the library takes: beyond it the library refuses the
    frame with a line on standard output."""
    try:
        _io.frame_size_check(width, height)
    except ValueError as e:
        raise ValueError("y: %s" % e) from None


def _shares(a: np.ndarray, b: np.ndarray) -> bool:
    if not np.may_share_memory(a, b):
        return False
    try:
        return bool(np.shares_memory(a, b, max_work=100000))
    except np.TooHardError:
        return True  # cannot tell cheaply: refuse rather than risk it


def _range_error(planes: Sequence[Tuple[str, np.ndarray]], input_bits: int) -> ValueError:
    """The refusal of planes the I/O library found samples above input_bits in, with their counts."""
    top = (1 << input_bits) - 1
    found = []
    for name, a in planes:
        n = int(np.count_nonzero(a > top))
        if n:
            found.append("%s has %d of %d samples above %d" % (name, n, a.size, top))
    if found:
        hint = ("; P010 words hold their 10 bits in the high bits: shift them down (y >> 6, uv >> 6)"
                if input_bits == 10 else "")
        return ValueError("%s, the largest value of input_bits=%d%s; check_range=False passes such samples to "
                          "the library as they are" % (", ".join(found), input_bits, hint))
    return ValueError("samples above %d, the largest value of input_bits=%d" % (top, input_bits))


_SCALARS = (int, float, str, np.integer, np.floating)
# The last parameters deraw() checked, by their values: a loop over frames with the same
# parameters checks them once, not once a frame (about 35 microseconds a call).
_last_checked: Optional[Tuple[Any, Any]] = None


def _params_key(params: Any, overrides: Tuple[Any, ...]) -> Any:
    """The values deraw()'s parameters come from, or None when they cannot be compared cheaply
    (a mapping, an array given as curve or matrix)."""
    # With their types: 12 and 12.0, or 1 and True, compare equal but are not checked alike.
    if not all(v is None or isinstance(v, _SCALARS) for v in overrides):
        return None
    typed = tuple((type(v), v) for v in overrides)
    if params is None:
        return (None, typed)
    if type(params) is not Params:
        return None
    fields = (params.red_gain, params.green_gain, params.blue_gain, params.gain_divisor, params.gain_factor,
              params.pattern, params.bit_depth)
    if not isinstance(params.curve, list) or not isinstance(params.matrix, list) or \
            not all(isinstance(v, _SCALARS) for v in fields):
        return None
    # The fields as they are now: a Params may have been changed since the last call.
    return (tuple((type(v), v) for v in params.curve), tuple((type(v), v) for v in params.matrix),
            tuple((type(v), v) for v in fields), typed)


def _checked(params: Any, curve: Any, matrix: Any, overrides: Tuple[Any, ...]) -> Any:
    global _last_checked
    key = _params_key(params, overrides) if curve is None and matrix is None else None
    last = _last_checked
    if key is not None and last is not None:
        try:
            if last[0] == key:
                return last[1]
        except (TypeError, ValueError):  # values whose comparison is not a truth value
            pass
    red_gain, green_gain, blue_gain, gain_divisor, gain_factor, pattern, bit_depth = overrides
    p = _as_params(params).replace(curve=curve, matrix=matrix, red_gain=red_gain, green_gain=green_gain,
                                   blue_gain=blue_gain, gain_divisor=gain_divisor, gain_factor=gain_factor,
                                   pattern=pattern, bit_depth=bit_depth).checked()
    if key is not None:
        _last_checked = (key, p)
    return p


def _curve_given(params: Any, curve: Any) -> bool:
    """Whether the caller gave a curve: curve=, or one in params (a Params' own, a mapping's "curve")."""
    if curve is not None:
        return not isinstance(curve, _ToolCurve)
    if isinstance(params, Params):
        return params.curve_given
    return isinstance(params, Mapping) and "curve" in params and not isinstance(params["curve"], _ToolCurve)


def _frame_curve(frame: Any, params: Any, curve: Any) -> Any:
    """The curve a frame is de-rawed with: the caller's when given, else the frame's own (a video's
    or picture's transfer undone, as the tool does); ValueError for a frame whose transfer is not
    undone without one (PQ, HLG)."""
    if frame is None or _curve_given(params, curve):
        return curve
    if getattr(frame, "curve", None) is not None:
        return frame.curve
    if getattr(frame, "curve_refusal", None):
        raise ValueError("%s (curve=, or a Params' curve)" % frame.curve_refusal)
    return curve


def _u16_ptr(a: np.ndarray) -> Any:
    return ctypes.cast(ctypes.c_void_p(a.ctypes.data), _library._u16_p)


def deraw(
    y: Any,
    uv: Any = None,
    params: ParamsLike = None,
    *,
    input_bits: Optional[int] = None,
    curve: Optional[npt.ArrayLike] = None,
    matrix: Optional[npt.ArrayLike] = None,
    red_gain: Optional[float] = None,
    green_gain: Optional[float] = None,
    blue_gain: Optional[float] = None,
    gain_divisor: Optional[float] = None,
    gain_factor: Optional[float] = None,
    pattern: Union[str, int, None] = None,
    bit_depth: Optional[int] = None,
    out: Optional[np.ndarray] = None,
    check_range: bool = True,
) -> np.ndarray:
    """Turns a YUV 4:2:0 frame back into a Bayer mosaic: a uint16 (height, width) array.

    y: luma, uint16 (height, width), values in the low input_bits bits (default 10); or a Frame of
    read_frames (deraw(frame), deraw(frame, params)), whose planes, depth and, for a video or
    picture, own tone curve (its transfer undone, Frame.curve) are taken: the curve unless one is
    given (curve=, or the params' own), as the tool takes it unless --curve or a parameter file's
    "curve" is given. A frame whose transfer is not undone without one (PQ, HLG) needs one.
    uv: the interleaved U, V plane, uint16 (ceil(height / 2), ceil(width / 2), 2), or the same
    samples flat as (ceil(height / 2), 2 * ceil(width / 2)). Rows must be packed; the row stride
    is free (views of larger arrays, rows stored bottom-up).

    params: a Params (or a mapping of its fields) for the conversion; each keyword given here
    overrides its field, as the tool's flags override its parameter file. Every one defaults to
    the deraw tool's default (identity curve [0, 1023] and matrix, gains 1, "RGGB", 10 bits):
    curve, the forward tone curve (integers 0 to the last point); matrix, the forward colour
    matrix (9 numbers row-major or 3 x 3); red_gain, green_gain, blue_gain, gain_divisor,
    gain_factor (positive); pattern ("RGGB", "GRBG", "BGGR", "GBRG" or 0 to 3); bit_depth
    (bits of each output sample, 8 to 16).

    out: an optional uint16 (height, width) array to write into (its rows may be padded), which
    must not share memory with y or uv; it is returned.

    check_range: samples above the largest input_bits-bit value are refused (P010 words passed
    unshifted are the usual cause); False passes them to the library, whose result for them is
    defined but not a meaningful picture.

    Raises ValueError, naming the argument, for everything the deraw tool refuses and for arrays
    of the wrong kind, before the library runs, and warns (ParamWarning) of what the tool warns
    of; DeRawError when the library itself refuses the frame (no memory). The GIL is released
    during the conversion.
    """
    frame = None
    if isinstance(y, tuple) and hasattr(y, "input_bits"):  # a Frame
        frame = y
        if uv is not None:
            if params is not None or not isinstance(uv, (Params, Mapping)):
                raise TypeError("deraw(frame, params): a Frame holds its planes, so its second argument is the params")
            params = uv
        y, uv = frame
        if input_bits is None:
            input_bits = frame.input_bits
    elif uv is None:
        raise TypeError("deraw() needs y and uv, or a Frame of read_frames")
    if input_bits is None:
        input_bits = 10
    curve = _frame_curve(frame, params, curve)
    y, y_stride = _luma(y)
    height, width = y.shape
    if height == 0 or width == 0:
        raise ValueError("y is empty (shape %s): a frame needs at least one row and one column" % (y.shape,))
    _int(height, "height")
    _int(width, "width")
    _frame_size(height, width)
    uv, uv_stride = _chroma(uv, height, width)
    out, out_stride = _output(out, height, width)
    for name, a in (("y", y), ("uv", uv)):
        if _shares(out, a):
            raise ValueError("out shares memory with %s: the library writes output rows before it has read "
                             "every input row; pass a separate array" % name)

    bits = _int(input_bits, "input_bits")
    lowest, highest = _io.input_bits_range()
    if not lowest <= bits <= highest:
        _refuse("input_bits", input_bits, "the input must hold %d to %d bits" % (lowest, highest))
    p = _checked(params, curve, matrix, (red_gain, green_gain, blue_gain, gain_divisor, gain_factor, pattern, bit_depth))
    # A video's or picture's depth is the source's, as the tool takes it: its curve's scale is no
    # mistake of the caller's.
    media = frame is not None and frame.format == "media"
    for sentence in p.record.warnings(0 if media else bits):
        warnings.warn(sentence, ParamWarning, stacklevel=2)
    yuv_frame = _library.DeRawYuvFrame()
    yuv_frame.yPlane = _u16_ptr(y)
    yuv_frame.uvPlane = _u16_ptr(uv)
    yuv_frame.yStride = y_stride
    yuv_frame.uvStride = uv_stride

    bayer_frame = _library.DeRawBayerFrame()
    bayer_frame.width = width
    bayer_frame.height = height
    bayer_frame.rowStride = out_stride
    bayer_frame.pixels = _u16_ptr(out)
    bayer_frame.bitDepth = p.bit_depth
    bayer_frame.bayerPattern = p.pattern_code

    color_matrix = _library.DeRawColorMatrix()
    color_matrix.m[:] = [float(v) for v in p.matrix]

    args = (
        ctypes.byref(yuv_frame),
        ctypes.byref(bayer_frame),
        bits,
        p.curve.ctypes.data_as(ctypes.POINTER(ctypes.c_int32)),
        p.curve.size,
        ctypes.byref(color_matrix),
        p.gain_divisor,
        p.gain_factor,
        p.red_gain,
        p.green_gain,
        p.blue_gain,
    )
    if check_range and bits < 16:
        # The I/O library checks every sample before the library sees one (out untouched if refused).
        above, result = ctypes.c_int32(), ctypes.c_int32()
        if _io.io_library().DerawIoProcessChecked(*args, ctypes.byref(above), ctypes.byref(result)):
            raise _range_error((("y", y), ("uv", uv)), bits)
        status = result.value
    else:
        status = _library.library().DeRawProcess(*args)
    # y, uv, out and p.curve are referenced above, so they outlive the call.
    if status != _library.DERAW_OK:
        raise _library.DeRawError(status, "%d x %d frame, every argument accepted by the binding" % (height, width))
    return out
