#!/usr/bin/env python3
"""Makes docs/defaults.png: a photo and a clip converted by deraw with no parameters and developed
by dcraw, each beside its source, and the photo's colour chart with each patch's difference.

  photo.jpg  a generated sRGB scene (sky, sun, hills, a shaded face, a star chart, 24 colour
             patches), stored sideways as a JPEG whose EXIF says Orientation 6 (turn it upright)
  clip.mp4   the same kind of scene in motion, H.264 10-bit 4:2:0, limited range, tagged BT.709
             (matrix, transfer, primaries)

Each is converted with `deraw IN -o OUT` and developed with `dcraw -w -o 1 -4 -T` (linear sRGB,
16 bits); the render is sRGB-encoded here. The source beside it is the file's own colour worked
out from its decoded samples with the standards' formulas (JPEG: full-range BT.601 to sRGB codes;
the clip: limited-range BT.709 to R'G'B', its BT.709 transfer undone, sRGB-encoded), so that the
two columns are compared in the same terms. Prints each patch's difference: the largest of R, G, B
between the means of the patch's middle in the render and in the source, in codes of 255.

Usage: /usr/bin/python3 scripts/make_docs_figure.py [--deraw build/native/tools/deraw]
       [--out docs/defaults.png] [--keep DIR]
Needs only what scripts/setup.sh installs: ffmpeg, dcraw, numpy and the built deraw.
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np

PHOTO_W, PHOTO_H = 640, 426
CLIP_W, CLIP_H, CLIP_FRAMES, CLIP_SHOWN = 640, 360, 48, 24

# A colour checker's 24 patches as commonly published in sRGB (8-bit codes), row by row.
CHART = np.array([
    [115, 82, 68], [194, 150, 130], [98, 122, 157], [87, 108, 67], [133, 128, 177], [103, 189, 170],
    [214, 126, 44], [80, 91, 166], [193, 90, 99], [94, 60, 108], [157, 188, 64], [224, 163, 46],
    [56, 61, 150], [70, 148, 73], [175, 54, 60], [231, 199, 31], [187, 86, 149], [8, 133, 161],
    [243, 243, 242], [200, 200, 200], [160, 160, 160], [122, 122, 121], [85, 85, 85], [52, 52, 52],
], dtype=np.float64).reshape(4, 6, 3)
PATCH_W, PATCH_H, PATCH_GAP = 40, 34, 5
CHART_W = 6 * PATCH_W + 7 * PATCH_GAP
CHART_H = 4 * PATCH_H + 5 * PATCH_GAP
CHART_MARGIN = 12  # from the frame's right and bottom edges


def srgb_encode(lin):
    lin = np.clip(lin, 0.0, 1.0)
    return np.where(lin <= 0.0031308, 12.92 * lin, 1.055 * lin ** (1 / 2.4) - 0.055)


def srgb_decode(v):
    return np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)


def bt709_oetf(lin):
    lin = np.clip(lin, 0.0, 1.0)
    return np.where(lin < 0.018, 4.5 * lin, 1.099 * lin ** 0.45 - 0.099)


def bt709_oetf_inverse(v):
    return np.where(v < 0.081, v / 4.5, ((v + 0.099) / 1.099) ** (1 / 0.45))


def chart_origin(w, h):
    return w - CHART_MARGIN - CHART_W, h - CHART_MARGIN - CHART_H


def patch_boxes(w, h):
    """(row, column, y0, y1, x0, x1) of each patch's middle: a margin of 8 pixels inside it, away
    from the chroma that its edges share with the frame around it."""
    ox, oy = chart_origin(w, h)
    for r in range(4):
        for c in range(6):
            x0 = ox + PATCH_GAP + c * (PATCH_W + PATCH_GAP)
            y0 = oy + PATCH_GAP + r * (PATCH_H + PATCH_GAP)
            yield r, c, y0 + 8, y0 + PATCH_H - 8, x0 + 8, x0 + PATCH_W - 8


def scene(w, h, t):
    """Linear sRGB of the scene at time t (seconds), (h, w, 3), the chart's patches included."""
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    img = np.zeros((h, w, 3))
    horizon = 0.56 * h + 0.05 * h * np.sin(2 * np.pi * x / w * 1.3 + 0.5)
    # Sky: deep blue at the top to pale near the horizon, a sun and its glow, drifting clouds.
    s = np.clip(y / (0.6 * h), 0, 1)[..., None]
    sky = (1 - s) * np.array([0.03, 0.09, 0.38]) + s * np.array([0.42, 0.56, 0.80])
    sx, sy = 0.80 * w - 20 * t, 0.16 * h + 6 * t
    d2 = ((x - sx) ** 2 + (y - sy) ** 2) / (0.05 * h) ** 2
    sky = sky + 0.55 * np.exp(-d2 / 6)[..., None] * np.array([1.0, 0.82, 0.55])
    sky = np.where((d2 < 1)[..., None], np.array([1.0, 0.97, 0.90]), sky)
    cloud = np.zeros((h, w))
    for cx, cy, rx, ry in [(0.22, 0.14, 0.09, 0.035), (0.30, 0.12, 0.07, 0.03), (0.52, 0.27, 0.12, 0.03),
                           (0.60, 0.25, 0.06, 0.03), (0.12, 0.32, 0.08, 0.025)]:
        cloud += np.exp(-(((x - (cx * w + 25 * t)) / (rx * w)) ** 2 + ((y - cy * h) / (ry * h)) ** 2))
    cloud = np.clip(cloud, 0, 1)[..., None]
    sky = (1 - 0.85 * cloud) * sky + 0.85 * cloud * np.array([0.78, 0.78, 0.80])
    # Ground: a far bluish hill band, then grass in stripes that bend, darker towards the front.
    g = np.clip((y - horizon) / (h - horizon + 1), 0, 1)[..., None]
    grass = (1 - g) * np.array([0.09, 0.16, 0.10]) + g * np.array([0.10, 0.20, 0.03])
    stripes = 1 + 0.18 * np.sin(0.9 * x + 4 * np.sin(0.045 * y) + 0.3 * y)[..., None] * g
    ground = grass * stripes
    img = np.where((y < horizon)[..., None], sky, ground)
    # A face: an ellipsoid of skin lit from the upper right, on shoulders of blue cloth.
    fx, fy, ax, ay = 0.20 * w, 0.60 * h, 0.085 * w, 0.17 * h
    body = ((x - fx) / (0.19 * w)) ** 2 + ((y - (fy + 0.40 * h)) / (0.28 * h)) ** 2 < 1
    shade_b = 0.35 + 0.65 * np.clip(1 - (x - fx + 0.05 * w) ** 2 / (0.2 * w) ** 2, 0, 1)
    img = np.where(body[..., None], shade_b[..., None] * np.array([0.05, 0.10, 0.35]), img)
    u, v = (x - fx) / ax, (y - fy) / ay
    inside = u ** 2 + v ** 2 < 1
    nz = np.sqrt(np.clip(1 - u ** 2 - v ** 2, 0, 1))
    light = np.array([0.45, -0.45, 0.77])
    shade = 0.18 + 0.82 * np.clip(u * light[0] + v * light[1] + nz * light[2], 0, 1)
    skin = shade[..., None] * srgb_decode(np.array([200, 152, 128]) / 255)
    img = np.where(inside[..., None], skin, img)
    # A star chart on a grey card, turning: fine detail down to the pixel at its centre.
    kx, ky, kr = 0.47 * w, 0.80 * h, 0.11 * h
    card = (np.abs(x - kx) < 1.15 * kr) & (np.abs(y - ky) < 1.15 * kr)
    rr = np.hypot(x - kx, y - ky)
    spokes = np.sin(18 * np.arctan2(y - ky, x - kx) + 0.8 * t)
    star = 0.5 + 0.5 * np.tanh(1.5 * spokes * np.maximum(rr, 1) / 8)
    val = np.where(rr < kr, 0.02 + 0.6 * star, 0.45)
    img = np.where(card[..., None], val[..., None] * np.ones(3), img)
    # The chart: a black frame and flat patches, their colours the chart's codes.
    ox, oy = chart_origin(w, h)
    img[oy:oy + CHART_H, ox:ox + CHART_W] = 0.01
    for r in range(4):
        for c in range(6):
            x0 = ox + PATCH_GAP + c * (PATCH_W + PATCH_GAP)
            y0 = oy + PATCH_GAP + r * (PATCH_H + PATCH_GAP)
            img[y0:y0 + PATCH_H, x0:x0 + PATCH_W] = srgb_decode(CHART[r, c] / 255)
    return img


def run(*args, **kw):
    return subprocess.run(args, check=True, **kw)


def size_of(path):
    out = run("ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
              "-of", "csv=p=0", path, capture_output=True, text=True).stdout
    w, h = out.strip().split(",")
    return int(w), int(h)


def decoded_planes(path, pix_fmt, w, h, frame=0):
    """The file's Y, Cb, Cr planes as ffmpeg decodes them (turned upright as it turns them), no
    colour conversion; chroma repeated to the luma grid."""
    sel = ["-vf", "select=eq(n\\,%d)" % frame, "-frames:v", "1"] if frame else ["-frames:v", "1"]
    raw = run("ffmpeg", "-nostdin", "-v", "error", "-i", path, *sel, "-f", "rawvideo", "-pix_fmt", pix_fmt, "-",
              capture_output=True).stdout
    dtype = "<u2" if pix_fmt.endswith("le") else "u1"
    cw, ch = (w + 1) // 2, (h + 1) // 2
    a = np.frombuffer(raw, dtype).astype(np.float64)
    assert a.size == w * h + 2 * cw * ch, (path, a.size, w, h)
    yp = a[:w * h].reshape(h, w)
    up = lambda p: np.repeat(np.repeat(p.reshape(ch, cw), 2, 0), 2, 1)[:h, :w]
    return yp, up(a[w * h:w * h + cw * ch]), up(a[w * h + cw * ch:])


def ycc_to_rgb(y, cb, cr, kr, kb):
    r = y + 2 * (1 - kr) * cr
    b = y + 2 * (1 - kb) * cb
    g = (y - kr * r - kb * b) / (1 - kr - kb)
    return np.stack([r, g, b], axis=-1)


def developed(dng):
    """dcraw's linear sRGB render of a DNG (as README shows it), sRGB-encoded, in [0, 1]."""
    run("dcraw", "-w", "-o", "1", "-4", "-T", dng)
    tiff = dng[:-4] + ".tiff"
    w, h = size_of(tiff)
    raw = run("ffmpeg", "-nostdin", "-v", "error", "-i", tiff, "-f", "rawvideo", "-pix_fmt", "rgb48le", "-",
              capture_output=True).stdout
    return srgb_encode(np.frombuffer(raw, "<u2").reshape(h, w, 3) / 65535.0)


def patch_differences(source, render):
    w, h = source.shape[1], source.shape[0]
    diff = np.zeros((4, 6))
    for r, c, y0, y1, x0, x1 in patch_boxes(w, h):
        a = 255 * source[y0:y1, x0:x1].reshape(-1, 3).mean(0)
        b = 255 * render[y0:y1, x0:x1].reshape(-1, 3).mean(0)
        diff[r, c] = np.abs(a - b).max()
    return diff


def make_photo(work, deraw):
    upright = np.round(255 * srgb_encode(scene(PHOTO_W, PHOTO_H, 0.0)))
    stored = np.rot90(upright, 1)  # Orientation 6 asks a viewer to turn it a quarter clockwise
    stored_path = os.path.join(work, "stored.jpg")
    run("ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24",
        "-s", "%dx%d" % (stored.shape[1], stored.shape[0]), "-i", "-", "-c:v", "mjpeg", "-q:v", "2",
        "-pix_fmt", "yuvj420p", stored_path, input=np.ascontiguousarray(stored.astype(np.uint8)).tobytes())
    # One EXIF APP1 segment after SOI: a big-endian TIFF header and one IFD holding Orientation 6.
    data = open(stored_path, "rb").read()
    tiff = b"MM\x00\x2a" + struct.pack(">I", 8) + struct.pack(">H", 1) + \
        struct.pack(">HHIHH", 0x0112, 3, 1, 6, 0) + struct.pack(">I", 0)
    payload = b"Exif\x00\x00" + tiff
    photo = os.path.join(work, "photo.jpg")
    with open(photo, "wb") as f:
        f.write(data[:2] + b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload + data[2:])
    assert size_of(photo) == (PHOTO_H, PHOTO_W)  # stored sideways
    # The source as a viewer shows it: upright (ffmpeg turns it), its full-range BT.601 YCbCr as
    # sRGB codes.
    y, cb, cr = decoded_planes(photo, "yuvj420p", PHOTO_W, PHOTO_H)
    source = np.clip(ycc_to_rgb(y / 255, (cb - 128) / 255, (cr - 128) / 255, 0.299, 0.114), 0, 1)
    run(deraw, "-q", photo, "-o", os.path.join(work, "photo.dng"))
    render = developed(os.path.join(work, "photo.dng"))
    assert render.shape == source.shape, (render.shape, source.shape)
    return source, render


def make_clip(work, deraw):
    frames = b"".join(np.round(65535 * bt709_oetf(scene(CLIP_W, CLIP_H, n / 24.0))).astype("<u2").tobytes()
                      for n in range(CLIP_FRAMES))
    clip = os.path.join(work, "clip.mp4")
    run("ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb48le", "-s",
        "%dx%d" % (CLIP_W, CLIP_H), "-r", "24", "-i", "-",
        "-vf", "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p10le",
        "-c:v", "libx264", "-crf", "12", "-preset", "medium", "-color_primaries", "bt709", "-color_trc", "bt709",
        "-colorspace", "bt709", "-color_range", "tv", clip, input=frames)
    # The frame's own colour: limited-range BT.709 to R'G'B', its transfer undone, sRGB-encoded.
    y, cb, cr = decoded_planes(clip, "yuv420p10le", CLIP_W, CLIP_H, CLIP_SHOWN)
    rgb = ycc_to_rgb((y - 64) / 876, (cb - 512) / 896, (cr - 512) / 896, 0.2126, 0.0722)
    source = srgb_encode(bt709_oetf_inverse(np.clip(rgb, 0, 1)))
    os.mkdir(os.path.join(work, "raw"))
    run(deraw, "-q", clip, "-o", os.path.join(work, "raw", "f_%05d.dng"))
    render = developed(os.path.join(work, "raw", "f_%05d.dng" % CLIP_SHOWN))
    assert render.shape == source.shape, (render.shape, source.shape)
    return source, render


def half(img):
    """A picture at half size: the mean of each 2 x 2 block in linear light."""
    h, w = img.shape[0] // 2 * 2, img.shape[1] // 2 * 2
    lin = srgb_decode(img[:h, :w])
    return srgb_encode(lin.reshape(h // 2, 2, w // 2, 2, 3).mean((1, 3)))


def stored_thumbnail(upright):
    """The upright picture turned back as the file stores it, at an eighth of its size, framed."""
    small = half(half(half(np.rot90(upright, 1))))
    return np.pad(small, ((1, 1), (1, 1), (0, 0)), constant_values=1.0)


def figure(out, labels_dir, photo, clip, photo_diff, clip_diff):
    cell_w, gap, head = PHOTO_W // 2, 8, 22
    rows = [(half(photo[0]), half(photo[1])), (half(clip[0]), half(clip[1]))]
    ox, oy = chart_origin(PHOTO_W, PHOTO_H)
    crop = lambda im: im[oy:oy + CHART_H, ox:ox + CHART_W]
    rows.append((crop(photo[0]), crop(photo[1])))
    caption_h = 40
    width = 2 * cell_w + 3 * gap
    height = head + sum(r[0].shape[0] for r in rows) + len(rows) * gap + caption_h
    canvas = np.full((height, width, 3), 0.13)
    texts = []  # (text, x, y, size)
    texts.append(("source", gap + 2, 4, 13))
    texts.append(("deraw, no parameters; dcraw -w -o 1 -4 -T", 2 * gap + cell_w + 2, 4, 13))
    top = head
    labels = ["photo.jpg: sRGB JPEG stored sideways, EXIF Orientation 6",
              "clip.mp4 frame %d: H.264 10-bit, BT.709" % CLIP_SHOWN,
              "the photo's colour chart, 1:1"]
    for i, (a, b) in enumerate(rows):
        h, w = a.shape[:2]
        for col, im in enumerate((a, b)):
            x0 = gap + col * (cell_w + gap) + (cell_w - w) // 2
            canvas[top:top + h, x0:x0 + w] = im
        texts.append((labels[i], gap + 4, top + 3, 11))
        if i == 2:
            chart_top = top
            chart_left = 2 * gap + cell_w + (cell_w - w) // 2
        top += h + gap
    # The photo as stored, small, in a corner of its source: what the upright rule turned.
    thumb = stored_thumbnail(photo[0])
    canvas[head + 22:head + 22 + thumb.shape[0], gap + 6:gap + 6 + thumb.shape[1]] = thumb
    texts.append(("as stored", gap + 6, head + 24 + thumb.shape[0], 10))
    for r, c, y0, y1, x0, x1 in patch_boxes(PHOTO_W, PHOTO_H):
        texts.append(("%.1f" % photo_diff[r, c], "%d-text_w/2" % (chart_left + (x0 + x1) // 2 - ox),
                      "%d-text_h/2" % (chart_top + (y0 + y1) // 2 - oy), 11))
    texts.append(("Numbers: each patch's difference from the source, largest of R, G, B, in codes of 255.",
                  gap + 4, top + 2, 11))
    texts.append(("Largest: photo %.1f, clip %.1f (the clip's source: its BT.709 transfer undone, sRGB-encoded)."
                  % (photo_diff.max(), clip_diff.max()), gap + 4, top + 18, 11))
    chain = []
    for i, (text, x, y, size) in enumerate(texts):
        path = os.path.join(labels_dir, "label%d.txt" % i)  # a file: no escaping of the text
        with open(path, "w") as f:
            f.write(text)
        chain.append("drawtext=textfile=%s:x=%s:y=%s:fontsize=%d:fontcolor=white:box=1:boxcolor=black@0.55:boxborderw=2"
                     % (path, x, y, size))
    codes = np.round(255 * np.clip(canvas, 0, 1)).astype(np.uint8)
    tmp = out + ".tmp.png"
    run("ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
        "%dx%d" % (width, height), "-i", "-", "-vf", ",".join(chain), "-frames:v", "1", "-pred", "mixed",
        "-compression_level", "9", "-f", "image2", "-c:v", "png", tmp, input=codes.tobytes())
    os.replace(tmp, out)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--deraw", default=os.path.join(root, "build", "native", "tools", "deraw"))
    ap.add_argument("--out", default=os.path.join(root, "docs", "defaults.png"))
    ap.add_argument("--keep", help="a new folder to keep the sources, DNGs and renders in (default: a temporary one)")
    args = ap.parse_args()
    if not os.access(args.deraw, os.X_OK):
        sys.exit("make_docs_figure: %s: no deraw there: build it (cmake --preset default && "
                 "cmake --build --preset default) or give --deraw" % args.deraw)
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        work = args.keep or tmp
        if args.keep:
            try:
                os.makedirs(work)
            except FileExistsError:
                sys.exit("make_docs_figure: %s exists: --keep takes a folder to make, so that nothing "
                         "in it is replaced; remove it or name another" % work)
        photo = make_photo(work, args.deraw)
        clip = make_clip(work, args.deraw)
        photo_diff = patch_differences(*photo)
        clip_diff = patch_differences(*clip)
        figure(args.out, tmp, photo, clip, photo_diff, clip_diff)
    for name, d in (("photo", photo_diff), ("clip", clip_diff)):
        print("%s: per-patch difference (codes of 255), row by row:" % name)
        for row in d:
            print("  " + " ".join("%4.1f" % v for v in row))
        print("%s: largest %.1f, mean %.2f" % (name, d.max(), d.mean()))
    print("wrote %s (%d bytes)" % (args.out, os.path.getsize(args.out)))


if __name__ == "__main__":
    main()
