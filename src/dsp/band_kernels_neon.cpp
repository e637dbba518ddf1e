// NEON form of bandRows (arm64). Per group of 8 columns (4 chroma pairs) and the band's rows: the
// chroma terms once per pair in 32-bit lanes, the first stage per pixel in saturating 16-bit
// lanes, the tone look-ups lane by lane into float vectors (NEON has no gather), and the colour
// stage in float lanes. Caller rows may sit at odd addresses, so they are read and written as
// bytes. The unsigned conversion (fcvtzu) truncates and gives 0 below 0 and for NaN, which is the
// scalar rule's limit at 0 and its defined truncation; the upper limit follows in integers.
#include <arm_neon.h>

#include "band_kernels.h"
#include "yuv_integer.h"

namespace {

constexpr int32_t kGroup = 8;

enum Rescale { kIdentity, kMulHigh, kFloat };

struct Constants {
  int32x4_t offset;
  int32x4_t multipliers[2];
  uint16x8_t workMax;
  int16x8_t rescaleShift;  // negative: a right shift
  uint16_t rescaleMul;
  float32x4_t scale;
};

// The chroma terms of a group's pairs: each limited to 0..65535 from above (pos, the positive
// part) and from below (neg, the negative part's magnitude), repeated for the pair's two columns.
struct Terms {
  uint16x8_t posR, negR, posG, negG, posB, negB;
  uint32x4_t exceptionalLanes;  // pairs whose G takes the rule
  bool exceptional;
};

// The multipliers of the terms, as lanes of two registers (fewer registers held in the loop).
constexpr int kLaneR = 0, kLaneB = 1, kLaneG = 2, kLaneU = 3;  // of multipliers[0]
constexpr int kLaneV = 0, kLaneDivisor = 1;                    // of multipliers[1]

// (x * mul + add) >> 32 of four int32 lanes, mul being lane kLane of `mul`.
template <int kLane>
inline __attribute__((always_inline)) int32x4_t mulHigh(int32x4_t x, int32x4_t mul, int64x2_t add) {
  const int64x2_t lo = vmlal_laneq_s32(add, vget_low_s32(x), mul, kLane);
  const int64x2_t hi = vmlal_high_laneq_s32(add, x, mul, kLane);
  return vuzp2q_s32(vreinterpretq_s32_s64(lo), vreinterpretq_s32_s64(hi));
}

// Four pair values to the 8 columns of a row in order, limited as Terms says.
inline __attribute__((always_inline)) void toColumns(int32x4_t t, uint16x8_t* pos,
                                                     uint16x8_t* neg) {
  // The positive parts in the low half, the negative parts in the high half, saturated.
  const uint16x8_t both = vqmovun_high_s32(vqmovun_s32(t), vnegq_s32(t));
  *pos = vzip1q_u16(both, both);
  *neg = vzip2q_u16(both, both);
}

inline __attribute__((always_inline)) Terms pairTerms(const uint8_t* uv, const Constants& k) {
  const uint32x4_t uv32 = vreinterpretq_u32_u8(vld1q_u8(uv));
  const int32x4_t du =
      vsubq_s32(vreinterpretq_s32_u32(vandq_u32(uv32, vdupq_n_u32(0xFFFF))), k.offset);
  const int32x4_t dv = vsubq_s32(vreinterpretq_s32_u32(vshrq_n_u32(uv32, 16)), k.offset);
  const int32x4_t m0 = k.multipliers[0], m1 = k.multipliers[1];
  const int32x4_t tR = mulHigh<kLaneR>(vshlq_n_s32(dv, 2), m0, vdupq_n_s64(kTermRAdd));
  const int32x4_t tB = mulHigh<kLaneB>(vshlq_n_s32(du, 2), m0, vdupq_n_s64(kTermBAdd));
  const int32x4_t s = vmlaq_laneq_s32(vmulq_laneq_s32(du, m0, kLaneU), dv, m1, kLaneV);
  const int32x4_t tG =
      vshrq_n_s32(mulHigh<kLaneG>(s, m0, vdupq_n_s64(kTermGAdd)), kTermGShift - 32);
  const int32x4_t rest = vmlsq_laneq_s32(s, tG, m1, kLaneDivisor);
  const int32x4_t either = vorrq_s32(du, dv);
  Terms t;
  toColumns(tR, &t.posR, &t.negR);
  toColumns(tG, &t.posG, &t.negG);
  toColumns(tB, &t.posB, &t.negB);
  t.exceptionalLanes = vandq_u32(vceqzq_s32(rest), vtstq_s32(either, either));
  t.exceptional = vmaxvq_u32(t.exceptionalLanes) != 0;
  return t;
}

template <Rescale kRescale>
inline __attribute__((always_inline)) uint16x8_t workValues(uint16x8_t y, uint16x8_t pos,
                                                            uint16x8_t neg, const Constants& k) {
  const uint16x8_t x = vqsubq_u16(vqaddq_u16(y, pos), neg);
  if (kRescale == kIdentity) return vminq_u16(x, k.workMax);
  if (kRescale == kMulHigh) {
    const uint32x4_t lo = vmull_n_u16(vget_low_u16(x), k.rescaleMul);
    const uint32x4_t hi = vmull_high_n_u16(x, k.rescaleMul);
    const uint16x8_t h = vuzp2q_u16(vreinterpretq_u16_u32(lo), vreinterpretq_u16_u32(hi));
    return vminq_u16(vshlq_u16(h, k.rescaleShift), k.workMax);
  }
  // The single-precision rule: the product limited to 1023 before its truncation is the same.
  const float32x4_t top = vdupq_n_f32(static_cast<float>(kWorkMax));
  const float32x4_t lo = vcvtq_f32_u32(vmovl_u16(vget_low_u16(x)));
  const float32x4_t hi = vcvtq_f32_u32(vmovl_high_u16(x));
  const uint32x4_t qlo = vcvtq_u32_f32(vminq_f32(vmulq_f32(lo, k.scale), top));
  const uint32x4_t qhi = vcvtq_u32_f32(vminq_f32(vmulq_f32(hi, k.scale), top));
  return vcombine_u16(vmovn_u32(qlo), vmovn_u32(qhi));
}

// Eight indices (within the table) as byte offsets of its float entries, four to a vector: the
// lookups then take two offsets per move to a general register (the low word used as it is, the
// high word as a shifted operand of the address).
inline __attribute__((always_inline)) void entryOffsets(uint16x8_t index, uint32x4_t* lo,
                                                        uint32x4_t* hi) {
  *lo = vshll_n_u16(vget_low_u16(index), 2);
  *hi = vshll_high_n_u16(index, 2);
}

// The four entries at byte offsets `offsets` of `table` as floats. NEON has no gather, and the
// compiler moves each offset out on its own and fills lane 0 with a broadcast: written out, the
// four cost two moves, three address steps and four loads (lane 0 with one that clears the rest).
inline __attribute__((always_inline)) float32x4_t lookup4(uint32x4_t offsets, const float* table) {
  float32x4_t v;
  uint64_t a, b, c;
  asm("fmov %[a], %d[off]\n\t"
      "mov %[b], %[off].d[1]\n\t"
      "ldr %s[v], [%[t], %w[a], uxtw]\n\t"
      "add %[a], %[t], %[a], lsr #32\n\t"
      "add %[c], %[t], %w[b], uxtw\n\t"
      "add %[b], %[t], %[b], lsr #32\n\t"
      "ld1 {%[v].s}[1], [%[a]]\n\t"
      "ld1 {%[v].s}[2], [%[c]]\n\t"
      "ld1 {%[v].s}[3], [%[b]]"
      : [v] "=&w"(v), [a] "=&r"(a), [b] "=&r"(b), [c] "=&r"(c)
      : [off] "w"(offsets), [t] "r"(table),
        "m"(*reinterpret_cast<const float(*)[kToneEntries]>(table)));
  return v;
}

struct RowStage {
  float32x4_t c0, c1, c2, gain;
};

// What both rows share: the limit and the shift to the output depth.
struct OutputStage {
  uint16x8_t limit;
  int16x8_t shift;  // left when positive, right when negative (one of the two counts is 0)
};

OutputStage outputStage(const BayerRowParams& p) {
  return {vdupq_n_u16(static_cast<uint16_t>(p.limit)),
          vdupq_n_s16(static_cast<int16_t>(p.shiftLeft - p.shiftRight))};
}

RowStage rowStage(const BayerRowParams& p) {
  const float c0[4] = {p.coef[0][0], p.coef[1][0], p.coef[0][0], p.coef[1][0]};
  const float c1[4] = {p.coef[0][1], p.coef[1][1], p.coef[0][1], p.coef[1][1]};
  const float c2[4] = {p.coef[0][2], p.coef[1][2], p.coef[0][2], p.coef[1][2]};
  const float g[4] = {p.gain[0], p.gain[1], p.gain[0], p.gain[1]};
  RowStage s;
  s.c0 = vld1q_f32(c0);
  s.c1 = vld1q_f32(c1);
  s.c2 = vld1q_f32(c2);
  s.gain = vld1q_f32(g);
  return s;
}

inline __attribute__((always_inline)) uint32x4_t bayer4(float32x4_t r, float32x4_t g, float32x4_t b,
                                                        const RowStage& s) {
  float32x4_t t = vmulq_f32(s.c1, g);
  t = vfmaq_f32(t, r, s.c0);
  t = vfmaq_f32(t, b, s.c2);
  // The IEEE quotient, truncated by the unsigned conversion: below 0 and NaN give 0, as the
  // rule's limit to 0 and its NaN truncation do.
  return vcvtq_u32_f32(vdivq_f32(t, s.gain));
}

// Eight samples to the output depth: the limit (an integer, so limiting the truncated value is
// limiting the value), then the shift, in 16-bit lanes (1023 << 6 still fits).
inline __attribute__((always_inline)) uint16x8_t toOutput(uint32x4_t lo, uint32x4_t hi,
                                                          const OutputStage& s) {
  const uint16x8_t q = vminq_u16(vqmovn_high_u32(vqmovn_u32(lo), hi), s.limit);
  return vshlq_u16(q, s.shift);
}

__attribute__((noinline)) void exceptionalG(const BandRows& band, const BandParams& params,
                                            int32_t col, uint32x4_t lanes, uint16x8_t g[2]) {
  uint32_t flags[4];
  vst1q_u32(flags, lanes);
  for (int32_t r = 0; r < band.rows; ++r) {
    uint16_t words[kGroup];
    vst1q_u16(words, g[r]);
    for (int32_t k = 0; k < kGroup / 2; ++k) {
      if (!flags[k]) continue;
      const int64_t c = int64_t{col} + 2 * k;
      uint16_t rgb[6];
      yuvToRgbRow_C(band.yRow[r] + 2 * c, band.uvRow + 2 * c, rgb, 2, params.yuv);
      words[2 * k] = rgb[1];
      words[2 * k + 1] = rgb[4];
    }
    g[r] = vld1q_u16(words);
  }
}

struct RowValues {
  uint16x8_t r, g, b;
};

template <Rescale kRescale>
inline __attribute__((always_inline)) RowValues rowValues(const uint8_t* yRow, const Terms& t,
                                                          const Constants& k) {
  const uint16x8_t y = vreinterpretq_u16_u8(vld1q_u8(yRow));
  return {workValues<kRescale>(y, t.posR, t.negR, k), workValues<kRescale>(y, t.posG, t.negG, k),
          workValues<kRescale>(y, t.posB, t.negB, k)};
}

inline __attribute__((always_inline)) void finishRow(const RowValues& w, const float* table,
                                                     const RowStage& s, const OutputStage& o,
                                                     uint8_t* out) {
  uint32x4_t r[2], g[2], b[2];
  entryOffsets(w.r, &r[0], &r[1]);
  entryOffsets(w.g, &g[0], &g[1]);
  entryOffsets(w.b, &b[0], &b[1]);
  const uint32x4_t lo = bayer4(lookup4(r[0], table), lookup4(g[0], table), lookup4(b[0], table), s);
  const uint32x4_t hi = bayer4(lookup4(r[1], table), lookup4(g[1], table), lookup4(b[1], table), s);
  vst1q_u8(out, vreinterpretq_u8_u16(toOutput(lo, hi, o)));
}

template <Rescale kRescale, bool kTwoRows>
void groups(const BandRows& band, const BandParams& params, const Constants& k, int32_t groupEnd) {
  const RowStage s0 = rowStage(params.row[0]), s1 = rowStage(params.row[1]);
  const OutputStage o = outputStage(params.row[0]);
  const float* table = params.toneFloat;
  // Held apart from `band`: the stores below may alias it as bytes, which would reload each.
  const uint8_t* const uvRow = band.uvRow;
  const uint8_t* const yRow[2] = {band.yRow[0], kTwoRows ? band.yRow[1] : nullptr};
  uint8_t* const outRow[2] = {band.outRow[0], kTwoRows ? band.outRow[1] : nullptr};
  for (int32_t col = 0; col < groupEnd; col += kGroup) {
    const int64_t at = 2 * int64_t{col};
    const Terms t = pairTerms(uvRow + at, k);
    RowValues w[2];
    w[0] = rowValues<kRescale>(yRow[0] + at, t, k);
    if (kTwoRows) w[1] = rowValues<kRescale>(yRow[1] + at, t, k);
    if (__builtin_expect(t.exceptional, 0)) {
      uint16x8_t g[2] = {w[0].g, kTwoRows ? w[1].g : w[0].g};
      exceptionalG(band, params, col, t.exceptionalLanes, g);
      w[0].g = g[0];
      if (kTwoRows) w[1].g = g[1];
    }
    finishRow(w[0], table, s0, o, outRow[0] + at);
    if (kTwoRows) finishRow(w[1], table, s1, o, outRow[1] + at);
  }
}

template <Rescale kRescale>
void groupsOf(const BandRows& band, const BandParams& params, const Constants& k,
              int32_t groupEnd) {
  if (band.rows == 2)
    groups<kRescale, true>(band, params, k, groupEnd);
  else
    groups<kRescale, false>(band, params, k, groupEnd);
}

}  // namespace

namespace {

void bandRows_NEON(const BandRows& band, const BandParams& params, uint16_t* rgbScratch) {
  const int32_t bits = params.inputBits;
  const int32_t groupEnd = params.integerForm ? band.width / kGroup * kGroup : 0;
  if (groupEnd > 0) {
    Constants k;
    k.offset = vdupq_n_s32(params.yuv.chromaOffset);
    const int32_t multipliers[8] = {kTermRMul, kTermBMul, kTermGMul, -kGCoefU,
                                    -kGCoefV,  kGDivisor, 0,         0};
    k.multipliers[0] = vld1q_s32(multipliers);
    k.multipliers[1] = vld1q_s32(multipliers + 4);
    k.workMax = vdupq_n_u16(kWorkMax);
    k.rescaleShift = vdupq_n_s16(static_cast<int16_t>(-kRescaleForms[bits].shift));
    k.rescaleMul = static_cast<uint16_t>(kRescaleForms[bits].mul);
    k.scale = vdupq_n_f32(params.yuv.scale);
    if (bits == 10)
      groupsOf<kIdentity>(band, params, k, groupEnd);
    else if (bits > 10)
      groupsOf<kMulHigh>(band, params, k, groupEnd);
    else
      groupsOf<kFloat>(band, params, k, groupEnd);
  }
  if (groupEnd < band.width)
    bandColumns_C(band, params, groupEnd, band.width - groupEnd, rgbScratch);
}

}  // namespace

const BandKernels kBandKernelsNeon = {bandRows_NEON};
