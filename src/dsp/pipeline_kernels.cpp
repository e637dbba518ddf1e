#include "pipeline_kernels.h"

#include "cpu.h"

namespace {

constexpr PipelineKernels kScalarKernels = {yuvToRgbRow_C, toneRestoreRow_C, rgbToBayerRow_C,
                                            tonePointsRow_C, yuvToToneRgbRow_C};
#if defined(PEMO_HAVE_AVX2)
constexpr PipelineKernels kAvx2Kernels = {yuvToRgbRow_AVX2, toneRestoreRow_AVX2,
                                          rgbToBayerRow_AVX2, tonePointsRow_AVX2,
                                          yuvToToneRgbRow_AVX2};
#endif
#if defined(PEMO_HAVE_NEON)
constexpr PipelineKernels kNeonKernels = {yuvToRgbRow_NEON, toneRestoreRow_NEON,
                                          rgbToBayerRow_NEON, tonePointsRow_NEON,
                                          yuvToToneRgbRow_NEON};
#endif

}  // namespace

const PipelineKernels& pipelineKernelsFor(SimdLevel level) {
  switch (level) {
#if defined(PEMO_HAVE_AVX2)
    case SimdLevel::Avx2: return kAvx2Kernels;
#endif
#if defined(PEMO_HAVE_NEON)
    case SimdLevel::Neon: return kNeonKernels;
#endif
    default: return kScalarKernels;
  }
}

const PipelineKernels& pipelineKernels() { return pipelineKernelsFor(activeSimdLevel()); }
