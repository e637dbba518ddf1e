"""numpy binding of libpemo_deRaw: turns a 16-bit YUV 4:2:0 frame back into a Bayer mosaic.

    import pemo_deraw
    params = pemo_deraw.Params.load("frame.json")      # the deraw tool's parameter file
    for i, frame in enumerate(pemo_deraw.read_frames("frames.p010", "p010", 1920, 1080)):  # or "clip.mp4"
        mosaic = pemo_deraw.deraw(*frame, params, input_bits=frame.input_bits)
        pemo_deraw.write_dng("frame%05d.dng" % i, mosaic, params, frame=frame)

Arrays: y is the luma plane, uint16 (height, width); uv the interleaved U, V plane, uint16
(ceil(height / 2), ceil(width / 2), 2) (or flat, (ceil(height / 2), 2 * ceil(width / 2))); the
mosaic comes back as uint16 (height, width). Every parameter has the deraw tool's default and
is checked as the tool checks it; refusals are ValueErrors that name the argument.

One implementation with the deraw tool: parameter files are read and checked, frame files
read, and DNG, raw16 and preview files written by the tool's own code (libpemo_deraw_io.so,
beside libpemo_deRaw.so), so write_dng(..., frame=frame) writes the tool's file, byte for byte;
what the tool warns of comes as ParamWarning.

Finding the library, in this order: the file named by the environment variable
PEMO_DERAW_LIBRARY (an override: nothing else is tried); the library recorded by the
installation (cmake --install, or pip install of the python folder against a built or installed
library); libpemo_deRaw.so in this package's folder or the folder that holds it; the dynamic
loader's search path. It is loaded on first use (import alone loads nothing).

Standard output: the library writes diagnostic lines with printf to the process's standard
output (file descriptor 1, below sys.stdout) by design; workstation builds also copy its log
lines to standard error. In normal use the binding keeps them out of your output: the lines of
a process's first calls (the version query and the optional memory-pool library's "Failed to
dlopen" note) are swallowed once, when the library is loaded, and every argument the library
would refuse with a line is refused in Python first. What remains are the library's own
failures (no memory), which raise DeRawError; wrap such calls in ``with pemo_deraw.quiet():``
to keep even those lines out of a notebook's or a script's output.

Threads: ctypes releases the GIL for the length of each conversion, so several threads convert
frames at the same time.
"""

from ._convert import ParamWarning, deraw
from ._files import Frame, FrameWarning, read_frames, write_dng, write_preview, write_raw16
from ._library import DeRawError, VersionInfo, library_path, quiet, version, version_info
from ._params import PATTERNS, Params, load_params, parse_params, save_params

__all__ = [
    "DeRawError",
    "Frame",
    "FrameWarning",
    "PATTERNS",
    "ParamWarning",
    "Params",
    "VersionInfo",
    "deraw",
    "library_path",
    "load_params",
    "parse_params",
    "quiet",
    "read_frames",
    "save_params",
    "version",
    "version_info",
    "write_dng",
    "write_preview",
    "write_raw16",
]

_SUBMODULES = ("batch", "sensor")


def __getattr__(name: str):
    # pemo_deraw.sensor and pemo_deraw.batch after a plain "import pemo_deraw", imported when first
    # used (batch brings Dask in only when it runs).
    if name in _SUBMODULES:
        import importlib

        return importlib.import_module("." + name, __name__)
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


# help() and reprs show the names where users find them.
for _name in __all__:
    _obj = globals()[_name]
    if hasattr(_obj, "__module__") and not isinstance(_obj, dict):
        _obj.__module__ = __name__
del _name, _obj
