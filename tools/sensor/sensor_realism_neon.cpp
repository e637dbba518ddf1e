// NEON form of the noise stage: Philox blocks four at a time, one per lane; the Box-Muller draws
// and the samples four lanes at a time. Fused only where the product is exact (the same bits as
// the rule's product and sum); the same bytes as noiseRow_C.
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

// Words 0 to 3 of blocks n (block numbers lane by lane).
inline uint32x4x4_t blockWords(const RoundKeys& rk, uint32x4_t n) {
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
  return {{c0, c1, c2, c3}};
}

// The radius is computed as s = -2 ln directly: every step of ln scaled by -2, which is exact
// (a power of two, no value near the subnormal or overflow range), so each rounded step is -2 times
// the rule's and only the sign of a zero can differ, which the limit at 0 removes (or which makes
// no difference to a sample: see radius). The scaling lets
// the rule's three exact products (0.5 z, E kLn2Hi: 5 x 9 significant bits, and -2 ln) fold into
// an addition or a fused step of one rounding, the same bits as the product and sum apart.
constexpr float kLogPScaled[9] = {-2.0f * kLogP[0], -2.0f * kLogP[1], -2.0f * kLogP[2],
                                  -2.0f * kLogP[3], -2.0f * kLogP[4], -2.0f * kLogP[5],
                                  -2.0f * kLogP[6], -2.0f * kLogP[7], -2.0f * kLogP[8]};

// Factors of the transform's products, taken by lane (a x b and b x a are the same bits). The
// angle's step is taken over 2^6 for an angle counted in steps of 2^6 (below).
constexpr float kFactors[8] = {kLogPScaled[0], -2.0f * kLn2Lo,    -2.0f * kLn2Hi, -2.0f,
                               0.5f,           kQuarterStep / 64, kSinP[0],       kCosP[0]};
constexpr uint32_t kLow = 0x3f3504f4u;  // the least m, just above sqrt(1/2) (kSqrt2 is 0x3fb504f3)
constexpr uint32_t kOffsets[2] = {kLow + (30u << 23), kLow};
// The angle's bits of u2 (a << 6), and (2^23 - 1) << 6, whose sum with a carries into bit 30
// exactly where a > 2^23.
constexpr uint32_t kAngleField = 0x3fffffc0u, kAngleCarry = 0x1fffffc0u;

// The transform's constants in memory, loaded by the passes two or four to an instruction where
// they are used: kept in registers over a loop they would be spilled, and the compiler would make
// the movable ones again and split factors taken by lane into vectors of their own.
struct alignas(16) PairTable {
  float factors[8];
  uint32_t offsets[2];
  uint32_t angle[2];
  float logp[8];  // kLogPScaled[1..8]
  float trig[4];
};
constexpr PairTable kPairTable = {{kFactors[0], kFactors[1], kFactors[2], kFactors[3], kFactors[4],
                                   kFactors[5], kFactors[6], kFactors[7]},
                                  {kOffsets[0], kOffsets[1]},
                                  {kAngleField, kAngleCarry},
                                  {kLogPScaled[1], kLogPScaled[2], kLogPScaled[3], kLogPScaled[4],
                                   kLogPScaled[5], kLogPScaled[6], kLogPScaled[7], kLogPScaled[8]},
                                  {kSinP[1], kSinP[2], kCosP[1], kCosP[2]}};

struct PairConstants {
  const PairTable* t;
  float32x4_t fa, fb, one;
  uint32x4_t offHigh, offLow, mantissa;
  uint32x4_t field, carry, quarter, sign;
};

// t: kPairTable, through a register the compiler may not see through (so that it loads again
// rather than keeps).
inline PairConstants pairConstants(const PairTable* t) {
  PairConstants k;
  k.t = t;
  const float32x4x2_t f = vld1q_f32_x2(t->factors);
  k.fa = f.val[0];
  k.fb = f.val[1];
  const uint32x4x2_t o = vld2q_dup_u32(t->offsets), a = vld2q_dup_u32(t->angle);
  k.offHigh = o.val[0];
  k.offLow = o.val[1];
  k.field = a.val[0];
  k.carry = a.val[1];
  k.one = set1(1.0f);
  k.mantissa = set1u(0x007fffffu);
  k.quarter = set1u(0x40000000u);
  k.sign = set1u(0x80000000u);
  return k;
}

inline const PairTable* hidden(const PairTable* t) {
  asm volatile("" : "+r"(t));
  return t;
}

// Independent chains side by side in every step, sharing the constants loaded for it.
#define EACH(j, n) _Pragma("GCC unroll 4") for (int j = 0; j < (n); ++j)

// boxMullerRadius on u1[j]. The octave and the fold at sqrt(2) in one integer step: x's bits less
// kLow's leave e (plus one where folded) in the exponent field and m's less kLow's in the mantissa
// field. Without kLimit, the rule's limit at 0 is left out: s is never below zero (checked for
// every (u1 >> 2) + 1; it is zero at 33 of them), so only the sign of a zero radius can differ,
// and a draw of -0 instead of +0 gives the same sample (the mean is never -0).
template <int N, bool kLimit>
inline void radius(const uint32x4_t* u1, const PairConstants& k, float32x4_t* r) {
  float32x4_t f[N], E[N], p[N];
  EACH(j, N) {
    const uint32x4_t x = vreinterpretq_u32_f32(
        vcvtq_f32_s32(vreinterpretq_s32_u32(vsraq_n_u32(set1u(1), u1[j], 2))));
    const uint32x4_t d = vsubq_u32(x, k.offHigh);
    E[j] = vcvtq_f32_s32(vshrq_n_s32(vreinterpretq_s32_u32(d), 23));  // e - 30
    const float32x4_t m = vreinterpretq_f32_u32(vaddq_u32(vandq_u32(d, k.mantissa), k.offLow));
    f[j] = vsubq_f32(m, k.one);
  }
  const float32x4x4_t c1 = vld4q_dup_f32(k.t->logp), c5 = vld4q_dup_f32(k.t->logp + 4);
  const float32x4_t c[8] = {c1.val[0], c1.val[1], c1.val[2], c1.val[3],
                            c5.val[0], c5.val[1], c5.val[2], c5.val[3]};
  EACH(j, N) p[j] = vaddq_f32(vmulq_laneq_f32(f[j], k.fa, 0), c[0]);  // -2 (kLogP[0] f + kLogP[1])
  for (int i = 1; i < 8; ++i) EACH(j, N) p[j] = vaddq_f32(vmulq_f32(p[j], f[j]), c[i]);
  EACH(j, N) {
    const float32x4_t z = vmulq_f32(f[j], f[j]);
    float32x4_t y = vmulq_f32(vmulq_f32(f[j], z), p[j]);
    y = vaddq_f32(y, vmulq_laneq_f32(E[j], k.fa, 1));
    y = vaddq_f32(y, z);                                // -2 (y - 0.5 z)
    float32x4_t s = vfmaq_laneq_f32(y, f[j], k.fa, 3);  // -2 (f + y)
    s = vfmaq_laneq_f32(s, E[j], k.fa, 2);              // -2 (ln + E kLn2Hi)
    r[j] = vsqrtq_f32(kLimit ? vmaxq_f32(s, set1(0.0f)) : s);
  }
}

// boxMullerAngle on w = a << 6, the angle's field of u2 in place: b << 6 is min(w, 2^30 - w) (a >
// 2^23 exactly where 2^24 - a < a), converted exactly (at most 2^29) and scaled by the step over
// 2^6, the same product as the rule's. The two swaps (fold, odd quadrant) as one: bit 30 of u2 +
// carry is the quadrant's low bit exclusive-or the fold (nothing below bit 6 carries). The signs
// put in as bits: the sine and cosine within the quadrant are never negative, not even -0, so
// negating one sets its sign bit; quadrants 1 and 2 negate the cosine (bit 31 of u2 + 2^30: bit 31
// ^ bit 30), quadrants 2 and 3 the sine (bit 31).
inline void angle4(uint32x4_t u2, const PairConstants& k, float32x4x4_t sc, float32x4_t& cosine,
                   float32x4_t& sine) {
  const uint32x4_t w = vandq_u32(u2, k.field);
  const uint32x4_t b = vminq_u32(w, vsubq_u32(k.quarter, w));
  const uint32x4_t swap = vtstq_u32(vaddq_u32(u2, k.carry), k.quarter);
  const float32x4_t x = vmulq_laneq_f32(vcvtq_f32_s32(vreinterpretq_s32_u32(b)), k.fb, 1);
  const float32x4_t z = vmulq_f32(x, x);
  const float32x4_t sp =
      vaddq_f32(vmulq_f32(vaddq_f32(vmulq_laneq_f32(z, k.fb, 2), sc.val[0]), z), sc.val[1]);
  const float32x4_t s = vaddq_f32(vmulq_f32(vmulq_f32(sp, z), x), x);
  const float32x4_t cp =
      vaddq_f32(vmulq_f32(vaddq_f32(vmulq_laneq_f32(z, k.fb, 3), sc.val[2]), z), sc.val[3]);
  // 0.5 z is exact (z is 0 or far above the subnormal range): one rounding with the subtraction.
  const float32x4_t c =
      vaddq_f32(vfmsq_laneq_f32(vmulq_f32(vmulq_f32(cp, z), z), z, k.fb, 0), k.one);
  const uint32x4_t cr = vreinterpretq_u32_f32(vbslq_f32(swap, s, c));
  const uint32x4_t sr = vreinterpretq_u32_f32(vbslq_f32(swap, c, s));
  cosine = vreinterpretq_f32_u32(vbslq_u32(k.sign, vaddq_u32(u2, k.quarter), cr));
  sine = vreinterpretq_f32_u32(vbslq_u32(k.sign, u2, sr));
}

// z0[j], z1[j]: the cosine and sine draws of the pairs (u1[j], u2[j]).
template <int N, bool kLimit>
inline void pairs(const uint32x4_t* u1, const uint32x4_t* u2, const PairConstants& k,
                  float32x4_t* z0, float32x4_t* z1) {
  float32x4_t r[N];
  radius<N, kLimit>(u1, k, r);
  const float32x4x4_t sc = vld4q_dup_f32(k.t->trig);
  EACH(j, N) {
    float32x4_t c, s;
    angle4(u2[j], k, sc, c, s);
    z0[j] = vmulq_f32(r[j], c);
    z1[j] = vmulq_f32(r[j], s);
  }
}

struct LaneConstants {
  float32x4_t scale, black, shotVar, readVar;
};

// t = mean + sd z, then y = floor(t + 0.5) clamped to [0, W]. Without the rule's limit of t to
// [-65536, 65536]: |t| < 2^20 (sd < 2^17, |z| < 6.5), so floor and convert in one saturating step
// gives floor(t + 0.5), and the limit could only move y within (-inf, 0] or [65536, inf), where
// the clamp to [0, W] gives the same sample; the narrowing saturates to [0, 65535] before the
// clamp to W.
inline int32x4_t level4(float32x4_t v, float32x4_t z, const LaneConstants& k, float32x4_t half) {
  const float32x4_t mean = vaddq_f32(vmulq_f32(v, k.scale), k.black);
  const float32x4_t sd = vsqrtq_f32(vaddq_f32(vmulq_f32(v, k.shotVar), k.readVar));
  const float32x4_t t = vaddq_f32(mean, vmulq_f32(sd, z));
  return vcvtmq_s32_f32(vaddq_f32(t, half));
}

// Samples s (eight) with draws z0 (the first four) and z1.
inline uint16x8_t apply8(uint16x8_t s, float32x4_t z0, float32x4_t z1, const LaneConstants& k,
                         uint16x8_t white, float32x4_t half) {
  const uint16x8_t v = vminq_u16(s, white);
  const int32x4_t y0 = level4(vcvtq_f32_u32(vmovl_u16(vget_low_u16(v))), z0, k, half);
  const int32x4_t y1 = level4(vcvtq_f32_u32(vmovl_high_u16(v)), z1, k, half);
  return vminq_u16(vqmovun_high_s32(vqmovun_s32(y0), y1), white);
}

inline void apply4(uint16_t* s, float32x4_t z, const LaneConstants& k, uint16x8_t white,
                   float32x4_t half) {
  const uint16x4_t v = vmin_u16(vld1_u16(s), vget_low_u16(white));
  const int32x4_t y = level4(vcvtq_f32_u32(vmovl_u16(v)), z, k, half);
  vst1_u16(s, vmin_u16(vqmovun_s32(y), vget_low_u16(white)));
}

inline float32x4_t alternate(float even, float odd) {
  const float v[4] = {even, odd, even, odd};
  return vld1q_f32(v);
}

// The three passes over a chunk, each a function of its own: its constants come into registers at
// its start, and none of the others' are kept live (and spilled) around its loop. The generator's
// and the draws' loops are left in the order written by GCC's scheduling before register
// allocation, which otherwise starts so many steps early that their values no longer fit the 32
// registers and are spilled and loaded again (an out-of-order core reorders them anyway).
#if defined(__clang__)
#define NO_PRESCHEDULE [[gnu::noinline]]
#else
#define NO_PRESCHEDULE [[gnu::noinline, gnu::optimize("no-schedule-insns")]]
#endif

// Words of blocks first + [0, count / 4): w[16 h + 4 w + l] is word w of block first + 4 h + l, as
// four blocks' words come out of the generator, one store.
NO_PRESCHEDULE void philoxPass(const RoundKeys& keys, uint32_t first, uint32_t* u, uint32_t count) {
  const RoundKeys rk = keys;
  const uint32_t laneInit[4] = {0, 1, 2, 3};
  const uint32x4_t four = vreinterpretq_u32_f32(opaque(vreinterpretq_f32_u32(set1u(4))));
  uint32x4_t block = vaddq_u32(set1u(first), vld1q_u32(laneInit));
  for (uint32_t* w = u; w < u + count; w += 16) {
    vst1q_u32_x4(w, blockWords(rk, block));
    block = vaddq_u32(block, four);
  }
}

// Two draws of each pair of words of a chunk's groups (count words), z in pixel order: pixel
// 8 q + l of a group takes the cosine (q even) or sine draw of the pair of words
// (2 (q div 2), 2 (q div 2) + 1) of its block l.
NO_PRESCHEDULE void drawPass(const uint32_t* u, float* z, uint32_t count) {
  const PairTable* t = hidden(&kPairTable);
  for (const uint32_t* w = u; w < u + count; w += 32, z += 32) {
    const PairConstants k = pairConstants(t);
    // Words 0 and 2 of blocks 0-3 (w) and 4-7 (w + 16) with words 1 and 3.
    uint32x4_t a[8];
    for (int i = 0; i < 8; ++i) a[i] = vld1q_u32(w + 4 * i);
    const uint32x4_t u1[4] = {a[0], a[4], a[2], a[6]};
    const uint32x4_t u2[4] = {a[1], a[5], a[3], a[7]};
    float32x4_t c[4], s[4];
    pairs<4, false>(u1, u2, k, c, s);
    const float32x4_t d[8] = {c[0], c[1], s[0], s[1], c[2], c[3], s[2], s[3]};
    for (int i = 0; i < 8; ++i) vst1q_f32(z + 4 * i, d[i]);
  }
}

// The samples s[0, count) with draws z[0, count), the constants k of a vector at s[0].
[[gnu::noinline]] void samplePass(const LaneConstants& lanes, uint32_t whiteLevel, uint16_t* s,
                                  const float* z, uint32_t count) {
  const LaneConstants k = lanes;
  const uint16x8_t white = vdupq_n_u16(static_cast<uint16_t>(whiteLevel));
  const float32x4_t half = opaque(set1(0.5f));
  uint32_t left = count;
  for (; left >= 32; left -= 32, s += 32, z += 32) {
    const uint16x8x4_t v = vld1q_u16_x4(s);
    const float32x4x4_t z0 = vld1q_f32_x4(z), z1 = vld1q_f32_x4(z + 16);
    const uint16x8_t out[4] = {apply8(v.val[0], z0.val[0], z0.val[1], k, white, half),
                               apply8(v.val[1], z0.val[2], z0.val[3], k, white, half),
                               apply8(v.val[2], z1.val[0], z1.val[1], k, white, half),
                               apply8(v.val[3], z1.val[2], z1.val[3], k, white, half)};
    for (int i = 0; i < 4; ++i) vst1q_u16(s + 8 * i, out[i]);
  }
  for (; left >= 8; left -= 8, s += 8, z += 8)
    vst1q_u16(s, apply8(vld1q_u16(s), vld1q_f32(z), vld1q_f32(z + 4), k, white, half));
  if (left >= 4) apply4(s, vld1q_f32(z), k, white, half);
}

}  // namespace

// A chunk of up to kChunk groups at a time, in three passes over small buffers: the Philox words,
// the draws in pixel order, the samples; the last few samples by the scalar rule.
void noiseRow_NEON(const NoiseRow& row) {
  constexpr uint32_t kChunk = 64;
  const RoundKeys rk = roundKeys(philoxFrameTerms(row.key, row.frame));
  const NoiseConstants& a = row.consts[0];
  const NoiseConstants& b = row.consts[1];
  // Lane l of a vector starting at an even or an odd column.
  const LaneConstants lanes[2] = {
      {alternate(a.scale, b.scale), alternate(a.black, b.black), alternate(a.shotVar, b.shotVar),
       alternate(a.readVar, b.readVar)},
      {alternate(b.scale, a.scale), alternate(b.black, a.black), alternate(b.shotVar, a.shotVar),
       alternate(b.readVar, a.readVar)}};
  alignas(16) uint32_t u[kChunk * kPixelsPerGroup];
  alignas(16) float z[kChunk * kPixelsPerGroup];  // z[n - first]: pixel n's draw
  forEachNoiseChunk<kChunk>(row, [&](const NoiseChunk& ch) {
    philoxPass(rk, static_cast<uint32_t>(ch.group * 8), u, ch.count);
    drawPass(u, z, ch.count);
    // Pixels [lo, hi) of the row: columns lo - firstPixel on.
    const uint64_t col = ch.lo - row.firstPixel;
    const uint32_t count = static_cast<uint32_t>(ch.hi - ch.lo);
    samplePass(lanes[col & 1], row.white, row.samples + col, z + (ch.lo - ch.first), count);
    noiseColumns_C(row, z, ch.first, ch.hi - (count & 3), ch.hi);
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
  const PairConstants k = pairConstants(&kPairTable);
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const uint32x4_t a1 = vld1q_u32(u1 + i), a2 = vld1q_u32(u2 + i);
    float32x4_t a, b;
    pairs<1, true>(&a1, &a2, k, &a, &b);
    vst1q_f32(z0 + i, a);
    vst1q_f32(z1 + i, b);
  }
  normalPairs_C(u1 + i, u2 + i, z0 + i, z1 + i, count - i);
}

const SensorKernels kSensorKernelsNeon = {noiseRow_NEON, pedestalRow_NEON, normalPairs_NEON};

}  // namespace deraw::sensor
