// The per-sample rule of the noise stage and of the pedestal, as the scalar forms apply it: the
// code of record that every vector form matches bit for bit. For baseline units only (a vector-form
// file reaches these through the scalar forms in sensor_kernels.h): compiled with wider flags, an
// inline function here could be the copy that the linker keeps for every caller.
//
// Every operation below is one IEEE single-precision operation rounded to nearest (+, -, x, sqrt,
// floor, comparisons), in the order written; nothing is fused and nothing calls the C library's
// transcendental functions, whose last bit differs between machines. The vector forms perform the
// same operations in the same order, lane by lane.
#ifndef DERAW_SENSOR_SCALAR_H
#define DERAW_SENSOR_SCALAR_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "philox.h"
#include "sensor_kernels.h"

namespace deraw::sensor {

inline float asFloat(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
inline uint32_t asBits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// sqrt(-2 ln u), u = ((u1 >> 2) + 1) 2^-30 in (0, 1]: the Box-Muller radius, at most 6.45.
inline float boxMullerRadius(uint32_t u1) {
  const float x = static_cast<float>(static_cast<int32_t>((u1 >> 2) + 1u));
  const uint32_t bits = asBits(x);
  const float m1 = asFloat((bits & 0x007fffffu) | 0x3f800000u);
  // Above sqrt(2): halved (exactly: the exponent one lower), without a branch the draws would
  // take half the time the wrong way.
  const uint32_t big = m1 > kSqrt2 ? 1u : 0u;
  const float m = asFloat(asBits(m1) - (big << 23));
  const int32_t e = static_cast<int32_t>(bits >> 23) - 127 + static_cast<int32_t>(big);
  const float f = m - 1.0f;
  const float E = static_cast<float>(e - 30);
  const float z = f * f;
  float p = kLogP[0];
  for (int i = 1; i < 9; ++i) p = p * f + kLogP[i];
  float y = (f * z) * p;
  y = y + E * kLn2Lo;
  y = y - 0.5f * z;
  float ln = f + y;
  ln = ln + E * kLn2Hi;
  const float s = -2.0f * ln;
  return std::sqrt(s > 0.0f ? s : 0.0f);  // as a vector max: +0 where ln is 0
}

// cos and sin of 2 pi u2 / 2^32: the top two bits pick the quadrant, the next 24 the angle in it,
// folded to [0, pi/4] by symmetry (exact integer steps).
inline void boxMullerAngle(uint32_t u2, float& cosine, float& sine) {
  const uint32_t quadrant = u2 >> 30;
  const uint32_t a = (u2 >> 6) & 0x00ffffffu;
  const bool fold = a > 0x00800000u;
  const uint32_t b = fold ? 0x01000000u - a : a;
  const float x = static_cast<float>(static_cast<int32_t>(b)) * kQuarterStep;
  const float z = x * x;
  const float sp = (kSinP[0] * z + kSinP[1]) * z + kSinP[2];
  const float s = ((sp * z) * x) + x;
  const float cp = (kCosP[0] * z + kCosP[1]) * z + kCosP[2];
  const float c = (((cp * z) * z) - 0.5f * z) + 1.0f;
  const float sq = fold ? c : s;  // sine and cosine of the angle within the quadrant
  const float cq = fold ? s : c;
  const float cr = (quadrant & 1) ? sq : cq;
  const float sr = (quadrant & 1) ? cq : sq;
  cosine = (((quadrant + 1) >> 1) & 1) ? -cr : cr;
  sine = (quadrant >> 1) ? -sr : sr;
}

// The two standard normal draws of a pair of words: r cos(theta) and r sin(theta).
inline void normalPair(uint32_t u1, uint32_t u2, float& z0, float& z1) {
  const float r = boxMullerRadius(u1);
  float c, s;
  boxMullerAngle(u2, c, s);
  z0 = r * c;
  z1 = r * s;
}

inline uint16_t noisySample(uint16_t sample, float z, const NoiseConstants& k, uint32_t white) {
  const float v = static_cast<float>(std::min<uint32_t>(sample, white));
  const float mean = v * k.scale + k.black;
  const float sd = std::sqrt(v * k.shotVar + k.readVar);
  float t = mean + sd * z;
  t = std::min(std::max(t, -65536.0f), 65536.0f);
  const int32_t y = static_cast<int32_t>(std::floor(t + 0.5f));
  return static_cast<uint16_t>(std::clamp<int32_t>(y, 0, static_cast<int32_t>(white)));
}

// The 32 normal draws of a group, in pixel order: pixel 8 w + lane of the group takes draw
// (w even ? cos : sin) of the pair of words (2 (w div 2), 2 (w div 2) + 1) of block 8 group + lane.
inline void groupNormalsPortable(const PhiloxKey& key, uint64_t frame, uint64_t group,
                                 float z[32]) {
  uint32_t u[32];  // u[8 w + lane]: word w of block 8 group + lane
  for (uint32_t lane = 0; lane < 8; ++lane) {
    const auto w = philox4x32(
        philoxCounter(static_cast<uint32_t>(group * 8 + lane), Stream::Noise, frame), key);
    for (int i = 0; i < 4; ++i) u[8 * i + lane] = w[i];
  }
  // Independent lanes in one loop: the compiler may run them side by side.
  for (int i = 0; i < 8; ++i) {
    normalPair(u[i], u[8 + i], z[i], z[8 + i]);
    normalPair(u[16 + i], u[24 + i], z[16 + i], z[24 + i]);
  }
}

// Applies the noise to pixels [begin, end) of a row from the draws of their group (or chunk),
// z[n - groupFirst] for pixel n (noiseColumns_C).
inline void applyFromNormals(const NoiseRow& row, const float* z, uint64_t groupFirst,
                             uint64_t begin, uint64_t end) {
  for (uint64_t n = begin; n < end; ++n) {
    const uint64_t col = n - row.firstPixel;
    row.samples[col] =
        noisySample(row.samples[col], z[n - groupFirst], row.consts[col & 1], row.white);
  }
}

inline uint16_t pedestalSample(uint16_t sample, uint32_t black, uint32_t range, uint32_t white,
                               uint32_t bits) {
  const uint32_t n = std::min<uint32_t>(sample, white) * range + (white >> 1);
  return static_cast<uint16_t>(black + ((n + (n >> bits) + 1u) >> bits));
}

inline void pedestalColumns(const PedestalRow& row, int32_t begin) {
  for (int32_t c = begin; c < row.width; ++c)
    row.samples[c] =
        pedestalSample(row.samples[c], row.black[c & 1], row.range[c & 1], row.white, row.bits);
}

}  // namespace deraw::sensor

#endif
