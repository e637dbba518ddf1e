"""python3 -m pemo_deraw: one frame file through deraw(), for a quick try from the shell.

The deraw tool is the command for real work (many files, streams, progress); this entry point
takes its options for one frame and writes what the tool writes: a DNG (.dng), raw16 (.raw) or
a numpy file (.npy), and on request the tool's PNG preview.

python3 -m pemo_deraw batch ...: many frames on a Dask cluster (pemo_deraw.batch; --help there).

Quiet, as the tool: the library's own diagnostic lines (such as its note that the optional
memory-pool library is absent) are kept out of the way unless -v shows them on standard error
or --log appends them to a file.

Exit status, as the tool's: 0 converted; 1 the input or the output failed (missing, short, an
output that exists, a write error); 2 a bad command line, parameter file or output plan.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import sys
import warnings
from typing import List, Optional

import numpy as np

from . import Params, _io, _library, _messages, deraw, quiet, read_frames, write_dng, write_preview, write_raw16


def main(argv: Optional[List[str]] = None) -> int:
    args_in = sys.argv[1:] if argv is None else argv
    if args_in[:1] == ["batch"]:
        from .batch import main as batch_main

        return batch_main(args_in[1:])
    ap = argparse.ArgumentParser(prog="python3 -m pemo_deraw", description=__doc__.split("\n\n")[0],
                                 epilog="python3 -m pemo_deraw batch ... converts many files and frames on a Dask "
                                 "cluster (python3 -m pemo_deraw batch --help). Exit status: 0 converted, 1 the "
                                 "input or an output failed, 2 a bad command line, parameter file or output plan.")
    ap.add_argument("input", help="a picture, or a video or YUV 4:2:0 frame file holding one frame")
    ap.add_argument("-o", "--output", required=True, help="output file: .dng, .raw (raw16) or .npy")
    ap.add_argument("-W", "--width", type=int, help="width of a headerless YUV frame")
    ap.add_argument("-H", "--height", type=int, help="height of a headerless YUV frame")
    ap.add_argument("-f", "--format", default="auto",
                    help="input format, as the tool's -f (default auto: a video or picture by its content, else p010)")
    ap.add_argument("--bits", type=int, default=10, help="significant bits of yuv16 input (default 10)")
    ap.add_argument("--y-stride", type=int, default=0, help="bytes per luma row in the file (default: packed)")
    ap.add_argument("--uv-stride", type=int, default=0, help="bytes per chroma row in the file (default: packed)")
    ap.add_argument("-p", "--params", help="JSON parameter file of the deraw tool")
    ap.add_argument("--preview", help="PNG preview of the result")
    ap.add_argument("-y", "--overwrite", action="store_true", help="replace existing outputs")
    ap.add_argument("-v", "--verbose", action="store_true",
                    help="the library's own diagnostic lines on standard error (kept out of it by default), and "
                    "whether the memory-pool library was found")
    ap.add_argument("--log", metavar="FILE", help="append the library's own diagnostic lines to this file")
    args = ap.parse_args(argv)
    if args.log:
        try:
            log = os.open(args.log, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o666)
        except OSError as e:
            _messages.say("pemo_deraw", "error: --log: cannot open %s: %s" % (args.log, e.strerror))
            return 2
        try:
            # As the tool: the log is none of the files the run reads or writes (by identity).
            log_id = os.fstat(log)
            for what, path in (("the input", args.input), ("the parameter file", args.params),
                               ("the output", args.output), ("the preview", args.preview)):
                try:
                    same = path is not None and os.path.samestat(log_id, os.stat(path))
                except OSError:
                    same = False
                if same:
                    _messages.say("pemo_deraw", "error: --log %s is %s %s; name another file" % (args.log, what, path))
                    return 2
            _library.route_library_lines(log)  # before the library is loaded: its first lines too
        finally:
            os.close(log)
    elif args.verbose:
        with contextlib.suppress(OSError):  # started without a standard error: nowhere to show them
            _library.route_library_lines(2)
    shown = warnings.showwarning
    warnings.showwarning = lambda message, *_: _messages.say("pemo_deraw", "warning: %s" % message)
    try:
        code = _convert(args)
    finally:
        warnings.showwarning = shown
        _library.route_library_lines(None)  # the library's lines written out before the note below
    if args.verbose:
        _messages.say("pemo_deraw", _io.memory_pool_text())
    return code


def _convert(args: argparse.Namespace) -> int:
    def fail(message: str, code: int = 1) -> int:
        _messages.say("pemo_deraw", "error: %s" % message)
        return code

    kind = os.path.splitext(args.output)[1].lower()
    if kind not in (".dng", ".raw", ".npy"):
        return fail("%s: the output must end in .dng, .raw or .npy" % args.output, 2)
    # The tool's claims, by the file each name is: no output is the input, none is named twice.
    claims = _io.OutputClaims()
    claims.protect_input(args.input, 0)
    for number, out in enumerate(filter(None, (args.output, args.preview))):  # as two frames, to tell them apart
        status, claim, why = claims.claim(out, 0, number)
        if status == claims.INPUT:
            return fail("%s: would overwrite its input" % out, 2)
        if status == claims.TAKEN:
            return fail("%s: named by both -o and --preview" % args.output, 2)
        if status == claims.FAILED:
            return fail(why, 2)
        if claim.exists and not args.overwrite:
            return fail("%s: exists; -y replaces it" % out)
    try:
        params = Params.load(args.params) if args.params else Params()
        params.checked()
        fmt = args.format.lower()
        if fmt not in ("auto", "media") or args.width is not None or args.height is not None:
            # The geometry is the command line's (exit 2); what the file holds is the input's (exit 1).
            _io.frame_size("p010" if fmt in ("auto", "media") else fmt, args.width or 0, args.height or 0,
                           args.y_stride, args.uv_stride, args.bits)
    except (OSError, ValueError) as e:
        return fail(str(e), 2)
    try:
        frames = read_frames(args.input, args.format, args.width, args.height, y_stride=args.y_stride,
                             uv_stride=args.uv_stride, bits=args.bits, errors="raise")
        frame = next(frames, None)
        if frame is None:
            return fail("%s: holds no frame" % args.input)
        if next(frames, None) is not None:
            return fail("%s: holds more than one frame (the deraw tool converts them all)" % args.input, 2)
    except (OSError, ValueError) as e:
        return fail(str(e))
    written = None
    try:
        with quiet():
            mosaic = deraw(frame, params)  # a video's or picture's own curve unless -p gives one
        if kind == ".dng":
            write_dng(args.output, mosaic, params, frame=frame, overwrite=args.overwrite)
        elif kind == ".raw":
            write_raw16(args.output, mosaic, overwrite=args.overwrite)
        else:
            data = io.BytesIO()
            np.save(data, mosaic, allow_pickle=False)
            _io.write_file(args.output, data.getvalue(), args.overwrite)
        written = args.output
        if args.preview:
            write_preview(args.preview, mosaic, params, overwrite=args.overwrite)
    except (OSError, ValueError, RuntimeError) as e:
        # The frame's outputs go together, as the tool's: no file of this run is left without its preview.
        if written is not None and os.path.isfile(written) and not os.path.islink(written):
            os.unlink(written)
        return fail(str(e))
    return 0


if __name__ == "__main__":
    sys.exit(main())
