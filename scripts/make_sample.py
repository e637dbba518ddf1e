#!/usr/bin/env python3
"""Makes the bundled sample: a 640x480 P010 frame and the JSON parameters that produced it.

Forward model (what a camera's processing did, which deraw takes back):
  1. Scene: linear sRGB values in [0, 1] - 24 colour patches (6 x 4), a grey ramp, a hue sweep
     and a dark-to-light colour ramp.
  2. Camera values: camera = diag(1/gains) * inverse(colorMatrix) * scene, clipped to [0, 1]
     (so every camera value is one that a sensor could have recorded).
  3. Processing: processed = colorMatrix * diag(gains) * camera, clipped to [0, 1], at 10 bits
     (x 1023).
  4. Tone curve: the curve's n points sit at input positions i * 1024 / (n - 1); values between
     are interpolated linearly. The curve is sRGB-like.
  5. RGB to YUV, full range, 10-bit: the exact inverse of the conversion libpemo_deRaw applies
     (R = Y + 1.4075 V', G = Y - 0.3455 U' - 0.7169 V', B = Y + 1.779 U', U' = U - 512,
     V' = V - 512). Chroma is the mean of each 2 x 2 block (4:2:0).
  6. Rounded to integers, clipped to 0..1023 and stored as P010: each 10-bit value in the high
     bits of a little-endian 16-bit word; luma plane, then the interleaved U, V plane.

Usage: scripts/make_sample.py [output-folder]   (default: samples/)
Plain Python 3, no third-party modules; the output is deterministic.
"""
import json
import math
import os
import struct
import sys

WIDTH, HEIGHT = 640, 480
GAINS = (1.9, 1.0, 1.6)  # red, green, blue: white balance of the forward processing
MATRIX = (1.60, -0.40, -0.20,
          -0.30, 1.50, -0.20,
          0.00, -0.50, 1.50)  # forward colour matrix, row-major; rows sum to 1 (white stays white)
CURVE_POINTS = 17
BIT_DEPTH = 12
PATTERN = "RGGB"

# Linear sRGB patch colours (a colour-checker-like set, not measured from anything).
PATCHES = [
    (0.17, 0.08, 0.05), (0.55, 0.30, 0.22), (0.12, 0.19, 0.33), (0.10, 0.15, 0.05), (0.24, 0.22, 0.42), (0.13, 0.52, 0.40),
    (0.70, 0.20, 0.02), (0.07, 0.10, 0.38), (0.55, 0.08, 0.11), (0.09, 0.04, 0.14), (0.33, 0.50, 0.05), (0.79, 0.36, 0.02),
    (0.02, 0.05, 0.28), (0.06, 0.30, 0.07), (0.43, 0.03, 0.04), (0.85, 0.58, 0.01), (0.50, 0.08, 0.30), (0.00, 0.23, 0.37),
    (0.90, 0.90, 0.88), (0.58, 0.58, 0.58), (0.35, 0.36, 0.36), (0.19, 0.19, 0.19), (0.09, 0.09, 0.09), (0.03, 0.03, 0.03),
]


def srgb_encode(x):
    return 12.92 * x if x <= 0.0031308 else 1.055 * x ** (1 / 2.4) - 0.055


def tone_curve():
    return [round(1023 * srgb_encode(i / (CURVE_POINTS - 1))) for i in range(CURVE_POINTS)]


def hue(h):
    # Fully saturated colour of hue h in [0, 1), linear.
    r = min(1.0, max(0.0, abs(h * 6 - 3) - 1))
    g = min(1.0, max(0.0, 2 - abs(h * 6 - 2)))
    b = min(1.0, max(0.0, 2 - abs(h * 6 - 4)))
    return (r, g, b)


def scene(x, y):
    if y < 320:
        col, row = x * 6 // WIDTH, y // 80
        # A dark frame around each patch, as on a real chart.
        if x % (WIDTH // 6) < 6 or y % 80 < 6:
            return (0.02, 0.02, 0.02)
        return PATCHES[row * 6 + col]
    t = x / (WIDTH - 1)
    if y < 370:
        return (t, t, t)
    if y < 420:
        return tuple(0.6 * c for c in hue(t))
    return (t * 0.9, t * 0.6, t * 0.3)


def mat_inverse(m):
    a, b, c, d, e, f, g, h, i = m
    det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g)
    return [(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,
            (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,
            (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det]


def mul(m, v):
    return [m[3 * r] * v[0] + m[3 * r + 1] * v[1] + m[3 * r + 2] * v[2] for r in range(3)]


def clip(v, lo, hi):
    return min(hi, max(lo, v))


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "samples"))
    os.makedirs(out_dir, exist_ok=True)
    curve = tone_curve()
    positions = [i * 1024 / (CURVE_POINTS - 1) for i in range(CURVE_POINTS)]

    def tone(v):  # v: linear 10-bit value 0..1023
        for k in range(1, CURVE_POINTS):
            if v <= positions[k]:
                a0, a1 = positions[k - 1], positions[k]
                return curve[k - 1] + (curve[k] - curve[k - 1]) * (v - a0) / (a1 - a0)
        return curve[-1]

    inv = mat_inverse(MATRIX)
    ys = [[0.0] * WIDTH for _ in range(HEIGHT)]
    us = [[0.0] * WIDTH for _ in range(HEIGHT)]
    vs = [[0.0] * WIDTH for _ in range(HEIGHT)]
    a, b, c, d = 1.4075, -0.3455, -0.7169, 1.779
    den = 1 - b / d - c / a
    for y in range(HEIGHT):
        for x in range(WIDTH):
            s = scene(x, y)
            cam = [clip(v / g, 0.0, 1.0) for v, g in zip(mul(inv, s), GAINS)]
            proc = [clip(v, 0.0, 1.0) * 1023 for v in mul(MATRIX, [cv * g for cv, g in zip(cam, GAINS)])]
            R, G, B = (tone(v) for v in proc)
            Y = (G - (b / d) * B - (c / a) * R) / den
            ys[y][x] = Y
            us[y][x] = (B - Y) / d + 512
            vs[y][x] = (R - Y) / a + 512

    def q(v):
        return clip(int(math.floor(v + 0.5)), 0, 1023) << 6

    frame = bytearray()
    for y in range(HEIGHT):
        frame += struct.pack("<%dH" % WIDTH, *(q(v) for v in ys[y]))
    for y in range(0, HEIGHT, 2):
        row = []
        for x in range(0, WIDTH, 2):
            u = (us[y][x] + us[y][x + 1] + us[y + 1][x] + us[y + 1][x + 1]) / 4
            v = (vs[y][x] + vs[y][x + 1] + vs[y + 1][x] + vs[y + 1][x + 1]) / 4
            row += [q(u), q(v)]
        frame += struct.pack("<%dH" % WIDTH, *row)

    name = "sample_%dx%d" % (WIDTH, HEIGHT)
    with open(os.path.join(out_dir, name + ".p010"), "wb") as f:
        f.write(frame)
    params = {
        "comment": "Parameters of the forward processing that made %s.p010 (scripts/make_sample.py)" % name,
        "curve": curve,
        "colorMatrix": list(MATRIX),
        "gainDivisor": 1.0,
        "gainFactor": 1.0,
        "redGain": GAINS[0],
        "greenGain": GAINS[1],
        "blueGain": GAINS[2],
        "bayerPattern": PATTERN,
        "bitDepth": BIT_DEPTH,
    }
    with open(os.path.join(out_dir, name + ".json"), "w") as f:
        json.dump(params, f, indent=2)
        f.write("\n")
    print(os.path.join(out_dir, name + ".p010"))


if __name__ == "__main__":
    main()
