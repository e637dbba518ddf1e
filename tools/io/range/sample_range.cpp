#include "sample_range.h"

namespace deraw {

uint16_t orRow_C(const uint16_t* row, int64_t count) {
  uint16_t bits = 0;
  for (int64_t i = 0; i < count; ++i) bits = static_cast<uint16_t>(bits | row[i]);
  return bits;
}

namespace {

constexpr SampleRangeKernels kScalarSampleRangeKernels = {orRow_C};

#if defined(PEMO_HAVE_AVX2)
constexpr const SampleRangeKernels* kAvx2 = &kSampleRangeKernelsAvx2;
#else
constexpr const SampleRangeKernels* kAvx2 = nullptr;
#endif
#if defined(PEMO_HAVE_NEON)
constexpr const SampleRangeKernels* kNeon = &kSampleRangeKernelsNeon;
#else
constexpr const SampleRangeKernels* kNeon = nullptr;
#endif

}  // namespace

const SampleRangeKernels& sampleRangeKernelsFor(SimdLevel level) {
  return kernelTableFor(level, kScalarSampleRangeKernels, kNeon, kAvx2);
}

const SampleRangeKernels& sampleRangeKernels() { return sampleRangeKernelsFor(activeSimdLevel()); }

uint16_t planeOr(const uint16_t* plane, int64_t rows, int64_t count, int64_t stride) {
  const SampleRangeKernels& kernels = sampleRangeKernels();
  uint16_t bits = 0;
  const auto* base = reinterpret_cast<const uint8_t*>(plane);
  for (int64_t r = 0; r < rows; ++r)
    bits = static_cast<uint16_t>(
        bits | kernels.orRow(reinterpret_cast<const uint16_t*>(base + r * stride), count));
  return bits;
}

}  // namespace deraw
