/*
 * Converts 4:2:0 YCbCr or planar R'G'B', held in 16-bit samples, to a full-range BT.601 luma plane
 * and a half-size plane of interleaved cb, cr pairs. The coefficient functions fold matrix, range,
 * bit depth and rounding into a few floats, so the row kernels only weight, add, clamp and
 * truncate. The convert functions pick a kernel table once per call, then walk the rows, choosing
 * neighbours and repeating the last row or column where the size is odd. Coefficients must be
 * built for the same input and output depths as the planes they are used on.
 */
#include "yuv_convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "pemodeRaw_fpenv.h"

namespace deraw {

// Gives the red and blue luma weights; green is what remains to 1. A value outside the listed
// cases falls through to the BT.601 weights, so the outputs are set on every path.
void matrixWeights(YuvMatrix m, double& kr, double& kb) {
  switch (m) {
    case YuvMatrix::Bt601: kr = 0.299, kb = 0.114; return;
    case YuvMatrix::Bt709: kr = 0.2126, kb = 0.0722; return;
    case YuvMatrix::Fcc: kr = 0.30, kb = 0.11; return;
    case YuvMatrix::Smpte240m: kr = 0.212, kb = 0.087; return;
    case YuvMatrix::Bt2020Ncl: kr = 0.2627, kb = 0.0593; return;
  }
  kr = 0.299, kb = 0.114;
}

namespace {

using Matrix3 = double[3][3];

// R'G'B' to y, cb, cr.
void forward(YuvMatrix m, Matrix3& f) {
  double kr, kb;
  matrixWeights(m, kr, kb);
  const double kg = 1 - kr - kb;
  // Row two is (B' - y) / (2 (1 - kb)) and row three (R' - y) / (2 (1 - kr)), so cb and cr span
  // -0.5 to 0.5. Both rows sum to 0, which makes any grey give zero chroma.
  const double row[3][3] = {{kr, kg, kb},
                            {-kr / (2 * (1 - kb)), -kg / (2 * (1 - kb)), 0.5},
                            {0.5, -kg / (2 * (1 - kr)), -kb / (2 * (1 - kr))}};
  std::memcpy(f, row, sizeof row);
}

// y, cb, cr to R'G'B', in closed form.
void inverse(YuvMatrix m, Matrix3& g) {
  double kr, kb;
  matrixWeights(m, kr, kb);
  const double kg = 1 - kr - kb;
  // R' and B' come from solving the two chroma definitions; the G' row then follows from y = kr R'
  // + kg G' + kb B', hence the division by kg.
  const double row[3][3] = {{1, 0, 2 * (1 - kr)},
                            {1, -2 * kb * (1 - kb) / kg, -2 * kr * (1 - kr) / kg},
                            {1, 2 * (1 - kb), 0}};
  std::memcpy(g, row, sizeof row);
}

// A code becomes a real value as (code - offset) / scale: y in 0 to 1, chroma around 0.
struct Normalisation {
  double yOffset, yScale, cOffset, cScale;
};

Normalisation normalisation(YuvRange r, int32_t bits) {
  // k scales the 8-bit limits to the depth: at 10 bits k is 4, so limited luma starts at 64 and
  // spans 876, and chroma is centred on 512 and spans 896.
  const double k = std::ldexp(1.0, bits - 8), top = std::ldexp(1.0, bits) - 1;
  if (r == YuvRange::Limited) return {16 * k, 219 * k, 128 * k, 224 * k};
  return {0, top, std::ldexp(1.0, bits - 1), top};
}

// The index counts samples while the pointer counts bytes. Copying through memcpy puts no
// alignment demand on the plane, and widening the index first keeps the doubling out of 32-bit
// arithmetic.
inline uint16_t load16(const uint8_t* p, int32_t i) {
  uint16_t v;
  std::memcpy(&v, p + 2 * static_cast<ptrdiff_t>(i), 2);
  return v;
}

inline void store16(uint8_t* p, int32_t i, uint16_t v) {
  std::memcpy(p + 2 * static_cast<ptrdiff_t>(i), &v, 2);
}

// Limited to 0 .. maxCode, then truncated: x carries the +0.5 of the rounding already.
inline uint16_t code(float x, float maxCode) {
  // The clamp must come before the cast, since converting a float that the integer type can't hold
  // is undefined. Full-scale cb needs it even for valid input: at 8 bits, 128 + 0.5 + 127.5 is
  // 256, which becomes 255.
  x = std::max(x, 0.0f);
  x = std::min(x, maxCode);
  return static_cast<uint16_t>(static_cast<int32_t>(x));
}

}  // namespace

// Builds T, which takes the source's y, cb, cr through R'G'B' to BT.601. Its first column is 1, 0,
// 0, so luma enters the output luma with weight 1 and doesn't enter cb or cr; that is why the
// chroma kernel reads no luma. For other matrices the output luma does depend on chroma.
YuvCoefficients yuvCoefficients(YuvMatrix m, YuvRange r, int32_t inputBits, int32_t outputBits,
                                ChromaSiting siting) {
  Matrix3 to601, fromSource;
  forward(YuvMatrix::Bt601, to601);
  inverse(m, fromSource);
  double t[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      t[i][j] = 0;
      for (int n = 0; n < 3; ++n) t[i][j] += to601[i][n] * fromSource[n][j];
    }
  // Terms that are 0 or 1 in exact arithmetic (the first column, all of T for BT.601) are taken
  // so, not as the few units in the last place that double arithmetic leaves.
  for (auto& row : t)
    for (double& v : row) {
      if (std::fabs(v) < 1e-12) v = 0;
      if (std::fabs(v - 1) < 1e-12) v = 1;
    }
  const Normalisation n = normalisation(r, inputBits);
  const double top = std::ldexp(1.0, outputBits) - 1, half = std::ldexp(1.0, outputBits - 1);
  const double a = top / n.yScale, c = top / n.cScale;
  YuvCoefficients k{};
  k.lumaY = static_cast<float>(a);
  // The division by 16 undoes the interpolation weights, which sum to 4 down the rows and 4 along
  // the columns: a flat u of 512 reaches the kernel as 8192.
  k.lumaU = static_cast<float>(c * t[0][1] / 16);
  k.lumaV = static_cast<float>(c * t[0][2] / 16);
  // Gathers the input offsets and the rounding half into one constant. For limited 8-bit BT.601 to
  // 8 bits, a is 255 / 219, so y = 16 gives 0.5 and truncates to 0, while y = 235 gives 255.5 and
  // truncates to 255.
  k.lumaOffset = static_cast<float>(0.5 - a * n.yOffset - c * (t[0][1] + t[0][2]) * n.cOffset);
  k.cbU = static_cast<float>(c * t[1][1]);
  k.cbV = static_cast<float>(c * t[1][2]);
  k.cbOffset = static_cast<float>(half + 0.5 - c * (t[1][1] + t[1][2]) * n.cOffset);
  k.crU = static_cast<float>(c * t[2][1]);
  k.crV = static_cast<float>(c * t[2][2]);
  k.crOffset = static_cast<float>(half + 0.5 - c * (t[2][1] + t[2][2]) * n.cOffset);
  k.maxCode = static_cast<float>(top);
  // Near is the pair's own chroma sample; far is the previous one for the even column and the next
  // one for the odd. With left siting the even column sits on the sample (4, 0) and the odd lies
  // halfway (2, 2); centred samples lie a quarter step from both (3, 1). Each pair must sum to 4
  // to match the division by 16.
  if (siting.column == ChromaColumn::Left) {
    k.evenNear = 4, k.evenFar = 0, k.oddNear = 2, k.oddFar = 2;
  } else if (siting.column == ChromaColumn::Right) {
    k.evenNear = 2, k.evenFar = 2, k.oddNear = 4, k.oddFar = 0;
  } else {
    k.evenNear = 3, k.evenFar = 1, k.oddNear = 3, k.oddFar = 1;
  }
  k.row = siting.row;
  return k;
}

RgbCoefficients rgbCoefficients(int32_t inputBits, int32_t outputBits) {
  Matrix3 f;
  forward(YuvMatrix::Bt601, f);
  const double top = std::ldexp(1.0, outputBits) - 1, half = std::ldexp(1.0, outputBits - 1);
  // The kernel passes the sum of four pixels to the chroma terms, so their scale carries the
  // mean's quarter; luma is taken per pixel and uses s itself.
  const double s = top / (std::ldexp(1.0, inputBits) - 1), block = s / 4;
  RgbCoefficients k{};
  k.lumaR = static_cast<float>(s * f[0][0]);
  k.lumaG = static_cast<float>(s * f[0][1]);
  k.lumaB = static_cast<float>(s * f[0][2]);
  k.lumaOffset = 0.5f;
  k.cbR = static_cast<float>(block * f[1][0]);
  k.cbG = static_cast<float>(block * f[1][1]);
  k.cbB = static_cast<float>(block * f[1][2]);
  k.cbOffset = static_cast<float>(half + 0.5);
  k.crR = static_cast<float>(block * f[2][0]);
  k.crG = static_cast<float>(block * f[2][1]);
  k.crB = static_cast<float>(block * f[2][2]);
  k.crOffset = static_cast<float>(half + 0.5);
  k.maxCode = static_cast<float>(top);
  return k;
}

// Handles chroma columns first to end - 1, each covering luma columns 2i and 2i + 1. Neighbours
// are clamped at the ends of the row, not of the range, so a row done in pieces gives the same
// samples as one done whole.
void lumaColumns_C(const LumaRowArgs& a, const YuvCoefficients& k, int32_t first, int32_t end) {
  const int32_t chromaWidth = (a.width + 1) / 2;
  // A chroma sample between the two chroma rows, times 4 (exact: integers below 2^19).
  auto between = [&a](const uint8_t* const rows[2], int32_t i) {
    return a.rowWeight[0] * static_cast<float>(load16(rows[0], i)) +
           a.rowWeight[1] * static_cast<float>(load16(rows[1], i));
  };
  auto luma = [&k](uint16_t y, float u16, float v16) {
    // The nesting order decides how the float sum rounds, so reordering the terms can change a
    // code that lies near a truncation step.
    return code(std::fma(k.lumaY, static_cast<float>(y),
                         std::fma(k.lumaU, u16, std::fma(k.lumaV, v16, k.lumaOffset))),
                k.maxCode);
  };
  for (int32_t i = first; i < end; ++i) {
    const int32_t before = i > 0 ? i - 1 : 0, after = i + 1 < chromaWidth ? i + 1 : i;
    const float u = between(a.u, i), uBefore = between(a.u, before), uAfter = between(a.u, after);
    const float v = between(a.v, i), vBefore = between(a.v, before), vAfter = between(a.v, after);
    const float uEven = k.evenNear * u + k.evenFar * uBefore;
    const float vEven = k.evenNear * v + k.evenFar * vBefore;
    store16(a.out, 2 * i, luma(load16(a.y, 2 * i), uEven, vEven));
    // With an odd width the last chroma column has only an even luma column: at width 5, i = 2
    // writes column 4 and stops.
    if (2 * i + 1 < a.width) {
      const float uOdd = k.oddNear * u + k.oddFar * uAfter;
      const float vOdd = k.oddNear * v + k.oddFar * vAfter;
      store16(a.out, 2 * i + 1, luma(load16(a.y, 2 * i + 1), uOdd, vOdd));
    }
  }
}

void lumaRow_C(const LumaRowArgs& a, const YuvCoefficients& k) {
  lumaColumns_C(a, k, 0, (a.width + 1) / 2);
}

// Chroma is converted sample by sample without resampling, so the output keeps the source's
// siting.
void chromaSamples_C(const ChromaRowArgs& a, const YuvCoefficients& k, int32_t first, int32_t end) {
  for (int32_t i = first; i < end; ++i) {
    const float u = static_cast<float>(load16(a.u, i)), v = static_cast<float>(load16(a.v, i));
    store16(a.uvOut, 2 * i, code(std::fma(k.cbU, u, std::fma(k.cbV, v, k.cbOffset)), k.maxCode));
    store16(a.uvOut, 2 * i + 1,
            code(std::fma(k.crU, u, std::fma(k.crV, v, k.crOffset)), k.maxCode));
  }
}

void chromaRow_C(const ChromaRowArgs& a, const YuvCoefficients& k) {
  chromaSamples_C(a, k, 0, a.n);
}

void rgbBlocks_C(const RgbRowArgs& a, const RgbCoefficients& k, int32_t first, int32_t end) {
  auto luma = [&k](float r, float g, float b) {
    return code(std::fma(k.lumaR, r, std::fma(k.lumaG, g, std::fma(k.lumaB, b, k.lumaOffset))),
                k.maxCode);
  };
  for (int32_t i = first; i < end; ++i) {
    // At an odd width the last block uses its single column twice, so the sum still holds four
    // values and the quarter in the coefficients stays right.
    const int32_t c0 = 2 * i, c1 = 2 * i + 1 < a.width ? 2 * i + 1 : 2 * i;
    float sum[3] = {0, 0, 0};
    for (int row = 0; row < 2; ++row) {
      const uint8_t* planes[3] = {a.r[row], a.g[row], a.b[row]};
      float at0[3], at1[3];
      for (int p = 0; p < 3; ++p) {
        at0[p] = static_cast<float>(load16(planes[p], c0));
        at1[p] = static_cast<float>(load16(planes[p], c1));
        sum[p] += at0[p] + at1[p];
      }
      // A null luma row marks the repeated last row of an odd height: it still counts towards the
      // chroma sum but has no luma to write.
      if (a.yOut[row] == nullptr) continue;
      store16(a.yOut[row], c0, luma(at0[0], at0[1], at0[2]));
      if (c1 != c0) store16(a.yOut[row], c1, luma(at1[0], at1[1], at1[2]));
    }
    store16(
        a.uvOut, 2 * i,
        code(std::fma(k.cbR, sum[0], std::fma(k.cbG, sum[1], std::fma(k.cbB, sum[2], k.cbOffset))),
             k.maxCode));
    store16(
        a.uvOut, 2 * i + 1,
        code(std::fma(k.crR, sum[0], std::fma(k.crG, sum[1], std::fma(k.crB, sum[2], k.crOffset))),
             k.maxCode));
  }
}

void rgbRows_C(const RgbRowArgs& a, const RgbCoefficients& k) {
  rgbBlocks_C(a, k, 0, (a.width + 1) / 2);
}

namespace {

constexpr ColourKernels kScalarColourKernels = {lumaRow_C, chromaRow_C, rgbRows_C};

constexpr const ColourKernels* kAvx2 = PEMO_AVX2_TABLE(kColourKernelsAvx2);
constexpr const ColourKernels* kNeon = PEMO_NEON_TABLE(kColourKernelsNeon);

}  // namespace

const ColourKernels& colourKernelsFor(SimdLevel level) {
  // The NEON and AVX2 tables are pointers of one type, so the compiler wouldn't notice if these
  // two arguments were swapped.
  return kernelTableFor(level, kScalarColourKernels, kNeon, kAvx2);
}

const ColourKernels& colourKernels() { return colourKernelsFor(activeSimdLevel()); }

void convertYuvFrame(const YuvPlanesIn& in, const YuvCoefficients& k, const PlanesOut& out) {
  convertYuvRows(in, k, out, 0, in.height);
}

// Input pointers address the whole frame, output pointers the first row of the band. Chroma
// neighbours are clamped at the frame's edges, so a band reads rows beyond itself and matches a
// whole-frame conversion.
void convertYuvRows(const YuvPlanesIn& in, const YuvCoefficients& k, const PlanesOut& out,
                    int32_t first, int32_t count) {
  const FpEnvironmentScope fpEnvironment;
  const ColourKernels& kernels = colourKernels();
  const int32_t chromaWidth = (in.width + 1) / 2, chromaHeight = (in.height + 1) / 2;
  // Covers every chroma row the band touches: first = 3 with count = 2 writes chroma rows 1 and 2,
  // so the output needs room for two. A pair of luma rows split between bands has its chroma row
  // written by both.
  const int32_t firstChroma = first / 2, endChroma = (first + count + 1) / 2;
  for (int32_t j = firstChroma; j < endChroma; ++j) {
    const ChromaRowArgs row{in.u + j * in.uStride, in.v + j * in.vStride,
                            out.uv + (j - firstChroma) * out.uvStride, chromaWidth};
    kernels.chromaRow(row, k);
  }
  for (int32_t r = first; r < first + count; ++r) {
    const int32_t j = r / 2, before = j > 0 ? j - 1 : 0;
    const int32_t after = j + 1 < chromaHeight ? j + 1 : j;
    const bool odd = (r & 1) != 0;
    // Rows A and B and their weights: A is the chroma row of this pair of luma rows.
    int32_t other = j;
    // By default the row's own chroma row carries the full weight of 4 and is also passed as the
    // second row with weight 0, so both pointers stay valid.
    float weightA = 4, weightB = 0;
    switch (k.row) {
      // Luma row 5 belongs to chroma row 2, whose centre lies at 4.5; the next centre is at 6.5,
      // three times as far away, hence 3 to 1.
      case ChromaRow::Centre: other = odd ? after : before, weightA = 3, weightB = 1; break;
      case ChromaRow::Top:
        if (odd) other = after, weightA = 2, weightB = 2;
        break;
      case ChromaRow::Bottom:
        if (!odd) other = before, weightA = 2, weightB = 2;
        break;
    }
    LumaRowArgs row{};
    row.y = in.y + r * in.yStride;
    row.u[0] = in.u + j * in.uStride;
    row.u[1] = in.u + other * in.uStride;
    row.v[0] = in.v + j * in.vStride;
    row.v[1] = in.v + other * in.vStride;
    row.rowWeight[0] = weightA;
    row.rowWeight[1] = weightB;
    row.out = out.y + (r - first) * out.yStride;
    row.width = in.width;
    kernels.lumaRow(row, k);
  }
}

void convertRgbFrame(const RgbPlanesIn& in, const RgbCoefficients& k, const PlanesOut& out) {
  const FpEnvironmentScope fpEnvironment;
  const ColourKernels& kernels = colourKernels();
  for (int32_t r = 0; r < in.height; r += 2) {
    // An odd height leaves the last row without a partner, so it is read twice for chroma and its
    // luma is written once.
    const int32_t second = r + 1 < in.height ? r + 1 : r;
    RgbRowArgs row{};
    for (int n = 0; n < 2; ++n) {
      const ptrdiff_t at = (n == 0 ? r : second) * in.stride;
      row.r[n] = in.r + at;
      row.g[n] = in.g + at;
      row.b[n] = in.b + at;
    }
    row.yOut[0] = out.y + r * out.yStride;
    row.yOut[1] = second != r ? out.y + second * out.yStride : nullptr;
    row.uvOut = out.uv + (r / 2) * out.uvStride;
    row.width = in.width;
    kernels.rgbRows(row, k);
  }
}

}  // namespace deraw
