// The library's rules that a tool or a binding restates, in one place: the depths of a Bayer
// sample and its white level, the largest frame, which arrangement a bayerPattern value selects
// and the colour of each site, the effective gains, and the inverse of the forward colour matrix.
// Header-only C++17 over plain values: it needs nothing else of the library. Compile with
// -ffp-contract=off (the fused steps are written out; no others may be fused), so that a value
// worked out here is the one the library applies.
#ifndef PEMODERAW_RULES_H
#define PEMODERAW_RULES_H

#include <array>
#include <cmath>
#include <cstdint>

namespace pemo_rules {

// A Bayer sample holds 1 to 16 significant bits: the library refuses a frame of any other
// bitDepth, and the sensor stage and the DNG writer take the same range. (The tool's parameters
// ask for 8 at least: see deraw::kLowestParamsBitDepth.)
inline constexpr int32_t kLowestBitDepth = 1;
inline constexpr int32_t kHighestBitDepth = 16;
constexpr bool isBitDepth(int32_t bitDepth) {
  return bitDepth >= kLowestBitDepth && bitDepth <= kHighestBitDepth;
}

// The input's samples hold 8 to 16 significant bits: the shifts and ranges of every stage cover
// these. The frame readers of the tools and the Python package take the same range.
inline constexpr int32_t kLowestInputBits = 8;
inline constexpr int32_t kHighestInputBits = 16;
constexpr bool isInputBits(int32_t inputBits) {
  return inputBits >= kLowestInputBits && inputBits <= kHighestInputBits;
}

// The largest sample of a depth, 2^bitDepth - 1: a DNG's WhiteLevel and the top of the sensor
// stage's clipping. Only for isBitDepth(bitDepth).
constexpr uint32_t whiteLevel(int32_t bitDepth) { return (uint32_t{1} << bitDepth) - 1u; }

// The largest frame: the library takes a frame only while its whole-frame working image (three
// 16-bit channels, 6 bytes per pixel) and the 48 bytes of a guarded block's header and guards
// fit in a signed 32-bit size.
inline constexpr int64_t kWorkingPixelBytes = 6;
inline constexpr int64_t kGuardedBlockOverhead = 48;
inline constexpr int64_t kLargestFramePixels =
    (INT32_MAX - kGuardedBlockOverhead) / kWorkingPixelBytes;  // 357,913,933
// width * height is formed in 64 bits, where any two 32-bit sizes fit.
constexpr bool frameFits(int32_t width, int32_t height) {
  return int64_t{width} * height <= kLargestFramePixels;
}

// Colours of the sites, as a DNG's CFAPattern numbers them.
inline constexpr uint8_t kRed = 0, kGreen = 1, kBlue = 2;

// bayerPattern 1 (GRBG), 2 (BGGR) and 3 (GBRG) select their arrangement; every other value,
// 0 included, selects RGGB. Returns the arrangement's own code, 0 to 3.
constexpr int32_t effectivePattern(int32_t bayerPattern) {
  return bayerPattern >= 1 && bayerPattern <= 3 ? bayerPattern : 0;
}

// The colour at the site of (row & 1, column & 1): red first, then either green, blue for the
// site that is left.
constexpr uint8_t siteColour(int32_t bayerPattern, int32_t rowParity, int32_t colParity) {
  // (row parity, column parity) of the red site and of both green sites, by effectivePattern:
  // RGGB, GRBG, BGGR, GBRG.
  constexpr int32_t kRedSite[4][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
  constexpr int32_t kGreenSites[4][2][2] = {
      {{0, 1}, {1, 0}}, {{0, 0}, {1, 1}}, {{0, 1}, {1, 0}}, {{1, 1}, {0, 0}}};
  const int32_t p = effectivePattern(bayerPattern);
  const int32_t r = rowParity & 1, c = colParity & 1;
  if (r == kRedSite[p][0] && c == kRedSite[p][1]) return kRed;
  if ((r == kGreenSites[p][0][0] && c == kGreenSites[p][0][1]) ||
      (r == kGreenSites[p][1][0] && c == kGreenSites[p][1][1]))
    return kGreen;
  return kBlue;
}

// The colours of a 2 x 2 block in row order: row 0 column 0, row 0 column 1, row 1 column 0,
// row 1 column 1 (a DNG's CFAPattern).
constexpr std::array<uint8_t, 4> cfaColours(int32_t bayerPattern) {
  return {siteColour(bayerPattern, 0, 0), siteColour(bayerPattern, 0, 1),
          siteColour(bayerPattern, 1, 0), siteColour(bayerPattern, 1, 1)};
}

// The value divided out at red, green and blue sites, in single precision: each gain divided by
// gainDivisor when gainDivisor is greater than 1 (NaN is not), then multiplied by gainFactor.
inline std::array<float, 3> effectiveGains(float gainDivisor, float gainFactor, float redGain,
                                           float greenGain, float blueGain) {
  if (gainDivisor > 1.0f) {
    redGain /= gainDivisor;
    greenGain /= gainDivisor;
    blueGain /= gainDivisor;
  }
  return {redGain * gainFactor, greenGain * gainFactor, blueGain * gainFactor};
}

// The inverse of the forward colour matrix m (row-major, rows and columns R, G, B), as the
// library applies it: each 2 x 2 minor a*b - c*d is a*b fused onto the rounded c*(-d), the
// determinant is the expansion along the first column with the same fused steps, and each entry
// is its minor divided by the determinant. A determinant of 0 (-0 included) gives the identity.
inline std::array<float, 9> invertColorMatrix(const float m[9]) {
  float minor[9];
  minor[0] = std::fmaf(m[4], m[8], m[7] * -m[5]);
  minor[1] = std::fmaf(m[2], m[7], m[8] * -m[1]);
  minor[2] = std::fmaf(m[1], m[5], m[4] * -m[2]);
  minor[3] = std::fmaf(m[5], m[6], m[8] * -m[3]);
  minor[4] = std::fmaf(m[0], m[8], m[6] * -m[2]);
  minor[5] = std::fmaf(m[3], m[2], m[5] * -m[0]);
  minor[6] = std::fmaf(m[3], m[7], m[6] * -m[4]);
  minor[7] = std::fmaf(m[1], m[6], m[7] * -m[0]);
  minor[8] = std::fmaf(m[0], m[4], m[1] * -m[3]);
  const float p = std::fmaf(m[1], m[8], m[7] * -m[2]) * -m[3];
  const float q = std::fmaf(m[0], minor[0], p);
  const float det = std::fmaf(m[6], minor[2], q);
  std::array<float, 9> inv{};
  for (int i = 0; i < 9; ++i) inv[i] = det == 0.0f ? (i % 4 == 0 ? 1.0f : 0.0f) : minor[i] / det;
  return inv;
}

}  // namespace pemo_rules

#endif
