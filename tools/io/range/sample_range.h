// The range check of a frame's samples before the library converts it: the OR of every sample of
// a plane (a sample above 2^bits - 1 has a bit at or above `bits`, so one OR of the whole plane
// answers for all of them). A kernel family with its scalar rule and one form per instruction
// set, chosen through the library's SimdLevel.
#ifndef DERAW_IO_SAMPLE_RANGE_H
#define DERAW_IO_SAMPLE_RANGE_H

#include <cstdint>

#include "dsp/cpu.h"

namespace deraw {

struct SampleRangeKernels {
  // The OR of count samples from row (any address of 2-byte alignment).
  uint16_t (*orRow)(const uint16_t* row, int64_t count);
};

uint16_t orRow_C(const uint16_t* row, int64_t count);

// The table of one level, and of activeSimdLevel() (setSimdLevelLimit caps it in tests).
const SampleRangeKernels& sampleRangeKernelsFor(SimdLevel level);
const SampleRangeKernels& sampleRangeKernels();

#if defined(PEMO_HAVE_AVX2)
extern const SampleRangeKernels kSampleRangeKernelsAvx2;
#endif
#if defined(PEMO_HAVE_NEON)
extern const SampleRangeKernels kSampleRangeKernelsNeon;
#endif

// The OR of every sample of a plane of `rows` rows of `count` samples, `stride` bytes apart
// (borrowed; the stride may be negative or leave gaps).
uint16_t planeOr(const uint16_t* plane, int64_t rows, int64_t count, int64_t stride);

}  // namespace deraw

#endif
