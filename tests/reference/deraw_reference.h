// A deliberately plain, independent model of DeRawProcess: whole frame, one output pixel at a time,
// every rule written out on its own. It shares no code with the library (only the public records),
// so the differential test can tell a fault of a fast form or of the band driver from a rule.
#ifndef PEMO_TESTS_DERAW_REFERENCE_H
#define PEMO_TESTS_DERAW_REFERENCE_H

#include <cstdint>

#include "pemodeRaw.h"

namespace deraw_reference {

// Same parameters and statuses as DeRawProcess; writes only the height x width output samples,
// and nothing at all when it returns 3 or 5. It prints nothing: the caller knows the lines.
int32_t process(const DeRawYuvFrame* yuvFrame, const DeRawBayerFrame* bayerFrame, int32_t inputBits,
                const int32_t* curve, int32_t curvePoints, const DeRawColorMatrix* colorMatrix,
                float gainDivisor, float gainFactor, float redGain, float greenGain,
                float blueGain);

// The pieces, exposed so that a failing case can be explained value by value.
struct ToneTables {
  float forward[1024];
  float inverse[1024];
  uint16_t toneTable[1024];  // the inverse table converted to 16 bits
};
void buildTables(const int32_t* curve, int32_t curvePoints, ToneTables& out);

struct Rgb {
  uint16_t r, g, b;
};
Rgb yuvPixel(const DeRawYuvFrame& yuv, int32_t maxValue, int32_t row, int32_t col);

struct ColourStage {
  float inv[3][3];
  float gain[3];
  int32_t bayerPattern;
  int32_t bitDepth;
};
ColourStage colourStage(const DeRawColorMatrix& m, int32_t bayerPattern, int32_t bitDepth,
                        float gainDivisor, float gainFactor, float redGain, float greenGain,
                        float blueGain);
int siteColour(int32_t bayerPattern, int32_t row, int32_t col);  // 0 red, 1 green, 2 blue
uint16_t bayerSample(const ColourStage& c, int32_t row, int32_t col, Rgb restored);

// Truncation toward zero, saturated to the signed 32-bit bounds, NaN giving 0.
int32_t truncSat(double v);

}  // namespace deraw_reference

#endif
