"""The commands' messages on standard error: one line each, whatever the file names in them hold."""

from __future__ import annotations

import sys

_ESCAPES = {ord("\n"): "\\n", ord("\t"): "\\t", ord("\r"): "\\r"}
_ONE_LINE = {c: _ESCAPES.get(c, "\\%03o" % c) for c in list(range(0x20)) + [0x7F]}
# A name that is not UTF-8 reaches Python with its odd bytes as surrogates (os.fsdecode): shown
# as the bytes they stand for, escaped, as `ls -b` shows them in a UTF-8 locale.
_ONE_LINE.update({0xDC00 + b: "\\%03o" % b for b in range(0x80, 0x100)})


def one_line(text: str) -> str:
    """text with its control characters escaped as the deraw tool's messages show them (`\\n`,
    `\\033`): a file name holding a newline or a terminal escape cannot forge a line of its own."""
    return str(text).translate(_ONE_LINE)


def say(prog: str, text: str) -> None:
    """One message line of the command prog on standard error."""
    print("%s: %s" % (prog, one_line(text)), file=sys.stderr, flush=True)
