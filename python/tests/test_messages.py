"""The commands' messages: a file name cannot forge a line or drive the terminal, the refusals of
the tool's parameter checks reach Python, and an odd name is no reason to fail a frame."""
import os
import subprocess
import sys

import numpy as np
import pytest

import pemo_deraw

# (name as bytes, as the message shows it): the tool's escapes (`ls -b`). The bytes of a name that
# is not UTF-8: escaped in octal where Python names the file itself, replaced (U+FFFD) where the
# name comes in a reason of the I/O library, as in exceptions; never raw.
NAMES = [
    (b"x\n\033[31mforged.p010", "x\\n\\033[31mforged.p010"),
    (b"tab\there\rcr.p010", "tab\\there\\rcr.p010"),
    (b"del\x7fbell\x07.p010", "del\\177bell\\007.p010"),
    (b"bad\xff\xfe.p010", ("bad\\377\\376.p010", "bad\ufffd\ufffd.p010")),
]


def _run(args, cwd):
    return subprocess.run([os.fsencode(sys.executable), b"-m", b"pemo_deraw", *args], cwd=cwd,
                          capture_output=True)


# Every name missing and too short for python3 -m pemo_deraw and for the batch's planning; one
# through a worker (each such run starts a cluster).
CASES = [(name, shown, command, missing) for name, shown in NAMES for command in ([], [b"batch"])
         for missing in (True, False) if not (command and not missing)] + [NAMES[0] + ([b"batch"], False)]


@pytest.mark.parametrize("name, shown, command, missing", CASES)
def test_file_names_are_escaped_in_messages(tmp_path, tool, name, shown, command, missing):
    if not missing:
        (tmp_path / os.fsdecode(name)).write_bytes(b"\0" * 10)  # not a whole 4x4 frame
    out = [b"-o", b"out.dng"] if not command else [b"-o", b"out", b"--workers", b"1"]
    run = _run(command + [name, b"-W", b"4", b"-H", b"4"] + out, tmp_path)
    lines = run.stderr.decode("utf-8").splitlines()
    errors = [line for line in lines if ": error: " in line]
    assert run.returncode == 1 and len(errors) == 1, run.stderr
    assert any(form in errors[0] for form in ((shown,) if isinstance(shown, str) else shown)), run.stderr
    assert not any(c < 0x20 and c != 0x0A for c in run.stderr) and 0x7F not in run.stderr
    if name.isascii():  # as the tool shows it
        deraw = subprocess.run([os.fsencode(tool), b"-q", name, b"-W", b"4", b"-H", b"4", b"-o", b"tool.dng"],
                               cwd=tmp_path, capture_output=True)
        assert shown.encode() in deraw.stderr, deraw.stderr


@pytest.mark.parametrize("name, shown", [
    (b"x\n\033[31mforged.dng", "x\\n\\033[31mforged.dng"),
    (b"bad\xff\n.dng", "bad\\377\\n.dng"),  # in a message of Python's own, as `ls -b` shows it
])
def test_output_names_are_escaped_in_messages(tmp_path, name, shown):
    frame = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                         "samples", "sample_640x480.p010")
    (tmp_path / os.fsdecode(name)).write_bytes(b"kept")
    run = _run([os.fsencode(frame), b"-W", b"640", b"-H", b"480", b"-o", name], tmp_path)
    assert run.returncode == 1 and run.stderr.decode() == "pemo_deraw: error: %s: exists; -y replaces it\n" % shown
    assert (tmp_path / os.fsdecode(name)).read_bytes() == b"kept"


@pytest.mark.parametrize("values", [{"curve": [1023]}, {"curve": [5]}, {"red_gain": 1e-45},
                                    {"blue_gain": 1e-40}, {"gain_divisor": 1e-45}])
@pytest.mark.parametrize("call", ["Params", "deraw", "write_dng"])
def test_the_tools_parameter_refusals_reach_python(tmp_path, values, call):
    y, uv = np.full((4, 4), 512, np.uint16), np.full((2, 4), 512, np.uint16)
    mosaic = pemo_deraw.deraw(y, uv)
    with pytest.raises(ValueError) as refused:
        if call == "Params":
            pemo_deraw.Params(**values).checked()
        elif call == "deraw":
            pemo_deraw.deraw(y, uv, **values)
        else:
            pemo_deraw.write_dng(tmp_path / "out.dng", mosaic, pemo_deraw.Params(**values))
    key = next(iter(values))
    assert str(refused.value).startswith(key + "=") and "\n" not in str(refused.value)
    assert not (tmp_path / "out.dng").exists()


def test_a_name_that_is_not_utf8_takes_a_dng(tmp_path):
    y, uv = np.full((4, 4), 512, np.uint16), np.full((2, 4), 512, np.uint16)
    name = os.fsdecode(b"bad\xff\n\033.dng")
    pemo_deraw.write_dng(tmp_path / name, pemo_deraw.deraw(y, uv))
    assert os.listdir(os.fsencode(tmp_path)) == [b"bad\xff\n\033.dng"]
    assert (tmp_path / name).read_bytes()[:4] == b"II*\0"


def test_ffmpegs_reasons_are_one_line(tmp_path):
    clip = tmp_path / "clip.mkv"
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=1",
                    "-c:v", "libx264", "-g", "5", "-pix_fmt", "yuv420p", str(clip)], check=True)
    data = bytearray(clip.read_bytes())
    for i in range(2000, len(data) - 200, 37):
        data[i] ^= 0xFF
    clip.write_bytes(bytes(data))
    with pytest.raises(ValueError) as refused:
        list(pemo_deraw.read_frames(clip, errors="raise"))
    text = str(refused.value)
    assert "h264" in text and not any(ord(c) < 0x20 for c in text), text
