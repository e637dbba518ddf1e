"""Parameter files in the deraw tool's JSON format."""
import json
import os

import numpy as np
import pytest

import pemo_deraw
from conftest import random_frame

# In the form of the tool's bundled sample parameters.
TOOL_SAMPLE = """{
  "comment": "Parameters of the forward processing",
  "curve": [0, 284, 398, 481, 549, 608, 661, 709, 752, 793, 831, 867, 901, 934, 965, 994, 1023],
  "colorMatrix": [1.6, -0.4, -0.2, -0.3, 1.5, -0.2, 0.0, -0.5, 1.5],
  "gainDivisor": 1.0,
  "gainFactor": 1.0,
  "redGain": 1.9,
  "greenGain": 1.0,
  "blueGain": 1.6,
  "bayerPattern": "RGGB",
  "bitDepth": 12
}
"""


def write(tmp_path, text):
    path = tmp_path / "params.json"
    path.write_text(text)
    return path


def test_tool_sample_drives_deraw(tmp_path, run_c):
    params = pemo_deraw.load_params(write(tmp_path, TOOL_SAMPLE))
    assert params == {
        "curve": [0, 284, 398, 481, 549, 608, 661, 709, 752, 793, 831, 867, 901, 934, 965, 994, 1023],
        "matrix": [1.6, -0.4, -0.2, -0.3, 1.5, -0.2, 0.0, -0.5, 1.5],
        "gain_divisor": 1.0, "gain_factor": 1.0, "red_gain": 1.9, "green_gain": 1.0, "blue_gain": 1.6,
        "pattern": "RGGB", "bit_depth": 12,
    }
    y, uv = random_frame(np.random.default_rng(3), 6, 10, 10)
    _, expected = run_c(y, uv, input_bits=10, **params)
    assert pemo_deraw.deraw(y, uv, input_bits=10, **params).tobytes() == expected.tobytes()


def test_missing_keys_keep_the_tools_defaults(tmp_path):
    params = pemo_deraw.load_params(write(tmp_path, '{"redGain": 2, "bayerPattern": "gbrg"}'))
    assert params == {
        "curve": [0, 1023], "matrix": [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0],
        "gain_divisor": 1.0, "gain_factor": 1.0, "red_gain": 2.0, "green_gain": 1.0, "blue_gain": 1.0,
        "pattern": "GBRG", "bit_depth": 10,
    }


def test_matrix_as_three_rows(tmp_path):
    params = pemo_deraw.load_params(write(tmp_path, '{"colorMatrix": [[1, 2, 3], [4, 5, 6], [7, 8, 9]]}'))
    assert params["matrix"] == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0]


@pytest.mark.parametrize("text, message", [
    ("[1, 2]", "the top level must be an object"),
    ("{", "bad JSON"),
    ('{"inputBits": 10}', 'unknown key "inputBits"'),
    ('{"curve": []}', '"curve" must be a non-empty array'),
    ('{"curve": [0, 1023.0]}', r'"curve"\[1\] must be an integer'),
    ('{"curve": [0, true]}', r'"curve"\[1\] must be an integer'),
    ('{"curve": [0, 4294967296]}', r'"curve"\[1\] is out of range'),
    ('{"colorMatrix": [1, 0, 0]}', "9 numbers"),
    ('{"colorMatrix": [[1, 0, 0], [0, 1], [0, 0, 1]]}', "rows must hold 3 numbers"),
    ('{"colorMatrix": [1, 0, 0, 0, "1", 0, 0, 0, 1]}', "numbers only"),
    ('{"redGain": "1.5"}', '"redGain" must be a number'),
    ('{"redGain": NaN}', "bad JSON: .*parse error"),
    ('{"gainDivisor": null}', '"gainDivisor" must be a number'),
    ('{"bayerPattern": 2}', '"bayerPattern" must be one of'),
    ('{"bayerPattern": "RGBG"}', 'unknown bayerPattern "RGBG"'),
    ('{"bitDepth": 12.0}', '"bitDepth" must be an integer'),
])
def test_bad_files_name_file_and_key(tmp_path, text, message):
    path = write(tmp_path, text)
    with pytest.raises(ValueError, match=message) as e:
        pemo_deraw.load_params(path)
    assert str(path) in str(e.value)


def test_saved_file_reads_back(tmp_path):
    params = dict(curve=[0, 800, 1023], matrix=np.eye(3) * 1.5, red_gain=1.9, green_gain=1.0,
                  blue_gain=1.6, gain_divisor=2.0, gain_factor=0.5, bit_depth=14, pattern=3)
    path = tmp_path / "saved.json"
    pemo_deraw.save_params(path, comment="from Python", **params)
    data = json.loads(path.read_text())
    assert data["bayerPattern"] == "GBRG" and data["comment"] == "from Python"
    loaded = pemo_deraw.load_params(path)
    assert loaded == dict(params, matrix=[1.5, 0.0, 0.0, 0.0, 1.5, 0.0, 0.0, 0.0, 1.5], pattern="GBRG")


def test_saved_file_takes_any_name_and_the_usual_mode(tmp_path):
    # A 255-byte name (the temporary file's name was longer than the folder takes), readable by
    # others as a plain create makes it (it was private, 0600), or the mode of the file replaced.
    path = tmp_path / ("p" * 250 + ".json")
    pemo_deraw.Params(red_gain=2.0).save(path)
    mask = os.umask(0)
    os.umask(mask)
    assert pemo_deraw.Params.load(path).red_gain == 2.0 and path.stat().st_mode & 0o777 == 0o666 & ~mask
    path.chmod(0o640)
    pemo_deraw.Params().save(path, overwrite=True)
    assert path.stat().st_mode & 0o777 == 0o640 and sorted(os.listdir(tmp_path)) == [path.name]


def test_save_refuses_what_the_tool_cannot_read(tmp_path):
    path = tmp_path / "never.json"
    with pytest.raises(ValueError):
        pemo_deraw.save_params(path, curve=[0, 1023], matrix=np.eye(3), red_gain=float("nan"),
                               green_gain=1.0, blue_gain=1.0)
    with pytest.raises(ValueError, match="pattern must be one of"):
        pemo_deraw.save_params(path, curve=[0, 1023], matrix=np.eye(3), red_gain=1.0, green_gain=1.0,
                               blue_gain=1.0, pattern="RGBG")
    assert not path.exists()
