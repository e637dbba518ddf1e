/*
 * Selects the table of OR kernels for a SIMD level and folds a plane through it row by row, so
 * samples in the gaps between rows never enter the result.
 */
#include "sample_range.h"

namespace deraw {

uint16_t orRow_C(const uint16_t* row, int64_t count) {
  uint16_t bits = 0;
  for (int64_t i = 0; i < count; ++i) bits = static_cast<uint16_t>(bits | row[i]);
  return bits;
}

namespace {

constexpr SampleRangeKernels kScalarSampleRangeKernels = {orRow_C};

constexpr const SampleRangeKernels* kAvx2 = PEMO_AVX2_TABLE(kSampleRangeKernelsAvx2);
constexpr const SampleRangeKernels* kNeon = PEMO_NEON_TABLE(kSampleRangeKernelsNeon);

}  // namespace

const SampleRangeKernels& sampleRangeKernelsFor(SimdLevel level) {
  return kernelTableFor(level, kScalarSampleRangeKernels, kNeon, kAvx2);
}

const SampleRangeKernels& sampleRangeKernels() { return sampleRangeKernelsFor(activeSimdLevel()); }

uint16_t planeOr(const uint16_t* plane, int64_t rows, int64_t count, int64_t stride) {
  const SampleRangeKernels& kernels = sampleRangeKernels();
  uint16_t bits = 0;
  // The stride counts bytes, so rows are stepped through a byte pointer. With stride -16 and three
  // rows, the offsets are 0, -16 and -32.
  const auto* base = reinterpret_cast<const uint8_t*>(plane);
  for (int64_t r = 0; r < rows; ++r)
    bits = static_cast<uint16_t>(
        bits | kernels.orRow(reinterpret_cast<const uint16_t*>(base + r * stride), count));
  return bits;
}

}  // namespace deraw
