"""ICC v4 matrix/TRC display profiles made from a standard's primaries, and pictures carrying them.
usage: icc_embed.py profile OUT.icc PRIMARIES CURVE [VERSION]
         PRIMARIES bt709, bt2020, smpte432 or adobe (Adobe RGB (1998)'s, a profile not recognised);
         CURVE srgb (parametric), srgb-table (a 1024-entry table) or gamma22; VERSION 4 (chad) or 2
         (the D65 media white point, no chad)
       icc_embed.py png IN.png OUT.png PROFILE    (an iCCP chunk after IHDR)
       icc_embed.py jpeg IN.jpg OUT.jpg PROFILE   (APP2 ICC_PROFILE segments after SOI)
       icc_embed.py webp IN.webp OUT.webp PROFILE WIDTH HEIGHT (a simple WebP made extended:
         VP8X, ICCP)
PROFILE is a file of any bytes: garbage and truncated profiles are embedded as they are."""
import struct
import sys
import zlib

PRIMARIES = {"bt709": [0.64, 0.33, 0.30, 0.60, 0.15, 0.06],
             "bt2020": [0.708, 0.292, 0.170, 0.797, 0.131, 0.046],
             "smpte432": [0.680, 0.320, 0.265, 0.690, 0.150, 0.060],
             "adobe": [0.64, 0.33, 0.21, 0.71, 0.15, 0.06]}
D65 = [0.3127 / 0.3290, 1.0, (1 - 0.3127 - 0.3290) / 0.3290]
D50 = [0.9642, 1.0, 0.8249]
BRADFORD = [[0.8951, 0.2664, -0.1614], [-0.7502, 1.7135, 0.0367], [0.0389, -0.0685, 1.0296]]


def mul(a, b):
    return [[sum(a[r][k] * b[k][c] for k in range(3)) for c in range(3)] for r in range(3)]


def apply(m, v):
    return [sum(m[r][k] * v[k] for k in range(3)) for r in range(3)]


def inverse(m):
    (a, b, c), (d, e, f), (g, h, i) = m
    det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g)
    return [[(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det],
            [(f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det],
            [(d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det]]


def rgb_to_xyz(xy):  # columns: each primary's XYZ, scaled so that white is D65
    p = [[x / y for x, y in zip(xy[0::2], xy[1::2])], [1.0] * 3,
         [(1 - x - y) / y for x, y in zip(xy[0::2], xy[1::2])]]
    s = apply(inverse(p), D65)
    return [[p[r][c] * s[c] for c in range(3)] for r in range(3)]


def s15(v):
    return struct.pack(">i", round(v * 65536))


def xyz_tag(v):
    return b"XYZ " + b"\0" * 4 + b"".join(s15(c) for c in v)


def text_tag(text):  # multiLocalizedUnicodeType, one record in en-US
    body = text.encode("utf-16-be")
    return b"mluc" + b"\0" * 4 + struct.pack(">II", 1, 12) + b"enUS" + struct.pack(">II", len(body), 28) + body


def curve_tag(kind):
    if kind == "srgb":
        return b"para" + b"\0" * 4 + struct.pack(">HH", 3, 0) + b"".join(
            s15(v) for v in (2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045))
    if kind == "gamma22":
        return b"curv" + b"\0" * 4 + struct.pack(">IH", 1, round(2.2 * 256)) + b"\0\0"
    assert kind == "srgb-table", kind
    n = 1024
    x = [i / (n - 1) for i in range(n)]
    y = [v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4 for v in x]
    return b"curv" + b"\0" * 4 + struct.pack(">I", n) + b"".join(struct.pack(">H", round(v * 65535)) for v in y)


def profile(primaries, curve, version):
    m = rgb_to_xyz(PRIMARIES[primaries])
    cone = [apply(BRADFORD, D50), apply(BRADFORD, D65)]
    chad = mul(inverse(BRADFORD), mul([[cone[0][i] / cone[1][i] if i == j else 0 for j in range(3)]
                                       for i in range(3)], BRADFORD))
    adapted = mul(chad, m)
    tags = [(b"desc", text_tag("%s %s" % (primaries, curve))), (b"cprt", text_tag("No copyright"))]
    if version == 4:
        tags += [(b"wtpt", xyz_tag(D50)), (b"chad", b"sf32" + b"\0" * 4 + b"".join(s15(v) for row in chad for v in row))]
    else:
        tags += [(b"wtpt", xyz_tag(D65))]
    tags += [(name, xyz_tag([adapted[r][c] for r in range(3)])) for c, name in enumerate((b"rXYZ", b"gXYZ", b"bXYZ"))]
    trc = curve_tag(curve)
    table, data = b"", b""
    offset = 128 + 4 + 12 * (len(tags) + 3)
    for name, body in tags + [(b"rTRC", trc)]:
        body += b"\0" * (-len(body) % 4)
        table += name + struct.pack(">II", offset + len(data), len(body))
        if name == b"rTRC":  # the three curves share one copy, as real profiles do
            table += b"gTRC" + struct.pack(">II", offset + len(data), len(body))
            table += b"bTRC" + struct.pack(">II", offset + len(data), len(body))
        data += body
    size = offset + len(data)
    version_field = 0x04300000 if version == 4 else 0x02100000
    header = struct.pack(">I4sI4s4s4s", size, b"\0" * 4, version_field, b"mntr", b"RGB ", b"XYZ ")
    header += struct.pack(">6H", 2024, 1, 1, 0, 0, 0) + b"acsp" + b"\0" * 4 + struct.pack(">I", 0)
    header += b"\0" * 4 + b"\0" * 4 + b"\0" * 8 + struct.pack(">I", 0)  # device maker, model, attributes, intent
    header += b"".join(s15(v) for v in D50) + b"\0" * 4 + b"\0" * 16 + b"\0" * 28
    assert len(header) == 128, len(header)
    return header + struct.pack(">I", len(tags) + 3) + table + data


def png_chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def riff_chunk(kind, body):
    return kind + struct.pack("<I", len(body)) + body + b"\0" * (len(body) % 2)


def main():
    what = sys.argv[1]
    if what == "profile":
        out, primaries, curve = sys.argv[2:5]
        version = int(sys.argv[5]) if len(sys.argv) > 5 else 4
        open(out, "wb").write(profile(primaries, curve, version))
        return
    src, dst, icc = sys.argv[2], sys.argv[3], open(sys.argv[4], "rb").read()
    data = open(src, "rb").read()
    if what == "png":
        assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
        end = 8 + 12 + struct.unpack(">I", data[8:12])[0]
        chunk = png_chunk(b"iCCP", b"icc\0\0" + zlib.compress(icc))
        open(dst, "wb").write(data[:end] + chunk + data[end:])
        return
    if what == "webp":
        assert data[:4] == b"RIFF" and data[8:12] == b"WEBP" and data[12:16] in (b"VP8 ", b"VP8L")
        w, h = sys.argv[5:7] if len(sys.argv) > 6 else (None, None)
        assert w, "webp needs WIDTH HEIGHT after PROFILE"
        flags = bytes([0x20, 0, 0, 0])  # an ICC profile follows
        vp8x = flags + (int(w) - 1).to_bytes(3, "little") + (int(h) - 1).to_bytes(3, "little")
        body = b"WEBP" + riff_chunk(b"VP8X", vp8x) + riff_chunk(b"ICCP", icc) + data[12:]
        open(dst, "wb").write(b"RIFF" + struct.pack("<I", len(body)) + body)
        return
    assert what == "jpeg" and data[:2] == b"\xff\xd8"
    # A segment holds at most 65519 bytes of profile; longer ones are split, numbered from 1.
    parts = [icc[i:i + 65519] for i in range(0, len(icc), 65519)] or [b""]
    segments = b""
    for i, part in enumerate(parts):
        payload = b"ICC_PROFILE\0" + bytes([i + 1, len(parts)]) + part
        segments += b"\xff\xe2" + struct.pack(">H", len(payload) + 2) + payload
    open(dst, "wb").write(data[:2] + segments + data[2:])


main()
