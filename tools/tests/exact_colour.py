"""The media input's samples against the colour rule, worked out here in double precision from its
definition (normalise, T = M601 * Msrc^-1, chroma bilinear at each luma sample from its siting,
full-range codes; RGB: BT.601 per pixel, chroma of each 2 x 2 block's mean). Every sample must be
within one code of the rule and all but a few its exact rounding.

usage: exact_colour.py SOURCE.raw SOURCE_FORMAT WIDTH HEIGHT RANGE MATRIX SITING OUT_FORMAT OURS
  SOURCE_FORMAT: yuv420p, yuvj420p, yuv420p10le, rgb24, rgb48le, gray16be (as decoded)
  RANGE limited|full, MATRIX bt601|bt709|fcc|smpte240m|bt2020, SITING left|center|topleft
  OUT_FORMAT nv12|p010le|p016le (as media_dump writes it)
"""
import math
import struct
import sys

WEIGHTS = {"bt601": (0.299, 0.114), "bt709": (0.2126, 0.0722), "fcc": (0.30, 0.11),
           "smpte240m": (0.212, 0.087), "bt2020": (0.2627, 0.0593)}


def to_ycc(kr, kb):
    kg = 1 - kr - kb
    return [[kr, kg, kb], [-kr / (2 * (1 - kb)), -kg / (2 * (1 - kb)), 0.5],
            [0.5, -kg / (2 * (1 - kr)), -kb / (2 * (1 - kr))]]


def inverse(a):
    c = [[0.0] * 3 for _ in range(3)]
    for i in range(3):
        for j in range(3):
            i1, i2, j1, j2 = (i + 1) % 3, (i + 2) % 3, (j + 1) % 3, (j + 2) % 3
            c[j][i] = a[i1][j1] * a[i2][j2] - a[i1][j2] * a[i2][j1]
    det = sum(a[0][j] * c[j][0] for j in range(3))
    return [[v / det for v in row] for row in c]


def product(a, b):
    return [[sum(a[i][n] * b[n][j] for n in range(3)) for j in range(3)] for i in range(3)]


def words(data, big=False):
    return list(struct.unpack((">" if big else "<") + "%dH" % (len(data) // 2), data))


def main():
    src, fmt, w, h, rng, matrix, siting, out_fmt, ours = sys.argv[1:]
    w, h = int(w), int(h)
    cw, ch = (w + 1) // 2, (h + 1) // 2
    bo = {"nv12": 8, "p010le": 10, "p016le": 16}[out_fmt]
    mo = 2 ** bo - 1
    raw, got = open(src, "rb").read(), open(ours, "rb").read()
    out_bytes = (w * h + 2 * cw * ch) * (1 if bo == 8 else 2)
    frames = len(got) // out_bytes
    assert frames >= 1 and len(got) == frames * out_bytes, "output size %d" % len(got)
    rgb = fmt in ("rgb24", "rgb48le")
    grey = fmt == "gray16be"
    bi = {"yuv420p": 8, "yuvj420p": 8, "yuv420p10le": 10, "rgb24": 8, "rgb48le": 16,
          "gray16be": 16}[fmt]
    in_bytes = {"rgb24": 3 * w * h, "rgb48le": 6 * w * h, "gray16be": 2 * w * h}.get(
        fmt, (w * h + 2 * cw * ch) * (1 if bi == 8 else 2))
    assert len(raw) >= frames * in_bytes, "source has %d bytes" % len(raw)
    t = product(to_ycc(*WEIGHTS["bt601"]), inverse(to_ycc(*WEIGHTS[matrix])))
    k, mi = 2.0 ** (bi - 8), 2.0 ** bi - 1
    if rng == "limited":
        ny, nc = (lambda v: (v - 16 * k) / (219 * k)), (lambda v: (v - 128 * k) / (224 * k))
    else:
        ny, nc = (lambda v: v / mi), (lambda v: (v - 2 ** (bi - 1)) / mi)
    dx = 0.0 if siting in ("left", "topleft") else 0.5
    dy = 0.0 if siting == "topleft" else 0.5
    largest, not_rounded, samples = 0.0, 0, 0
    for n in range(frames):
        f = raw[n * in_bytes:(n + 1) * in_bytes]
        o = got[n * out_bytes:(n + 1) * out_bytes]
        o = list(o) if bo == 8 else words(o)
        if bo == 10:
            o = [v >> 6 for v in o]
        oy, ouv = o[:w * h], o[w * h:]
        exact_y, exact_c = [], []
        if rgb:
            s = list(f) if bi == 8 else words(f)
            px = lambda x, y, c: s[3 * (min(y, h - 1) * w + min(x, w - 1)) + c] / mi
            m = to_ycc(*WEIGHTS["bt601"])
            for y in range(h):
                for x in range(w):
                    exact_y.append(sum(m[0][c] * px(x, y, c) for c in range(3)) * mo)
            for j in range(ch):
                for i in range(cw):
                    mean = [sum(px(2 * i + a, 2 * j + b, c) for a in (0, 1) for b in (0, 1)) / 4
                            for c in range(3)]
                    for row in (1, 2):
                        exact_c.append(sum(m[row][c] * mean[c] for c in range(3)) * mo +
                                       2 ** (bo - 1))
        else:
            s = words(f, big=grey) if bi > 8 else list(f)
            yp = s[:w * h]
            if grey:
                up = vp = [2 ** (bi - 1)] * (cw * ch)
            else:
                up, vp = s[w * h:w * h + cw * ch], s[w * h + cw * ch:w * h + 2 * cw * ch]

            def at(p, x, y):
                x, y = min(max(x, 0.0), cw - 1.0), min(max(y, 0.0), ch - 1.0)
                x0, y0 = int(math.floor(x)), int(math.floor(y))
                x1, y1 = min(x0 + 1, cw - 1), min(y0 + 1, ch - 1)
                fx, fy = x - x0, y - y0
                v = lambda a, b: p[b * cw + a]
                return ((1 - fy) * ((1 - fx) * v(x0, y0) + fx * v(x1, y0)) +
                        fy * ((1 - fx) * v(x0, y1) + fx * v(x1, y1)))
            for y in range(h):
                for x in range(w):
                    cx, cy = (x - dx) / 2, (y - dy) / 2
                    cb, cr = nc(at(up, cx, cy)), nc(at(vp, cx, cy))
                    exact_y.append((t[0][0] * ny(yp[y * w + x]) + t[0][1] * cb + t[0][2] * cr) * mo)
            for i in range(cw * ch):
                cb, cr = nc(up[i]), nc(vp[i])
                for row in (1, 2):
                    exact_c.append((t[row][1] * cb + t[row][2] * cr) * mo + 2 ** (bo - 1))
        for exact, mine in zip(exact_y + exact_c, oy + ouv):
            e = min(max(exact, 0.0), mo)
            largest = max(largest, abs(mine - e))
            not_rounded += mine != math.floor(e + 0.5)
            samples += 1
    if largest > 1 or not_rounded > samples // 100 + 2:
        sys.exit("%d of %d samples not the rule's rounding, largest distance %.3f codes" %
                 (not_rounded, samples, largest))


main()
