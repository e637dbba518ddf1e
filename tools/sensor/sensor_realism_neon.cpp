// NEON form of the noise stage: Philox blocks four at a time, one per lane; the Box-Muller draws
// and the samples four lanes at a time. Nothing fused; the same bytes as noiseRow_C.
#include <arm_neon.h>

#include "sensor_kernels.h"

namespace deraw::sensor {

namespace {

inline float32x4_t set1(float f) { return vdupq_n_f32(f); }
inline uint32x4_t set1u(uint32_t v) { return vdupq_n_u32(v); }

// v, which the compiler may no longer treat as a known constant: a product by one of its lanes
// stays one instruction, not a product by another constant vector loaded on its own.
inline float32x4_t opaque(float32x4_t v) {
  asm volatile("" : "+w"(v));
  return v;
}

// hi and lo halves of a x (lane L of m), lane by lane: M0 is lane 0, M1 lane 1.
template <int L>
inline void mulhilo(uint32x4_t a, uint32x4_t m, uint32x4_t& hi, uint32x4_t& lo) {
  const uint32x4_t p01 = vreinterpretq_u32_u64(vmull_laneq_u32(vget_low_u32(a), m, L));
  const uint32x4_t p23 = vreinterpretq_u32_u64(vmull_high_laneq_u32(a, m, L));
  lo = vuzp1q_u32(p01, p23);
  hi = vuzp2q_u32(p01, p23);
}

// The frame's words of the rounds (philoxFrameTerms), as vectors.
struct RoundKeys {
  uint32x4_t m;  // M0, M1 in lanes 0 and 1
  uint32x4_t t[3];
  uint32x4_t k0[kPhiloxRounds], k1[kPhiloxRounds];  // from round 2, t[3] for k1[2]
};

RoundKeys roundKeys(const PhiloxFrameTerms& f) {
  RoundKeys rk{};
  const uint32_t m[4] = {kPhiloxM0, kPhiloxM1, 0, 0};
  rk.m = vld1q_u32(m);
  for (int i = 0; i < 3; ++i) rk.t[i] = set1u(f.t[i]);
  for (int r = 2; r < kPhiloxRounds; ++r) {
    rk.k0[r] = set1u(f.k0[r]);
    rk.k1[r] = set1u(r == 2 ? f.t[3] : f.k1[r]);
  }
  return rk;
}

// Words 0 to 3 of blocks n (block numbers lane by lane) to w, w + 8, w + 16 and w + 24.
inline void blockWords(const RoundKeys& rk, uint32x4_t n, uint32_t* w) {
  uint32x4_t hi0, lo0, hi1, lo1;
  mulhilo<0>(n, rk.m, hi0, lo0);                        // round 0
  mulhilo<1>(veorq_u32(hi0, rk.t[0]), rk.m, hi1, lo1);  // round 1
  uint32x4_t c0 = veorq_u32(hi1, rk.t[1]), c1 = lo1, c2 = veorq_u32(lo0, rk.t[2]), c3 = set1u(0);
  for (int r = 2; r < kPhiloxRounds; ++r) {
    mulhilo<0>(c0, rk.m, hi0, lo0);
    mulhilo<1>(c2, rk.m, hi1, lo1);
    c0 = veorq_u32(veorq_u32(hi1, c1), rk.k0[r]);
    c1 = lo1;
    c2 = veorq_u32(veorq_u32(hi0, c3), rk.k1[r]);
    c3 = lo0;
  }
  vst1q_u32(w, c0);
  vst1q_u32(w + 8, c1);
  vst1q_u32(w + 16, c2);
  vst1q_u32(w + 24, c3);
}

// The radius is computed as s = -2 ln directly: every step of ln scaled by -2, which is exact
// (a power of two, no value near the subnormal or overflow range), so each rounded step is -2 times
// the rule's and only the sign of a zero can differ, which the limit at 0 removes. The scaling lets
// the rule's three exact products (0.5 z, E kLn2Hi: 5 x 9 significant bits, and -2 ln) fold into
// an addition or a fused step of one rounding, the same bits as the product and sum apart.
constexpr float kLogPScaled[9] = {-2.0f * kLogP[0], -2.0f * kLogP[1], -2.0f * kLogP[2],
                                  -2.0f * kLogP[3], -2.0f * kLogP[4], -2.0f * kLogP[5],
                                  -2.0f * kLogP[6], -2.0f * kLogP[7], -2.0f * kLogP[8]};

// Factors of the transform's products, taken by lane (a x b and b x a are the same bits).
constexpr float kFactors[8] = {kLogPScaled[0], -2.0f * kLn2Lo, -2.0f * kLn2Hi, -2.0f,
                               0.5f,           kQuarterStep,   kSinP[0],       kCosP[0]};
constexpr uint32_t kLow = 0x3f3504f4u;  // the least m, just above sqrt(1/2) (kSqrt2 is 0x3fb504f3)
constexpr uint32_t kOffsets[2] = {kLow + (30u << 23), kLow};

// Independent chains side by side in every step, sharing the constants loaded for it.
#define EACH(j, n) _Pragma("GCC unroll 4") for (int j = 0; j < (n); ++j)

// boxMullerRadius on u1[j]. The octave and the fold at sqrt(2) in one integer step: x's bits less
// kLow's leave e (plus one where folded) in the exponent field and m's less kLow's in the mantissa
// field.
template <int N>
inline void radius(const uint32x4_t* u1, float32x4_t* r) {
  const float32x4_t fa = opaque(vld1q_f32(kFactors));
  const uint32x4x2_t off = vld2q_dup_u32(kOffsets);
  float32x4_t f[N], E[N], p[N];
  EACH(j, N) {
    const uint32x4_t x = vreinterpretq_u32_f32(
        vcvtq_f32_s32(vreinterpretq_s32_u32(vaddq_u32(vshrq_n_u32(u1[j], 2), set1u(1)))));
    const uint32x4_t d = vsubq_u32(x, off.val[0]);
    E[j] = vcvtq_f32_s32(vshrq_n_s32(vreinterpretq_s32_u32(d), 23));  // e - 30
    const float32x4_t m =
        vreinterpretq_f32_u32(vaddq_u32(vandq_u32(d, set1u(0x007fffffu)), off.val[1]));
    f[j] = vsubq_f32(m, set1(1.0f));
  }
  const float32x4x4_t c1 = vld4q_dup_f32(kLogPScaled + 1), c5 = vld4q_dup_f32(kLogPScaled + 5);
  const float32x4_t c[8] = {c1.val[0], c1.val[1], c1.val[2], c1.val[3],
                            c5.val[0], c5.val[1], c5.val[2], c5.val[3]};
  EACH(j, N) p[j] = vaddq_f32(vmulq_laneq_f32(f[j], fa, 0), c[0]);  // -2 (kLogP[0] f + kLogP[1])
  for (int i = 1; i < 8; ++i) EACH(j, N) p[j] = vaddq_f32(vmulq_f32(p[j], f[j]), c[i]);
  EACH(j, N) {
    const float32x4_t z = vmulq_f32(f[j], f[j]);
    float32x4_t y = vmulq_f32(vmulq_f32(f[j], z), p[j]);
    y = vaddq_f32(y, vmulq_laneq_f32(E[j], fa, 1));
    y = vaddq_f32(y, z);                              // -2 (y - 0.5 z)
    float32x4_t s = vfmaq_laneq_f32(y, f[j], fa, 3);  // -2 (f + y)
    s = vfmaq_laneq_f32(s, E[j], fa, 2);              // -2 (ln + E kLn2Hi)
    r[j] = vsqrtq_f32(vmaxq_f32(s, set1(0.0f)));
  }
}

// boxMullerAngle. The fold as a minimum (a > 2^23 exactly where 2^24 - a < a); the two swaps (fold,
// odd quadrant) as one; the signs put in as bits: the sine and cosine within the quadrant are never
// negative, not even -0, so negating one sets its sign bit.
inline void angle4(uint32x4_t u2, float32x4_t fb, float32x4x4_t sc, float32x4_t& cosine,
                   float32x4_t& sine) {
  const uint32x4_t a = vandq_u32(vshrq_n_u32(u2, 6), set1u(0x00ffffffu));
  const uint32x4_t b = vminq_u32(a, vsubq_u32(set1u(0x01000000u), a));
  const uint32x4_t swap = veorq_u32(vcgtq_u32(a, b), vtstq_u32(u2, set1u(1u << 30)));
  const float32x4_t x = vmulq_laneq_f32(vcvtq_f32_s32(vreinterpretq_s32_u32(b)), fb, 1);
  const float32x4_t z = vmulq_f32(x, x);
  const float32x4_t sp =
      vaddq_f32(vmulq_f32(vaddq_f32(vmulq_laneq_f32(z, fb, 2), sc.val[0]), z), sc.val[1]);
  const float32x4_t s = vaddq_f32(vmulq_f32(vmulq_f32(sp, z), x), x);
  const float32x4_t cp =
      vaddq_f32(vmulq_f32(vaddq_f32(vmulq_laneq_f32(z, fb, 3), sc.val[2]), z), sc.val[3]);
  // 0.5 z is exact (z is 0 or far above the subnormal range): one rounding with the subtraction.
  const float32x4_t c =
      vaddq_f32(vfmsq_laneq_f32(vmulq_f32(vmulq_f32(cp, z), z), z, fb, 0), set1(1.0f));
  const uint32x4_t cr = vreinterpretq_u32_f32(vbslq_f32(swap, s, c));
  const uint32x4_t sr = vreinterpretq_u32_f32(vbslq_f32(swap, c, s));
  // Quadrants 1 and 2 negate the cosine (bit 31 ^ bit 30), quadrants 2 and 3 the sine (bit 31).
  const uint32x4_t sign = set1u(0x80000000u);
  cosine = vreinterpretq_f32_u32(vbslq_u32(sign, veorq_u32(u2, vshlq_n_u32(u2, 1)), cr));
  sine = vreinterpretq_f32_u32(vbslq_u32(sign, u2, sr));
}

constexpr float kTrig[4] = {kSinP[1], kSinP[2], kCosP[1], kCosP[2]};

// z0[j], z1[j]: the cosine and sine draws of the pairs (u1[j], u2[j]).
template <int N>
inline void pairs(const uint32x4_t* u1, const uint32x4_t* u2, float32x4_t* z0, float32x4_t* z1) {
  float32x4_t r[N];
  radius<N>(u1, r);
  const float32x4_t fb = opaque(vld1q_f32(kFactors + 4));
  const float32x4x4_t sc = vld4q_dup_f32(kTrig);
  EACH(j, N) {
    float32x4_t c, s;
    angle4(u2[j], fb, sc, c, s);
    z0[j] = vmulq_f32(r[j], c);
    z1[j] = vmulq_f32(r[j], s);
  }
}

inline void pair4(uint32x4_t u1, uint32x4_t u2, float32x4_t& z0, float32x4_t& z1) {
  pairs<1>(&u1, &u2, &z0, &z1);
}

struct LaneConstants {
  float32x4_t scale, black, shotVar, readVar;
};

// t = mean + sd z, then y = floor(t + 0.5) clamped to [0, W]. Without the rule's limit of t to
// [-65536, 65536]: |t| < 2^20 (sd < 2^17, |z| < 6.5), so floor and convert in one saturating step
// gives floor(t + 0.5), and the limit could only move y within (-inf, 0] or [65536, inf), where
// the clamp to [0, W] gives the same sample; the narrowing saturates to [0, 65535] before the
// clamp to W.
inline int32x4_t level4(float32x4_t v, float32x4_t z, const LaneConstants& k) {
  const float32x4_t mean = vaddq_f32(vmulq_f32(v, k.scale), k.black);
  const float32x4_t sd = vsqrtq_f32(vaddq_f32(vmulq_f32(v, k.shotVar), k.readVar));
  const float32x4_t t = vaddq_f32(mean, vmulq_f32(sd, z));
  return vcvtmq_s32_f32(vaddq_f32(t, set1(0.5f)));
}

// Samples s[0..7] with draws z0 (the first four) and z1.
inline void apply8(uint16_t* s, float32x4_t z0, float32x4_t z1, const LaneConstants& k,
                   uint16x8_t white) {
  const uint16x8_t v = vminq_u16(vld1q_u16(s), white);
  const int32x4_t y0 = level4(vcvtq_f32_u32(vmovl_u16(vget_low_u16(v))), z0, k);
  const int32x4_t y1 = level4(vcvtq_f32_u32(vmovl_high_u16(v)), z1, k);
  vst1q_u16(s, vminq_u16(vqmovun_high_s32(vqmovun_s32(y0), y1), white));
}

inline void apply4(uint16_t* s, float32x4_t z, const LaneConstants& k, uint16x8_t white) {
  const uint16x4_t v = vmin_u16(vld1_u16(s), vget_low_u16(white));
  const int32x4_t y = level4(vcvtq_f32_u32(vmovl_u16(v)), z, k);
  vst1_u16(s, vmin_u16(vqmovun_s32(y), vget_low_u16(white)));
}

inline float32x4_t alternate(float even, float odd) {
  const float v[4] = {even, odd, even, odd};
  return vld1q_f32(v);
}

}  // namespace

// A chunk of up to kChunk groups at a time, in three passes over small buffers (each pass keeps
// its own constants in registers): the Philox words, the draws in pixel order, the samples.
void noiseRow_NEON(const NoiseRow& row) {
  constexpr uint32_t kChunk = 32;
  const RoundKeys rk = roundKeys(philoxFrameTerms(row.key, row.frame));
  const uint32_t laneInit[4] = {0, 1, 2, 3};
  const uint32x4_t lanes = vld1q_u32(laneInit);
  const uint16x8_t white = vdupq_n_u16(static_cast<uint16_t>(row.white));
  const NoiseConstants& a = row.consts[0];
  const NoiseConstants& b = row.consts[1];
  // Lane l of a vector starting at an even or an odd column.
  const LaneConstants even{alternate(a.scale, b.scale), alternate(a.black, b.black),
                           alternate(a.shotVar, b.shotVar), alternate(a.readVar, b.readVar)};
  const LaneConstants odd{alternate(b.scale, a.scale), alternate(b.black, a.black),
                          alternate(b.shotVar, a.shotVar), alternate(b.readVar, a.readVar)};
  alignas(16) uint32_t u[kChunk * kPixelsPerGroup];  // u[32 j + 8 w + l]: word w of block 8 j + l
  alignas(16) float z[kChunk * kPixelsPerGroup];     // z[n - first]: pixel n's draw
  forEachNoiseChunk<kChunk>(row, [&](const NoiseChunk& ch) {
    uint32x4_t block = vaddq_u32(set1u(static_cast<uint32_t>(ch.group * 8)), lanes);
    for (uint32_t* w = u; w < u + ch.count; w += 32) {  // a group: its blocks four at a time
      blockWords(rk, block, w);
      blockWords(rk, vaddq_u32(block, set1u(4)), w + 4);
      block = vaddq_u32(block, set1u(8));
    }
    float* zp = z;
    for (const uint32_t* w = u; w < u + ch.count;
         w += 16, zp += 16) {  // quarters 0 and 1, or 2 and 3
      const uint32x4_t u1[2] = {vld1q_u32(w), vld1q_u32(w + 4)};
      const uint32x4_t u2[2] = {vld1q_u32(w + 8), vld1q_u32(w + 12)};
      float32x4_t c[2], s[2];
      pairs<2>(u1, u2, c, s);
      vst1q_f32(zp, c[0]);
      vst1q_f32(zp + 4, c[1]);
      vst1q_f32(zp + 8, s[0]);
      vst1q_f32(zp + 12, s[1]);
    }
    // Pixels [lo, hi) of the row: columns lo - firstPixel on.
    uint16_t* samples = row.samples + (ch.lo - row.firstPixel);
    const float* zs = z + (ch.lo - ch.first);
    const LaneConstants& k = ((ch.lo - row.firstPixel) & 1) ? odd : even;
    uint32_t left = static_cast<uint32_t>(ch.hi - ch.lo);
    for (; left >= 16; left -= 16, samples += 16, zs += 16) {
      apply8(samples, vld1q_f32(zs), vld1q_f32(zs + 4), k, white);
      apply8(samples + 8, vld1q_f32(zs + 8), vld1q_f32(zs + 12), k, white);
    }
    if (left >= 8) {
      apply8(samples, vld1q_f32(zs), vld1q_f32(zs + 4), k, white);
      left -= 8, samples += 8, zs += 8;
    }
    if (left >= 4) {
      apply4(samples, vld1q_f32(zs), k, white);
      left -= 4;
    }
    noiseColumns_C(row, z, ch.first, ch.hi - left, ch.hi);
  });
}

// Eight samples a step: 16 x 16 -> 32-bit products (v R may need all 32 bits); the tail by the same
// rule sample by sample, so nothing past the row is read.
void pedestalRow_NEON(const PedestalRow& row) {
  const uint16x8_t white = vdupq_n_u16(static_cast<uint16_t>(row.white));
  const uint32x4_t half = vdupq_n_u32(row.white >> 1), one = vdupq_n_u32(1);
  const uint32_t b[4] = {row.black[0], row.black[1], row.black[0], row.black[1]};
  const uint16_t r[4] = {static_cast<uint16_t>(row.range[0]), static_cast<uint16_t>(row.range[1]),
                         static_cast<uint16_t>(row.range[0]), static_cast<uint16_t>(row.range[1])};
  const uint32x4_t black = vld1q_u32(b);
  const uint16x4_t range = vld1_u16(r);
  const int32x4_t down = vdupq_n_s32(-static_cast<int32_t>(row.bits));  // a right shift by d
  const auto level = [&](uint16x4_t v) {
    const uint32x4_t n = vaddq_u32(vmull_u16(v, range), half);
    return vaddq_u32(black, vshlq_u32(vaddq_u32(vaddq_u32(n, vshlq_u32(n, down)), one), down));
  };
  int32_t c = 0;
  for (; c + 8 <= row.width; c += 8) {
    const uint16x8_t v = vminq_u16(vld1q_u16(row.samples + c), white);
    vst1q_u16(row.samples + c,
              vcombine_u16(vmovn_u32(level(vget_low_u16(v))), vmovn_u32(level(vget_high_u16(v)))));
  }
  pedestalColumns_C(row, c);
}

void normalPairs_NEON(const uint32_t* u1, const uint32_t* u2, float* z0, float* z1, size_t count) {
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    float32x4_t a, b;
    pair4(vld1q_u32(u1 + i), vld1q_u32(u2 + i), a, b);
    vst1q_f32(z0 + i, a);
    vst1q_f32(z1 + i, b);
  }
  normalPairs_C(u1 + i, u2 + i, z0 + i, z1 + i, count - i);
}

const SensorKernels kSensorKernelsNeon = {noiseRow_NEON, pedestalRow_NEON, normalPairs_NEON};

}  // namespace deraw::sensor
