"""Frames through the binding: hand-worked values, the C interface's own result, layouts of the
caller's arrays, errors and threads."""
import ctypes
import re
import threading

import numpy as np
import pytest

import pemo_deraw
from conftest import flat_frame, random_frame

IDENTITY = [1, 0, 0, 0, 1, 0, 0, 0, 1]
NEUTRAL = dict(curve=[0, 1023], matrix=IDENTITY, red_gain=1.0, green_gain=1.0, blue_gain=1.0)

# Y 600, U 700, V 400 at 10 bits gives (R, G, B) = (442, 615, 934); with the identity curve and
# matrix those are the mosaic's red, green and blue samples.
R, G, B = 442, 615, 934


def mosaic_2x2(pattern, r=R, g=G, b=B):
    rows = {"RGGB": [[r, g], [g, b]], "GRBG": [[g, r], [b, g]], "BGGR": [[b, g], [g, r]],
            "GBRG": [[g, b], [r, g]]}
    return np.array(rows[pattern], dtype=np.uint16)


def test_record_layout_matches_header():
    P = pemo_deraw._library
    offsets = [
        (P.DeRawYuvFrame, "yPlane", 16), (P.DeRawYuvFrame, "uvPlane", 24),
        (P.DeRawYuvFrame, "yStride", 48), (P.DeRawYuvFrame, "uvStride", 52),
        (P.DeRawBayerFrame, "width", 0), (P.DeRawBayerFrame, "height", 4),
        (P.DeRawBayerFrame, "rowStride", 8), (P.DeRawBayerFrame, "pixels", 56),
        (P.DeRawBayerFrame, "bitDepth", 104), (P.DeRawBayerFrame, "bayerPattern", 108),
        (P.DeRawVersionInfo, "versionText", 16), (P.DeRawVersionInfo, "buildStamp", 24),
    ]
    for record, field, offset in offsets:
        assert getattr(record, field).offset == offset, (record.__name__, field)
    sizes = {P.DeRawYuvFrame: 56, P.DeRawBayerFrame: 112, P.DeRawColorMatrix: 36, P.DeRawVersionInfo: 32}
    for record, size in sizes.items():
        assert ctypes.sizeof(record) == size, record.__name__


def test_version():
    info = pemo_deraw.version_info()
    assert pemo_deraw.version() == "libpemo_deRaw 1.0.0.2"
    assert info.info == (1, 0, 0, 0)
    assert re.fullmatch(r"[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4},[0-2][0-9]:[0-5][0-9]:[0-6][0-9]", info.build_stamp)


@pytest.mark.parametrize("input_bits, yuv, bit_depth, expected", [
    (10, (512, 512, 512), 10, (512, 512, 512)),
    (10, (512, 512, 512), 12, (2048, 2048, 2048)),
    (10, (600, 700, 400), 10, (R, G, B)),
    (10, (100, 512, 300), 10, (0, 251, 100)),  # red limited at 0
    (10, (1023, 1023, 1023), 10, (1023, 480, 1023)),
    (8, (255, 128, 128), 10, (1022, 1022, 1022)),  # the single-precision scale lies below 1023/255
    (8, (200, 100, 150), 10, (922, 774, 601)),
    (16, (32768, 32768, 32768), 10, (511, 511, 511)),
    (16, (65535, 32768, 32768), 10, (1023, 1023, 1023)),
])
def test_flat_frames(input_bits, yuv, bit_depth, expected):
    y, uv = flat_frame(2, 2, *yuv)
    out = pemo_deraw.deraw(y, uv, input_bits=input_bits, bit_depth=bit_depth, **NEUTRAL)
    assert out.dtype == np.uint16 and out.shape == (2, 2)
    np.testing.assert_array_equal(out, mosaic_2x2("RGGB", *expected))


@pytest.mark.parametrize("pattern, name", [
    ("RGGB", "RGGB"), ("GRBG", "GRBG"), ("BGGR", "BGGR"), ("GBRG", "GBRG"),
    ("bggr", "BGGR"), (0, "RGGB"), (1, "GRBG"), (2, "BGGR"), (3, "GBRG"),
])
def test_patterns(pattern, name):
    y, uv = flat_frame(2, 2, 600, 700, 400)
    out = pemo_deraw.deraw(y, uv, input_bits=10, pattern=pattern, **NEUTRAL)
    np.testing.assert_array_equal(out, mosaic_2x2(name))


@pytest.mark.parametrize("gains, expected", [
    # Each keyword must reach its own parameter: a swap moves a quotient to another site.
    (dict(red_gain=2.0), (221, G, B)),
    (dict(green_gain=5.0), (R, 123, B)),
    (dict(blue_gain=2.0), (R, G, 467)),
    (dict(gain_factor=2.0), (221, 307, 467)),
    (dict(gain_divisor=2.0, red_gain=4.0, green_gain=2.0, blue_gain=2.0), (221, G, B)),
    (dict(gain_divisor=0.5, red_gain=2.0), (221, G, B)),  # a divisor not above 1 divides nothing
])
def test_gains(gains, expected):
    y, uv = flat_frame(2, 2, 600, 700, 400)
    args = dict(NEUTRAL, **gains)
    out = pemo_deraw.deraw(y, uv, input_bits=10, **args)
    np.testing.assert_array_equal(out, mosaic_2x2("RGGB", *expected))


@pytest.mark.parametrize("matrix, expected", [
    ([2, 0, 0, 0, 4, 0, 0, 0, 8], (221, 153, 116)),
    ([[2, 0, 0], [0, 4, 0], [0, 0, 8]], (221, 153, 116)),
    # Row-major: the forward green takes in red, so the inverse subtracts it at green sites.
    ([1, 0, 0, 1, 1, 0, 0, 0, 1], (R, G - R, B)),
    (np.array([[1, 0, 0], [1, 1, 0], [0, 0, 1]], dtype=np.float32), (R, G - R, B)),
])
@pytest.mark.filterwarnings("ignore::pemo_deraw.ParamWarning")  # white has no camera colour
def test_matrix(matrix, expected):
    y, uv = flat_frame(2, 2, 600, 700, 400)
    out = pemo_deraw.deraw(y, uv, input_bits=10, **dict(NEUTRAL, matrix=matrix))
    np.testing.assert_array_equal(out, mosaic_2x2("RGGB", *expected))


def test_curve_is_inverted():
    # Curve {0, 800, 1023}: its inverse maps 400 to 256 and 800 to 512.
    for luma, linear in ((400, 256), (800, 512)):
        y, uv = flat_frame(2, 2, luma, 512, 512)
        out = pemo_deraw.deraw(y, uv, input_bits=10, **dict(NEUTRAL, curve=[0, 800, 1023]))
        np.testing.assert_array_equal(out, np.full((2, 2), linear, dtype=np.uint16))


# Parameter sets for the comparison with the C interface.
SAMPLE = dict(curve=[0, 284, 398, 481, 549, 608, 661, 709, 752, 793, 831, 867, 901, 934, 965, 994, 1023],
              matrix=[1.6, -0.4, -0.2, -0.3, 1.5, -0.2, 0.0, -0.5, 1.5], red_gain=1.9, green_gain=1.0,
              blue_gain=1.6)
C_CASES = [
    (48, 64, 10, dict(SAMPLE, bit_depth=12, pattern="RGGB")),
    (23, 37, 10, dict(SAMPLE, bit_depth=10, pattern="GRBG", gain_divisor=1.7, gain_factor=1.3)),
    (17, 9, 8, dict(SAMPLE, bit_depth=8, pattern="BGGR")),
    (9, 17, 16, dict(SAMPLE, bit_depth=16, pattern="GBRG", curve=[0, 512, 1023, 1023])),
    (1, 1, 10, dict(SAMPLE, bit_depth=14, pattern="RGGB", curve=[100, 1023])),
    (3, 2, 12, dict(NEUTRAL, matrix=[0.0] * 9, bit_depth=12)),
]


@pytest.mark.filterwarnings("ignore::pemo_deraw.ParamWarning")  # the singular matrix
@pytest.mark.parametrize("height, width, input_bits, params", C_CASES)
def test_equals_c_interface(run_c, height, width, input_bits, params):
    rng = np.random.default_rng(20251 + height * 1000 + width)
    y, uv = random_frame(rng, height, width, input_bits)
    status, expected = run_c(y, uv, input_bits=input_bits, **params)
    assert status == 0
    out = pemo_deraw.deraw(y, uv, input_bits=input_bits, **params)
    assert out.tobytes() == expected.tobytes()


def padded(a, pad_rows=0, pad_cols=3, fill=0):
    """a as a row-strided view into a larger array, with a canary fill around it."""
    big = np.full((a.shape[0] + 2 * pad_rows, a.shape[1] + pad_cols), fill, dtype=np.uint16)
    view = big[pad_rows:pad_rows + a.shape[0], :a.shape[1]]
    view[...] = a
    return big, view


def test_row_strided_views_and_padded_output(run_c):
    rng = np.random.default_rng(7)
    height, width = 15, 21
    y, uv = random_frame(rng, height, width, 10)
    _, expected = run_c(y, uv, input_bits=10, **dict(SAMPLE, bit_depth=12))
    _, y_view = padded(y, pad_cols=5)
    _, uv_view = padded(uv, pad_cols=1)
    big, out_view = padded(np.zeros((height, width), dtype=np.uint16), pad_rows=1, pad_cols=3, fill=0xA5A5)
    before = big.copy()
    result = pemo_deraw.deraw(y_view, uv_view, input_bits=10, out=out_view, **dict(SAMPLE, bit_depth=12))
    assert result is out_view
    np.testing.assert_array_equal(out_view, expected)
    # Padding columns and the rows above and below keep their canary.
    outside = np.ones(big.shape, dtype=bool)
    outside[1:1 + height, :width] = False
    np.testing.assert_array_equal(big[outside], before[outside])


def test_flipped_input_view(run_c):
    rng = np.random.default_rng(11)
    y, uv = random_frame(rng, 6, 8, 10)
    _, expected = run_c(y, uv, input_bits=10, **SAMPLE)
    y_flipped = np.ascontiguousarray(y[::-1])[::-1]  # same values, negative row stride
    assert y_flipped.strides[0] < 0
    np.testing.assert_array_equal(pemo_deraw.deraw(y_flipped, uv, input_bits=10, **SAMPLE), expected)


@pytest.fixture
def no_library(monkeypatch):
    """Fails the test if the library is reached: the checks must come first."""

    def refuse():
        raise AssertionError("the library was called")

    pemo_deraw._io.io_library()  # the tool's checks run in its I/O library, loaded beside the library
    monkeypatch.setattr(pemo_deraw._library, "library", refuse)


def _cases_for_value_errors():
    y, uv = flat_frame(4, 6, 512, 512, 512)
    odd_y, odd_uv = flat_frame(3, 5, 512, 512, 512)
    misaligned = np.frombuffer(bytearray(2 * 24 + 1), dtype=np.uint16, offset=1, count=24).reshape(4, 6)
    readonly = np.zeros((4, 6), dtype=np.uint16)
    readonly.flags.writeable = False
    overlapping = np.lib.stride_tricks.as_strided(np.zeros(40, dtype=np.uint16), (4, 6), (4, 2))
    wide = np.zeros((4, 12), dtype=np.uint16)
    return [
        ("y float", dict(y=y.astype(np.float32)), "y must have dtype uint16"),
        ("y big-endian", dict(y=y.astype(">u2")), "native byte order"),
        ("y 3-D", dict(y=y[None]), "2-dimensional"),
        ("y list", dict(y=y.tolist()), "numpy.ndarray"),
        ("y column-strided", dict(y=wide[:, ::2]), "contiguous rows"),
        ("y misaligned", dict(y=misaligned), "aligned"),
        ("uv int16", dict(uv=uv.astype(np.int16)), "uv must have dtype uint16"),
        ("uv rows rounded down", dict(y=odd_y, uv=odd_uv[:1]), r"uv must have shape \(2, 3, 2\) \(or \(2, 6\)\)"),
        ("uv odd width", dict(y=odd_y, uv=odd_uv[:, :5]), r"uv must have shape \(2, 3, 2\)"),
        ("uv pairs apart", dict(uv=np.zeros((2, 3, 4), dtype=np.uint16)[:, :, :2]), "contiguous rows"),
        ("uv column-strided", dict(uv=np.zeros((2, 12), dtype=np.uint16)[:, ::2]), "contiguous rows"),
        ("out shape", dict(out=np.zeros((4, 5), dtype=np.uint16)), r"out must have shape \(4, 6\)"),
        ("out dtype", dict(out=np.zeros((4, 6), dtype=np.int32)), "out must have dtype uint16"),
        ("out read-only", dict(out=readonly), "writeable"),
        ("out column-strided", dict(out=wide[:, ::2]), "contiguous rows"),
        ("out rows overlap", dict(out=overlapping), "overlap"),
        ("curve empty", dict(curve=[]), "non-empty"),
        ("curve floats", dict(curve=[0.0, 1023.0]), "integers"),
        ("curve 2-D", dict(curve=[[0, 1023]]), "non-empty sequence"),
        ("curve beyond 32 bits", dict(curve=[0, 2**31]), "32 bits"),
        ("matrix of 8", dict(matrix=[1] * 8), "9 numbers"),
        ("matrix text", dict(matrix=["a"] * 9), "9 numbers"),
        ("pattern name", dict(pattern="RGBG"), "pattern must be one of"),
        ("pattern number", dict(pattern=4), "pattern must be one of"),
        ("input_bits float", dict(input_bits=10.0), "input_bits must be an integer"),
        ("bit_depth bool", dict(bit_depth=True), "bit_depth must be an integer"),
        ("bit_depth beyond 32 bits", dict(bit_depth=2**40), "32 bits"),
        ("gain text", dict(red_gain="two"), "red_gain must be a number"),
    ], y, uv


_VALUE_ERRORS, _Y, _UV = _cases_for_value_errors()


@pytest.mark.parametrize("change, message", [c[1:] for c in _VALUE_ERRORS], ids=[c[0] for c in _VALUE_ERRORS])
def test_value_errors_come_before_the_library(no_library, change, message):
    args = dict(NEUTRAL, y=_Y, uv=_UV, input_bits=10)
    args.update(change)
    with pytest.raises(ValueError, match=message):
        pemo_deraw.deraw(args.pop("y"), args.pop("uv"), **args)


def _refusal_cases():
    y, uv = flat_frame(4, 4, 512, 512, 512)
    shared = np.zeros(4 * 4, dtype=np.uint16)  # out's first rows are uv's rows
    uv_in_out = shared[:8].reshape(2, 4)
    uv_in_out[...] = uv
    # (id, arguments changed, message; what the binding of today's main does instead)
    return [
        ("input_bits 7", dict(input_bits=7), r"input_bits=7 refused: the input must hold 8 to 16 bits"),  # DeRawError 3, no argument named
        ("input_bits 17", dict(input_bits=17), r"input_bits=17 refused"),  # DeRawError 3
        ("bit_depth 7", dict(bit_depth=7), r"bit_depth=7 refused: bitDepth must be from 8 to 16"),  # status 0, a mosaic the tool refuses
        ("bit_depth 17", dict(bit_depth=17), r"bit_depth=17 refused"),  # DeRawError 3
        ("red_gain 0", dict(red_gain=0.0), r"red_gain=0.0 refused: gains, gainDivisor and gainFactor must be positive"),  # status 0
        ("blue_gain negative", dict(blue_gain=-1.6), r"blue_gain=-1.6 refused"),  # status 0
        ("gain_divisor NaN", dict(gain_divisor=float("nan")), r"gain_divisor=nan refused"),  # status 0
        ("gain_factor infinite", dict(gain_factor=float("inf")), r"gain_factor=inf refused"),  # status 0
        ("green_gain beyond a float", dict(green_gain=1e39), r"green_gain=1e\+39 refused"),  # status 0
        ("green_gain below a float", dict(green_gain=1e-50), r"green_gain=1e-50 refused"),  # status 0, gain 0
        ("curve ends at 0", dict(curve=[0, 0]), r"curve=\[0, 0\] refused: the tone curve's last point must be above 0"),  # DeRawError 3
        ("curve above its last point", dict(curve=[0, 2000, 1023]), r"tone curve values must lie from 0 to the last point \(1023\)"),  # status 0
        ("curve negative", dict(curve=[-5, 1023]), r"curve=\[-5, 1023\] refused"),  # status 0
        ("matrix NaN", dict(matrix=[float("nan")] + [0.0] * 8), r"matrix=.* refused: the colour matrix must hold finite numbers"),  # status 0
        ("matrix beyond a float", dict(matrix=[1e39] + [0.0] * 8), r"matrix=.* refused"),  # status 0
        ("P010 words unshifted", dict(y=y << 6, uv=uv << 6),
         r"y has 16 of 16 samples above 1023, uv has 8 of 8 samples above 1023, the largest value of input_bits=10; "
         r"P010 words .* \(y >> 6, uv >> 6\); check_range=False"),  # status 0, every sample wrong
        ("chroma beyond 8 bits", dict(input_bits=8, uv=uv), r"uv has 8 of 8 samples above 255"),  # status 0
        ("out is y", dict(y=y, out=y), r"out shares memory with y"),  # status 0
        ("out overlaps uv", dict(uv=uv_in_out, out=shared.reshape(4, 4)), r"out shares memory with uv"),  # status 0, wrong samples
        ("empty frame", dict(y=y[:0], uv=uv[:0]), r"y is empty"),  # DeRawError 3
        ("beyond the library's frame size", _beyond_frame_limit,
         r"y: a 357913934x1 frame .* beyond the library's limit of 357913933 pixels"),  # DeRawError 3, lines on stdout
    ]


def _beyond_frame_limit():
    # One pixel more than the library's working image holds: zeros that stay unwritten cost no memory.
    width = 357913934
    return dict(y=np.zeros((1, width), dtype=np.uint16), uv=np.zeros((1, width // 2, 2), dtype=np.uint16))


_REFUSALS = _refusal_cases()


@pytest.mark.parametrize("change, message", [c[1:] for c in _REFUSALS], ids=[c[0] for c in _REFUSALS])
def test_refusals_name_the_argument(no_library, change, message):
    y, uv = flat_frame(4, 4, 512, 512, 512)
    args = dict(y=y, uv=uv)
    args.update(change() if callable(change) else change)
    with pytest.raises(ValueError, match=message):
        pemo_deraw.deraw(args.pop("y"), args.pop("uv"), **args)


@pytest.mark.parametrize("change, message", [
    (dict(matrix=[0.0] * 9), "the colour matrix is singular"),
    (dict(curve=[0, 900, 800, 1023]), r"the tone curve falls from 900 to 800 \(points 2 and 3\)"),
    (dict(curve=[0, 500, 4095], input_bits=10), "the tone curve reaches 4095, beyond the largest 10-bit input value"),
])
def test_warns_as_the_tool_warns(change, message):
    y, uv = flat_frame(2, 2, 512, 512, 512)
    with pytest.warns(pemo_deraw.ParamWarning, match=message):
        pemo_deraw.deraw(y, uv, **change)


def test_unchecked_range_is_the_librarys_result(run_c):
    rng = np.random.default_rng(13)
    y, uv = random_frame(rng, 6, 8, 16)  # P010-like words given as 10-bit input
    _, expected = run_c(y, uv, input_bits=10, **SAMPLE)
    out = pemo_deraw.deraw(y, uv, input_bits=10, check_range=False, **SAMPLE)
    assert out.tobytes() == expected.tobytes()


def test_chroma_as_pairs_or_flat(run_c):
    rng = np.random.default_rng(17)
    y, uv = random_frame(rng, 7, 9, 10)
    _, expected = run_c(y, uv, input_bits=10, **SAMPLE)
    pairs = uv.reshape(4, 5, 2)
    _, pairs_view = padded(pairs.reshape(4, 10), pad_cols=2)  # rows apart, pairs packed
    for form in (uv, pairs, pairs_view.reshape(4, 5, 2)):
        assert pemo_deraw.deraw(y, form, input_bits=10, **SAMPLE).tobytes() == expected.tobytes()


def test_unknown_status_is_named():
    assert "returned 42 (unknown status" in str(pemo_deraw.DeRawError(42))
    assert "DERAW_ERR_NO_MEMORY" in str(pemo_deraw.DeRawError(5))


def test_threads_convert_at_once_with_single_threaded_results():
    rng = np.random.default_rng(5)
    params = [dict(SAMPLE, bit_depth=12, pattern=p) for p in ("RGGB", "GRBG", "BGGR", "GBRG")]
    jobs = [(random_frame(rng, 96, 128, 10), params[i % 4]) for i in range(16)]
    expected = [pemo_deraw.deraw(y, uv, input_bits=10, **p) for (y, uv), p in jobs]

    threads_count = 8
    results = [None] * len(jobs)
    errors = []
    start = threading.Barrier(threads_count)

    def work(first):
        try:
            start.wait()
            for k in range(first, len(jobs), threads_count):
                (y, uv), p = jobs[k]
                for _ in range(3):  # repeats keep the threads' calls overlapping
                    results[k] = pemo_deraw.deraw(y, uv, input_bits=10, **p)
        except BaseException as e:  # reported in the main thread
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(threads_count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    for k, (got, want) in enumerate(zip(results, expected)):
        assert got.tobytes() == want.tobytes(), "frame %d" % k


@pytest.mark.parametrize("height, width", [(1, 1), (3, 5), (17, 70), (6, 129)])
@pytest.mark.parametrize("plane", ["y", "uv"])
@pytest.mark.parametrize("bottom_up", [False, True])
def test_a_stray_sample_anywhere_is_refused_before_out_is_written(height, width, plane, bottom_up):
    # One sample above the depth at the start, the end and inside a plane (rows with gaps, or
    # stored bottom-up): refused, and out keeps every canary.
    rng = np.random.default_rng(height * 1000 + width)
    rows, pairs = (height + 1) // 2, (width + 1) // 2
    y_store = rng.integers(0, 1024, size=(height, width + 3), dtype=np.uint16)
    uv_store = rng.integers(0, 1024, size=(rows, pairs + 2, 2), dtype=np.uint16)
    y, uv = y_store[:, :width], uv_store[:, :pairs]
    if bottom_up:
        y, uv = y[::-1], uv[::-1]
    target = y if plane == "y" else uv.reshape(rows, 2 * pairs) if not bottom_up else uv
    flat = [idx for idx in np.ndindex(target.shape)]
    for at in {flat[0], flat[len(flat) // 2], flat[-1]}:
        kept = target[at]
        target[at] = 1024 << int(rng.integers(0, 6))
        out = np.full((height, width), 0xBEEF, dtype=np.uint16)
        with pytest.raises(ValueError, match=r"%s has 1 of %d samples above 1023" % (plane, target.size)):
            pemo_deraw.deraw(y, uv, out=out)
        assert (out == 0xBEEF).all()
        target[at] = kept
    pemo_deraw.deraw(y, uv, out=out)  # in range again: converted
    assert not (out == 0xBEEF).all()
