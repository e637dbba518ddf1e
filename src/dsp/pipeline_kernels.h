// The pipeline's row kernels, one table of function pointers per instruction-set level. The _C
// functions (pemodeRaw_stages.h) define every result; each SIMD form handles whole vectors and
// hands the rest of the row to its _C function, so all levels give the same bytes.
#ifndef PEMO_DSP_PIPELINE_KERNELS_H
#define PEMO_DSP_PIPELINE_KERNELS_H

#include <cstdint>

#include "cpu.h"
#include "pemodeRaw_stages.h"

struct PipelineKernels {
  void (*yuvToRgbRow)(const uint8_t* yRow, const uint8_t* uvRow, uint16_t* rgbRow, int32_t width,
                      const YuvToRgbParams& params);
  void (*toneRestoreRow)(uint16_t* row, int32_t count, const uint16_t* toneTable);
  void (*rgbToBayerRow)(const uint16_t* rgbRow, uint8_t* outRow, int32_t width,
                        const BayerRowParams& params);
  void (*tonePointsRow)(const int32_t* curve, uint16_t* positions, uint16_t* outputs,
                        int32_t first, int32_t count, float f, float e, int32_t maxValue);
  // yuvToRgbRow and toneRestoreRow over the same row in one pass (the driver's form).
  void (*yuvToToneRgbRow)(const uint8_t* yRow, const uint8_t* uvRow, uint16_t* rgbRow,
                          int32_t width, const YuvToRgbParams& params, const uint16_t* toneTable);
};

// The table for activeSimdLevel(), looked up on every call (cheap) so that the test-only limit
// takes effect at once.
const PipelineKernels& pipelineKernels();

// The table of one level; the scalar table for a level this build has no forms for.
const PipelineKernels& pipelineKernelsFor(SimdLevel level);

#if defined(PEMO_HAVE_AVX2)
void yuvToRgbRow_AVX2(const uint8_t* yRow, const uint8_t* uvRow, uint16_t* rgbRow, int32_t width,
                      const YuvToRgbParams& params);
void toneRestoreRow_AVX2(uint16_t* row, int32_t count, const uint16_t* toneTable);
void rgbToBayerRow_AVX2(const uint16_t* rgbRow, uint8_t* outRow, int32_t width,
                        const BayerRowParams& params);
void tonePointsRow_AVX2(const int32_t* curve, uint16_t* positions, uint16_t* outputs,
                        int32_t first, int32_t count, float f, float e, int32_t maxValue);
void yuvToToneRgbRow_AVX2(const uint8_t* yRow, const uint8_t* uvRow, uint16_t* rgbRow,
                          int32_t width, const YuvToRgbParams& params, const uint16_t* toneTable);
#endif

#if defined(PEMO_HAVE_NEON)
void yuvToRgbRow_NEON(const uint8_t* yRow, const uint8_t* uvRow, uint16_t* rgbRow, int32_t width,
                      const YuvToRgbParams& params);
void toneRestoreRow_NEON(uint16_t* row, int32_t count, const uint16_t* toneTable);
void rgbToBayerRow_NEON(const uint16_t* rgbRow, uint8_t* outRow, int32_t width,
                        const BayerRowParams& params);
void tonePointsRow_NEON(const int32_t* curve, uint16_t* positions, uint16_t* outputs,
                        int32_t first, int32_t count, float f, float e, int32_t maxValue);
void yuvToToneRgbRow_NEON(const uint8_t* yRow, const uint8_t* uvRow, uint16_t* rgbRow,
                          int32_t width, const YuvToRgbParams& params, const uint16_t* toneTable);
#endif

#endif
