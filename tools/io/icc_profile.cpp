#include "icc_profile.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace deraw {

namespace {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<double, 9>;  // row-major

// The profile connection space's white, D50 as ICC stores it (s15Fixed16 of 0.9642, 1, 0.8249).
constexpr Vec3 kD50 = {0.9642, 1.0, 0.8249};

// The bytes of one profile, read only through checked offsets.
struct Bytes {
  const uint8_t* data;
  size_t size;

  bool has(size_t offset, size_t length) const { return offset <= size && length <= size - offset; }
  uint32_t u32(size_t at) const {  // callers check has(at, 4) first
    return uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8 |
           uint32_t(data[at + 3]);
  }
  uint16_t u16(size_t at) const { return uint16_t(data[at] << 8 | data[at + 1]); }
  double s15f16(size_t at) const { return double(int32_t(u32(at))) / 65536.0; }
};

constexpr uint32_t sig(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
         uint32_t(uint8_t(s[2])) << 8 | uint32_t(uint8_t(s[3]));
}

// One tag's data, found in the tag table; nullopt when absent or outside the profile.
struct Tag {
  size_t offset, length;
};

struct Profile {
  Bytes bytes;
  std::array<Tag, 64> tags{};
  std::array<uint32_t, 64> sigs{};
  size_t count = 0;

  std::optional<Tag> find(uint32_t s) const {
    for (size_t i = 0; i < count; ++i)
      if (sigs[i] == s) return tags[i];
    return std::nullopt;
  }
  // An XYZType tag's first value.
  std::optional<Vec3> xyz(uint32_t s) const {
    const auto t = find(s);
    if (!t || t->length < 20 || bytes.u32(t->offset) != sig("XYZ ")) return std::nullopt;
    return Vec3{bytes.s15f16(t->offset + 8), bytes.s15f16(t->offset + 12),
                bytes.s15f16(t->offset + 16)};
  }
  // An s15Fixed16ArrayType of nine values: the chromatic adaptation.
  std::optional<Mat3> matrix(uint32_t s) const {
    const auto t = find(s);
    if (!t || t->length < 44 || bytes.u32(t->offset) != sig("sf32")) return std::nullopt;
    Mat3 m{};
    for (size_t i = 0; i < 9; ++i) m[i] = bytes.s15f16(t->offset + 8 + 4 * i);
    return m;
  }
};

std::optional<Profile> readTagTable(const uint8_t* data, size_t size) {
  Profile p{Bytes{data, size}};
  const Bytes& b = p.bytes;
  if (!b.has(0, 132)) return std::nullopt;
  // The profile as its header sizes it, never beyond what was given.
  const size_t declared = b.u32(0);
  if (declared < 132 || declared > size) return std::nullopt;
  p.bytes.size = declared;
  if (b.u32(36) != sig("acsp")) return std::nullopt;
  const size_t count = b.u32(128);
  // Real display profiles hold about ten tags; more than fit are not followed.
  if (count > p.tags.size() || !b.has(132, 12 * count)) return std::nullopt;
  p.count = count;
  for (size_t i = 0; i < count; ++i) {
    const size_t at = 132 + 12 * i;
    const size_t offset = b.u32(at + 4), length = b.u32(at + 8);
    // A tag outside the profile is as if absent.
    p.sigs[i] = b.has(offset, length) ? b.u32(at) : 0;
    p.tags[i] = Tag{offset, length};
  }
  return p;
}

// A tone curve (curveType or parametricCurveType) at x in [0, 1]; nullopt when it cannot be read.
struct Curve {
  Bytes bytes;
  Tag tag;
  bool parametric = false;
  int function = 0;
  std::array<double, 7> g{};  // g, a, b, c, d, e, f
  size_t points = 0;          // curveType: 0 identity, 1 a gamma, more a table

  double at(double x) const {
    if (!parametric) {
      if (points == 0) return x;
      if (points == 1) return std::pow(x, bytes.u16(tag.offset + 12) / 256.0);
      const double pos = x * double(points - 1);
      const size_t i = std::min(points - 2, size_t(pos));
      const double f = pos - double(i);
      const double lo = bytes.u16(tag.offset + 12 + 2 * i) / 65535.0;
      const double hi = bytes.u16(tag.offset + 14 + 2 * i) / 65535.0;
      return lo + (hi - lo) * f;
    }
    const double gamma = g[0], a = g[1], b = g[2], c = g[3], d = g[4], e = g[5], f = g[6];
    auto power = [gamma](double base) { return base > 0 ? std::pow(base, gamma) : 0.0; };
    switch (function) {
      case 0: return power(x);
      case 1: return a * x + b >= 0 ? power(a * x + b) : 0.0;
      case 2: return a * x + b >= 0 ? power(a * x + b) + c : c;
      case 3: return x >= d ? power(a * x + b) : c * x;
      default: return x >= d ? power(a * x + b) + e : c * x + f;
    }
  }
};

std::optional<Curve> readCurve(const Profile& p, uint32_t s) {
  const auto t = p.find(s);
  if (!t || t->length < 12) return std::nullopt;
  const Bytes& b = p.bytes;
  Curve c{b, *t};
  const uint32_t type = b.u32(t->offset);
  if (type == sig("curv")) {
    c.points = b.u32(t->offset + 8);
    if (c.points > (t->length - 12) / 2) return std::nullopt;
    return c;
  }
  if (type != sig("para")) return std::nullopt;
  static const size_t kParameters[5] = {1, 3, 4, 5, 7};
  c.parametric = true;
  c.function = b.u16(t->offset + 8);
  if (c.function > 4 || t->length < 12 + 4 * kParameters[c.function]) return std::nullopt;
  for (size_t i = 0; i < kParameters[c.function]; ++i) c.g[i] = b.s15f16(t->offset + 12 + 4 * i);
  return c;
}

bool isSrgb(const Curve& c) {
  for (int i = 0; i <= 256; ++i) {
    const double x = i / 256.0;
    const double srgb = x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    const double y = c.at(x);
    if (!(std::fabs(y - srgb) <= kSrgbCurveTolerance)) return false;
  }
  return true;
}

Vec3 times(const Mat3& m, const Vec3& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

Mat3 times(const Mat3& a, const Mat3& b) {
  Mat3 m{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      m[3 * r + c] = a[3 * r] * b[c] + a[3 * r + 1] * b[3 + c] + a[3 * r + 2] * b[6 + c];
  return m;
}

std::optional<Mat3> inverse(const Mat3& m) {
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
  if (!std::isfinite(det) || std::fabs(det) < 1e-9) return std::nullopt;
  return Mat3{(m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det,
              (m[1] * m[5] - m[2] * m[4]) / det, (m[5] * m[6] - m[3] * m[8]) / det,
              (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
              (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det,
              (m[0] * m[4] - m[1] * m[3]) / det};
}

// Bradford's adaptation from white `from` to white `to`, the one ICC v4 prescribes.
std::optional<Mat3> bradford(const Vec3& from, const Vec3& to) {
  static const Mat3 kCone = {0.8951, 0.2664, -0.1614, -0.7502, 1.7135,
                             0.0367, 0.0389, -0.0685, 1.0296};
  static const Mat3 kConeInverse = *inverse(kCone);
  const Vec3 f = times(kCone, from), t = times(kCone, to);
  for (double v : f)
    if (!(std::fabs(v) > 1e-9)) return std::nullopt;
  const Mat3 scale = {t[0] / f[0], 0, 0, 0, t[1] / f[1], 0, 0, 0, t[2] / f[2]};
  return times(kConeInverse, times(scale, kCone));
}

std::optional<std::array<double, 2>> chromaticity(const Vec3& v) {
  const double sum = v[0] + v[1] + v[2];
  if (!std::isfinite(sum) || !(sum > 1e-6)) return std::nullopt;
  return std::array<double, 2>{v[0] / sum, v[1] / sum};
}

}  // namespace

IccColour readIccColour(const uint8_t* data, size_t size) {
  IccColour out;
  if (!data) return out;
  const auto p = readTagTable(data, size);
  if (!p) return out;
  const Bytes& b = p->bytes;
  const uint32_t space = b.u32(16), pcs = b.u32(20), version = data[8];
  if (space == sig("GRAY")) {
    out.grey = true;
    return out;
  }
  if (space != sig("RGB ") || pcs != sig("XYZ ") || b.u32(12) != sig("mntr") || version < 2 ||
      version > 4)
    return out;
  const auto red = p->xyz(sig("rXYZ")), green = p->xyz(sig("gXYZ")), blue = p->xyz(sig("bXYZ"));
  const auto redCurve = readCurve(*p, sig("rTRC")), greenCurve = readCurve(*p, sig("gTRC")),
             blueCurve = readCurve(*p, sig("bTRC"));
  if (!red || !green || !blue || !redCurve || !greenCurve || !blueCurve) return out;

  // The source's white, and the adaptation the colorants went through to D50: chad's where the
  // profile has one (v4 requires it unless the white is D50), else Bradford's from the media white
  // point, which a v2 profile stores unadapted.
  Mat3 toSource{};
  Vec3 white{};
  if (const auto chad = p->matrix(sig("chad"))) {
    const auto undo = inverse(*chad);
    if (!undo) return out;
    toSource = *undo;
    white = times(toSource, kD50);
  } else {
    const auto wtpt = p->xyz(sig("wtpt"));
    if (!wtpt) return out;
    white = version >= 4 ? kD50 : *wtpt;
    const auto undo = bradford(kD50, white);
    if (!undo) return out;
    toSource = *undo;
  }
  const auto r = chromaticity(times(toSource, *red)), g = chromaticity(times(toSource, *green)),
             bl = chromaticity(times(toSource, *blue)), w = chromaticity(white);
  if (!r || !g || !bl || !w) return out;

  struct Standard {
    const char* name;
    double xy[8];  // red, green, blue, white
  };
  static const Standard kStandards[] = {
      {"bt709", {0.640, 0.330, 0.300, 0.600, 0.150, 0.060, 0.3127, 0.3290}},
      {"bt2020", {0.708, 0.292, 0.170, 0.797, 0.131, 0.046, 0.3127, 0.3290}},
      {"smpte432", {0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.3127, 0.3290}},
  };
  const double got[8] = {(*r)[0], (*r)[1], (*g)[0], (*g)[1], (*bl)[0], (*bl)[1], (*w)[0], (*w)[1]};
  for (const Standard& s : kStandards) {
    bool match = true;
    for (int i = 0; i < 8; ++i)
      match = match && std::fabs(got[i] - s.xy[i]) <= kIccChromaticityTolerance;
    if (match) {
      out.primaries = s.name;
      out.srgbCurves = isSrgb(*redCurve) && isSrgb(*greenCurve) && isSrgb(*blueCurve);
      return out;
    }
  }
  return out;
}

}  // namespace deraw
