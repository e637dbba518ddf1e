#!/usr/bin/env python3
"""Flips every 97th byte of 10,000 from a third of the way into a file: damaged coded data in the
middle of a clip, as the issue of a downloaded file that lost bytes would have it.
Usage: damage_bytes.py IN OUT"""
import sys

data = bytearray(open(sys.argv[1], "rb").read())
for i in range(len(data) // 3, len(data) // 3 + 10000, 97):
    data[i] ^= 0xFF
open(sys.argv[2], "wb").write(data)
