// Per-sample rule of the noise stage, shared by the portable form and the vector forms (one file
// per instruction set, each compiled with its own flags). Internal to the sensor unit.
//
// Every operation below is one IEEE single-precision operation rounded to nearest (+, -, x, sqrt,
// floor, comparisons), in the order written; nothing is fused and nothing calls the C library's
// transcendental functions, whose last bit differs between machines. The vector forms perform the
// same operations in the same order, lane by lane.
#ifndef DERAW_SENSOR_KERNELS_H
#define DERAW_SENSOR_KERNELS_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "philox.h"

namespace deraw::sensor {

// Natural logarithm on [1, 2^30] scaled by 2^-30: the polynomial of the classic single-precision
// logf (Moshier), on the mantissa folded into [sqrt(1/2), sqrt(2)), ln 2 split in two parts.
constexpr float kLogP[9] = {7.0376836292e-2f,  -1.1514610310e-1f, 1.1676998740e-1f,
                            -1.2420140846e-1f, 1.4249322787e-1f,  -1.6668057665e-1f,
                            2.0000714765e-1f,  -2.4999993993e-1f, 3.3333331174e-1f};
constexpr float kLn2Lo = -2.12194440e-4f;
constexpr float kLn2Hi = 0.693359375f;
constexpr float kSqrt2 = 1.41421356f;
// Sine and cosine on [0, pi/4] (the same library's sinf and cosf polynomials).
constexpr float kSinP[3] = {-1.9515295891e-4f, 8.3321608736e-3f, -1.6666654611e-1f};
constexpr float kCosP[3] = {2.443315711809948e-5f, -1.388731625493765e-3f, 4.166664568298827e-2f};
constexpr float kQuarterStep = 0x1.921fb6p-24f;  // (pi / 2) / 2^24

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

// Per CFA position of a row's even and odd columns: mean = v scale + black, noise standard
// deviation = sqrt(v shotVar + readVar) (sensor_realism.h gives the constants).
struct NoiseConstants {
  float scale;
  float black;
  float shotVar;
  float readVar;
};

inline uint16_t noisySample(uint16_t sample, float z, const NoiseConstants& k, uint32_t white) {
  const float v = static_cast<float>(std::min<uint32_t>(sample, white));
  const float mean = v * k.scale + k.black;
  const float sd = std::sqrt(v * k.shotVar + k.readVar);
  float t = mean + sd * z;
  t = std::min(std::max(t, -65536.0f), 65536.0f);
  const int32_t y = static_cast<int32_t>(std::floor(t + 0.5f));
  return static_cast<uint16_t>(std::clamp<int32_t>(y, 0, static_cast<int32_t>(white)));
}

// One row of the mosaic and what its samples need.
struct NoiseRow {
  uint16_t* samples;
  int32_t width;
  uint64_t firstPixel;       // frame index of the row's first sample: row * width
  NoiseConstants consts[2];  // even and odd columns
  uint32_t white;
  PhiloxKey key;
  uint64_t frame;
};

// The noise blocks of a frame differ only in word 0 of their counter (the block number n), so much
// of their first three rounds is the same for all of them. With these terms a vector form computes
// philox4x32 as
//   round 0:  p = M0 n:      c2 = hi(p) ^ t[0],  c3 = lo(p)       (c0 and c1 the same for all)
//   round 1:  q = M1 c2:     c0 = hi(q) ^ t[1],  c1 = lo(q),  c2 = c3 ^ t[2]
//   round 2:  as any round, with t[3] for c3 ^ k1[2] (c3 the same for all)
//   rounds 3 to 9 with the keys k0[r], k1[r].
struct PhiloxFrameTerms {
  uint32_t t[4];
  uint32_t k0[kPhiloxRounds], k1[kPhiloxRounds];
};

inline PhiloxFrameTerms philoxFrameTerms(PhiloxKey key, uint64_t frame) {
  PhiloxFrameTerms f{};
  for (int r = 0; r < kPhiloxRounds; ++r) {
    f.k0[r] = key[0] + static_cast<uint32_t>(r) * kPhiloxW0;
    f.k1[r] = key[1] + static_cast<uint32_t>(r) * kPhiloxW1;
  }
  const auto hi = [](uint64_t p) { return static_cast<uint32_t>(p >> 32); };
  const uint32_t frameLo = static_cast<uint32_t>(frame),
                 frameHi = static_cast<uint32_t>(frame >> 32);
  const uint64_t q0 = uint64_t{kPhiloxM1} * frameLo;  // round 0's c2 product
  const uint32_t c0 = hi(q0) ^ static_cast<uint32_t>(Stream::Noise) ^ f.k0[0],
                 c1 = static_cast<uint32_t>(q0);
  const uint64_t p1 = uint64_t{kPhiloxM0} * c0;  // round 1's c0 product
  f.t[0] = frameHi ^ f.k1[0];
  f.t[1] = c1 ^ f.k0[1];
  f.t[2] = hi(p1) ^ f.k1[1];
  f.t[3] = static_cast<uint32_t>(p1) ^ f.k1[2];
  return f;
}

constexpr uint32_t kPixelsPerGroup = 32;  // 8 blocks of 4 words

// The 32 normal draws of a group, in pixel order: pixel 8 w + lane of the group takes draw
// (w even ? cos : sin) of the pair of words (2 (w div 2), 2 (w div 2) + 1) of block 8 group + lane.
inline void groupNormalsPortable(const PhiloxKey& key, uint64_t frame, uint64_t group, float z[32]) {
  uint32_t u[32];  // u[8 w + lane]: word w of block 8 group + lane
  for (uint32_t lane = 0; lane < 8; ++lane) {
    const auto w = philox4x32(philoxCounter(static_cast<uint32_t>(group * 8 + lane), Stream::Noise, frame), key);
    for (int i = 0; i < 4; ++i) u[8 * i + lane] = w[i];
  }
  // Independent lanes in one loop: the compiler may run them side by side.
  for (int i = 0; i < 8; ++i) {
    normalPair(u[i], u[8 + i], z[i], z[8 + i]);
    normalPair(u[16 + i], u[24 + i], z[16 + i], z[24 + i]);
  }
}

// Applies the noise to pixels [begin, end) of a row from the draws of their group (or chunk),
// z[n - groupFirst] for pixel n.
inline void applyFromNormals(const NoiseRow& row, const float* z, uint64_t groupFirst, uint64_t begin,
                             uint64_t end) {
  for (uint64_t n = begin; n < end; ++n) {
    const uint64_t col = n - row.firstPixel;
    row.samples[col] = noisySample(row.samples[col], z[n - groupFirst], row.consts[col & 1], row.white);
  }
}

// The vector forms' walk over a row: chunks of up to kChunk groups. A chunk's groups start at pixel
// `first`; the row holds its pixels [lo, hi); `count` words (and draws) cover its groups whole.
struct NoiseChunk {
  uint64_t group;  // the first group's number
  uint64_t first, lo, hi;
  uint32_t count;
};

template <uint32_t kChunk, typename F>
inline void forEachNoiseChunk(const NoiseRow& row, F&& f) {
  const uint64_t begin = row.firstPixel, end = row.firstPixel + static_cast<uint64_t>(row.width);
  for (uint64_t g = begin / kPixelsPerGroup; g * kPixelsPerGroup < end; g += kChunk) {
    NoiseChunk c;
    c.group = g;
    c.first = g * kPixelsPerGroup;
    c.lo = std::max(begin, c.first);
    c.hi = std::min(end, c.first + kChunk * kPixelsPerGroup);
    c.count = static_cast<uint32_t>(c.hi - c.first + kPixelsPerGroup - 1) & ~(kPixelsPerGroup - 1);
    f(c);
  }
}

// The pedestal without noise, in 32-bit integers: q = B + floor(N / W) with N = v R + (W - 1) / 2
// (the rule's floor((2 (B W + v R) + W) / (2 W)) less B, W odd), and floor(N / W) for W = 2^d - 1
// as (N + (N >> d) + 1) >> d. That is exact for N < W (W + 1): write N = a W + b, 0 <= b < W, a <= W;
// then N >> d is a, or a - 1 where b < a, and the sum a (W + 1) + b + 1 (less 1 where b < a) lies in
// [a (W + 1), a (W + 1) + W]. Here N <= W^2 + (W - 1) / 2, and the sum stays below 2^32 at d = 16.
struct PedestalRow {
  uint16_t* samples;
  int32_t width;
  uint32_t white;
  uint32_t bits;      // d
  uint32_t black[2];  // even and odd columns
  uint32_t range[2];  // R: W - the largest black
};

inline uint16_t pedestalSample(uint16_t sample, uint32_t black, uint32_t range, uint32_t white, uint32_t bits) {
  const uint32_t n = std::min<uint32_t>(sample, white) * range + (white >> 1);
  return static_cast<uint16_t>(black + ((n + (n >> bits) + 1u) >> bits));
}

inline void pedestalColumns(const PedestalRow& row, int32_t begin) {
  for (int32_t c = begin; c < row.width; ++c)
    row.samples[c] = pedestalSample(row.samples[c], row.black[c & 1], row.range[c & 1], row.white, row.bits);
}

void noiseRowPortable(const NoiseRow& row);
#if defined(__x86_64__)
void pedestalRowAvx2(const PedestalRow& row);
void noiseRowAvx2(const NoiseRow& row);
void normalPairsAvx2(const uint32_t* u1, const uint32_t* u2, float* z0, float* z1, size_t count);
#endif
#if defined(__aarch64__)
void pedestalRowNeon(const PedestalRow& row);
void noiseRowNeon(const NoiseRow& row);
void normalPairsNeon(const uint32_t* u1, const uint32_t* u2, float* z0, float* z1, size_t count);
#endif

}  // namespace deraw::sensor

#endif
