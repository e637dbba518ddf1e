import os
import struct
import subprocess
import sys

import numpy as np
import pytest

# Run by hand (python3 -m pytest python/tests) the package is found beside this folder.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import pemo_deraw  # noqa: E402

SAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "samples")


def chroma_shape(height, width):
    return ((height + 1) // 2, (width + 1) // 2 * 2)


def random_frame(rng, height, width, input_bits):
    top = 2**input_bits
    y = rng.integers(0, top, size=(height, width), dtype=np.uint16)
    uv = rng.integers(0, top, size=chroma_shape(height, width), dtype=np.uint16)
    return y, uv


def flat_frame(height, width, y_value, u_value, v_value):
    y = np.full((height, width), y_value, dtype=np.uint16)
    uv = np.empty(chroma_shape(height, width), dtype=np.uint16)
    uv[:, 0::2] = u_value
    uv[:, 1::2] = v_value
    return y, uv


def build_path(variable, what, exists=os.path.exists):
    """A path of this build that ctest hands over in an environment variable."""
    path = os.environ.get(variable)
    if not path or not exists(path):
        pytest.fail("%s must name %s (run the tests through ctest)" % (variable, what))
    return path


@pytest.fixture(scope="session")
def frame_tool():
    return build_path("PEMO_DERAW_FRAME_TOOL", "the deraw_frame program")


@pytest.fixture
def run_c(frame_tool, tmp_path):
    """Runs a frame through DeRawProcess from C; returns (status, samples or None)."""

    def run(y, uv, *, input_bits, curve, matrix, red_gain, green_gain, blue_gain, gain_divisor=1.0,
            gain_factor=1.0, bit_depth=10, pattern="RGGB"):
        height, width = y.shape
        code = pattern if isinstance(pattern, int) else pemo_deraw.PATTERNS[pattern]
        curve = list(curve)
        job = b"PDRF" + struct.pack(
            "=6i5f9f%di" % len(curve), width, height, input_bits, bit_depth, code, len(curve),
            gain_divisor, gain_factor, red_gain, green_gain, blue_gain,
            *np.asarray(matrix, dtype=np.float64).reshape(9), *curve)
        job += np.ascontiguousarray(y).tobytes() + np.ascontiguousarray(uv).tobytes()
        job_path, out_path = tmp_path / "job.bin", tmp_path / "out.bin"
        job_path.write_bytes(job)
        subprocess.run([frame_tool, str(job_path), str(out_path)], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        data = out_path.read_bytes()
        status = struct.unpack("=i", data[:4])[0]
        if status != 0:
            return status, None
        return status, np.frombuffer(data[4:], dtype=np.uint16).reshape(height, width)

    return run


@pytest.fixture(scope="session")
def tool():
    """The deraw tool of this build."""
    return build_path("DERAW", "the deraw tool")


def run_tool(tool, *args):
    subprocess.run([tool, "-q", *map(str, args)], check=True, stdout=subprocess.DEVNULL)


def raw16(path, height, width):
    return np.fromfile(path, dtype="<u2").reshape(height, width)


# What scripts/setup.sh installs is there to be tested: a skipped test fails the run, so that a
# missing package shows instead of passing quietly.
_skipped = []


def pytest_runtest_logreport(report):
    if report.skipped:
        _skipped.append(report.nodeid)


def pytest_collectreport(report):
    if report.skipped:
        _skipped.append(report.nodeid)


def pytest_sessionfinish(session, exitstatus):
    if _skipped and exitstatus == 0:
        print("\n%d skipped (install what scripts/setup.sh lists): %s" % (len(_skipped), ", ".join(_skipped[:5])))
        session.exitstatus = 1
