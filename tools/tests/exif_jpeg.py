"""Writes a copy of a JPEG with an EXIF APP1 segment that holds one Orientation tag.
usage: exif_jpeg.py IN.jpg OUT.jpg ORIENTATION"""
import struct
import sys

src, dst, value = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(src, "rb").read()
assert data[:2] == b"\xff\xd8"
# Big-endian TIFF header, one IFD of one entry: tag 0x0112 (Orientation), SHORT, count 1.
tiff = b"MM\x00\x2a" + struct.pack(">I", 8) + struct.pack(">H", 1) + \
    struct.pack(">HHIHH", 0x0112, 3, 1, value, 0) + struct.pack(">I", 0)
payload = b"Exif\x00\x00" + tiff
app1 = b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload
open(dst, "wb").write(data[:2] + app1 + data[2:])
