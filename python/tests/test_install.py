"""The installed package: pip into a fresh virtual environment against an installed library,
and cmake --install into the site folders that Debian's python3 reads. Neither needs any
environment variable to find the library afterwards."""
import os
import shutil
import subprocess
import sys

import pytest

from conftest import build_path

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SYSTEM_PYTHON = "/usr/bin/python3"

# Run after installing: converts a frame and names the library it used.
CHECK = r"""
import numpy as np, pemo_deraw, os
y = np.full((2, 4), 512, dtype=np.uint16)
mosaic = pemo_deraw.deraw(y, np.full((1, 2, 2), 512, dtype=np.uint16), bit_depth=12)
typed = os.path.exists(os.path.join(os.path.dirname(pemo_deraw.__file__), "py.typed"))
print(pemo_deraw.library_path(), int(mosaic.max()), typed)
"""


@pytest.fixture(scope="module")
def binary_dir():
    return build_path("PEMO_BINARY_DIR", "the build folder", exists=os.path.isdir)


def clean_env(**changes):
    env = {k: v for k, v in os.environ.items()
           if k not in ("PEMO_DERAW_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH", "PYTHONHOME")}
    env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")  # offline, and says so if not
    env.update(changes)
    return env


def check(cmd, **kw):
    run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    assert run.returncode == 0, "%s:\n%s" % (" ".join(map(str, cmd)), run.stdout)
    return run.stdout


def cmake_install(binary_dir, destdir, prefix):
    check(["cmake", "--install", binary_dir, "--prefix", prefix], env=dict(os.environ, DESTDIR=str(destdir)))
    return str(destdir) + prefix


def test_pip_into_a_fresh_venv_against_an_installed_library(tmp_path, binary_dir):
    prefix = cmake_install(binary_dir, tmp_path / "stage", "/opt/pemo")
    library = os.path.join(prefix, "lib", "libpemo_deRaw.so")
    source = tmp_path / "python"
    shutil.copytree(PYTHON_DIR, source, ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    venv = tmp_path / "venv"
    check([SYSTEM_PYTHON, "-m", "venv", "--system-site-packages", str(venv)], env=clean_env())
    # The library is named at install time only: an installed library outside /usr/local and /usr.
    check([str(venv / "bin" / "python"), "-m", "pip", "install", "--no-build-isolation", str(source)],
          env=clean_env(PEMO_DERAW_LIBRARY=library), cwd=str(tmp_path))
    out = check([str(venv / "bin" / "python"), "-c", CHECK], env=clean_env(), cwd=str(tmp_path))
    assert out.split() == [library, "2048", "True"]


@pytest.mark.parametrize("prefix, site", [
    ("/usr/local", "/usr/local/lib/python%d.%d/dist-packages" % sys.version_info[:2]),
    ("/usr", "/usr/lib/python3/dist-packages"),
])
def test_cmake_install_into_debians_site_folders(tmp_path, binary_dir, prefix, site):
    debian_path = check([SYSTEM_PYTHON, "-c", "import sys; print('\\n'.join(sys.path))"], env=clean_env())
    assert site in debian_path.splitlines()
    staged = cmake_install(binary_dir, tmp_path, prefix)
    site_staged = str(tmp_path) + site
    assert os.path.isfile(os.path.join(site_staged, "pemo_deraw", "__init__.py"))
    # Staged under DESTDIR, the package finds the library beside it just as it will in place.
    out = check([SYSTEM_PYTHON, "-c", CHECK], env=clean_env(PYTHONPATH=site_staged), cwd=str(tmp_path))
    assert out.split() == [os.path.join(staged, "lib", "libpemo_deRaw.so"), "2048", "True"]
