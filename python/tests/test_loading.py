"""Where the package finds libpemo_deRaw.so. Each case runs in a fresh interpreter: a process
loads the library once."""
import os
import shutil
import subprocess
import sys

import pytest

PACKAGE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "pemo_deraw")

PROBE = r"""
import pemo_deraw
try:
    print("\nLOADED", pemo_deraw.library_path(), pemo_deraw.version())
except OSError as e:
    print("\nOSERROR", e)
"""


@pytest.fixture(scope="module")
def built_library():
    path = os.environ.get("PEMO_DERAW_LIBRARY")
    if not path or not os.path.exists(path):
        pytest.fail("PEMO_DERAW_LIBRARY must name the built library (run the tests through ctest)")
    return path


def probe(package_root, **env_changes):
    env = {k: v for k, v in os.environ.items() if k not in ("PEMO_DERAW_LIBRARY", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(package_root)
    env.update(env_changes)
    run = subprocess.run([sys.executable, "-c", PROBE], env=env, cwd=str(package_root), stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True, check=True)
    return run.stdout.strip().splitlines()[-1]


def copy_package(root):
    shutil.copytree(PACKAGE, root / "pemo_deraw", ignore=shutil.ignore_patterns("__pycache__"))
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


def test_environment_variable_wins(tmp_path, built_library):
    package = copy_package(tmp_path)
    (package / "libpemo_deRaw.so").write_bytes(b"not a library")
    assert probe(tmp_path, PEMO_DERAW_LIBRARY=built_library) == "LOADED %s libpemo_deRaw 1.0.0.2" % built_library


def test_named_library_missing_is_not_replaced(tmp_path, built_library):
    package = copy_package(tmp_path)
    shutil.copy(built_library, package / "libpemo_deRaw.so")
    missing = str(tmp_path / "nowhere" / "libpemo_deRaw.so")
    line = probe(tmp_path, PEMO_DERAW_LIBRARY=missing)
    assert line.startswith("OSERROR cannot load libpemo_deRaw.so") and missing in line


def test_nowhere_to_be_found(tmp_path):
    copy_package(tmp_path)
    line = probe(tmp_path)
    assert line.startswith("OSERROR cannot load libpemo_deRaw.so (set PEMO_DERAW_LIBRARY")
