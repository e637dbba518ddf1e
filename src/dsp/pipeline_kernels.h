// The pipeline's row kernels: their parameters and their scalar rules, which define every result,
// and the table per instruction-set level of the tone points kernel, whose SIMD forms (the _avx2
// and _neon files) handle whole vectors and hand the rest to the _C function, so every level gives
// the same bytes. The conversion rows have their SIMD forms inside the band kernels
// (band_kernels.h), whose scalar form and tails are these rules. This layer depends on nothing
// above it.
#ifndef PEMO_DSP_PIPELINE_KERNELS_H
#define PEMO_DSP_PIPELINE_KERNELS_H

#include <cstdint>

#include "cpu.h"
#include "scalar_rules.h"

// Working depth of the RGB image and the tone tables.
inline constexpr int32_t kWorkBits = 10;
inline constexpr int32_t kWorkMax = (1 << kWorkBits) - 1;  // 1023
inline constexpr int32_t kToneEntries = kWorkMax + 1;      // 1024

// Pixels of a row that the scalar rules pass through their stages in turn, so the working
// samples that one stage writes are still in the first-level cache when the next reads them.
// Even, so every segment starts at its own chroma pair and column parity.
inline constexpr int32_t kSegmentPixels = 1024;

// ---- YUV to RGB, then the tone table -------------------------------------------------------

// Coefficients of the forward conversion's inverse (full-range luma, centred chroma).
inline constexpr double kVToR = 1.4075;
inline constexpr double kUToG = -0.3455;
inline constexpr double kVToG = -0.7169;
inline constexpr double kUToB = 1.779;

// Chroma offset (middle of the input range) and scale to the working depth for an input range
// 0..maxValue.
struct YuvToRgbParams {
  int32_t chromaOffset;
  float scale;
};
YuvToRgbParams yuvToRgbParams(int32_t maxValue);

// One row: `width` luma samples at yRow, (width + 1) / 2 U, V pairs at uvRow (both at any
// address), `width` R, G, B triples of working values written to rgbRow.
void yuvToRgbRow_C(const uint8_t* yRow, const uint8_t* uvRow, uint16_t* rgbRow, int32_t width,
                   const YuvToRgbParams& params);

// Replaces each of `count` elements by its table entry; values above the working maximum use the
// last entry. toneTable has kToneEntries entries.
void toneRestoreRow_C(uint16_t* row, int32_t count, const uint16_t* toneTable);

// yuvToRgbRow_C over the row, then toneRestoreRow_C over its 3 * width working samples.
void yuvToToneRgbRow_C(const uint8_t* yRow, const uint8_t* uvRow, uint16_t* rgbRow, int32_t width,
                       const YuvToRgbParams& params, const uint16_t* toneTable);

// ---- Tone points ---------------------------------------------------------------------------

// Step 5 of the tone builder for points first .. first + count - 1: scaled positions and
// outputs, each truncated and limited to 0..maxValue.
void tonePointsRow_C(const int32_t* curve, uint16_t* positions, uint16_t* outputs, int32_t first,
                     int32_t count, float f, float e, int32_t maxValue);

// ---- Inverse colour and mosaic -------------------------------------------------------------

// What one output row needs: for even (index 0) and odd (index 1) columns, the inverse-matrix row
// of the colour at that site (R, G, B coefficients) and the site's effective gain.
struct BayerRowParams {
  float coef[2][3];
  float gain[2];
  float limit;        // largest working value
  int32_t shiftLeft;  // to the output depth, one of the two is 0
  int32_t shiftRight;
};

// One output row: `width` R, G, B triples from rgbRow, `width` samples to outRow (any address).
void rgbToBayerRow_C(const uint16_t* rgbRow, uint8_t* outRow, int32_t width,
                     const BayerRowParams& params);

// ---- The table -----------------------------------------------------------------------------

struct PipelineKernels {
  void (*tonePointsRow)(const int32_t* curve, uint16_t* positions, uint16_t* outputs, int32_t first,
                        int32_t count, float f, float e, int32_t maxValue);
};

// The table of one level (the scalar table for a level this build has no forms for), and the
// table of activeSimdLevel(), looked up on every call (cheap) so that the test-only limit takes
// effect at once.
const PipelineKernels& pipelineKernelsFor(SimdLevel level);
const PipelineKernels& pipelineKernels();

// The SIMD tables, one in each instruction set's file.
#if defined(PEMO_HAVE_AVX2)
extern const PipelineKernels kPipelineKernelsAvx2;
#endif
#if defined(PEMO_HAVE_NEON)
extern const PipelineKernels kPipelineKernelsNeon;
#endif

#endif
