"""pemo_deraw.sensor gives the C++ sensor stage's bytes (tools/sensor/tests pin the same values)."""

import math

import numpy as np
import pytest

from pemo_deraw import sensor

import numpy_sensor  # the independent transcription of the stage


def fnv1a(a):
    h = 1469598103934665603
    for x in a.ravel().tolist():
        h = ((h ^ (x & 0xFF)) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
        h = ((h ^ (x >> 8)) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return h


def test_philox_published_answer():
    w = numpy_sensor.philox4x32([0x243F6A88], 0x85A308D3, 0x13198A2E, 0x03707344, 0x299F31D0A4093822)
    assert [int(x[0]) for x in w] == [0xD16CFE09, 0x94FDCCEB, 0x5001E420, 0x24126EA1]


def test_noisy_frame_is_the_stages_bytes():
    # The frame of the C++ test SameNoiseWhateverTheThreadsAndTheMachine (more rows than one band).
    w, h = 1001, 301
    i = np.arange(w * h, dtype=np.uint64)
    base = ((i * np.uint64(2654435761)) % np.uint64(4096)).astype(np.uint16).reshape(h, w)
    out = sensor.apply_sensor(base, bit_depth=12, pattern="BGGR", black_level=[200, 210, 220, 230],
                              shot_noise=3e-3, read_noise=1e-5, seed=0x0123456789ABCDEF, frame=41)
    assert fnv1a(out) == 0x4D5E66B03153CF9F
    assert not np.array_equal(out, sensor.apply_sensor(base, bit_depth=12, pattern="BGGR",
                                                        black_level=[200, 210, 220, 230], shot_noise=3e-3,
                                                        read_noise=1e-5, seed=0x0123456789ABCDEF, frame=42))


@pytest.mark.parametrize("depth,black,v,want", [
    (10, 64, 0, 64), (10, 64, 1023, 1023), (10, 64, 1, 65), (10, 64, 512, 544), (10, 64, 2000, 1023),
    (12, 256, 2048, 2176), (16, 4096, 32768, 34816), (8, 16, 8, 23), (8, 16, 9, 24),
])
def test_pedestal_rounds_exactly(depth, black, v, want):
    out = sensor.apply_sensor(np.full((2, 3), v, dtype=np.uint16), bit_depth=depth, black_level=black)
    assert (out == want).all()


def test_black_levels_by_colour_and_in_place():
    m = np.zeros((2, 2), dtype=np.uint16)
    assert sensor.black_by_position([10, 20, 30, 40], "GBRG") == (30, 40, 10, 20)
    assert sensor.black_by_position([10, 20, 40], "RGGB") == (10, 20, 20, 40)
    r = sensor.apply_sensor(m, bit_depth=12, pattern="GBRG", black_level=[10, 20, 30, 40], out=m)
    assert r is m and m.tolist() == [[30, 40], [10, 20]]


def test_iso_sets_the_noise():
    assert sensor.noise_for_iso(1600) == pytest.approx((1.6e-3, 2.56e-6))
    flat = np.full((64, 64), 1000, dtype=np.uint16)
    a = sensor.apply_sensor(flat, bit_depth=12, iso=1600, seed=3)
    b = sensor.apply_sensor(flat, bit_depth=12, shot_noise=1.6e-3, read_noise=2.56e-6, seed=3)
    assert np.array_equal(a, b) and a.std() > 5


def camera_by_numpy(seed, frame):
    """An independent check only: random_params.h's families transcribed here, from the same
    Philox words; the package itself takes the camera from the tool's code (sample_camera)."""
    u = []
    for b in range(3):
        w = numpy_sensor.philox4x32([b], 1, frame & 0xFFFFFFFF, frame >> 32, seed)  # stream 1: the camera's
        u += [float(int(x[0]) >> 8) * 2.0**-24 for x in w]
    f32 = np.float32
    m, k = [0.0] * 9, 0
    for r in range(3):
        row_sum = 0.0
        for c in range(3):
            if c != r:
                m[3 * r + c] = float(f32(-0.6 + 0.7 * u[k]))
                row_sum += m[3 * r + c]
                k += 1
        m[4 * r] = float(f32(1.0 - row_sum))
    a = 0.1 + 0.9 * u[8]
    curve = [int(math.floor(1023.0 * ((1.0 + a) * (i / 32.0) / ((i / 32.0) + a)) + 0.5)) for i in range(33)]
    iso = 100.0 * 2.0 ** math.floor(7.0 * u[9]) * (1.0 + u[10])
    g = iso / 100.0
    return {"colorMatrix": m, "redGain": float(f32(1.4 + 1.2 * u[6])), "greenGain": 1.0,
            "blueGain": float(f32(1.2 + 1.2 * u[7])), "toneCurveA": a, "curve": curve, "iso": iso,
            "shotNoise": 1e-4 * g, "readNoise": 1e-8 * (g * g)}


def test_camera_sample_is_the_tools():
    s = sensor.sample_camera(1, 0)
    assert s["curve"][:4] == [0, 64, 124, 180] and s["curve"][-1] == 1023
    assert s["colorMatrix"][0] == 1.7471559 and s["redGain"] == 1.51679754  # as the tool's records write them
    assert s["iso"] == 10487.352752685547 and s["readNoise"] == 0.00010998456775926112
    for seed, frame in ((1, 0), (7, 3), (2**64 - 1, 2**40 + 5)):
        got, want = sensor.sample_camera(seed, frame), camera_by_numpy(seed, frame)
        assert (got["seed"], got["frame"]) == (seed, frame)
        for key in ("colorMatrix", "redGain", "greenGain", "blueGain"):  # single precision, 9 digits
            assert np.array_equal(np.float32(got[key]), np.float32(want[key])), (seed, frame, key)
        assert all(got[key] == want[key] for key in ("toneCurveA", "curve", "iso", "shotNoise", "readNoise"))


@pytest.mark.parametrize("kwargs,match", [
    (dict(bit_depth=17), "bit_depth"),
    (dict(bit_depth=10, black_level=1023), "black_level"),
    (dict(bit_depth=10, black_level=[1, 2]), "black_level"),
    (dict(bit_depth=10, shot_noise=-1.0), "shot_noise"),
    (dict(bit_depth=10, pattern="RGBG"), "pattern"),
    (dict(bit_depth=10, iso=0), "iso"),
])
def test_refusals_name_the_argument(kwargs, match):
    with pytest.raises(ValueError, match=match):
        sensor.apply_sensor(np.zeros((2, 2), dtype=np.uint16), **kwargs)


def test_numpy_and_the_library_give_the_same_bytes():
    # Random frames of every depth and arrangement, odd sizes, a padded row stride.
    rng = np.random.default_rng(16)
    for trial in range(24):
        h, w = int(rng.integers(1, 40)), int(rng.integers(1, 300))
        bits = int(rng.choice([8, 10, 12, 14, 16]))
        a = np.minimum(rng.integers(0, (1 << bits) + 64, (h, w + 3)), 65535).astype(np.uint16)[:, :w]
        kw = dict(bit_depth=bits, pattern=numpy_sensor._PATTERNS[trial % 4],
                  black_level=[int(x) for x in rng.integers(0, (1 << bits) // 8, 4)],
                  shot_noise=float(rng.uniform(0, 0.05)), read_noise=float(rng.uniform(0, 1e-3)) * (trial % 3 != 0),
                  seed=int(rng.integers(0, 2**63)), frame=int(rng.integers(0, 2**40)))
        want = numpy_sensor.apply_sensor(a, **kw)
        out = a.copy(order="C")
        got = sensor.apply_sensor(out, out=out, **kw)
        assert np.array_equal(got, want), (trial, kw)
        padded = np.zeros((h, w + 5), np.uint16)[:, :w]
        assert np.array_equal(sensor.apply_sensor(a, out=padded, **kw), want)


@pytest.mark.parametrize("bits", range(1, 8))
def test_the_stage_below_eight_bits_is_the_transcriptions(bits):
    # Depths the tool's parameters do not take but the stage does: the package calls the stage.
    rng = np.random.default_rng(bits)
    a = rng.integers(0, (1 << bits) + 2, (7, 13)).astype(np.uint16)
    for kw in (dict(black_level=0, shot_noise=0.02, read_noise=1e-3), dict(black_level=[0, ((1 << bits) - 1) // 2, 0, 0])):
        kw = dict(bit_depth=bits, pattern="GRBG", seed=5, frame=bits, **kw)
        assert np.array_equal(sensor.apply_sensor(a, **kw), numpy_sensor.apply_sensor(a, **kw)), kw
