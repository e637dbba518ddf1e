"""The deraw tool's sensor stage (tools/sensor/), reached through libpemo_deraw_io.

    from pemo_deraw import sensor
    noisy = sensor.apply_sensor(mosaic, bit_depth=12, black_level=256, iso=1600, seed=7, frame=0)
    camera = sensor.sample_camera(seed=7, frame=0)      # the --random-params draw of a frame

apply_sensor adds what a sensor adds to the library's noise-free mosaic: a black-level pedestal
(black + v (white - top) / white, white = 2^bit_depth - 1, top the largest of the black levels,
so that a DNG reader's scaling by 1 / (white - top) gives every colour back alike), Gaussian shot
and read noise of variance shot x + read (x = v / white, both in units of white - top: the DNG
NoiseProfile model) and clipping to [0, white]. The noise is a function of (seed, frame, pixel)
alone. Every value is the tool's: its checks, its model from the flags' values, its stage, so
the bytes are those deraw writes with --black-level, --shot-noise, --read-noise and --seed.
"""

from __future__ import annotations

import json
from typing import Dict, Optional, Sequence, Tuple, Union

import numpy as np

__all__ = ["apply_sensor", "noise_for_iso", "sample_camera", "black_by_position"]

# The C interface's keys of the settings at fault, as apply_sensor's arguments.
_ARGUMENTS = {"blackLevel": "black_level", "noiseIso": "iso", "shotNoise": "shot_noise", "readNoise": "read_noise",
              "bitDepth": "bit_depth"}


def noise_for_iso(iso: float) -> Tuple[float, float]:
    """(shot, read) of the tool's --noise-iso ISO (gain g = iso / 100: shot 1e-4 g, read 1e-8 g^2),
    computed by the tool's own code. ValueError for an ISO it refuses (not above 0, above 1e6)."""
    from . import _io

    model, _ = _io.sensor_frame(_io.CParams(), 0, noise_iso=iso)
    return model.shotNoise, model.readNoise


def black_by_position(black_level: Union[int, Sequence[int]], pattern: str = "RGGB") -> Tuple[int, int, int, int]:
    """The black level at each position of the 2 x 2 tile (DNG BlackLevel order): one value, three
    (R, G, B) or four (R, Gr, Gb, B), as the tool's --black-level; what its stage puts on a zero
    tile."""
    tile = apply_sensor(np.zeros((2, 2), dtype=np.uint16), bit_depth=16, pattern=pattern, black_level=black_level)
    return tuple(int(v) for v in tile.ravel())


def _model(bit_depth: int, pattern: str, black_level: Union[int, Sequence[int]], shot_noise: float,
           read_noise: float, iso: Optional[float], seed: int, frame: int) -> Tuple[object, object]:
    """The tool's parameter record and sensor model for the arguments, after its checks."""
    from . import _io
    from ._params import _int, _pattern_code

    pattern_code = _pattern_code(pattern)
    bit_depth = _int(bit_depth, "bit_depth")
    params = _io.CParams()
    curve, matrix, gains, _, _ = params.get()
    params.set(np.array(curve), matrix, gains, pattern_code, bit_depth)
    noise = {"noise_iso": iso} if iso is not None else {}
    for name, value in (("shot_noise", shot_noise), ("read_noise", read_noise)):
        if value is not None:
            try:
                noise[name] = float(value)
            except (TypeError, ValueError):
                raise ValueError("%s must be a number, not %r" % (name, value)) from None
    blacks = [black_level] if isinstance(black_level, (int, np.integer)) else list(black_level)
    refused = _io.sensor_check(params, bit_depth, black_level=blacks, seed=seed, **noise)
    if refused:
        key, why = refused
        name = _ARGUMENTS.get(key, key)
        value = {"black_level": black_level, "iso": iso, "shot_noise": shot_noise, "read_noise": read_noise,
                 "bit_depth": bit_depth}.get(name)
        raise ValueError("%s=%r refused: %s" % (name, value, why))
    model, _ = _io.sensor_frame(params, frame, black_level=blacks, seed=seed, **noise)
    return params, model


def apply_sensor(mosaic: np.ndarray, *, bit_depth: int, pattern: str = "RGGB",
                 black_level: Union[int, Sequence[int]] = 0, shot_noise: float = 0.0,
                 read_noise: float = 0.0, iso: Optional[float] = None, seed: int = 0, frame: int = 0,
                 out: Optional[np.ndarray] = None) -> np.ndarray:
    """The tool's sensor stage on a uint16 (height, width) mosaic; iso sets shot and read noise
    (as --noise-iso). The result goes to out (the mosaic itself is allowed) or a new array.
    ValueError names the argument refused."""
    from . import _io

    a = np.asarray(mosaic)
    if a.dtype != np.uint16 or a.ndim != 2:
        raise ValueError("mosaic: a uint16 (height, width) array, not %s %s" % (a.dtype, a.shape))
    if not 0 <= seed < 2**64 or not 0 <= frame < 2**64:
        raise ValueError("seed and frame: 0 to 2^64 - 1")
    # iso gives both terms: shot_noise and read_noise are then not used.
    noise = (None, None) if iso is not None else (shot_noise, read_noise)
    params, model = _model(bit_depth, pattern, black_level, *noise, iso, seed, frame)
    if out is None:
        result = a.copy()
    else:
        if out.dtype != np.uint16 or out.shape != a.shape:
            raise ValueError("out: a uint16 array of the mosaic's shape %s" % (a.shape,))
        if out is not a:
            out[...] = a
        result = out
    # The stage takes whole rows of contiguous samples; any other layout goes through a copy.
    work = result if result.strides[1] == 2 and result.strides[0] % 2 == 0 else np.ascontiguousarray(result)
    _io.sensor_apply(work, work.strides[0], params, model)
    if work is not result:
        result[...] = work
    return result


def sample_camera(seed: int, frame: int) -> Dict[str, object]:
    """The camera that --random-params SEED draws for a frame (random_params.h has the families),
    drawn by the tool's own code: the "camera" of its records, with its numbers as the tool writes
    them (matrix and gains are single-precision values to 9 digits: np.float32(v) is exact)."""
    from . import _io

    _, record = _io.sensor_frame(_io.CParams(), frame, random_params=_io._whole(seed, "seed", 0, 2**64))
    return json.loads(record)["camera"]
