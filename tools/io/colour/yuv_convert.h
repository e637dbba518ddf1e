// The colour conversion of media input: a YUV 4:2:0 frame of any of the usual matrices and ranges,
// or an RGB picture, to the library's input form (full range, BT.601 matrix, 4:2:0, 16-bit words
// with the samples in their low bits, chroma as interleaved Cb, Cr pairs).
//
// The rule, with bi and bo the input and output bits, Mi = 2^bi - 1, Mo = 2^bo - 1 and
// k = 2^(bi - 8):
//   normalise   limited: y = (Y - 16k) / (219k), c = (C - 128k) / (224k)
//               full:    y = Y / Mi,             c = (C - 2^(bi-1)) / Mi
//   convert     T = M601 * Msrc^-1, with M the matrix from R'G'B' to y, cb, cr of the standard's
//               Kr, Kb. T's first column is (1, 0, 0), so chroma out comes from chroma in on the
//               chroma grid (cb' = T11 cb + T12 cr, cr' = T21 cb + T22 cr), and
//               luma out = y + T01 cb + T02 cr with cb, cr interpolated bilinearly at the luma
//               sample from the chroma samples' position (ChromaSiting).
//   code        Y' = round(y' Mo), C' = round(c' Mo + 2^(bo-1)), limited to 0 .. Mo.
// An RGB picture (full range, R'G'B' of bi bits) takes the BT.601 matrix on each pixel for luma,
// and for chroma the mean of each 2 x 2 block's R', G', B' (centre siting); a block that the
// picture's right or bottom edge cuts repeats its last column or row. Odd sizes have
// ceil(w / 2) x ceil(h / 2) chroma samples.
//
// The arithmetic, which every form follows exactly (and so equals the scalar rule bit for bit):
// - The coefficients (YuvCoefficients, RgbCoefficients) are worked out once in double precision
//   from the rule, each folded into one factor per input sample and one constant, and rounded to
//   float. The constants include the +0.5 of the rounding.
// - The interpolation is exact: chroma samples are combined with integer weights that sum to 16
//   (4 between chroma rows, 4 between columns), sums below 2^21 that float holds exactly; the
//   luma factors of chroma carry the 1/16. An RGB block's sum of four samples is exact likewise.
// - Each output sample is one chain of single-precision fused multiply-adds, innermost first:
//     luma   x = fma(kY, Y, fma(kU, U16, fma(kV, V16, kOffset)))
//     chroma x = fma(kU, U, fma(kV, V, kOffset))       (Cb and Cr each with their own factors)
//     RGB    x = fma(kR, R, fma(kG, G, fma(kB, B, kOffset)))   (block sums for chroma)
//   then limited to 0 .. Mo (max after min) and truncated: round half up, clamped.
// - It runs in the default floating-point environment (round to nearest, no flush to zero),
//   which the frame functions set and hand back on return.
// Against the real-valued rule each sample is off by at most one code, and only where the exact
// value lies within a few thousandths of a code from a half.
#ifndef DERAW_COLOUR_YUV_CONVERT_H
#define DERAW_COLOUR_YUV_CONVERT_H

#include <cstddef>
#include <cstdint>

#include "dsp/cpu.h"

namespace deraw {

enum class YuvMatrix { Bt601, Bt709, Fcc, Smpte240m, Bt2020Ncl };
enum class YuvRange { Limited, Full };

// Where the chroma samples of a 4:2:0 frame sit among the luma samples. Horizontally: Left is
// co-sited with the even columns (MPEG-2 and later video), Centre halfway between the two columns
// (JPEG), Right with the odd columns (left-sited chroma of a picture turned or mirrored).
// Vertically: Top co-sited with the even rows, Centre halfway, Bottom with the odd rows.
enum class ChromaColumn { Left, Centre, Right };
enum class ChromaRow { Top, Centre, Bottom };
struct ChromaSiting {
  ChromaColumn column = ChromaColumn::Left;
  ChromaRow row = ChromaRow::Centre;
};

// Kr and Kb of a matrix, as its standard gives them.
void matrixWeights(YuvMatrix m, double& kr, double& kb);

struct YuvCoefficients {
  float lumaY, lumaU, lumaV, lumaOffset;  // lumaU, lumaV per 1/16 of a chroma code
  float cbU, cbV, cbOffset;
  float crU, crV, crOffset;
  float maxCode;  // Mo
  // Horizontal interpolation weights (sum 4): luma column 2i takes evenNear of chroma column i
  // and evenFar of column i - 1; column 2i + 1 takes oddNear of i and oddFar of i + 1.
  float evenNear, evenFar, oddNear, oddFar;
  ChromaRow row;
};

// Throws nothing; bits in 8..16.
YuvCoefficients yuvCoefficients(YuvMatrix m, YuvRange r, int32_t inputBits, int32_t outputBits,
                                ChromaSiting siting);

struct RgbCoefficients {
  float lumaR, lumaG, lumaB, lumaOffset;
  float cbR, cbG, cbB, cbOffset;  // per block sum of four samples
  float crR, crG, crB, crOffset;
  float maxCode;
};

RgbCoefficients rgbCoefficients(int32_t inputBits, int32_t outputBits);

// The rows of one call. Every pointer may have any alignment; samples are 16-bit words in host
// order (little-endian on every target built).
struct LumaRowArgs {
  const uint8_t* y;     // width luma samples
  const uint8_t* u[2];  // chroma rows A and B (ceil(width / 2) samples each)
  const uint8_t* v[2];
  float rowWeight[2];  // their weights (integers, sum 4)
  uint8_t* out;        // width luma samples
  int32_t width;
};

struct ChromaRowArgs {
  const uint8_t* u;  // n samples each
  const uint8_t* v;
  uint8_t* uvOut;  // n Cb, Cr pairs
  int32_t n;
};

struct RgbRowArgs {
  const uint8_t* r[2];  // two picture rows (the same row twice for an odd height's last row)
  const uint8_t* g[2];
  const uint8_t* b[2];
  uint8_t* yOut[2];  // yOut[1] null: only row 0's luma is written
  uint8_t* uvOut;    // ceil(width / 2) Cb, Cr pairs
  int32_t width;
};

// The scalar rules: the definition of every result.
void lumaRow_C(const LumaRowArgs& a, const YuvCoefficients& k);
void chromaRow_C(const ChromaRowArgs& a, const YuvCoefficients& k);
void rgbRows_C(const RgbRowArgs& a, const RgbCoefficients& k);
// The same over luma columns 2 * first .. 2 * end - 1 (chroma columns first .. end - 1, within
// the row), chroma samples first .. end - 1, and RGB blocks first .. end - 1: the fast forms hand
// their rows' ends to these.
void lumaColumns_C(const LumaRowArgs& a, const YuvCoefficients& k, int32_t first, int32_t end);
void chromaSamples_C(const ChromaRowArgs& a, const YuvCoefficients& k, int32_t first, int32_t end);
void rgbBlocks_C(const RgbRowArgs& a, const RgbCoefficients& k, int32_t first, int32_t end);

struct ColourKernels {
  void (*lumaRow)(const LumaRowArgs& a, const YuvCoefficients& k);
  void (*chromaRow)(const ChromaRowArgs& a, const YuvCoefficients& k);
  void (*rgbRows)(const RgbRowArgs& a, const RgbCoefficients& k);
};

// The table of one level, and of activeSimdLevel() (setSimdLevelLimit caps it in tests).
const ColourKernels& colourKernelsFor(SimdLevel level);
const ColourKernels& colourKernels();

#if defined(PEMO_HAVE_AVX2)
extern const ColourKernels kColourKernelsAvx2;
#endif
#if defined(PEMO_HAVE_NEON)
extern const ColourKernels kColourKernelsNeon;
#endif

// Whole frames (borrowed planes, strides in bytes). The output is the
// library's layout: height rows of width luma words, ceil(height / 2) rows of ceil(width / 2)
// Cb, Cr pairs.
struct YuvPlanesIn {
  const uint8_t* y;
  const uint8_t* u;
  const uint8_t* v;
  ptrdiff_t yStride, uStride, vStride;  // a stride of 0 repeats one row (a grey source's chroma)
  int32_t width, height;
};
struct RgbPlanesIn {
  const uint8_t* r;
  const uint8_t* g;
  const uint8_t* b;
  ptrdiff_t stride;
  int32_t width, height;
};
struct PlanesOut {
  uint8_t* y;
  uint8_t* uv;
  ptrdiff_t yStride, uvStride;
};

void convertYuvFrame(const YuvPlanesIn& in, const YuvCoefficients& k, const PlanesOut& out);
// Rows first .. first + count - 1 of the same (first even), into out as a frame of count rows:
// its luma rows and chroma rows first / 2 .. (first + count + 1) / 2 - 1.
void convertYuvRows(const YuvPlanesIn& in, const YuvCoefficients& k, const PlanesOut& out,
                    int32_t first, int32_t count);
void convertRgbFrame(const RgbPlanesIn& in, const RgbCoefficients& k, const PlanesOut& out);

}  // namespace deraw

#endif
