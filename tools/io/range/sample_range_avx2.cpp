// AVX2 form of the range check (this file alone is compiled with -mavx2): 64 samples per step in
// four independent accumulators, the rest of the row by the scalar rule.
#include <immintrin.h>

#include "sample_range.h"

namespace deraw {
namespace {

uint16_t orRowAvx2(const uint16_t* row, int64_t count) {
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
  int64_t i = 0;
  for (; i + 64 <= count; i += 64) {
    a0 = _mm256_or_si256(a0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i)));
    a1 = _mm256_or_si256(a1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i + 16)));
    a2 = _mm256_or_si256(a2, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i + 32)));
    a3 = _mm256_or_si256(a3, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i + 48)));
  }
  for (; i + 16 <= count; i += 16)
    a0 = _mm256_or_si256(a0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i)));
  const __m256i all = _mm256_or_si256(_mm256_or_si256(a0, a1), _mm256_or_si256(a2, a3));
  __m128i v = _mm_or_si128(_mm256_castsi256_si128(all), _mm256_extracti128_si256(all, 1));
  v = _mm_or_si128(v, _mm_srli_si128(v, 8));
  v = _mm_or_si128(v, _mm_srli_si128(v, 4));
  v = _mm_or_si128(v, _mm_srli_si128(v, 2));
  uint16_t bits = static_cast<uint16_t>(_mm_extract_epi16(v, 0));
  for (; i < count; ++i) bits = static_cast<uint16_t>(bits | row[i]);
  return bits;
}

}  // namespace

const SampleRangeKernels kSampleRangeKernelsAvx2 = {orRowAvx2};

}  // namespace deraw
