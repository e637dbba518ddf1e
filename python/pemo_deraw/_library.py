"""Finding and loading libpemo_deRaw.so, its records, and keeping its diagnostic lines out of the
caller's output."""

from __future__ import annotations

import contextlib
import ctypes
import os
import sys
import threading
from typing import Iterator, NamedTuple, Optional, Tuple

LIBRARY_NAME = "libpemo_deRaw.so"
LIBRARY_ENV = "PEMO_DERAW_LIBRARY"
_VERSION_PREFIX = "libpemo_deRaw 1."

DERAW_OK = 0
DERAW_ERR_REFUSED = 3
DERAW_ERR_NO_MEMORY = 5

_STATUS_NAMES = {
    DERAW_ERR_REFUSED: ("DERAW_ERR_REFUSED", "bad arguments, empty frame, or no working memory"),
    DERAW_ERR_NO_MEMORY: ("DERAW_ERR_NO_MEMORY", "no scratch memory for the tone tables"),
}


class DeRawError(RuntimeError):
    """DeRawProcess refused a frame that passed every check of the binding.

    ``status`` holds the library's status code (3 or 5); the output array is untouched. With the
    binding's checks in front (a frame too large for the library's working image included), what
    is left is a lack of memory.
    """

    def __init__(self, status: int, detail: str = "") -> None:
        self.status = status
        name, meaning = _STATUS_NAMES.get(status, ("unknown status", "not a documented status"))
        text = "DeRawProcess returned %d (%s: %s)" % (status, name, meaning)
        super().__init__(text + (": " + detail if detail else ""))
        self._detail = detail

    def __reduce__(self):  # pickles whole, for process pools and Dask workers
        return (type(self), (self.status, self._detail))


# ---- Records, laid out at the offsets of pemodeRaw.h (64-bit builds) -------------------------

_u16_p = ctypes.POINTER(ctypes.c_uint16)


class DeRawYuvFrame(ctypes.Structure):
    _fields_ = [
        ("reserved0", ctypes.c_uint8 * 16),
        ("yPlane", _u16_p),
        ("uvPlane", _u16_p),
        ("reserved1", ctypes.c_uint8 * 16),
        ("yStride", ctypes.c_int32),
        ("uvStride", ctypes.c_int32),
    ]


class DeRawBayerFrame(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int32),
        ("height", ctypes.c_int32),
        ("rowStride", ctypes.c_int32),
        ("reserved0", ctypes.c_uint8 * 44),
        ("pixels", _u16_p),
        ("reserved1", ctypes.c_uint8 * 40),
        ("bitDepth", ctypes.c_int32),
        ("bayerPattern", ctypes.c_int32),
    ]


class DeRawColorMatrix(ctypes.Structure):
    _fields_ = [("m", ctypes.c_float * 9)]


class DeRawVersionInfo(ctypes.Structure):
    _fields_ = [
        ("info", ctypes.c_int32 * 4),
        ("versionText", ctypes.c_char_p),
        ("buildStamp", ctypes.c_char_p),
    ]


class VersionInfo(NamedTuple):
    """The library's version record."""

    info: Tuple[int, int, int, int]
    text: str
    build_stamp: str


# ---- Quiet: the process's standard output (and error) sent to /dev/null ----------------------

_quiet_lock = threading.Lock()
_quiet_depth = {1: 0, 2: 0}
_quiet_saved = {}
_libc = None


def _flush_all() -> None:
    global _libc
    for stream in (sys.stdout, sys.stderr):
        if stream is not None:
            try:
                stream.flush()
            except (OSError, ValueError):
                pass
    # printf's buffer: on a pipe or a file the library's lines wait there, and must be written
    # out while the descriptor still points where they belong.
    if _libc is None:
        _libc = ctypes.CDLL(None)
        _libc.fflush.argtypes = [ctypes.c_void_p]
        _libc.fflush.restype = ctypes.c_int
    _libc.fflush(None)


@contextlib.contextmanager
def quiet(stderr: bool = False) -> Iterator[None]:
    """Sends the process's standard output (file descriptor 1) to /dev/null inside the block.

    The library prints its diagnostic lines with printf to the process's standard output (and,
    through the log stand-in of workstation builds, to standard error), below Python's
    sys.stdout: neither contextlib.redirect_stdout nor a notebook's capture of sys.stdout holds
    them back. This does, at the descriptor level: pending output is flushed first, so what was
    printed before the block still appears, in order. stderr=True quiets descriptor 2 as well.

    The binding already keeps the lines of normal use out of the caller's output (see the
    package's documentation); use this around calls that may fail, whose refusal the library
    reports with a line of its own. The descriptors are the whole process's: while any thread is
    inside the block, every thread's output to them goes to /dev/null. Nested and concurrent
    blocks are fine; the descriptors come back when the last one ends.
    """
    fds = (1, 2) if stderr else (1,)
    with _quiet_lock:
        _flush_all()
        for fd in fds:
            if _quiet_depth[fd] == 0:
                try:
                    saved = os.dup(fd)
                except OSError:
                    saved = None  # closed: /dev/null fills it for the block, then it is closed again
                null = os.open(os.devnull, os.O_WRONLY)
                try:
                    os.dup2(null, fd)
                finally:
                    if null != fd:
                        os.close(null)
                _quiet_saved[fd] = saved
            _quiet_depth[fd] += 1
    try:
        yield
    finally:
        with _quiet_lock:
            _flush_all()
            for fd in fds:
                _quiet_depth[fd] -= 1
                if _quiet_depth[fd] == 0:
                    saved = _quiet_saved.pop(fd)
                    if saved is None:
                        os.close(fd)
                    else:
                        os.dup2(saved, fd)
                        os.close(saved)


# ---- Loading -------------------------------------------------------------------------------

_lib = None
_lib_path = None
_version = None
_lib_lock = threading.Lock()


def _recorded_location() -> Optional[str]:
    """The library's path as recorded by the installation (cmake --install or pip), if any."""
    try:
        from . import _location  # written by the installation, absent in the source tree
    except ImportError:
        return None
    path = _location.LIBRARY
    if not os.path.isabs(path):
        path = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), path))
    return path


def _candidates() -> Tuple[list, bool]:
    explicit = os.environ.get(LIBRARY_ENV)
    if explicit:
        # Named on purpose: no quiet fallback to some other copy.
        return [explicit], True
    here = os.path.dirname(os.path.abspath(__file__))
    paths = []
    recorded = _recorded_location()
    if recorded:
        paths.append(recorded)
    paths += [
        os.path.join(here, LIBRARY_NAME),
        os.path.join(os.path.dirname(here), LIBRARY_NAME),
        LIBRARY_NAME,  # bare name: the loader's own search path
    ]
    return paths, False


def _bind(lib: ctypes.CDLL) -> None:
    lib.DeRawProcess.restype = ctypes.c_int32
    lib.DeRawProcess.argtypes = [
        ctypes.POINTER(DeRawYuvFrame),
        ctypes.POINTER(DeRawBayerFrame),
        ctypes.c_int32,
        ctypes.POINTER(ctypes.c_int32),
        ctypes.c_int32,
        ctypes.POINTER(DeRawColorMatrix),
        ctypes.c_float,
        ctypes.c_float,
        ctypes.c_float,
        ctypes.c_float,
        ctypes.c_float,
    ]
    lib.pemodeRawGetVersion.restype = DeRawVersionInfo
    lib.pemodeRawGetVersion.argtypes = []


def _first_calls(lib: ctypes.CDLL) -> VersionInfo:
    """The version query and one tiny conversion, each of which prints a line the first time.

    Every version query prints the version; the first conversion of a process binds the optional
    memory-pool library and, where it is absent, prints that it could not be opened. Both happen
    here once, quietly, so that no call of the binding prints in normal use. The version is kept.
    """
    with quiet(stderr=True):
        v = lib.pemodeRawGetVersion()
        info = VersionInfo(tuple(v.info), (v.versionText or b"").decode("ascii", "replace"),
                           (v.buildStamp or b"").decode("ascii", "replace"))
        if info.text.startswith(_VERSION_PREFIX):
            y = (ctypes.c_uint16 * 4)(512, 512, 512, 512)
            uv = (ctypes.c_uint16 * 2)(512, 512)
            out = (ctypes.c_uint16 * 4)()
            yuv = DeRawYuvFrame()
            yuv.yPlane, yuv.uvPlane, yuv.yStride, yuv.uvStride = y, uv, 4, 4
            bayer = DeRawBayerFrame()
            bayer.width, bayer.height, bayer.rowStride, bayer.pixels, bayer.bitDepth = 2, 2, 4, out, 10
            curve = (ctypes.c_int32 * 2)(0, 1023)
            matrix = DeRawColorMatrix()
            matrix.m[:] = [1, 0, 0, 0, 1, 0, 0, 0, 1]
            # Its status does not matter: a refusing pool library is the caller's business.
            lib.DeRawProcess(ctypes.byref(yuv), ctypes.byref(bayer), 10, curve, 2, ctypes.byref(matrix),
                             1.0, 1.0, 1.0, 1.0, 1.0)
    return info


def _open(path: str) -> Tuple[ctypes.CDLL, VersionInfo]:
    # CDLL (not PyDLL): the GIL is released during every call.
    lib = ctypes.CDLL(path)
    try:
        _bind(lib)
    except AttributeError:
        raise OSError("not libpemo_deRaw (it has no DeRawProcess and pemodeRawGetVersion)") from None
    info = _first_calls(lib)
    if not info.text.startswith(_VERSION_PREFIX):
        raise OSError("not libpemo_deRaw 1.x (its version text is %r)" % info.text)
    return lib, info


def library() -> ctypes.CDLL:
    """The loaded library, loading it on first use (thread-safe)."""
    global _lib, _lib_path, _version
    if _lib is not None:
        return _lib
    with _lib_lock:
        if _lib is not None:
            return _lib
        if ctypes.sizeof(ctypes.c_void_p) != 8:
            raise OSError("libpemo_deRaw's records are laid out for 64-bit processes only")
        candidates, explicit = _candidates()
        errors = []
        for path in candidates:
            if os.sep in path and not os.path.exists(path) and not explicit:
                continue
            try:
                lib, info = _open(path)
            except OSError as e:
                text = str(e)
                errors.append(text if text.startswith(path) else "%s: %s" % (path, text))
                continue
            # A relative path made absolute now, while it names what was loaded: the I/O library
            # is loaded beside it later, perhaps after the current folder has changed.
            _lib, _lib_path, _version = lib, os.path.abspath(path) if os.sep in path else path, info
            return lib
        hint = "set %s to the library's path" % LIBRARY_ENV
        raise OSError("cannot load %s (%s); tried: %s" % (LIBRARY_NAME, hint, "; ".join(errors) or "nothing found"))


def library_path() -> str:
    """The path (or bare name) that the library was loaded from, loading it if needed."""
    library()
    return _lib_path


def version_info() -> VersionInfo:
    """The library's version record: info (1, 0, 0, 0), text and build stamp.

    Queried once, when the library is loaded: the library prints a line at every query.
    """
    library()
    return _version


def version() -> str:
    """The library's version text, "libpemo_deRaw 1.0.0.2"."""
    return version_info().text
