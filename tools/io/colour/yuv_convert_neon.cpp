// NEON forms of the colour conversion (loads and stores by bytes: rows may sit at any address).
// Four chroma columns per step (8 luma columns); results leave the float lanes as [0..3], [4..7]
// after zip1 / zip2 of the even and odd columns, the order luma is loaded in.
#include <arm_neon.h>

#include "yuv_convert.h"

namespace deraw {
namespace {

// Reads exactly 8 bytes, four samples. The index is widened to ptrdiff_t before the
// multiplication, so the byte offset cannot overflow 32 bits, and each 16-bit value converts to
// float without rounding.
inline float32x4_t load4(const uint8_t* p, int32_t i) {
  const uint16x4_t v = vreinterpret_u16_u8(vld1_u8(p + 2 * static_cast<ptrdiff_t>(i)));
  return vcvtq_f32_u32(vmovl_u16(v));
}

inline void load8(const uint8_t* p, int32_t i, float32x4_t& lo, float32x4_t& hi) {
  const uint16x8_t v = vreinterpretq_u16_u8(vld1q_u8(p + 2 * static_cast<ptrdiff_t>(i)));
  lo = vcvtq_f32_u32(vmovl_u16(vget_low_u16(v)));
  hi = vcvtq_f32_u32(vmovl_high_u16(v));
}

// The conversion truncates toward zero, and the half already in the chain's offset turns that into
// rounding: an exact 939.5 arrives as 940.0 and gives 940, while 939.4 arrives as 939.9 and gives
// 939. Limiting comes first, so the result also fits the narrowing in store8.
inline uint32x4_t codes(float32x4_t x, float32x4_t maxCode) {
  return vcvtq_u32_f32(vminq_f32(vmaxq_f32(x, vdupq_n_f32(0.0f)), maxCode));
}

// vmovn keeps the low 16 bits and does not saturate, so both vectors must already have been
// limited by codes.
inline void store8(uint8_t* p, int32_t i, uint32x4_t lo, uint32x4_t hi) {
  vst1q_u8(p + 2 * static_cast<ptrdiff_t>(i),
           vreinterpretq_u8_u16(vcombine_u16(vmovn_u32(lo), vmovn_u32(hi))));
}

// vfmaq_f32(a, b, c) is a + b * c with a single rounding. The k2 term therefore joins the offset
// first and the k0 term last; another nesting, or a separate multiply and add, could change the
// last bit and break equality with the scalar rule.
inline float32x4_t chain(float32x4_t k0, float32x4_t x0, float32x4_t k1, float32x4_t x1,
                         float32x4_t k2, float32x4_t x2, float32x4_t offset) {
  return vfmaq_f32(vfmaq_f32(vfmaq_f32(offset, k2, x2), k1, x1), k0, x0);
}

void lumaRowNeon(const LumaRowArgs& a, const YuvCoefficients& k) {
  const int32_t chromaWidth = (a.width + 1) / 2;
  // Chroma columns 1 .. last - 1 in whole steps: a step at i reads columns i - 1 .. i + 4.
  if (chromaWidth < 6) return lumaColumns_C(a, k, 0, chromaWidth);
  // Column 0 has no column before it, and a vector step there would read at index -1.
  lumaColumns_C(a, k, 0, 1);
  const float32x4_t wA = vdupq_n_f32(a.rowWeight[0]), wB = vdupq_n_f32(a.rowWeight[1]);
  const float32x4_t evenNear = vdupq_n_f32(k.evenNear), evenFar = vdupq_n_f32(k.evenFar);
  const float32x4_t oddNear = vdupq_n_f32(k.oddNear), oddFar = vdupq_n_f32(k.oddFar);
  const float32x4_t kY = vdupq_n_f32(k.lumaY), kU = vdupq_n_f32(k.lumaU);
  const float32x4_t kV = vdupq_n_f32(k.lumaV), offset = vdupq_n_f32(k.lumaOffset);
  const float32x4_t maxCode = vdupq_n_f32(k.maxCode);
  // Plain multiplies and adds are enough here: with integer weights that sum to 4 the result is at
  // most 262140, which float holds exactly, so nothing is rounded before chain.
  auto between = [&](const uint8_t* const rows[2], int32_t i) {
    return vaddq_f32(vmulq_f32(wA, load4(rows[0], i)), vmulq_f32(wB, load4(rows[1], i)));
  };
  // A chroma column's values at its two luma columns, from it and its neighbours, interleaved
  // into luma column order.
  auto sited = [&](const uint8_t* const rows[2], int32_t i, float32x4_t& lo, float32x4_t& hi) {
    // At i = 1 these three loads cover chroma columns 1..4, 0..3 and 2..5; lo then holds luma
    // columns 2..5 and hi 6..9.
    const float32x4_t c = between(rows, i), before = between(rows, i - 1);
    const float32x4_t after = between(rows, i + 1);
    const float32x4_t even = vaddq_f32(vmulq_f32(evenNear, c), vmulq_f32(evenFar, before));
    const float32x4_t odd = vaddq_f32(vmulq_f32(oddNear, c), vmulq_f32(oddFar, after));
    lo = vzip1q_f32(even, odd);
    hi = vzip2q_f32(even, odd);
  };
  int32_t i = 1;
  // With chromaWidth 10 the steps run at i = 1 and 5 and write luma columns 2..17. The last chroma
  // column is kept out because it has no column after it, and an odd width gives it only one luma
  // column.
  for (; i + 4 <= chromaWidth - 1; i += 4) {
    float32x4_t uLo, uHi, vLo, vHi;
    sited(a.u, i, uLo, uHi);
    sited(a.v, i, vLo, vHi);
    float32x4_t yLo, yHi;
    load8(a.y, 2 * i, yLo, yHi);
    store8(a.out, 2 * i, codes(chain(kY, yLo, kU, uLo, kV, vLo, offset), maxCode),
           codes(chain(kY, yHi, kU, uHi, kV, vHi, offset), maxCode));
  }
  // One to four chroma columns remain here, always including the last.
  lumaColumns_C(a, k, i, chromaWidth);
}

void chromaRowNeon(const ChromaRowArgs& a, const YuvCoefficients& k) {
  const float32x4_t cbU = vdupq_n_f32(k.cbU), cbV = vdupq_n_f32(k.cbV);
  const float32x4_t cbOffset = vdupq_n_f32(k.cbOffset);
  const float32x4_t crU = vdupq_n_f32(k.crU), crV = vdupq_n_f32(k.crV);
  const float32x4_t crOffset = vdupq_n_f32(k.crOffset);
  const float32x4_t maxCode = vdupq_n_f32(k.maxCode);
  int32_t i = 0;
  // Chroma needs no neighbours, so the steps start at column 0 and leave at most three samples for
  // the scalar rule.
  for (; i + 4 <= a.n; i += 4) {
    const float32x4_t u = load4(a.u, i), v = load4(a.v, i);
    const uint32x4_t cb = codes(vfmaq_f32(vfmaq_f32(cbOffset, cbV, v), cbU, u), maxCode);
    const uint32x4_t cr = codes(vfmaq_f32(vfmaq_f32(crOffset, crV, v), crU, u), maxCode);
    store8(a.uvOut, 2 * i, vzip1q_u32(cb, cr), vzip2q_u32(cb, cr));
  }
  chromaSamples_C(a, k, i, a.n);
}

void rgbRowsNeon(const RgbRowArgs& a, const RgbCoefficients& k) {
  const float32x4_t lR = vdupq_n_f32(k.lumaR), lG = vdupq_n_f32(k.lumaG);
  const float32x4_t lB = vdupq_n_f32(k.lumaB), lOffset = vdupq_n_f32(k.lumaOffset);
  const float32x4_t bR = vdupq_n_f32(k.cbR), bG = vdupq_n_f32(k.cbG);
  const float32x4_t bB = vdupq_n_f32(k.cbB), bOffset = vdupq_n_f32(k.cbOffset);
  const float32x4_t rR = vdupq_n_f32(k.crR), rG = vdupq_n_f32(k.crG);
  const float32x4_t rB = vdupq_n_f32(k.crB), rOffset = vdupq_n_f32(k.crOffset);
  const float32x4_t maxCode = vdupq_n_f32(k.maxCode);
  int32_t i = 0;
  // Whole blocks of 8 columns; the last, possibly half, block goes to the scalar rule.
  for (; 2 * i + 8 <= a.width; i += 4) {
    float32x4_t sum[3];
    for (int row = 0; row < 2; ++row) {
      float32x4_t lo[3], hi[3];
      load8(a.r[row], 2 * i, lo[0], hi[0]);
      load8(a.g[row], 2 * i, lo[1], hi[1]);
      load8(a.b[row], 2 * i, lo[2], hi[2]);
      for (int p = 0; p < 3; ++p) {
        const float32x4_t pairs = vpaddq_f32(lo[p], hi[p]);  // 0+1, 2+3, 4+5, 6+7
        sum[p] = row == 0 ? pairs : vaddq_f32(sum[p], pairs);
      }
      // The sums are taken before this test, so the second row still counts towards chroma when
      // its luma is not wanted.
      if (a.yOut[row] == nullptr) continue;
      store8(a.yOut[row], 2 * i, codes(chain(lR, lo[0], lG, lo[1], lB, lo[2], lOffset), maxCode),
             codes(chain(lR, hi[0], lG, hi[1], lB, hi[2], lOffset), maxCode));
    }
    const uint32x4_t cb = codes(chain(bR, sum[0], bG, sum[1], bB, sum[2], bOffset), maxCode);
    const uint32x4_t cr = codes(chain(rR, sum[0], rG, sum[1], rB, sum[2], rOffset), maxCode);
    store8(a.uvOut, 2 * i, vzip1q_u32(cb, cr), vzip2q_u32(cb, cr));
  }
  // For width 17 the loop ends at i = 8, and block 8, which holds only column 16, is left for this
  // call.
  rgbBlocks_C(a, k, i, (a.width + 1) / 2);
}

}  // namespace

const ColourKernels kColourKernelsNeon = {lumaRowNeon, chromaRowNeon, rgbRowsNeon};

}  // namespace deraw
