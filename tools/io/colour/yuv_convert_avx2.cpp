// AVX2 + FMA forms of the colour conversion (this file alone is compiled with -mavx2 -mfma). Only
// intrinsics and this file's own helpers are used: an inline function from a shared header,
// compiled with these flags, could be the copy the linker keeps for the baseline callers too.
//
// Eight chroma columns per step (16 luma columns). Results come out of the float lanes in the
// order [0..3 | 8..11], [4..7 | 12..15] (unpacklo / unpackhi), which one packus per pair puts back
// in column order; luma is loaded in that same order, so nothing else is permuted.
#include <immintrin.h>

#include "yuv_convert.h"

namespace deraw {
namespace {

inline __attribute__((always_inline)) __m256 load8(const uint8_t* p, int32_t i) {
  const __m128i v =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * static_cast<ptrdiff_t>(i)));
  return _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(v));
}

// Sixteen samples at p + 2i as floats, in the order [0..3 | 8..11] (lo) and [4..7 | 12..15] (hi).
inline __attribute__((always_inline)) void load16(const uint8_t* p, int32_t i, __m256& lo,
                                                  __m256& hi) {
  const __m256i v =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * static_cast<ptrdiff_t>(i)));
  const __m256i zero = _mm256_setzero_si256();
  lo = _mm256_cvtepi32_ps(_mm256_unpacklo_epi16(v, zero));
  hi = _mm256_cvtepi32_ps(_mm256_unpackhi_epi16(v, zero));
}

inline __attribute__((always_inline)) __m256i codes(__m256 x, __m256 maxCode) {
  return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(x, _mm256_setzero_ps()), maxCode));
}

// Two vectors of codes in the order of load16, as sixteen samples at p + 2i in column order.
inline __attribute__((always_inline)) void store16(uint8_t* p, int32_t i, __m256i lo, __m256i hi) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 2 * static_cast<ptrdiff_t>(i)),
                      _mm256_packus_epi32(lo, hi));
}

inline __attribute__((always_inline)) __m256 chain(__m256 k0, __m256 x0, __m256 k1, __m256 x1,
                                                   __m256 k2, __m256 x2, __m256 offset) {
  return _mm256_fmadd_ps(k0, x0, _mm256_fmadd_ps(k1, x1, _mm256_fmadd_ps(k2, x2, offset)));
}

// Columns 1 .. 8 of sixteen consecutive ones (cur then next): [cur1 .. cur7, next0].
inline __attribute__((always_inline)) __m256 columnAfter(__m256 cur, __m256 next) {
  const __m256i t = _mm256_castps_si256(_mm256_permute2f128_ps(cur, next, 0x21));
  return _mm256_castsi256_ps(_mm256_alignr_epi8(t, _mm256_castps_si256(cur), 4));
}

// Columns 7 .. 14 of sixteen consecutive ones (prev then cur): [prev7, cur0 .. cur6].
inline __attribute__((always_inline)) __m256 columnBefore(__m256 prev, __m256 cur) {
  const __m256i t = _mm256_castps_si256(_mm256_permute2f128_ps(prev, cur, 0x21));
  return _mm256_castsi256_ps(_mm256_alignr_epi8(_mm256_castps_si256(cur), t, 12));
}

void lumaRowAvx2(const LumaRowArgs& a, const YuvCoefficients& k) {
  const int32_t chromaWidth = (a.width + 1) / 2;
  // Chroma columns 1 .. last - 1 in whole steps: a step at i needs columns i - 1 .. i + 8.
  if (chromaWidth < 10) return lumaColumns_C(a, k, 0, chromaWidth);
  lumaColumns_C(a, k, 0, 1);
  const __m256 wA = _mm256_set1_ps(a.rowWeight[0]), wB = _mm256_set1_ps(a.rowWeight[1]);
  const __m256 evenNear = _mm256_set1_ps(k.evenNear), evenFar = _mm256_set1_ps(k.evenFar);
  const __m256 oddNear = _mm256_set1_ps(k.oddNear), oddFar = _mm256_set1_ps(k.oddFar);
  const __m256 kY = _mm256_set1_ps(k.lumaY), kU = _mm256_set1_ps(k.lumaU);
  const __m256 kV = _mm256_set1_ps(k.lumaV), offset = _mm256_set1_ps(k.lumaOffset);
  const __m256 maxCode = _mm256_set1_ps(k.maxCode);
  auto between = [&](const uint8_t* const rows[2], int32_t i) {
    return _mm256_add_ps(_mm256_mul_ps(wA, load8(rows[0], i)),
                         _mm256_mul_ps(wB, load8(rows[1], i)));
  };
  // A chroma column's values at its two luma columns, from it and its neighbours (before, after),
  // interleaved into luma column order.
  auto sited = [&](__m256 c, __m256 before, __m256 after, __m256& lo, __m256& hi) {
    const __m256 even = _mm256_add_ps(_mm256_mul_ps(evenNear, c), _mm256_mul_ps(evenFar, before));
    const __m256 odd = _mm256_add_ps(_mm256_mul_ps(oddNear, c), _mm256_mul_ps(oddFar, after));
    lo = _mm256_unpacklo_ps(even, odd);
    hi = _mm256_unpackhi_ps(even, odd);
  };
  // A chroma column's value between the rows is needed at three steps' places (as the column
  // itself, and as the one before or after its neighbours): computed once, its vector shifted by
  // one column for the others. Where the next eight columns are not all in the row, the columns
  // after are loaded as they stand.
  int32_t i = 1;
  if (i + 8 <= chromaWidth - 1) {
    __m256 u = between(a.u, i), v = between(a.v, i);
    __m256 uBefore = between(a.u, i - 1), vBefore = between(a.v, i - 1);
    for (; i + 8 <= chromaWidth - 1; i += 8) {
      const bool ahead = i + 16 <= chromaWidth;
      __m256 uNext = u, vNext = v, uAfter, vAfter;
      if (ahead) {
        uNext = between(a.u, i + 8);
        vNext = between(a.v, i + 8);
        uAfter = columnAfter(u, uNext);
        vAfter = columnAfter(v, vNext);
      } else {
        uAfter = between(a.u, i + 1);
        vAfter = between(a.v, i + 1);
      }
      __m256 uLo, uHi, vLo, vHi;
      sited(u, uBefore, uAfter, uLo, uHi);
      sited(v, vBefore, vAfter, vLo, vHi);
      __m256 yLo, yHi;
      load16(a.y, 2 * i, yLo, yHi);
      store16(a.out, 2 * i, codes(chain(kY, yLo, kU, uLo, kV, vLo, offset), maxCode),
              codes(chain(kY, yHi, kU, uHi, kV, vHi, offset), maxCode));
      // Without the next columns the loop ends here (i + 16 > chromaWidth).
      uBefore = columnBefore(u, uNext);
      vBefore = columnBefore(v, vNext);
      u = uNext;
      v = vNext;
    }
  }
  lumaColumns_C(a, k, i, chromaWidth);
}

void chromaRowAvx2(const ChromaRowArgs& a, const YuvCoefficients& k) {
  const __m256 cbU = _mm256_set1_ps(k.cbU), cbV = _mm256_set1_ps(k.cbV);
  const __m256 cbOffset = _mm256_set1_ps(k.cbOffset);
  const __m256 crU = _mm256_set1_ps(k.crU), crV = _mm256_set1_ps(k.crV);
  const __m256 crOffset = _mm256_set1_ps(k.crOffset);
  const __m256 maxCode = _mm256_set1_ps(k.maxCode);
  int32_t i = 0;
  for (; i + 8 <= a.n; i += 8) {
    const __m256 u = load8(a.u, i), v = load8(a.v, i);
    const __m256i cb = codes(_mm256_fmadd_ps(cbU, u, _mm256_fmadd_ps(cbV, v, cbOffset)), maxCode);
    const __m256i cr = codes(_mm256_fmadd_ps(crU, u, _mm256_fmadd_ps(crV, v, crOffset)), maxCode);
    store16(a.uvOut, 2 * i, _mm256_unpacklo_epi32(cb, cr), _mm256_unpackhi_epi32(cb, cr));
  }
  chromaSamples_C(a, k, i, a.n);
}

void rgbRowsAvx2(const RgbRowArgs& a, const RgbCoefficients& k) {
  const __m256 lR = _mm256_set1_ps(k.lumaR), lG = _mm256_set1_ps(k.lumaG);
  const __m256 lB = _mm256_set1_ps(k.lumaB), lOffset = _mm256_set1_ps(k.lumaOffset);
  const __m256 bR = _mm256_set1_ps(k.cbR), bG = _mm256_set1_ps(k.cbG);
  const __m256 bB = _mm256_set1_ps(k.cbB), bOffset = _mm256_set1_ps(k.cbOffset);
  const __m256 rR = _mm256_set1_ps(k.crR), rG = _mm256_set1_ps(k.crG);
  const __m256 rB = _mm256_set1_ps(k.crB), rOffset = _mm256_set1_ps(k.crOffset);
  const __m256 maxCode = _mm256_set1_ps(k.maxCode);
  int32_t i = 0;
  // Whole blocks of 16 columns; the last, possibly half, block goes to the scalar rule.
  for (; 2 * i + 16 <= a.width; i += 8) {
    __m256 sum[3];
    for (int row = 0; row < 2; ++row) {
      __m256 lo[3], hi[3];
      load16(a.r[row], 2 * i, lo[0], hi[0]);
      load16(a.g[row], 2 * i, lo[1], hi[1]);
      load16(a.b[row], 2 * i, lo[2], hi[2]);
      for (int p = 0; p < 3; ++p) {
        // Pairs of columns: [0+1, 2+3, 4+5, 6+7 | 8+9, ..., 14+15], in column order.
        const __m256 pairs = _mm256_hadd_ps(lo[p], hi[p]);
        sum[p] = row == 0 ? pairs : _mm256_add_ps(sum[p], pairs);
      }
      if (a.yOut[row] == nullptr) continue;
      store16(a.yOut[row], 2 * i, codes(chain(lR, lo[0], lG, lo[1], lB, lo[2], lOffset), maxCode),
              codes(chain(lR, hi[0], lG, hi[1], lB, hi[2], lOffset), maxCode));
    }
    const __m256i cb = codes(chain(bR, sum[0], bG, sum[1], bB, sum[2], bOffset), maxCode);
    const __m256i cr = codes(chain(rR, sum[0], rG, sum[1], rB, sum[2], rOffset), maxCode);
    store16(a.uvOut, 2 * i, _mm256_unpacklo_epi32(cb, cr), _mm256_unpackhi_epi32(cb, cr));
  }
  rgbBlocks_C(a, k, i, (a.width + 1) / 2);
}

}  // namespace

const ColourKernels kColourKernelsAvx2 = {lumaRowAvx2, chromaRowAvx2, rgbRowsAvx2};

}  // namespace deraw
