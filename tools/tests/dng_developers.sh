#!/usr/bin/env bash
# Our DNGs as the raw developers that users open them in render them: darktable-cli and
# rawtherapee-cli (scripts/setup.sh installs both). On a chart of known linear colours, each developer's
# render, white-balanced on AsShotNeutral with BlackLevel taken off, must be upright and of the
# frame's size, greys grey, black black and colours the chart's, and agree whatever the
# arrangement, depth, pedestal or noise.
set -euo pipefail
developers=(darktable rawtherapee)
for d in "${developers[@]}"; do
  command -v "$d-cli" >/dev/null || {
    echo "FAIL: $d-cli is not installed (scripts/setup.sh installs it)" >&2
    exit 1
  }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
# The developers keep their settings here, not in the user's home.
export XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache

# A 4 x 3 chart of flat patches (linear RGB: black, greys 0.18, 0.45, 0.8, primaries, a dark grey,
# secondaries, a brown) as full-range BT.601 P010, patch edges on even pixels.
/usr/bin/python3 - <<'PY'
import numpy as np
chart = [[[0, 0, 0], [0.18] * 3, [0.45] * 3, [0.8] * 3],
         [[0.6, 0.1, 0.1], [0.1, 0.6, 0.1], [0.1, 0.1, 0.6], [0.05] * 3],
         [[0.1, 0.5, 0.5], [0.5, 0.1, 0.5], [0.5, 0.5, 0.1], [0.3, 0.2, 0.1]]]
for w, h in [(320, 240), (321, 241)]:
    xe = [2 * round(w * i / 8) for i in range(4)] + [w]
    ye = [2 * round(h * i / 6) for i in range(3)] + [h]
    rgb = np.zeros((h, w, 3))
    for r in range(3):
        for c in range(4):
            rgb[ye[r]:ye[r + 1], xe[c]:xe[c + 1]] = chart[r][c]
    y = rgb @ [0.299, 0.587, 0.114]
    cb, cr = (rgb[..., 2] - y) / 1.772 + 0.5, (rgb[..., 0] - y) / 1.402 + 0.5
    q = lambda v: np.clip(np.round(v * 1023), 0, 1023).astype("<u2") << 6
    def half(p):
        p = np.pad(p, ((0, h % 2), (0, w % 2)), mode="edge")
        return p.reshape(p.shape[0] // 2, 2, p.shape[1] // 2, 2).mean(axis=(1, 3))
    with open(f"chart_{w}x{h}.p010", "wb") as f:
        f.write(q(y).tobytes())
        f.write(np.stack([q(half(cb)), q(half(cr))], axis=-1).tobytes())
np.save("chart.npy", np.array(chart))
PY
printf '[RAW Bayer]\nBorder=0\n' >full.pp3  # rawtherapee leaves out 4 pixels all round by default

# develop DEVELOPER DNG TIFF: a 16-bit TIFF render on the developer's defaults, white balance as
# shot; darktable without its scene-referred tone mapping, so that the render is the colour itself.
develop() {
  local out status=0
  case "$1" in
    darktable)
      out=$(darktable-cli "$2" "$3" --core --configdir "$work/dt" --cachedir "$work/dt-cache" \
        --conf plugins/imageio/format/tiff/bpp=16 --conf plugins/darkroom/workflow=none \
        --conf plugins/darkroom/chromatic-adaptation=legacy </dev/null 2>&1) || status=$? ;;
    rawtherapee) out=$(rawtherapee-cli -o "$3" -p full.pp3 -t -Y -c "$2" </dev/null 2>&1) || status=$? ;;
  esac
  if [ "$status" != 0 ] || [ ! -s "$3" ]; then fail "$1 could not develop $2: $out"; fi
  # Running as root is the only thing darktable may warn about here.
  if grep -iv "user id or the effective user id are 0" <<<"$out" | grep -qi "error\|warning"; then
    fail "$1 complains about $2: $out"
  fi
}

# The sample's colour matrix (rows that do not keep white) and gains, no tone curve: the
# developers' render in linear sRGB is the chart.
params=(--curve 0,1023 --color-matrix 1.6,-0.4,-0.2,-0.3,1.5,-0.2,0,-0.5,1.5 --red-gain 1.9 --blue-gain 1.6)
# One black level per case: both developers scale each colour by its own white - black, where the
# DNG standard (and dcraw and LibRaw) scale all by white minus the largest black, as the pedestal
# does; with blacks that differ by colour they render a tint of (W - largest) / (W - black), which
# dng_readback.sh's grey test covers for the readers that follow the standard. Rawtherapee refuses
# any file under 100,000 bytes, so the chart is 320 x 240.
n=0
while read -r size pattern bits sensor; do
  n=$((n + 1))
  # shellcheck disable=SC2086 # the sensor flags are words
  "$DERAW" -q -W "${size%x*}" -H "${size#*x}" "${params[@]}" --pattern "$pattern" --bit-depth "$bits" \
    $sensor "chart_$size.p010" -o "c$n.dng" </dev/null >/dev/null
  for dev in "${developers[@]}"; do
    develop "$dev" "c$n.dng" "c$n.$dev.tif"
    ffmpeg -nostdin -v error -i "c$n.$dev.tif" -f rawvideo -pix_fmt rgb48le "c$n.$dev.rgb" ||
      fail "ffmpeg could not read $dev's render of c$n.dng"
    /usr/bin/python3 - "$dev" "c$n" "$size" "$pattern $bits ${sensor:-}" <<'PY' || exit 1
import os, sys, numpy as np
dev, name, size, what = sys.argv[1:]
w, h = map(int, size.split("x"))
chart = np.load("chart.npy")
def fail(msg):
    sys.exit(f"FAIL: {dev}, {what}: {msg}")
raw = np.fromfile(f"{name}.{dev}.rgb", "<u2")
if raw.size != w * h * 3:
    fail(f"the render is not {w} x {h} ({raw.size // 3} pixels)")
v = raw.reshape(h, w, 3) / 65535
lin = np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)
xe = [2 * round(w * i / 8) for i in range(4)] + [w]
ye = [2 * round(h * i / 6) for i in range(3)] + [h]
m = np.zeros((3, 4, 3))
for r in range(3):
    for c in range(4):  # the middle half of each patch, away from its edges
        y0, y1, x0, x1 = ye[r], ye[r + 1], xe[c], xe[c + 1]
        dy, dx = (y1 - y0) // 4, (x1 - x0) // 4
        m[r, c] = lin[y0 + dy:y1 - dy, x0 + dx:x1 - dx].reshape(-1, 3).mean(0)
exposure = m[0, 2].mean() / 0.45  # the developer's own exposure, taken out
m /= exposure
if abs(exposure - 1) > 0.03:
    fail(f"exposure {exposure:.4f}: the black or white level is misread")
for r, c in [(0, 2), (0, 3)]:
    dev_ = np.abs(m[r, c] / m[r, c].mean() - 1).max()
    if dev_ > 0.005:
        fail(f"grey {chart[r, c, 0]} renders {m[r, c].round(4)}: {100 * dev_:.2f} % off grey")
if m[0, 0].max() > 0.001:
    fail(f"black renders {m[0, 0].round(4)}: the black level is not taken off")
err = np.abs(m - chart).max()
for f in (chart[::-1], chart[:, ::-1], chart[::-1, ::-1]):
    if np.abs(m - f).mean() <= np.abs(m - chart).mean():
        fail("the picture is flipped")
if err > 0.01:
    fail(f"a patch is {err:.4f} off its colour")
first = f"c1.{dev}.npy"
if os.path.exists(first):
    d = np.abs(m - np.load(first)).max()
    if d > 0.005:
        fail(f"renders {d:.4f} apart from the first case's")
else:
    np.save(first, m)
PY
  done
done <<'CASES'
320x240 RGGB 12
320x240 GRBG 10 --black-level 64
320x240 BGGR 16 --black-level 4096
320x240 GBRG 14 --black-level 512 --noise-iso 200
321x241 GRBG 12 --black-level 250
CASES
echo "DNGs developed by ${developers[*]}: ok"
