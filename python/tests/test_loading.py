"""Where the package finds libpemo_deRaw.so. Each case runs in a fresh interpreter: a process
loads the library once."""
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

PACKAGE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "pemo_deraw")

# Two attempts: a failure is the same one OSError each time, never a half-loaded package.
PROBE = r"""
import pemo_deraw
for attempt in range(2):
    try:
        print("\nLOADED", pemo_deraw.library_path(), pemo_deraw.version())
    except OSError as e:
        print("\nOSERROR", e)
"""

MISSING_PREFIX = "OSERROR cannot load libpemo_deRaw.so (set PEMO_DERAW_LIBRARY to the library's path); tried: "


@pytest.fixture(scope="module")
def built_library():
    path = os.environ.get("PEMO_DERAW_LIBRARY")
    if not path or not os.path.exists(path):
        pytest.fail("PEMO_DERAW_LIBRARY must name the built library (run the tests through ctest)")
    return os.path.abspath(path)


def probe(package_root, **env_changes):
    env = {k: v for k, v in os.environ.items() if k not in ("PEMO_DERAW_LIBRARY", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(package_root)
    env.update(env_changes)
    run = subprocess.run([sys.executable, "-c", PROBE], env=env, cwd=str(package_root), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, check=True)
    assert run.stderr == ""
    lines = [line for line in run.stdout.splitlines() if line]
    assert len(lines) == 2 and lines[0] == lines[1], run.stdout
    return lines[0]


def copy_package(root):
    shutil.copytree(PACKAGE, root / "pemo_deraw", ignore=shutil.ignore_patterns("__pycache__", "_location.py"))
    return root / "pemo_deraw"


def test_found_in_package_folder(tmp_path, built_library):
    package = copy_package(tmp_path)
    shutil.copy(built_library, package / "libpemo_deRaw.so")
    assert probe(tmp_path) == "LOADED %s libpemo_deRaw 1.0.0.2" % (package / "libpemo_deRaw.so")


def test_found_beside_package(tmp_path, built_library):
    copy_package(tmp_path)
    shutil.copy(built_library, tmp_path / "libpemo_deRaw.so")
    assert probe(tmp_path) == "LOADED %s libpemo_deRaw 1.0.0.2" % (tmp_path / "libpemo_deRaw.so")


def test_found_on_loader_path(tmp_path, built_library):
    copy_package(tmp_path)
    line = probe(tmp_path, LD_LIBRARY_PATH=os.path.dirname(built_library))
    assert line == "LOADED libpemo_deRaw.so libpemo_deRaw 1.0.0.2"


def test_found_where_the_installation_recorded_it(tmp_path, built_library):
    package = copy_package(tmp_path / "site")
    (tmp_path / "lib").mkdir()
    shutil.copy(built_library, tmp_path / "lib" / "libpemo_deRaw.so")
    (package / "_location.py").write_text('LIBRARY = "../../lib/libpemo_deRaw.so"\n')
    assert probe(tmp_path / "site") == "LOADED %s libpemo_deRaw 1.0.0.2" % (tmp_path / "lib" / "libpemo_deRaw.so")


def test_environment_variable_wins(tmp_path, built_library):
    package = copy_package(tmp_path)
    (package / "libpemo_deRaw.so").write_bytes(b"not a library")
    (package / "_location.py").write_text('LIBRARY = "/nowhere/libpemo_deRaw.so"\n')
    assert probe(tmp_path, PEMO_DERAW_LIBRARY=built_library) == "LOADED %s libpemo_deRaw 1.0.0.2" % built_library


# A file named by PEMO_DERAW_LIBRARY that is missing, not a shared object, or a shared object of
# another kind: the same OSError, naming the file once, and no other copy is tried.
FOREIGN_OBJECT = np.core._multiarray_umath.__file__


@pytest.mark.parametrize("named, reason", [
    ("nowhere/libpemo_deRaw.so", "cannot open shared object file"),
    ("text.so", "file too short"),
    (FOREIGN_OBJECT, "not libpemo_deRaw (it has no DeRawProcess and pemodeRawGetVersion)"),
], ids=["missing", "not a shared object", "foreign shared object"])
def test_named_library_that_is_not_it(tmp_path, built_library, named, reason):
    package = copy_package(tmp_path)
    shutil.copy(built_library, package / "libpemo_deRaw.so")
    (tmp_path / "text.so").write_text("not a library")
    path = str(tmp_path / named)
    line = probe(tmp_path, PEMO_DERAW_LIBRARY=path)
    assert line.startswith(MISSING_PREFIX + path + ": ") and reason in line
    assert line.count(path) == 1


def test_nowhere_to_be_found(tmp_path):
    copy_package(tmp_path)
    assert probe(tmp_path).startswith(MISSING_PREFIX)


def test_submodules_after_a_plain_import(built_library):
    # As README writes them: pemo_deraw.sensor.apply_sensor(...), help(pemo_deraw.batch) (AttributeError before).
    code = "import pemo_deraw; print(pemo_deraw.sensor.apply_sensor.__name__, pemo_deraw.batch.convert.__name__)"
    env = dict(os.environ, PYTHONPATH=os.path.dirname(PACKAGE), PEMO_DERAW_LIBRARY=built_library)
    run = subprocess.run([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
    assert (run.returncode, run.stdout, run.stderr) == (0, "apply_sensor convert\n", "")


# The I/O library loaded by a relative name, then the current folder changed to one holding a
# module of the same relative name: the media reader is the one beside the I/O library as it was
# loaded, never one the relative name finds later. Alone in a folder without the module, the
# question "is it media" is an answer (-1), not an abort.
MODULE_PROBE = r"""
import ctypes, os, sys
library, io_name, then = sys.argv[1:]
ctypes.CDLL(library, mode=ctypes.RTLD_GLOBAL)
os.chdir(os.environ["START"])
io = ctypes.CDLL(io_name)
os.chdir(then)
io.DerawIoIsMedia.restype = ctypes.c_int32
kind = io.DerawIoIsMedia(b"nothing.png")
modules = {line.split()[-1] for line in open("/proc/self/maps") if "libpemo_deraw_media" in line}
print(kind, *sorted(modules))
"""


def test_media_module_only_beside_the_io_library(tmp_path, built_library, tool):
    build = os.path.dirname(built_library)
    real_module = os.path.join(build, "libpemo_deraw_media.so")
    planted = tmp_path / "elsewhere" / os.path.basename(build)
    planted.mkdir(parents=True)
    shutil.copy(real_module, planted / "libpemo_deraw_media.so")
    start = os.path.dirname(build)
    relative = os.path.join(os.path.basename(build), "libpemo_deraw_io.so")
    env = dict(os.environ, START=start)
    run = subprocess.run([sys.executable, "-c", MODULE_PROBE, built_library, relative, str(tmp_path / "elsewhere")],
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["0", os.path.realpath(real_module)]

    alone = tmp_path / "alone"
    alone.mkdir()
    shutil.copy(os.path.join(build, "libpemo_deraw_io.so"), alone / "libpemo_deraw_io.so")
    run = subprocess.run([sys.executable, "-c", MODULE_PROBE, built_library, str(alone / "libpemo_deraw_io.so"),
                          str(tmp_path)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["-1"]
    # The tool with that I/O library says so and what to do (it aborted without a word).
    (tmp_path / "nothing.png").write_bytes(b"")
    run = subprocess.run([tool, str(tmp_path / "nothing.png"), "-o", str(tmp_path / "x.dng")],
                         env=dict(os.environ, LD_LIBRARY_PATH=str(alone)), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    assert run.returncode == 1 and run.stderr.startswith("deraw: error: cannot load the media reader ("), run.stderr
    assert "reinstall deraw" in run.stderr and not (tmp_path / "x.dng").exists()


# PEMO_DERAW_LIBRARY as a relative path, then the current folder changed to one holding an I/O
# library of the same relative name: the one beside the library as it was loaded is loaded.
IO_PROBE = r"""
import os, sys
import pemo_deraw
from pemo_deraw import _io
pemo_deraw.library_path()
os.chdir(sys.argv[1])
_io.io_library()
print(*sorted({line.split()[-1] for line in open("/proc/self/maps") if "libpemo_deraw_io" in line}))
"""


def test_io_library_beside_a_relatively_named_library(tmp_path, built_library):
    build = os.path.dirname(built_library)
    planted = tmp_path / "elsewhere" / os.path.basename(build)
    planted.mkdir(parents=True)
    shutil.copy(os.path.join(build, "libpemo_deraw_io.so"), planted / "libpemo_deraw_io.so")
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    env.update(PYTHONPATH=os.path.dirname(PACKAGE),
               PEMO_DERAW_LIBRARY=os.path.join(os.path.basename(build), os.path.basename(built_library)))
    run = subprocess.run([sys.executable, "-c", IO_PROBE, str(tmp_path / "elsewhere")], env=env,
                         cwd=os.path.dirname(build), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == [os.path.realpath(os.path.join(build, "libpemo_deraw_io.so"))]
