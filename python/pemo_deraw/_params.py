"""Conversion parameters: the deraw tool's defaults, its JSON parameter format and its checks."""

from __future__ import annotations

import dataclasses
import functools
import json
import math
import operator
import os
from typing import Any, Dict, Iterator, List, Mapping, Optional, Union

import numpy as np

from . import _io

PathLike = Union[str, "os.PathLike[str]"]



class _Patterns(Mapping):
    """Colour filter arrangements by name, as DERAW_PATTERN_* numbers them: the tool's names,
    asked of libpemo_deraw_io when first used."""

    def _names(self) -> Dict[str, int]:
        return {name: code for code, name in enumerate(_io.pattern_names())}

    def __getitem__(self, name: str) -> int:
        return self._names()[name]

    def __iter__(self) -> Iterator[str]:
        return iter(self._names())

    def __len__(self) -> int:
        return len(self._names())

    def __repr__(self) -> str:
        return repr(self._names())


PATTERNS: Mapping[str, int] = _Patterns()


def _pattern_name(code: int) -> Optional[str]:
    names = _io.pattern_names()
    return names[code] if 0 <= code < len(names) else None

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


class _ToolCurve(list):
    """The tool's default curve, not given: in its place a video's or picture's own transfer is
    undone (Frame.curve), as the tool does when neither --curve nor a parameter file's "curve" is
    given."""


@functools.lru_cache(maxsize=None)
def _tool_defaults() -> Dict[str, Any]:
    """The fields of the tool's default parameters, as its own record holds them."""
    return _fields_of(_io.CParams())


def _default(name: str) -> Any:
    def value() -> Any:
        v = _tool_defaults()[name]
        return type(v)(v) if isinstance(v, list) else v

    return dataclasses.field(default_factory=value)


def _fields_of(record: "_io.CParams") -> Dict[str, Any]:
    curve, matrix, gains, pattern, bit_depth = record.get()
    # Single-precision values as their shortest decimal: the number the file held.
    short = [float(str(np.float32(v))) for v in matrix + gains]
    return dict(curve=curve if record.curve_given() else _ToolCurve(curve), matrix=short[:9], gain_divisor=short[9], gain_factor=short[10], red_gain=short[11],
                green_gain=short[12], blue_gain=short[13], pattern=_pattern_name(pattern) or _pattern_name(0),
                bit_depth=bit_depth)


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
        names = _io.pattern_names()
        code = names.index(pattern.upper()) if pattern.upper() in names else None
        if code is None:
            raise ValueError("pattern must be one of RGGB, GRBG, BGGR, GBRG, got %r" % pattern)
        return code
    try:
        code = operator.index(pattern)
    except TypeError:
        code = None
    if isinstance(pattern, bool) or code is None or _pattern_name(code) is None:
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

    curve: List[int] = _default("curve")
    """Forward tone curve points, integers from 0 to the last point, which must be above 0."""
    matrix: List[float] = _default("matrix")
    """Forward 3 x 3 colour matrix, 9 numbers row-major (R, G, B rows)."""
    red_gain: float = _default("red_gain")
    green_gain: float = _default("green_gain")
    blue_gain: float = _default("blue_gain")
    gain_divisor: float = _default("gain_divisor")
    """Each gain is divided by this when it is above 1 ..."""
    gain_factor: float = _default("gain_factor")
    """... then multiplied by this."""
    pattern: str = _default("pattern")
    """Colour filter arrangement: "RGGB", "GRBG", "BGGR" or "GBRG"."""
    bit_depth: int = _default("bit_depth")
    """Bits of each output sample, 8 to 16."""

    def __post_init__(self) -> None:
        # One form for each field, so that equal parameters compare equal (pattern 3 is "GBRG",
        # a 3 x 3 array is its 9 numbers); ValueError, naming the field, for a form no check
        # could take. The values are checked by checked(), as the tool checks them.
        given = not isinstance(self.curve, _ToolCurve)
        self.curve = [int(v) for v in _curve(self.curve)]
        if not given:
            self.curve = _ToolCurve(self.curve)
        self.matrix = [float(v) for v in _matrix(self.matrix)]
        for name in _GAINS:
            setattr(self, name, _number(getattr(self, name), name))
        self.pattern = _pattern_name(_pattern_code(self.pattern))
        self.bit_depth = _int(self.bit_depth, "bit_depth")

    @property
    def curve_given(self) -> bool:
        """False for the tool's default curve (not given): then a video's or picture's frame is
        de-rawed with its own transfer undone (Frame.curve), as the tool does."""
        return not isinstance(self.curve, _ToolCurve)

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
        return cls(**_fields_of(record))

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
        data["bayerPattern"] = _pattern_name(checked.pattern_code)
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


def _write_text(path: str, text: str, overwrite: bool) -> None:
    _io.write_file(path, text.encode("utf-8"), overwrite)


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
