// AVX2 + FMA form of bandRows (this file alone is compiled with -mavx2 -mfma). Only intrinsics,
// constants and this file's own helpers are used here: an inline function from a shared header,
// compiled with these flags, could be the copy that the linker keeps for the baseline callers too.
//
// Per group of 16 columns (8 chroma pairs) and the band's rows: the chroma terms once per pair in
// 32-bit lanes, the first stage per pixel in saturating 16-bit lanes, the tone look-ups as scalar
// loads into float vectors (faster than gathers here), and the colour stage in float lanes.
#include <immintrin.h>

#include <cstring>

#include "band_kernels.h"
#include "yuv_integer.h"

namespace {

constexpr int32_t kGroup = 16;
constexpr int64_t kPrefetchBytes = 1024;

enum Rescale { kIdentity, kMulHigh, kFloat };

struct Constants {
  __m256i offset, rescaleMul, workMax;
  __m128i rescaleShift;
  __m256 scale;
};

// The chroma terms of a group's pairs, each limited to 0..65535 from above and below (pos is the
// positive part, neg the negative part's magnitude) and repeated for the pair's two columns.
struct Terms {
  __m256i posR, negR, posG, negG, posB, negB;
  int exceptional;  // bit k: pair k's G takes the rule
};

// (x * mul + add) >> 32 of eight int32 lanes, with the 64-bit products formed in two halves.
inline __attribute__((always_inline)) __m256i mulHigh(__m256i x, int32_t mul, int32_t add) {
  const __m256i m = _mm256_set1_epi64x(mul), a = _mm256_set1_epi64x(add);
  const __m256i even = _mm256_add_epi64(_mm256_mul_epi32(x, m), a);
  const __m256i odd = _mm256_add_epi64(_mm256_mul_epi32(_mm256_srli_epi64(x, 32), m), a);
  return _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
}

// Eight pair values, limited to 0..65535, to the 16 columns of a row in order.
inline __attribute__((always_inline)) __m256i toColumns(__m256i t) {
  const __m256i p = _mm256_packus_epi32(t, t);  // t0..t3 t0..t3 | t4..t7 t4..t7
  return _mm256_unpacklo_epi16(p, p);           // t0 t0 t1 t1 t2 t2 t3 t3 | t4 t4 .. t7 t7
}

inline __attribute__((always_inline)) Terms pairTerms(const uint8_t* uv, const Constants& k) {
  const __m256i uv32 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(uv));
  const __m256i du = _mm256_sub_epi32(_mm256_and_si256(uv32, _mm256_set1_epi32(0xFFFF)), k.offset);
  const __m256i dv = _mm256_sub_epi32(_mm256_srli_epi32(uv32, 16), k.offset);
  const __m256i tR = mulHigh(_mm256_slli_epi32(dv, 2), kTermRMul, kTermRAdd);
  const __m256i tB = mulHigh(_mm256_slli_epi32(du, 2), kTermBMul, kTermBAdd);
  const __m256i s = _mm256_add_epi32(_mm256_mullo_epi32(du, _mm256_set1_epi32(-kGCoefU)),
                                     _mm256_mullo_epi32(dv, _mm256_set1_epi32(-kGCoefV)));
  const __m256i tG = _mm256_srai_epi32(mulHigh(s, kTermGMul, kTermGAdd), kTermGShift - 32);
  const __m256i rest = _mm256_sub_epi32(s, _mm256_mullo_epi32(tG, _mm256_set1_epi32(kGDivisor)));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i neutral = _mm256_cmpeq_epi32(_mm256_or_si256(du, dv), zero);
  const __m256i exceptional = _mm256_andnot_si256(neutral, _mm256_cmpeq_epi32(rest, zero));
  Terms t;
  t.posR = toColumns(tR);
  t.negR = toColumns(_mm256_sub_epi32(zero, tR));
  t.posG = toColumns(tG);
  t.negG = toColumns(_mm256_sub_epi32(zero, tG));
  t.posB = toColumns(tB);
  t.negB = toColumns(_mm256_sub_epi32(zero, tB));
  t.exceptional = _mm256_movemask_ps(_mm256_castsi256_ps(exceptional));
  return t;
}

// First truncation (luma plus term, limited to 0..65535) and the rescale to the working depth.
template <Rescale kRescale>
inline __attribute__((always_inline)) __m256i workValues(__m256i y, __m256i pos, __m256i neg,
                                                         const Constants& k) {
  const __m256i x = _mm256_subs_epu16(_mm256_adds_epu16(y, pos), neg);
  if (kRescale == kIdentity) return _mm256_min_epu16(x, k.workMax);
  if (kRescale == kMulHigh)
    return _mm256_min_epu16(_mm256_srl_epi16(_mm256_mulhi_epu16(x, k.rescaleMul), k.rescaleShift),
                            k.workMax);
  // The single-precision rule: the product limited to 1023 before its truncation is the same.
  const __m256 top = _mm256_set1_ps(static_cast<float>(kWorkMax));
  const __m256 lo = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(x)));
  const __m256 hi = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(x, 1)));
  const __m256i qlo = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_mul_ps(lo, k.scale), top));
  const __m256i qhi = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_mul_ps(hi, k.scale), top));
  return _mm256_permute4x64_epi64(_mm256_packus_epi32(qlo, qhi), _MM_SHUFFLE(3, 1, 2, 0));
}

// The bits of a table entry: inserted as an integer, the load folds into the insertion
// (vpinsrd from memory), which measured faster here than vinsertps or a gather.
inline __attribute__((always_inline)) int32_t entryBits(const float* table, uint64_t index) {
  int32_t bits;
  std::memcpy(&bits, table + index, sizeof bits);
  return bits;
}

// The colour stage's values of one row: lanes alternate even and odd columns.
struct RowStage {
  __m256 c0, c1, c2, gain, limit;
  __m128i shiftLeft, shiftRight;
};

RowStage rowStage(const BayerRowParams& p) {
  RowStage s;
  s.c0 = _mm256_setr_ps(p.coef[0][0], p.coef[1][0], p.coef[0][0], p.coef[1][0], p.coef[0][0],
                        p.coef[1][0], p.coef[0][0], p.coef[1][0]);
  s.c1 = _mm256_setr_ps(p.coef[0][1], p.coef[1][1], p.coef[0][1], p.coef[1][1], p.coef[0][1],
                        p.coef[1][1], p.coef[0][1], p.coef[1][1]);
  s.c2 = _mm256_setr_ps(p.coef[0][2], p.coef[1][2], p.coef[0][2], p.coef[1][2], p.coef[0][2],
                        p.coef[1][2], p.coef[0][2], p.coef[1][2]);
  s.gain = _mm256_setr_ps(p.gain[0], p.gain[1], p.gain[0], p.gain[1], p.gain[0], p.gain[1],
                          p.gain[0], p.gain[1]);
  s.limit = _mm256_set1_ps(p.limit);
  s.shiftLeft = _mm_cvtsi32_si128(p.shiftLeft);
  s.shiftRight = _mm_cvtsi32_si128(p.shiftRight);
  return s;
}

inline __attribute__((always_inline)) __m256i bayer8(__m256 r, __m256 g, __m256 b,
                                                     const RowStage& s) {
  __m256 t = _mm256_mul_ps(s.c1, g);
  t = _mm256_fmadd_ps(r, s.c0, t);
  t = _mm256_fmadd_ps(b, s.c2, t);
  // The IEEE quotient; then above the limit first, below 0 second: min returns v when either is
  // NaN, and max then returns 0, which is what truncating a NaN gives.
  const __m256 v = _mm256_div_ps(t, s.gain);
  const __m256i q =
      _mm256_cvttps_epi32(_mm256_max_ps(_mm256_min_ps(s.limit, v), _mm256_setzero_ps()));
  return _mm256_srl_epi32(_mm256_sll_epi32(q, s.shiftLeft), s.shiftRight);
}

// The working values of one group, [row][channel][column], as 32-bit indices: the look-ups read
// them two at a time as 64-bit words, which leaves each index one move or shift away.
using GroupValues = uint32_t[2][3][kGroup];

// G of the group's exceptional pairs by the scalar rule, in place of the integer form's values.
__attribute__((noinline)) void exceptionalG(const BandRows& band, const BandParams& params,
                                            int32_t col, int exceptional, GroupValues& w) {
  for (int32_t r = 0; r < band.rows; ++r) {
    for (int32_t k = 0; k < kGroup / 2; ++k) {
      if (!(exceptional & (1 << k))) continue;
      const int64_t c = int64_t{col} + 2 * k;
      uint16_t rgb[6];
      yuvToRgbRow_C(band.yRow[r] + 2 * c, band.uvRow + 2 * c, rgb, 2, params.yuv);
      w[r][1][2 * k] = rgb[1];
      w[r][1][2 * k + 1] = rgb[4];
    }
  }
}

// Sixteen working values as 32-bit indices.
inline __attribute__((always_inline)) void storeIndices(__m256i v, uint32_t* out) {
  _mm256_store_si256(reinterpret_cast<__m256i*>(out),
                     _mm256_cvtepu16_epi32(_mm256_castsi256_si128(v)));
  _mm256_store_si256(reinterpret_cast<__m256i*>(out + 8),
                     _mm256_cvtepu16_epi32(_mm256_extracti128_si256(v, 1)));
}

template <Rescale kRescale>
inline __attribute__((always_inline)) void storeRow(const uint8_t* yRow, const Terms& t,
                                                    const Constants& k, uint32_t (&w)[3][kGroup]) {
  const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(yRow));
  storeIndices(workValues<kRescale>(y, t.posR, t.negR, k), w[0]);
  storeIndices(workValues<kRescale>(y, t.posG, t.negG, k), w[1]);
  storeIndices(workValues<kRescale>(y, t.posB, t.negB, k), w[2]);
}

// The first stage of one group, stored (the look-ups read them back as 64-bit words, and the
// stores decouple this group's first stage from the previous group's look-ups).
template <Rescale kRescale, bool kTwoRows>
inline __attribute__((always_inline)) void firstStage(const BandRows& band,
                                                      const BandParams& params, const Constants& k,
                                                      int32_t col, GroupValues& w) {
  const int64_t at = 2 * int64_t{col};
  const Terms t = pairTerms(band.uvRow + at, k);
  storeRow<kRescale>(band.yRow[0] + at, t, k, w[0]);
  if (kTwoRows) storeRow<kRescale>(band.yRow[1] + at, t, k, w[1]);
  if (__builtin_expect(t.exceptional != 0, 0)) exceptionalG(band, params, col, t.exceptional, w);
}

inline __attribute__((always_inline)) uint64_t word64(const uint32_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Eight table entries (indices within the table) as floats, in order.
inline __attribute__((always_inline)) __m256 lookup8(const uint32_t* index, const float* table) {
  const uint64_t a = word64(index), b = word64(index + 2), c = word64(index + 4),
                 d = word64(index + 6);
  __m128i lo = _mm_cvtsi32_si128(entryBits(table, static_cast<uint32_t>(a)));
  lo = _mm_insert_epi32(lo, entryBits(table, a >> 32), 1);
  lo = _mm_insert_epi32(lo, entryBits(table, static_cast<uint32_t>(b)), 2);
  lo = _mm_insert_epi32(lo, entryBits(table, b >> 32), 3);
  __m128i hi = _mm_cvtsi32_si128(entryBits(table, static_cast<uint32_t>(c)));
  hi = _mm_insert_epi32(hi, entryBits(table, c >> 32), 1);
  hi = _mm_insert_epi32(hi, entryBits(table, static_cast<uint32_t>(d)), 2);
  hi = _mm_insert_epi32(hi, entryBits(table, d >> 32), 3);
  return _mm256_castsi256_ps(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1));
}

// Tone look-ups and the colour stage of one row's 16 columns.
inline __attribute__((always_inline)) void finishRow(const uint32_t (&w)[3][kGroup],
                                                     const float* table, const RowStage& s,
                                                     uint8_t* out) {
  const __m256i lo = bayer8(lookup8(w[0], table), lookup8(w[1], table), lookup8(w[2], table), s);
  const __m256i hi =
      bayer8(lookup8(w[0] + 8, table), lookup8(w[1] + 8, table), lookup8(w[2] + 8, table), s);
  // Every sample fits in 16 bits (at most 1023 << 6), so the saturating pack keeps it.
  const __m256i q = _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), _MM_SHUFFLE(3, 1, 2, 0));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), q);
}

// Software-pipelined: the first stage of the next group, then the look-ups and the colour stage
// of this one, so that independent work sits side by side for the core to overlap.
template <Rescale kRescale, bool kTwoRows>
void groups(const BandRows& band, const BandParams& params, const Constants& k, int32_t groupEnd) {
  const RowStage s0 = rowStage(params.row[0]), s1 = rowStage(params.row[1]);
  const float* table = params.toneFloat;
  alignas(32) GroupValues w[2];
  firstStage<kRescale, kTwoRows>(band, params, k, 0, w[0]);
  // The input rows are prefetched kPrefetchBytes ahead while that stays within the row: the
  // offset is tested as an integer first, so no pointer past a row is ever formed.
  const int64_t rowBytes = 2 * int64_t{band.width};
  int cur = 0;
  for (int32_t col = 0; col < groupEnd; col += kGroup) {
    const int64_t ahead = 2 * int64_t{col} + kPrefetchBytes;
    if (ahead < rowBytes) {
      _mm_prefetch(reinterpret_cast<const char*>(band.yRow[0] + ahead), _MM_HINT_T0);
      if (kTwoRows) _mm_prefetch(reinterpret_cast<const char*>(band.yRow[1] + ahead), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(band.uvRow + ahead), _MM_HINT_T0);
    }
    if (col + kGroup < groupEnd)
      firstStage<kRescale, kTwoRows>(band, params, k, col + kGroup, w[cur ^ 1]);
    const int64_t at = 2 * int64_t{col};
    finishRow(w[cur][0], table, s0, band.outRow[0] + at);
    if (kTwoRows) finishRow(w[cur][1], table, s1, band.outRow[1] + at);
    cur ^= 1;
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

void bandRows_AVX2(const BandRows& band, const BandParams& params, uint16_t* rgbScratch) {
  const int32_t bits = params.inputBits;
  const int32_t groupEnd = params.integerForm ? band.width / kGroup * kGroup : 0;
  if (groupEnd > 0) {
    Constants k;
    k.offset = _mm256_set1_epi32(params.yuv.chromaOffset);
    k.rescaleMul = _mm256_set1_epi16(static_cast<int16_t>(kRescaleForms[bits].mul));
    k.rescaleShift = _mm_cvtsi32_si128(kRescaleForms[bits].shift);
    k.workMax = _mm256_set1_epi16(kWorkMax);
    k.scale = _mm256_set1_ps(params.yuv.scale);
    if (bits == 10)
      groupsOf<kIdentity>(band, params, k, groupEnd);
    else if (bits > 10)
      groupsOf<kMulHigh>(band, params, k, groupEnd);
    else
      groupsOf<kFloat>(band, params, k, groupEnd);
  }
  // groupEnd is even, so the rest starts at its own chroma pair and column parity.
  if (groupEnd < band.width)
    bandColumns_C(band, params, groupEnd, band.width - groupEnd, rgbScratch);
}

}  // namespace

const BandKernels kBandKernelsAvx2 = {bandRows_AVX2};
