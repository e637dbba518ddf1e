"""Sensor realism in numpy, sample for sample the deraw tool's stage (tools/sensor/).

    from pemo_deraw import sensor
    noisy = sensor.apply_sensor(mosaic, bit_depth=12, black_level=256, iso=1600, seed=7, frame=0)
    camera = sensor.sample_camera(seed=7, frame=0)      # the --random-params draw of a frame

apply_sensor adds what a sensor adds to the library's noise-free mosaic: a black-level pedestal
(black + v (white - top) / white, white = 2^bit_depth - 1, top the largest of the black levels,
so that a DNG reader's scaling by 1 / (white - top) gives every colour back alike), Gaussian shot
and read noise of variance shot x + read (x = v / white, both in units of white - top: the DNG
NoiseProfile model) and clipping to [0, white]. The noise is a function of (seed, frame, pixel) alone, drawn
from Philox4x32-10; every step is the same IEEE single-precision operation as in the C++ stage,
so the two give the same bytes (sensor_realism.h in the tool's sources is the definition).
noise_for_iso and sample_camera are the tool's own code, reached through libpemo_deraw_io.
"""

from __future__ import annotations

import json
from typing import Dict, Optional, Sequence, Tuple, Union

import numpy as np

__all__ = ["apply_sensor", "noise_for_iso", "sample_camera", "black_by_position", "philox4x32"]

_F = np.float32
_U64 = np.uint64
_MASK = 0xFFFFFFFF
_M0, _M1, _W0, _W1 = 0xD2511F53, 0xCD9E8D57, 0x9E3779B9, 0xBB67AE85
_STREAM_NOISE = 0

_LOG_P = [_F(c) for c in (7.0376836292e-2, -1.1514610310e-1, 1.1676998740e-1, -1.2420140846e-1,
                          1.4249322787e-1, -1.6668057665e-1, 2.0000714765e-1, -2.4999993993e-1,
                          3.3333331174e-1)]
_SIN_P = [_F(c) for c in (-1.9515295891e-4, 8.3321608736e-3, -1.6666654611e-1)]
_COS_P = [_F(c) for c in (2.443315711809948e-5, -1.388731625493765e-3, 4.166664568298827e-2)]
_QUARTER_STEP = _F(float.fromhex("0x1.921fb6p-24"))
_PATTERNS = ("RGGB", "GRBG", "BGGR", "GBRG")
# Colour (R, Gr, Gb, B) at each position of the 2 x 2 tile, per pattern.
_COLOUR_AT = ((0, 1, 2, 3), (1, 0, 3, 2), (3, 2, 1, 0), (2, 3, 0, 1))
_ROWS_PER_BAND = 256  # bounds the temporaries; the rule is per sample, so bands change nothing


def philox4x32(c0, c1: int, c2: int, c3: int, seed: int):
    """Philox4x32-10 of counters (c0 an array, c1 to c3 numbers) under the 64-bit key seed."""
    k0, k1 = seed & _MASK, (seed >> 32) & _MASK
    c0 = np.asarray(c0, dtype=_U64)
    zero = np.zeros_like(c0)
    c1, c2, c3 = zero + _U64(c1), zero + _U64(c2), zero + _U64(c3)
    for r in range(10):
        if r:
            k0, k1 = (k0 + _W0) & _MASK, (k1 + _W1) & _MASK
        p0, p1 = _U64(_M0) * c0, _U64(_M1) * c2
        c0, c1, c2, c3 = ((p1 >> _U64(32)) ^ c1 ^ _U64(k0), p1 & _U64(_MASK),
                          (p0 >> _U64(32)) ^ c3 ^ _U64(k1), p0 & _U64(_MASK))
    return [c.astype(np.uint32) for c in (c0, c1, c2, c3)]


def noise_for_iso(iso: float) -> Tuple[float, float]:
    """(shot, read) of the tool's --noise-iso ISO (gain g = iso / 100: shot 1e-4 g, read 1e-8 g^2),
    computed by the tool's own code. ValueError for an ISO it refuses (not above 0, above 1e6)."""
    from . import _io

    model, _ = _io.sensor_frame(_io.CParams(), 0, noise_iso=iso)
    return model.shotNoise, model.readNoise


def _blacks(black_level: Union[int, Sequence[int]]) -> Tuple[int, int, int, int]:
    """One value, three (R, G, B) or four (R, Gr, Gb, B), as the tool's --black-level."""
    if isinstance(black_level, (int, np.integer)):
        return (int(black_level),) * 4
    b = [int(v) for v in black_level]
    if len(b) == 1:
        return (b[0],) * 4
    if len(b) == 3:
        return b[0], b[1], b[1], b[2]
    if len(b) == 4:
        return b[0], b[1], b[2], b[3]
    raise ValueError("black_level: give 1, 3 (R, G, B) or 4 (R, Gr, Gb, B) values, not %d" % len(b))


def black_by_position(black_level, pattern: str = "RGGB") -> Tuple[int, int, int, int]:
    """The black level at each position of the 2 x 2 tile (DNG BlackLevel order)."""
    b = _blacks(black_level)
    return tuple(b[c] for c in _COLOUR_AT[_pattern_index(pattern)])


def _pattern_index(pattern: str) -> int:
    try:
        return _PATTERNS.index(pattern.upper())
    except (AttributeError, ValueError):
        raise ValueError("pattern: one of RGGB, GRBG, BGGR, GBRG, not %r" % (pattern,)) from None


def _radius(u1):
    x = ((u1 >> np.uint32(2)) + np.uint32(1)).astype(np.int32).astype(_F)
    bits = x.view(np.uint32)
    e = (bits >> np.uint32(23)).astype(np.int32) - 127
    m = ((bits & np.uint32(0x7FFFFF)) | np.uint32(0x3F800000)).view(_F)
    big = m > _F(1.41421356)
    m = np.where(big, m * _F(0.5), m)
    e = e + big
    f = m - _F(1)
    E = (e - 30).astype(_F)
    z = f * f
    p = np.full_like(f, _LOG_P[0])
    for c in _LOG_P[1:]:
        p = p * f + c
    y = (f * z) * p
    y = y + E * _F(-2.12194440e-4)
    y = y - _F(0.5) * z
    ln = f + y
    ln = ln + E * _F(0.693359375)
    s = _F(-2) * ln
    return np.sqrt(np.where(s > 0, s, _F(0)))


def _angle(u2):
    q = u2 >> np.uint32(30)
    a = (u2 >> np.uint32(6)) & np.uint32(0xFFFFFF)
    fold = a > 0x800000
    b = np.where(fold, np.uint32(0x1000000) - a, a)
    x = b.astype(np.int32).astype(_F) * _QUARTER_STEP
    z = x * x
    sp = (_SIN_P[0] * z + _SIN_P[1]) * z + _SIN_P[2]
    s = ((sp * z) * x) + x
    cp = (_COS_P[0] * z + _COS_P[1]) * z + _COS_P[2]
    c = (((cp * z) * z) - _F(0.5) * z) + _F(1)
    sq, cq = np.where(fold, c, s), np.where(fold, s, c)
    odd = (q & np.uint32(1)) == 1
    cr, sr = np.where(odd, sq, cq), np.where(odd, cq, sq)
    return (np.where(((q + np.uint32(1)) >> np.uint32(1)) & np.uint32(1) == 1, -cr, cr),
            np.where((q >> np.uint32(1)) == 1, -sr, sr))


def apply_sensor(mosaic: np.ndarray, *, bit_depth: int, pattern: str = "RGGB",
                 black_level: Union[int, Sequence[int]] = 0, shot_noise: float = 0.0,
                 read_noise: float = 0.0, iso: Optional[float] = None, seed: int = 0, frame: int = 0,
                 out: Optional[np.ndarray] = None, engine: str = "auto") -> np.ndarray:
    """The sensor stage on a uint16 (height, width) mosaic; iso sets shot and read noise.

    engine: "library" runs the tool's own stage (libpemo_deraw_io, about a hundred times faster),
    "numpy" this module's transcription of it; "auto" (the default) the library when it loads.
    Both give the same bytes.
    """
    a = np.asarray(mosaic)
    if a.dtype != np.uint16 or a.ndim != 2:
        raise ValueError("mosaic: a uint16 (height, width) array, not %s %s" % (a.dtype, a.shape))
    if not 1 <= bit_depth <= 16:
        raise ValueError("bit_depth: 1 to 16, not %r" % (bit_depth,))
    white = (1 << bit_depth) - 1
    if iso is not None:
        if not iso > 0:
            raise ValueError("iso: above 0, not %r" % (iso,))
        shot_noise, read_noise = noise_for_iso(iso)
    for name, v in (("shot_noise", shot_noise), ("read_noise", read_noise)):
        if not 0.0 <= v <= 1.0:
            raise ValueError("%s: 0 to 1 (variance in units of the white level), not %r" % (name, v))
    black = black_by_position(black_level, pattern)
    for b in black:
        if not 0 <= b < white:
            raise ValueError("black_level: 0 to %d (below the white level %d), not %d" % (white - 1, white, b))
    if not 0 <= seed < 2**64 or not 0 <= frame < 2**64:
        raise ValueError("seed and frame: 0 to 2^64 - 1")
    if out is None:
        result = a.copy()
    else:
        if out.dtype != np.uint16 or out.shape != a.shape:
            raise ValueError("out: a uint16 array of the mosaic's shape %s" % (a.shape,))
        if out is not a:
            out[...] = a
        result = out
    height, width = a.shape
    noise = shot_noise > 0 or read_noise > 0
    if not noise and not any(black):
        return result
    if engine not in ("auto", "library", "numpy"):
        raise ValueError("engine: auto, library or numpy, not %r" % (engine,))
    if engine != "numpy" and bit_depth >= 8 and result.strides[1] == 2:
        try:
            from . import _io
            from ._params import Params

            record = Params(bit_depth=bit_depth, pattern=pattern).checked().record
            sensor = _io.sensor_struct(_blacks(black_level), shot_noise, read_noise, seed, frame)
            _io.sensor_apply(result, result.strides[0], record, sensor)
            return result
        except OSError:  # no library to load
            if engine == "library":
                raise
    B = np.array(black, dtype=np.float64)
    R = float(white - max(black))  # every colour's range: as a DNG reader scales them
    black_int = np.array(black, dtype=np.int64)
    consts = [np.full(4, R / white).astype(_F), B.astype(_F), np.full(4, R * R * shot_noise / white).astype(_F),
              np.full(4, R * R * read_noise).astype(_F)]
    cols = np.arange(width, dtype=_U64)
    for r0 in range(0, height, _ROWS_PER_BAND):
        r1 = min(height, r0 + _ROWS_PER_BAND)
        rows = np.arange(r0, r1, dtype=_U64)[:, None]
        pos = ((rows & _U64(1)) << _U64(1) | (cols[None, :] & _U64(1))).astype(np.intp)
        v = np.minimum(result[r0:r1].astype(np.int64), white)
        if not noise:
            # Nearest integer of B + v R / W, in exact integers (W is odd: no ties).
            num = black_int[pos] * white + v * (white - max(black))
            result[r0:r1] = ((2 * num + white) // (2 * white)).astype(np.uint16)
            continue
        n = rows * _U64(width) + cols[None, :]
        block = (n // _U64(32)) * _U64(8) + n % _U64(8)
        quarter = ((n % _U64(32)) // _U64(8)).astype(np.intp)
        w = philox4x32(block, _STREAM_NOISE, frame & _MASK, frame >> 32, seed)
        u1 = np.where(quarter < 2, w[0], w[2])
        u2 = np.where(quarter < 2, w[1], w[3])
        radius = _radius(u1)
        c, s = _angle(u2)
        z = np.where(quarter % 2 == 0, radius * c, radius * s)
        fv = v.astype(_F)
        mean = fv * consts[0][pos] + consts[1][pos]
        sd = np.sqrt(fv * consts[2][pos] + consts[3][pos])
        t = np.clip(mean + sd * z, _F(-65536), _F(65536))
        y = np.floor(t + _F(0.5)).astype(np.int64)
        result[r0:r1] = np.clip(y, 0, white).astype(np.uint16)
    return result


def sample_camera(seed: int, frame: int) -> Dict[str, object]:
    """The camera that --random-params SEED draws for a frame (random_params.h has the families),
    drawn by the tool's own code: the "camera" of its records, with its numbers as the tool writes
    them (matrix and gains are single-precision values to 9 digits: np.float32(v) is exact)."""
    from . import _io

    _, record = _io.sensor_frame(_io.CParams(), frame, random_params=_io._whole(seed, "seed", 0, 2**64))
    return json.loads(record)["camera"]
