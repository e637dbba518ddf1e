"""The sensor stage transcribed in numpy from its definition (tools/sensor/sensor_realism.h), as
an independent check of the tool's stage that pemo_deraw.sensor calls: Philox4x32-10, the
Box-Muller pair in single precision, the pedestal in exact integers and the CFA positions, each
written here again. Only the tests use it.
"""

from __future__ import annotations

from typing import Sequence, Tuple, Union

import numpy as np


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
                 read_noise: float = 0.0, seed: int = 0, frame: int = 0) -> np.ndarray:
    """The sensor stage on a copy of a uint16 (height, width) mosaic."""
    a = np.asarray(mosaic)
    assert a.dtype == np.uint16 and a.ndim == 2 and 1 <= bit_depth <= 16
    white = (1 << bit_depth) - 1
    black = black_by_position(black_level, pattern)
    assert all(0 <= b < white for b in black) and 0 <= shot_noise <= 1 and 0 <= read_noise <= 1
    result = a.copy()
    height, width = a.shape
    noise = shot_noise > 0 or read_noise > 0
    if not noise and not any(black):
        return result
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
