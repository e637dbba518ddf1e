// The whole pipeline over the rows of one band (two rows that share their chroma row, or the
// frame's last row when its height is odd), from the caller's YUV samples to its Bayer samples in
// one pass per group of columns: the integer first stage (yuv_integer.h), the tone look-ups from a
// float copy of the table, and the colour stage, without a working image in between. The _C form
// runs the scalar rules stage by stage through a scratch row; every other form equals it bit for
// bit and hands the columns after its last whole group to the scalar rules.
#ifndef PEMO_DSP_BAND_KERNELS_H
#define PEMO_DSP_BAND_KERNELS_H

#include <cstdint>

#include "cpu.h"
#include "pipeline_kernels.h"

struct BandRows {
  const uint8_t* yRow[2];  // luma rows (any address); yRow[1] unused when rows is 1
  const uint8_t* uvRow;    // their chroma row
  uint8_t* outRow[2];      // output rows (any address)
  int32_t rows;            // 1 or 2
  int32_t width;
};

// What stays fixed over a call: the conversion's parameters and its input depth (0 when maxValue
// is not 2^b - 1 for b in 8..16: the scalar rules then), the 16-bit tone table and its float copy
// (kToneEntries each), the colour stage's parameters of each row, and whether the SIMD forms may
// take their integer first stage and vector colour stage (integerFormUsable, decided once per
// call; the rows of every band share the limit and shifts that it looks at).
struct BandParams {
  YuvToRgbParams yuv;
  int32_t inputBits;
  const uint16_t* tone;
  const float* toneFloat;
  BayerRowParams row[2];
  bool integerForm;
};

// Whether the SIMD form of `level` equals the scalar rules on these parameters (row[0] and
// row[1] set); when not, that form hands every column to the scalar rules.
bool integerFormUsable(const BandParams& params, SimdLevel level);

// rgbScratch: 3 * width working samples (a working row) for the scalar rules.
void bandRows_C(const BandRows& band, const BandParams& params, uint16_t* rgbScratch);

struct BandKernels {
  void (*bandRows)(const BandRows& band, const BandParams& params, uint16_t* rgbScratch);
};

// The table of one level and the table of activeSimdLevel(), as for the row kernels.
const BandKernels& bandKernelsFor(SimdLevel level);
const BandKernels& bandKernels();

#if defined(PEMO_HAVE_AVX2)
extern const BandKernels kBandKernelsAvx2;
#endif
#if defined(PEMO_HAVE_NEON)
extern const BandKernels kBandKernelsNeon;
#endif

// The scalar rules over columns first .. first + count - 1 of every row of the band (first even).
void bandColumns_C(const BandRows& band, const BandParams& params, int32_t first, int32_t count,
                   uint16_t* rgbScratch);

#endif
