"""Frame files in and raw files out, through the tool's own readers and writers: the files are
the tool's, byte for byte."""
import io
import os
import subprocess
import sys

import numpy as np
import pytest

import pemo_deraw
import pemo_deraw.sensor
from conftest import SAMPLES, random_frame, raw16, run_tool

SAMPLE_FRAME = os.path.join(SAMPLES, "sample_640x480.p010")
SAMPLE_PARAMS = os.path.join(SAMPLES, "sample_640x480.json")


def test_written_files_are_the_tools(tmp_path, tool):
    run_tool(tool, "-W", 640, "-H", 480, "-p", SAMPLE_PARAMS, SAMPLE_FRAME, "-o", tmp_path / "tool.dng",
             "--preview", tmp_path / "tool.png")
    run_tool(tool, "-W", 640, "-H", 480, "-p", SAMPLE_PARAMS, SAMPLE_FRAME, "-o", tmp_path / "tool.raw")
    params = pemo_deraw.Params.load(SAMPLE_PARAMS)
    (frame,) = pemo_deraw.read_frames(SAMPLE_FRAME, "p010", 640, 480)
    mosaic = pemo_deraw.deraw(*frame, params, input_bits=frame.input_bits)
    # The DNG names its input and carries the input file's time, as the tool's does.
    pemo_deraw.write_dng(tmp_path / "python.dng", mosaic, params, frame=frame)
    pemo_deraw.write_preview(tmp_path / "python.png", mosaic, params)
    assert (tmp_path / "python.dng").read_bytes() == (tmp_path / "tool.dng").read_bytes()
    assert (tmp_path / "python.png").read_bytes() == (tmp_path / "tool.png").read_bytes()

    # An existing file is kept unless asked; a padded view writes the same file.
    with pytest.raises(FileExistsError, match="exists; pass overwrite=True"):
        pemo_deraw.write_dng(tmp_path / "python.dng", np.zeros((480, 640), dtype=np.uint16), params)
    padded = np.zeros((480, 700), dtype=np.uint16)
    padded[:, :640] = mosaic
    pemo_deraw.write_dng(tmp_path / "python.dng", padded[:, :640], params, frame=frame, overwrite=True)
    assert (tmp_path / "python.dng").read_bytes() == (tmp_path / "tool.dng").read_bytes()
    pemo_deraw.write_raw16(tmp_path / "python.raw", mosaic)
    assert (tmp_path / "python.raw").read_bytes() == (tmp_path / "tool.raw").read_bytes()


@pytest.mark.parametrize("change, error, message", [
    (dict(sensor=dict(black_level=2**40)), ValueError, "sensor black_level"),  # written with black level 0
    (dict(sensor=dict(black_level=[64, 2**32 + 64, 64])), ValueError, "sensor black_level"),  # written with 64
    (dict(sensor=dict(blacklevel=64)), ValueError, "sensor: unknown keys 'blacklevel'"),  # written without one
    (dict(sensor=dict(seed=-1)), ValueError, "sensor seed"),  # seed 2**64 - 1 recorded
    (dict(sensor=dict(black_level=1023)), ValueError, "sensor: black levels must be from 0 to 1022"),  # OSError
    (dict(time=float("nan")), ValueError, "time must be a number of seconds"),  # 'cannot convert float NaN'
    (dict(time=1e30), ValueError, "time must be a number of seconds"),  # a DateTime of what ctypes kept
    (dict(frame=(np.zeros((2, 2), np.uint16),) * 2), TypeError, "frame must be a Frame"),  # AttributeError
])
def test_write_dng_refusals_name_the_argument(tmp_path, change, error, message):
    path = tmp_path / "never.dng"
    with pytest.raises(error, match=message):
        pemo_deraw.write_dng(path, np.zeros((2, 2), dtype=np.uint16), **change)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("call, error, message", [
    (lambda: pemo_deraw.deraw(np.zeros((2, 2), np.uint16), np.zeros((1, 1, 2), np.uint16), SAMPLE_PARAMS),
     TypeError, r"params must be a Params .* \(Params.load\(path\) reads a parameter file\)"),  # 'argument after **'
    (lambda: next(pemo_deraw.read_frames(None, "p010", 2, 2)), TypeError,
     "source must be a path or a binary file object, not NoneType"),  # AttributeError
    (lambda: pemo_deraw.sensor.sample_camera(None, 0), ValueError, "seed: a whole number"),  # KeyError 'camera'
], ids=["deraw params path", "read_frames None", "sample_camera None"])
def test_wrong_types_name_the_argument(call, error, message):
    with pytest.raises(error, match=message):
        call()


def p010_frames(count, height, width, seed):
    rng = np.random.default_rng(seed)
    return [random_frame(rng, height, width, 10) for _ in range(count)]


def test_multi_frame_file_from_a_path_or_a_stream(tmp_path, tool):
    height, width = 6, 10
    frames = p010_frames(3, height, width, 8)
    data = b"".join((np.concatenate([y.ravel(), uv.ravel()]) << 6).astype("<u2").tobytes() for y, uv in frames)
    (tmp_path / "three.p010").write_bytes(data)
    run_tool(tool, "-W", width, "-H", height, tmp_path / "three.p010", "-o", tmp_path / "tool_%d.raw")
    for source in (tmp_path / "three.p010", io.BytesIO(data)):
        got = list(pemo_deraw.read_frames(source, "p010", width, height))
        assert len(got) == 3
        for k, ((y, uv), frame) in enumerate(zip(frames, got)):
            assert frame.input_bits == 10
            np.testing.assert_array_equal(frame.y, y)
            np.testing.assert_array_equal(frame.uv, uv.reshape(3, 5, 2))
            mosaic = pemo_deraw.deraw(*frame, input_bits=frame.input_bits)
            assert mosaic.tobytes() == raw16(tmp_path / ("tool_%d.raw" % k), height, width).tobytes()

    # Cut short: a file is refused whole, as the tool refuses it; a stream yields its whole
    # frames first.
    (tmp_path / "cut.p010").write_bytes(data[:-2])
    with pytest.raises(ValueError, match="cut.p010: file ends inside a frame"):
        next(pemo_deraw.read_frames(tmp_path / "cut.p010", "p010", width, height))
    reader = pemo_deraw.read_frames(io.BytesIO(data[:-2]), "p010", width, height)
    assert len([next(reader), next(reader)]) == 2
    with pytest.raises(ValueError, match="ended inside frame 2: 2 whole frames were read, then %d bytes"
                       % (len(data) // 3 - 2)):
        next(reader)


# Each format the tool reads, as bytes of a known frame: (format, bits, file samples from the
# frame's values, sample type).
def semi_planar(y, uv):
    return np.concatenate([y.ravel(), uv.ravel()])


def planar(y, uv):
    return np.concatenate([y.ravel(), uv[:, 0::2].ravel(), uv[:, 1::2].ravel()])


FORMATS = [
    ("p010", 10, lambda y, uv: semi_planar(y, uv) << 6, "<u2"),
    ("p016", 16, semi_planar, "<u2"),
    ("yuv16", 12, semi_planar, "<u2"),
    ("nv12", 8, semi_planar, "u1"),
    ("yuv420p10", 10, planar, "<u2"),
    ("yuv420p16", 16, planar, "<u2"),
]


@pytest.mark.parametrize("fmt, bits, encode, sample", FORMATS, ids=[f[0] for f in FORMATS])
def test_every_format_the_tool_reads(fmt, bits, encode, sample):
    height, width = 3, 5
    rng = np.random.default_rng(bits)
    frames = [random_frame(rng, height, width, bits) for _ in range(2)]
    data = b"".join(encode(y, uv).astype(sample).tobytes() for y, uv in frames)
    got = list(pemo_deraw.read_frames(io.BytesIO(data), fmt, width, height, bits=bits))
    assert [f.input_bits for f in got] == [bits, bits]
    for (y, uv), frame in zip(frames, got):
        np.testing.assert_array_equal(frame.y, y)
        np.testing.assert_array_equal(frame.uv, uv.reshape(2, 3, 2))


@pytest.mark.parametrize("args, message", [
    (("p012", 4, 4), "format 'p012' is not one the deraw tool reads"),
    (("p010", 0, 4), "--width and --height must be at least 1"),
    (("yuv16", 4, 4, 17), "--bits must be from 8 to 16"),
    (("p010", 2**32 + 4, 4), "width must fit in 32 bits"),  # read as 4 wide
    (("p010", 4, 4.5), "height must be an integer, not 4.5"),  # read as 4 high
    (("yuv16", 4, 4, 2**32 + 10), "bits must fit in 32 bits"),  # read as 10 bits
])
def test_geometry_refused_as_the_tool_refuses_it(args, message):
    fmt, width, height, *bits = args
    with pytest.raises(ValueError, match=message):
        next(pemo_deraw.read_frames(io.BytesIO(b""), fmt, width, height, bits=bits[0] if bits else 10))


def test_module_entry_point_writes_the_tools_dng(tmp_path, tool):
    run_tool(tool, "-W", 640, "-H", 480, "-p", SAMPLE_PARAMS, SAMPLE_FRAME, "-o", tmp_path / "tool.dng")
    run = subprocess.run([sys.executable, "-m", "pemo_deraw", "-W", "640", "-H", "480",
                          "-p", SAMPLE_PARAMS, SAMPLE_FRAME, "-o", str(tmp_path / "python.dng")],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert (run.returncode, run.stdout, run.stderr) == (0, "", "")
    assert (tmp_path / "python.dng").read_bytes() == (tmp_path / "tool.dng").read_bytes()


@pytest.mark.parametrize("preview, code, message", [
    ("missing/preview.png", 1, "cannot write missing/preview.png: the folder missing does not exist"),  # the DNG was left behind
    ("out.dng", 2, "named by both -o and --preview"),  # the DNG written, then refused as existing
])
def test_module_entry_point_leaves_no_output_without_its_preview(tmp_path, preview, code, message):
    run = subprocess.run([sys.executable, "-m", "pemo_deraw", "-W", "640", "-H", "480", SAMPLE_FRAME, "-o", "out.dng",
                          "--preview", preview], cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert (run.returncode, run.stdout) == (code, "") and message in run.stderr
    assert os.listdir(tmp_path) == []
