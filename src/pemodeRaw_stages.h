// The pipeline's stages and the one walk of a frame that they and the driver share. The stages
// run the scalar rules of dsp/pipeline_kernels.h (the definition of every result); the driver runs
// the band kernels of dsp/band_kernels.h, which give the same bytes at every level.
#ifndef PEMODERAW_STAGES_H
#define PEMODERAW_STAGES_H

#include <cstdint>

#include "dsp/pipeline_kernels.h"
#include "pemoMat.h"
#include "pemodeRaw.h"

// Start of row `row` of a plane: the offset is formed in 64 bits and the stride may be negative.
inline const uint8_t* rowAt(const void* base, int64_t row, int32_t stride) {
  return static_cast<const uint8_t*>(base) + row * int64_t{stride};
}
inline uint8_t* rowAt(void* base, int64_t row, int32_t stride) {
  return static_cast<uint8_t*>(base) + row * int64_t{stride};
}

// ---- The walk of a frame ---------------------------------------------------------------------

// Calls band(bandStart, rows) for each band of `bandRows` frame rows from row 0 on (the last
// band may have fewer rows). Bands start at multiples of bandRows: with an even count, chroma
// rows and the mosaic's row parities are those of the whole frame.
template <typename Band>
inline void walkBands(int32_t height, int32_t bandRows, Band&& band) {
  for (int32_t bandStart = 0; bandStart < height; bandStart += bandRows)
    band(bandStart, height - bandStart < bandRows ? height - bandStart : bandRows);
}

// Calls segment(row, bandRow, first, count) for each of `height` frame rows in bands of
// `bandRows` working rows (bandRow is the row's place in its band), each row in segments of at
// most kSegmentPixels pixels from column `first`. `row` is the frame's own row, so it gives the
// chroma row and the mosaic's row parity; segments start at even columns, so each keeps its
// chroma pairs and column parities. A row is finished before the next begins.
template <typename Segment>
inline void walkFrame(int32_t height, int32_t width, int32_t bandRows, Segment&& segment) {
  walkBands(height, bandRows, [&](int32_t bandStart, int32_t rows) {
    for (int32_t r = 0; r < rows; ++r) {
      const int64_t row = int64_t{bandStart} + r;
      for (int32_t first = 0; first < width; first += kSegmentPixels) {
        const int32_t count = width - first < kSegmentPixels ? width - first : kSegmentPixels;
        segment(row, r, first, count);
      }
    }
  });
}

// ---- YUV to RGB ------------------------------------------------------------------------------

// Fills rgb (type code 18, the frame's size) from the caller's frame by the scalar rule. Always 0.
int32_t yuvToRgb(const DeRawYuvFrame* yuvFrame, int32_t maxValue, pemoMat rgb);

// ---- Tone tables -----------------------------------------------------------------------------

// Builds the forward and inverse tables of maxValue + 1 floats from the curve. Returns 0, or 5 when
// a scratch block could not be had (then nothing is written).
int32_t buildToneTables(void* pool, int32_t curvePoints, const int32_t* curve, float* forwardTable,
                        float* inverseTable, int32_t maxValue);

// ---- Inverse colour matrix, gains and mosaic ------------------------------------------------

// Per-call values: the inverse matrix, the effective gains and the site of each parity pair, by
// the rules of pemodeRaw_rules.h.
struct BayerParams {
  float inv[9];
  float gains[3];
  int32_t site[2][2];  // [row & 1][col & 1] -> 0 red, 1 green, 2 blue
  float limit;
  int32_t shiftLeft;
  int32_t shiftRight;

  BayerRowParams forRow(int64_t row) const;
};

BayerParams bayerParams(int32_t workBits, int32_t bitDepth, int32_t bayerPattern,
                        const DeRawColorMatrix* colorMatrix, float gainDivisor, float gainFactor,
                        float redGain, float greenGain, float blueGain);

// Writes the Bayer frame from rgb by the scalar rule. Always 0.
int32_t rgbToBayer(pemoMat rgb, int32_t workBits, const DeRawBayerFrame* bayerFrame,
                   const DeRawColorMatrix* colorMatrix, float gainDivisor, float gainFactor,
                   float redGain, float greenGain, float blueGain);

#endif
