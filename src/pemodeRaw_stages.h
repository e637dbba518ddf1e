// The pipeline's stages and their per-row scalar rules. The row functions define the result: any
// faster form of a stage must equal them bit for bit, and tests use them as the reference.
#ifndef PEMODERAW_STAGES_H
#define PEMODERAW_STAGES_H

#include <cmath>
#include <cstdint>
#include <cstring>

#include "pemoMat.h"
#include "pemodeRaw.h"

// Working depth of the RGB image and the tone tables.
inline constexpr int32_t kWorkBits = 10;
inline constexpr int32_t kWorkMax = (1 << kWorkBits) - 1;  // 1023
inline constexpr int32_t kToneEntries = kWorkMax + 1;      // 1024

// Truncation toward zero in the defined form: saturates at the 32-bit bounds, NaN gives 0.
inline int32_t truncToInt32(float v) {
  if (!(v == v)) return 0;
  if (v >= 2147483648.0f) return INT32_MAX;
  if (v < -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}
inline int32_t truncToInt32(double v) {
  if (!(v == v)) return 0;
  if (v >= 2147483648.0) return INT32_MAX;
  if (v <= -2147483649.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// IEEE quotient with the zero divisor written out, so a caller's zero gain or a degenerate curve
// gives the IEEE infinity or NaN without relying on a division by zero.
inline float quotient(float a, float b) {
  if (b != 0.0f) return a / b;
  if (!(a == a) || a == 0.0f) return std::nanf("");
  const bool negative = std::signbit(a) != std::signbit(b);
  return negative ? -HUGE_VALF : HUGE_VALF;
}

// Samples of the caller's planes and of the output may sit at any address (odd strides).
inline uint16_t loadU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void storeU16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }

// Start of row `row` of a plane: the offset is formed in 64 bits and the stride may be negative.
inline const uint8_t* rowAt(const void* base, int64_t row, int32_t stride) {
  return static_cast<const uint8_t*>(base) + row * int64_t{stride};
}
inline uint8_t* rowAt(void* base, int64_t row, int32_t stride) {
  return static_cast<uint8_t*>(base) + row * int64_t{stride};
}

// ---- YUV to RGB ------------------------------------------------------------------------------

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
// address), `width` R, G, B triples written to rgbRow.
void yuvToRgbRow_C(const uint8_t* yRow, const uint8_t* uvRow, uint16_t* rgbRow, int32_t width,
                   const YuvToRgbParams& params);

// Fills rgb (type code 18, the frame's size) from the caller's frame. Always 0.
int32_t yuvToRgb(const DeRawYuvFrame* yuvFrame, int32_t maxValue, pemoMat rgb);

// ---- Tone tables -----------------------------------------------------------------------------

// Step 5 of the builder for points first .. first + count - 1: scaled positions P and outputs Q,
// each truncated and limited to 0..maxValue.
void tonePointsRow_C(const int32_t* curve, uint16_t* positions, uint16_t* outputs, int32_t first,
                     int32_t count, float f, float e, int32_t maxValue);

// Builds the forward and inverse tables of maxValue + 1 floats from the curve. Returns 0, or 5 when
// a scratch block could not be had (then nothing is written).
int32_t buildToneTables(void* pool, int32_t curvePoints, const int32_t* curve, float* forwardTable,
                        float* inverseTable, int32_t maxValue);

// ---- Tone restoration ------------------------------------------------------------------------

// Replaces each of `count` elements by its table entry; values above the working maximum use the
// last entry. toneTable has kToneEntries entries.
void toneRestoreRow_C(uint16_t* row, int32_t count, const uint16_t* toneTable);

// yuvToRgbRow_C over the row, then toneRestoreRow_C over its 3 * width working samples.
void yuvToToneRgbRow_C(const uint8_t* yRow, const uint8_t* uvRow, uint16_t* rgbRow, int32_t width,
                       const YuvToRgbParams& params, const uint16_t* toneTable);

// ---- Inverse colour matrix, gains and mosaic ------------------------------------------------

// What one output row needs: for even (index 0) and odd (index 1) columns, the inverse-matrix row
// of the colour at that site (R, G, B coefficients) and the site's effective gain.
struct BayerRowParams {
  float coef[2][3];
  float gain[2];
  float limit;         // largest working value
  int32_t shiftLeft;   // to the output depth, one of the two is 0
  int32_t shiftRight;
};

// Per-call values: the inverse matrix, the effective gains and the site of each parity pair.
struct BayerParams {
  float inv[9];
  float gains[3];
  int32_t site[2][2];  // [row & 1][col & 1] -> 0 red, 1 green, 2 blue
  float limit;
  int32_t shiftLeft;
  int32_t shiftRight;

  BayerRowParams forRow(int64_t row) const;
};

// The inverse of the forward matrix with the fused minors (identity when the determinant is 0).
void invertColorMatrix(const float m[9], float inv[9]);

BayerParams bayerParams(int32_t workBits, int32_t bitDepth, int32_t bayerPattern,
                        const DeRawColorMatrix* colorMatrix, float gainDivisor, float gainFactor,
                        float redGain, float greenGain, float blueGain);

// One output row: `width` R, G, B triples from rgbRow, `width` samples to outRow (any address).
void rgbToBayerRow_C(const uint16_t* rgbRow, uint8_t* outRow, int32_t width,
                     const BayerRowParams& params);

// Writes the Bayer frame from rgb. Always 0.
int32_t rgbToBayer(pemoMat rgb, int32_t workBits, const DeRawBayerFrame* bayerFrame,
                   const DeRawColorMatrix* colorMatrix, float gainDivisor, float gainFactor,
                   float redGain, float greenGain, float blueGain);

#endif
