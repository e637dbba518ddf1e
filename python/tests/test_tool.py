"""The binding against the deraw tool: the same defaults, the same parameter files, the same
mosaic for the same frame file."""
import os
import subprocess
import sys

import numpy as np
import pytest

import pemo_deraw
from conftest import SAMPLES, random_frame, raw16, run_tool

def yuv16_file(path, y, uv):
    with open(path, "wb") as f:
        f.write(y.astype("<u2").tobytes() + uv.astype("<u2").tobytes())


@pytest.mark.parametrize("input_bits", [10, 12])
def test_defaults_are_the_tools(tmp_path, tool, input_bits):
    height, width = 7, 9
    y, uv = random_frame(np.random.default_rng(input_bits), height, width, input_bits)
    yuv16_file(tmp_path / "frame.yuv", y, uv)
    run_tool(tool, "-W", width, "-H", height, "-f", "yuv16", "--bits", input_bits, tmp_path / "frame.yuv",
             "-o", tmp_path / "tool.raw")
    mosaic = pemo_deraw.deraw(y, uv.reshape(4, 5, 2), input_bits=input_bits)
    assert mosaic.tobytes() == raw16(tmp_path / "tool.raw", height, width).tobytes()


def test_parameter_file_from_python_drives_the_tool(tmp_path, tool):
    params = pemo_deraw.Params(curve=[0, 300, 700, 1023], matrix=[1.6, -0.4, -0.2, -0.3, 1.5, -0.2, 0.0, -0.5, 1.5],
                               red_gain=1.9, blue_gain=1.6, gain_divisor=1.25, gain_factor=0.9, pattern="GBRG",
                               bit_depth=12)
    params.save(tmp_path / "params.json", comment="from Python")
    assert pemo_deraw.Params.load(tmp_path / "params.json") == params
    with pytest.raises(FileExistsError):
        pemo_deraw.Params().save(tmp_path / "params.json")
    assert pemo_deraw.Params.load(tmp_path / "params.json") == params

    y, uv = random_frame(np.random.default_rng(5), 6, 10, 10)
    yuv16_file(tmp_path / "frame.yuv", y, uv)
    run_tool(tool, "-W", 10, "-H", 6, "-f", "yuv16", "-p", tmp_path / "params.json", tmp_path / "frame.yuv",
             "-o", tmp_path / "tool.raw")
    for mosaic in (pemo_deraw.deraw(y, uv, params), pemo_deraw.deraw(y, uv, **params)):
        assert mosaic.tobytes() == raw16(tmp_path / "tool.raw", 6, 10).tobytes()


def test_module_entry_point_writes_the_tools_raw16(tmp_path, tool):
    frame, params = os.path.join(SAMPLES, "sample_640x480.p010"), os.path.join(SAMPLES, "sample_640x480.json")
    run_tool(tool, "-W", 640, "-H", 480, "-p", params, frame, "-o", tmp_path / "tool.raw")
    command = [sys.executable, "-m", "pemo_deraw", "-W", "640", "-H", "480", "-p", params, frame,
               "-o", str(tmp_path / "python.raw")]
    run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert (run.returncode, run.stdout, run.stderr) == (0, "", "")
    assert (tmp_path / "python.raw").read_bytes() == (tmp_path / "tool.raw").read_bytes()

    again = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert again.returncode == 1 and "exists; -y replaces it" in again.stderr
    assert (tmp_path / "python.raw").read_bytes() == (tmp_path / "tool.raw").read_bytes()


@pytest.mark.parametrize("args, code", [
    (["{tmp}/missing.p010", "-W", 640, "-H", 480], 1),  # the package said 2
    (["{tmp}/short.p010", "-W", 640, "-H", 480], 1),  # the same
    (["{sample}", "-W", 640, "-H", 480, "-p", "{tmp}/missing.json"], 2),
    (["{sample}", "-W", 0, "-H", 480], 2),
    (["{sample}", "-W", 640, "-H", 480, "-f", "nv13"], 2),
    (["{sample}", "-W", 640, "-H", 480], 0),
])
def test_module_entry_point_exits_as_the_tool_does(tmp_path, tool, args, code):
    (tmp_path / "short.p010").write_bytes(b"\0" * 100)
    args = [str(a).format(tmp=tmp_path, sample=os.path.join(SAMPLES, "sample_640x480.p010")) for a in args]
    deraw = subprocess.run([tool, "-q", *args, "-o", str(tmp_path / "tool.dng")], capture_output=True, text=True)
    package = subprocess.run([sys.executable, "-m", "pemo_deraw", *args, "-o", str(tmp_path / "python.dng")],
                             capture_output=True, text=True)
    assert (deraw.returncode, package.returncode) == (code, code), (deraw.stderr, package.stderr)
    assert len(package.stderr.splitlines()) == (code != 0), package.stderr


def test_module_entry_points_help_names_the_batch():
    run = subprocess.run([sys.executable, "-m", "pemo_deraw", "--help"], capture_output=True, text=True)
    assert run.returncode == 0 and "python3 -m pemo_deraw batch" in run.stdout


@pytest.mark.parametrize("flags, on_stderr, in_log", [
    ([], False, False),
    (["-v"], True, False),
    (["--log", "{log}"], False, True),
    (["-v", "--log", "{log}"], False, True),  # as the tool: the log takes the lines, -v still tells of the pool
])
def test_module_entry_point_shows_the_librarys_lines_when_asked(tmp_path, tool, flags, on_stderr, in_log):
    frame = os.path.join(SAMPLES, "sample_640x480.p010")
    deraw = subprocess.run([tool, "-q", "-v", "-W", "640", "-H", "480", frame, "-o", str(tmp_path / "tool.dng")],
                           capture_output=True, text=True)
    library_lines = [line for line in deraw.stderr.splitlines() if not line.startswith("deraw: ")]
    pool = [line for line in deraw.stderr.splitlines() if line.startswith("deraw: memory pool: ")]
    assert deraw.returncode == 0 and len(pool) == 1, deraw.stderr

    log = tmp_path / "library.log"
    log.write_text("kept\n")
    flags = [f.format(log=log) for f in flags]
    run = subprocess.run([sys.executable, "-m", "pemo_deraw", "-W", "640", "-H", "480", frame,
                          "-o", str(tmp_path / "python.dng"), *flags], capture_output=True, text=True)
    assert run.returncode == 0 and run.stdout == "", run.stderr
    shown = run.stderr.splitlines()
    ours = [line for line in shown if line.startswith("pemo_deraw: ")]
    assert ours == (["pemo_deraw: " + pool[0][len("deraw: "):]] if "-v" in flags else []), run.stderr
    logged = log.read_text().splitlines()
    # The library's lines of the tool's run are among them, with the version query's of the load.
    for lines, expected in ((shown[:len(shown) - len(ours)], on_stderr), (logged[1:], in_log)):
        assert (all(line in lines for line in library_lines) and lines) if expected else lines == [], lines
    assert logged[0] == "kept"


def test_module_entry_points_log_is_none_of_its_files(tmp_path):
    frame = os.path.join(SAMPLES, "sample_640x480.p010")
    before = open(frame, "rb").read()
    run = subprocess.run([sys.executable, "-m", "pemo_deraw", "-W", "640", "-H", "480", frame,
                          "-o", str(tmp_path / "python.dng"), "--log", frame], capture_output=True, text=True)
    assert run.returncode == 2 and "is the input" in run.stderr and open(frame, "rb").read() == before
    assert not (tmp_path / "python.dng").exists()
