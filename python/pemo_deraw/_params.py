"""Conversion parameters: the deraw tool's defaults, its JSON parameter format and its checks."""

from __future__ import annotations

import contextlib
import dataclasses
import json
import math
import operator
import os
import stat
import tempfile
from typing import Any, Dict, List, Mapping, Optional, Union

import numpy as np

from . import _io

PathLike = Union[str, "os.PathLike[str]"]

# Colour filter arrangements by name, as DERAW_PATTERN_* numbers them.
PATTERNS: Dict[str, int] = {"RGGB": 0, "GRBG": 1, "BGGR": 2, "GBRG": 3}
_PATTERN_NAMES = {v: k for k, v in PATTERNS.items()}

_INT32_MIN = -(2**31)
_INT32_MAX = 2**31 - 1
_FLOAT32_MAX = float(np.finfo(np.float32).max)

# JSON key -> Params field (and deraw() keyword).
_JSON_KEYS = {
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
_FIELD_KEYS = {v: k for k, v in _JSON_KEYS.items()}
_GAINS = ("gain_divisor", "gain_factor", "red_gain", "green_gain", "blue_gain")


def _identity() -> List[float]:
    return [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]


# ---- Argument forms --------------------------------------------------------------------------


def _int(value: Any, what: str) -> int:
    if isinstance(value, bool):
        raise ValueError("%s must be an integer, not %r" % (what, value))
    try:
        v = operator.index(value)
    except TypeError:
        raise ValueError("%s must be an integer, not %r" % (what, value)) from None
    if not _INT32_MIN <= v <= _INT32_MAX:
        raise ValueError("%s must fit in 32 bits, got %d" % (what, v))
    return v


def _number(value: Any, what: str) -> float:
    if isinstance(value, (bool, str, bytes)):
        raise ValueError("%s must be a number, not %r" % (what, value))
    try:
        return float(value)
    except (TypeError, ValueError):
        raise ValueError("%s must be a number, not %r" % (what, value)) from None


def _pattern_code(pattern: Any) -> int:
    if isinstance(pattern, str):
        code = PATTERNS.get(pattern.upper())
        if code is None:
            raise ValueError("pattern must be one of RGGB, GRBG, BGGR, GBRG, got %r" % pattern)
        return code
    try:
        code = operator.index(pattern)
    except TypeError:
        code = None
    if isinstance(pattern, bool) or code not in _PATTERN_NAMES:
        raise ValueError("pattern must be one of RGGB, GRBG, BGGR, GBRG (or 0 to 3), got %r" % (pattern,))
    return code


def _curve(curve: Any) -> np.ndarray:
    try:
        a = np.asarray(curve)
    except (TypeError, ValueError) as e:
        raise ValueError("curve must be a sequence of integers: %s" % e) from None
    if a.ndim != 1 or a.size < 1:
        raise ValueError("curve must be a non-empty sequence of integers, got shape %s" % (a.shape,))
    if a.dtype.kind not in "iu":
        raise ValueError("curve must hold integers, not %s" % a.dtype)
    if int(a.min()) < _INT32_MIN or int(a.max()) > _INT32_MAX:
        raise ValueError("curve values must fit in 32 bits")
    return np.ascontiguousarray(a, dtype=np.int32)


def _matrix(matrix: Any) -> np.ndarray:
    try:
        m = np.asarray(matrix, dtype=np.float64)
    except (TypeError, ValueError) as e:
        raise ValueError("matrix must hold 9 numbers: %s" % e) from None
    if m.shape not in ((9,), (3, 3)):
        raise ValueError("matrix must hold 9 numbers (row-major) or 3 rows of 3, got shape %s" % (m.shape,))
    return m.reshape(9)


def _float32(value: float) -> float:
    """value as the library receives it: rounded to single precision (inf beyond its range)."""
    if math.isfinite(value) and abs(value) > _FLOAT32_MAX:
        return math.copysign(math.inf, value)
    return float(np.float32(value))


# ---- The parameters --------------------------------------------------------------------------


@dataclasses.dataclass
class Params:
    """What the forward processing did to a frame, and the Bayer format wanted back.

    Each field has the deraw tool's default: the identity curve and matrix, unit gains, RGGB at
    10 bits, so Params() converts the way the tool does without a parameter file. The fields are
    the keywords of deraw(), and a Params unpacks into them: deraw(y, uv, **params) or
    deraw(y, uv, params).

    JSON: Params.load(path) / Params.from_json(text) read the tool's parameter file (keys
    "curve", "colorMatrix", "gainDivisor", "gainFactor", "redGain", "greenGain", "blueGain",
    "bayerPattern", "bitDepth" and a free "comment"; keys left out keep the defaults), and
    to_json() / save(path) write one that the tool reads back to the same values.
    """

    curve: List[int] = dataclasses.field(default_factory=lambda: [0, 1023])
    """Forward tone curve points, integers from 0 to the last point, which must be above 0."""
    matrix: List[float] = dataclasses.field(default_factory=_identity)
    """Forward 3 x 3 colour matrix, 9 numbers row-major (R, G, B rows)."""
    red_gain: float = 1.0
    green_gain: float = 1.0
    blue_gain: float = 1.0
    gain_divisor: float = 1.0
    """Each gain is divided by this when it is above 1 ..."""
    gain_factor: float = 1.0
    """... then multiplied by this."""
    pattern: str = "RGGB"
    """Colour filter arrangement: "RGGB", "GRBG", "BGGR" or "GBRG"."""
    bit_depth: int = 10
    """Bits of each output sample, 8 to 16."""

    def __post_init__(self) -> None:
        # One form for each field, so that equal parameters compare equal (pattern 3 is "GBRG",
        # a 3 x 3 array is its 9 numbers); ValueError, naming the field, for a form no check
        # could take. The values are checked by checked(), as the tool checks them.
        self.curve = [int(v) for v in _curve(self.curve)]
        self.matrix = [float(v) for v in _matrix(self.matrix)]
        for name in _GAINS:
            setattr(self, name, _number(getattr(self, name), name))
        self.pattern = _PATTERN_NAMES[_pattern_code(self.pattern)]
        self.bit_depth = _int(self.bit_depth, "bit_depth")

    # ---- ** unpacking: deraw(y, uv, **params)
    def keys(self) -> List[str]:
        return [f.name for f in dataclasses.fields(self)]

    def __getitem__(self, name: str) -> Any:
        if name not in self.keys():
            raise KeyError(name)
        return getattr(self, name)

    def replace(self, **changes: Any) -> "Params":
        """A copy with the given fields changed; None leaves a field as it is."""
        return dataclasses.replace(self, **{k: v for k, v in changes.items() if v is not None})

    # ---- JSON: read by the deraw tool's own reader (libpemo_deraw_io), with its messages
    @classmethod
    def from_json(cls, text: Union[str, bytes], source: str = "<parameters>") -> "Params":
        """Params from the text of a parameter file, read as the tool reads -p: keys left out keep
        the defaults. ValueError, with the tool's message, names source and the key at fault."""
        record = _io.CParams()
        record.parse_json(text.encode("utf-8") if isinstance(text, str) else bytes(text), source)
        return cls._from_record(record)

    @classmethod
    def from_dict(cls, data: Any, source: str = "<parameters>") -> "Params":
        """Params from the decoded JSON object of a parameter file (see from_json)."""
        try:
            text = json.dumps(data, allow_nan=False)
        except (TypeError, ValueError) as e:
            raise ValueError("%s: bad JSON: %s" % (source, e)) from None
        return cls.from_json(text, source)

    @classmethod
    def load(cls, path: PathLike) -> "Params":
        """Reads a parameter file of the deraw tool. ValueError names the file and the key."""
        path = os.fspath(path)
        with open(path, "rb") as f:
            return cls.from_json(f.read(), path)

    @classmethod
    def _from_record(cls, record: "_io.CParams") -> "Params":
        curve, matrix, gains, pattern, bit_depth = record.get()
        # Single-precision values as their shortest decimal: the number the file held.
        short = [float(str(np.float32(v))) for v in matrix + gains]
        return cls(curve=curve, matrix=short[:9], gain_divisor=short[9], gain_factor=short[10],
                   red_gain=short[11], green_gain=short[12], blue_gain=short[13],
                   pattern=_PATTERN_NAMES.get(pattern, "RGGB"), bit_depth=bit_depth)

    def to_dict(self, comment: Optional[str] = None) -> Dict[str, Any]:
        """The parameter file's JSON object, after the same checks as deraw()'s."""
        checked = self.checked()
        data: Dict[str, Any] = {}
        if comment is not None:
            data["comment"] = str(comment)
        # The values as given (not rounded to single precision), so that the file reads back to
        # this Params; the tool rounds them as the library does.
        data["curve"] = [int(v) for v in checked.curve]
        data["colorMatrix"] = [float(v) for v in _matrix(self.matrix)]
        for name in _GAINS:
            data[_FIELD_KEYS[name]] = _number(getattr(self, name), name)
        data["bayerPattern"] = _PATTERN_NAMES[checked.pattern_code]
        data["bitDepth"] = checked.bit_depth
        return data

    def to_json(self, comment: Optional[str] = None) -> str:
        """The parameter file's text (ends with a newline)."""
        return json.dumps(self.to_dict(comment), indent=2, allow_nan=False) + "\n"

    def save(self, path: PathLike, comment: Optional[str] = None, overwrite: bool = False) -> None:
        """Writes the parameter file; an existing file is kept (FileExistsError) unless overwrite.

        Written under a temporary name in the same folder and renamed into place, so the file
        at path is whole or absent; nothing is written when the checks fail.
        """
        _write_text(os.fspath(path), self.to_json(comment), overwrite)

    # ---- Checks
    def checked(self) -> "_Checked":
        """The values as the library receives them, after the deraw tool's checks.

        ValueError names the field (deraw()'s keyword) and the value refused.
        """
        return _check(self)


@dataclasses.dataclass(frozen=True)
class _Checked:
    curve: np.ndarray
    matrix: np.ndarray  # 9 float32 values as float64
    gain_divisor: float
    gain_factor: float
    red_gain: float
    green_gain: float
    blue_gain: float
    pattern_code: int
    bit_depth: int
    record: Any  # the same values as the tool's parameter record, for the writers


def _as_params(params: Any) -> "Params":
    """A Params from deraw()'s and the writers' params argument: a Params, a mapping of its fields or None."""
    if isinstance(params, Params):
        return params
    if params is None:
        return Params()
    if not isinstance(params, Mapping):
        raise TypeError("params must be a Params or a mapping of its fields, not %s%s" % (
            type(params).__name__, " (Params.load(path) reads a parameter file)" if isinstance(params, (str, os.PathLike))
            else ""))
    return Params(**params)


def _refuse(field: str, value: Any, why: str) -> None:
    raise ValueError("%s=%r refused: %s" % (field, value, why))


def _check(p: Params) -> _Checked:
    # The forms Python can be given (types, shapes, 32-bit range) are checked here; the values
    # by the tool's own checks.
    curve = _curve(p.curve)
    matrix = [_float32(v) for v in _matrix(p.matrix)]
    gains = {name: _float32(_number(getattr(p, name), name)) for name in _GAINS}
    bit_depth = _int(p.bit_depth, "bit_depth")
    pattern_code = _pattern_code(p.pattern)
    record = _io.CParams()
    record.set(curve, matrix, [gains[name] for name in _GAINS], pattern_code, bit_depth)
    refused = record.validate()
    if refused:
        key, why = refused
        if key not in _JSON_KEYS:  # a check of several fields together: the whole set is named
            raise ValueError("params refused: %s" % why)
        field = _JSON_KEYS[key]
        _refuse(field, getattr(p, field), why)
    return _Checked(curve, np.array(matrix), pattern_code=pattern_code, bit_depth=bit_depth, record=record, **gains)


def _exists(path: str) -> FileExistsError:
    return FileExistsError("%s: exists; pass overwrite=True to replace it" % path)


def _write_text(path: str, text: str, overwrite: bool) -> None:
    if not overwrite and os.path.lexists(path):
        raise _exists(path)
    folder = os.path.dirname(os.path.abspath(path))
    # The tool's temporary names: short, so that any name the folder takes can be written.
    fd, temp = tempfile.mkstemp(prefix=".deraw.", dir=folder)
    try:
        # mkstemp makes the file private: give it the mode of the file it replaces, or of a plain create.
        try:
            mode = stat.S_IMODE(os.stat(path).st_mode) if overwrite else None
        except OSError:
            mode = None
        if mode is None:
            mask = os.umask(0)
            os.umask(mask)
            mode = 0o666 & ~mask
        os.fchmod(fd, mode)
        with os.fdopen(fd, "w") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        if overwrite:
            os.replace(temp, path)
        else:
            # A hard link fails if the name appeared meanwhile: a file is never replaced.
            try:
                os.link(temp, path)
            except FileExistsError:
                raise _exists(path) from None
            except OSError:  # a file system without hard links
                if os.path.lexists(path):
                    raise _exists(path) from None
                os.replace(temp, path)
            else:
                os.unlink(temp)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temp)
        raise


# ---- The dict forms of earlier releases -----------------------------------------------------


def parse_params(data: Any, source: str = "<parameters>") -> Dict[str, Any]:
    """deraw() keywords from the decoded JSON object of a parameter file (all of them, with the
    tool's defaults for the keys left out)."""
    return dataclasses.asdict(Params.from_dict(data, source))


def load_params(path: PathLike) -> Dict[str, Any]:
    """Reads a parameter file of the deraw tool and returns deraw() keywords.

    The same as dict(Params.load(path)); keys left out keep the tool's defaults. The input depth
    is not part of the file: pass input_bits to deraw() yourself (default 10).
    """
    return dataclasses.asdict(Params.load(path))


def save_params(path: PathLike, *, comment: Optional[str] = None, overwrite: bool = False,
                **params: Any) -> None:
    """Writes deraw() keywords as a parameter file that the deraw tool reads (Params(**params).save).

    An existing file is kept (FileExistsError) unless overwrite=True.
    """
    unknown = set(params) - set(_FIELD_KEYS)
    if unknown:
        raise TypeError("save_params() got unknown keywords: %s" % ", ".join(sorted(unknown)))
    Params().replace(**params).save(path, comment=comment, overwrite=overwrite)
