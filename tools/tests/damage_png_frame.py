#!/usr/bin/env python3
"""Breaks the header of the Nth PNG frame (from 1) of a clip of PNG frames: a damaged frame in the
middle of an otherwise sound file, as the media tests need it.
Usage: damage_png_frame.py IN OUT N"""
import sys

src, dst, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = bytearray(open(src, "rb").read())
at = -1
for _ in range(n):
    at = data.index(b"IHDR", at + 1)
data[at:at + 4] = b"XXXX"
open(dst, "wb").write(data)
