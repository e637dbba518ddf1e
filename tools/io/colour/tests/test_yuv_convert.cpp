// The colour conversion of media input: every fast form against the scalar rule (random rows of
// every width up to past a few steps, every matrix, range, siting, row weights and depth, samples
// at odd addresses, every row ending right before unmapped memory, canaries around the outputs),
// and whole frames against a double-precision transcription of the rule written from its
// definition (positions, bilinear weights and matrix inverse worked out geometrically here, not
// taken from the code), plus values worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "simd_harness.h"
#include "yuv_convert.h"

namespace deraw {
namespace {

// Tests the conversion at two levels. The row tests feed random samples to the kernels of each
// runnable SIMD level and compare the bytes with those of the scalar kernel, which has to run
// first because its output is the reference. The frame tests convert whole pictures, or strips of
// them, and measure each output code against exactYuv or a formula in the test, which give
// unrounded values. Random data comes from a generator seeded per test from testSeed, so the order
// of the draws is part of what makes a failure repeatable.
std::vector<int32_t> widths() {
  std::vector<int32_t> w;
  // Consecutive widths give a vector loop every leftover length after zero, one or more full
  // steps.
  for (int32_t k = 1; k <= 72; ++k) w.push_back(k);
  // Longer rows at and around multiples of 32, and one long odd row.
  for (int32_t k : {95, 96, 97, 127, 128, 129, 255, 1001}) w.push_back(k);
  return w;
}

const YuvMatrix kMatrices[] = {YuvMatrix::Bt601, YuvMatrix::Bt709, YuvMatrix::Fcc,
                               YuvMatrix::Smpte240m, YuvMatrix::Bt2020Ncl};
const ChromaColumn kColumns[] = {ChromaColumn::Left, ChromaColumn::Centre, ChromaColumn::Right};
// Indexed by the enum's value, so the names must stay in the order in which YuvMatrix declares its
// members.
const char* matrixName(YuvMatrix m) {
  static const char* const names[] = {"bt601", "bt709", "fcc", "smpte240m", "bt2020ncl"};
  return names[static_cast<int>(m)];
}

// Returns bytes, two per sample, rather than 16-bit words, so that a row can later be placed at an
// odd address. The mask limits the codes: 0x3FF gives 0 to 1023.
std::vector<uint8_t> randomSamples(size_t n, uint32_t mask, std::mt19937& rng) {
  std::vector<uint8_t> bytes(2 * n);
  for (size_t i = 0; i < n; ++i) putU16(&bytes[2 * i], static_cast<uint16_t>(rng() & mask));
  return bytes;
}

// Inputs copied to the end of guard-page blocks (or, with skew, into canary buffers at an odd
// address); outputs likewise, pre-filled with canaries.
class Placed {
 public:
  // With skew 0 the bytes end exactly where the guard page starts, so an access one byte past them
  // faults at once, reads included. That layout fixes the end and not the start, so a margin of
  // canaries in front catches writes before the buffer. With any other skew a CanaryBuffer holds
  // the bytes.
  Placed(const std::vector<uint8_t>& bytes, size_t skew) : skew_(skew), size_(bytes.size()) {
    if (skew == 0) {
      // The block holds the margin and then the data. tail(n) is the address n bytes before the
      // block's end, so the margin starts at tail(size_ + kMargin) and the data at tail(size_).
      block_.reset(new GuardPageBlock(bytes.size() + CanaryBuffer::kMargin));
      std::memset(block_->tail(size_ + CanaryBuffer::kMargin), kCanary, CanaryBuffer::kMargin);
      data_ = block_->tail(size_);
    } else {
      canary_.reset(new CanaryBuffer(bytes.size(), skew));
      data_ = canary_->data();
    }
    // Copying zero bytes is skipped because an empty vector's data() may be null, which memcpy
    // does not allow.
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
  }
  uint8_t* data() const { return data_; }
  // A copy, so a result can be kept as the reference after this object and its block are gone.
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(data_, data_ + size_); }
  // "" when nothing around the bytes changed.
  std::string overwrite() const {
    // The guard-page case below looks only in front of the data, since a write behind it would
    // already have faulted.
    if (canary_) return canary_->overwrite();
    const uint8_t* before = block_->tail(size_ + CanaryBuffer::kMargin);
    // Walks upwards from the lowest address, so the distance reported is that of the changed byte
    // farthest from the buffer.
    for (size_t k = 0; k < CanaryBuffer::kMargin; ++k)
      if (before[k] != kCanary)
        return "written " + std::to_string(CanaryBuffer::kMargin - k) + " bytes before the buffer";
    return "";
  }

 private:
  size_t skew_, size_;
  // Exactly one of the two is set, by the skew. data_ points into it, so pointers handed to a
  // kernel are good only while this object lives.
  std::unique_ptr<GuardPageBlock> block_;
  std::unique_ptr<CanaryBuffer> canary_;
  uint8_t* data_ = nullptr;
};

// One setting of the row kernels, crossed by the test with each width, level and skew.
struct RowCase {
  YuvMatrix matrix;
  YuvRange range;
  int32_t inputBits, outputBits;
  ChromaColumn column;
  // Weights of the two chroma rows a luma row lies between, in quarters: the pairs drawn in
  // rowCases add up to 4.
  float weightA, weightB;
  bool anyWord;  // samples anywhere in 0..65535, past the input depth
};

// Names the whole case in a failure message, so that it can be rebuilt without a debugger.
std::string describe(const RowCase& c, int32_t width, size_t skew, SimdLevel level) {
  return std::string(simdLevelName(level)) + " " + matrixName(c.matrix) +
         (c.range == YuvRange::Limited ? " limited " : " full ") + std::to_string(c.inputBits) +
         "->" + std::to_string(c.outputBits) +
         (c.column == ChromaColumn::Left    ? " left"
          : c.column == ChromaColumn::Right ? " right"
                                            : " centre") +
         " rows " + std::to_string(int(c.weightA)) + ":" + std::to_string(int(c.weightB)) +
         (c.anyWord ? " any word" : "") + " width " + std::to_string(width) + " skew " +
         std::to_string(skew);
}

// Draws 5 matrices x 2 ranges x 6 depths = 60 cases, with the other settings random, then repeats
// every third one right-sited, which makes 80.
std::vector<RowCase> rowCases(std::mt19937& rng) {
  std::vector<RowCase> cases;
  // The mixes that the vertical sitings lead to: 3:1 for centred chroma, 4:0 where a luma row lies
  // on a chroma row, and 2:2 where it lies halfway between two.
  const float weights[3][2] = {{3, 1}, {4, 0}, {2, 2}};
  for (YuvMatrix m : kMatrices)
    for (YuvRange r : {YuvRange::Limited, YuvRange::Full})
      for (int32_t bits : {8, 9, 10, 12, 14, 16}) {
        // About one case in three draws its output depth from 8 to 16; the others keep the
        // input's, where no change of depth is involved.
        const int32_t out = rng() % 3 == 0 ? 8 + static_cast<int32_t>(rng() % 9) : bits;
        const auto& w = weights[rng() % 3];
        cases.push_back({m, r, bits, out, rng() % 2 ? ChromaColumn::Left : ChromaColumn::Centre,
                         w[0], w[1], rng() % 5 == 0});
      }
  // Right-sited chroma (a left-sited picture mirrored) on the same kinds of rows.
  const size_t drawn = cases.size();
  // The bound was taken before the loop, as the loop itself appends to the vector.
  for (size_t i = 0; i < drawn; i += 3) {
    // Must be a copy: push_back may move the vector's storage and leave a reference dangling.
    RowCase c = cases[i];
    c.column = ChromaColumn::Right;
    cases.push_back(c);
  }
  return cases;
}

TEST(ColourKernels, LumaAndChromaRowsEqualTheScalarRule) {
  std::mt19937 rng(testSeed() + 1);
  for (const RowCase& c : rowCases(rng)) {
    // The vertical siting is fixed here because the row weights are handed to the kernel directly,
    // in rowWeight.
    const YuvCoefficients k = yuvCoefficients(c.matrix, c.range, c.inputBits, c.outputBits,
                                              {c.column, ChromaRow::Centre});
    // For 10 bits the mask is 1023. With anyWord it is 65535, which checks that the levels agree
    // on words above the input depth too.
    const uint32_t mask = c.anyWord ? 0xFFFFu : (1u << c.inputBits) - 1;
    for (int32_t width : widths()) {
      // Rounded up, since the last column of an odd width still has a chroma sample: 5 luma
      // samples go with 3 chroma samples.
      const int32_t cw = (width + 1) / 2;
      const auto y = randomSamples(size_t(width), mask, rng);
      const auto u0 = randomSamples(size_t(cw), mask, rng),
                 u1 = randomSamples(size_t(cw), mask, rng);
      const auto v0 = randomSamples(size_t(cw), mask, rng),
                 v1 = randomSamples(size_t(cw), mask, rng);
      // Declared outside the loop over levels, so the scalar rows outlive the pass that fills
      // them.
      std::vector<uint8_t> wantLuma, wantChroma;
      for (SimdLevel level : runnableLevels())
        for (size_t skew : {size_t{0}, size_t{1}}) {
          // Made anew for each run, so no kernel sees what another left behind, and each input row
          // has its own guard page or canaries.
          const Placed py(y, skew), pu0(u0, skew), pu1(u1, skew), pv0(v0, skew), pv1(v1, skew);
          const Placed out(std::vector<uint8_t>(2 * size_t(width), kCanary), skew);
          // Four bytes per chroma position: one 16-bit word each for the two components,
          // interleaved.
          const Placed uvOut(std::vector<uint8_t>(4 * size_t(cw), kCanary), skew);
          LumaRowArgs a{};
          a.y = py.data();
          a.u[0] = pu0.data(), a.u[1] = pu1.data(), a.v[0] = pv0.data(), a.v[1] = pv1.data();
          a.rowWeight[0] = c.weightA, a.rowWeight[1] = c.weightB;
          a.out = out.data();
          a.width = width;
          colourKernelsFor(level).lumaRow(a, k);
          const ChromaRowArgs ca{pu0.data(), pv0.data(), uvOut.data(), cw};
          colourKernelsFor(level).chromaRow(ca, k);
          const std::string what = describe(c, width, skew, level);
          // Checked before the values, so a stray write is reported as such and not as a wrong
          // sample.
          ASSERT_EQ(out.overwrite(), "") << "luma " << what;
          ASSERT_EQ(uvOut.overwrite(), "") << "chroma " << what;
          // The first run, scalar and unskewed, becomes the reference. The scalar kernel at an odd
          // address is then compared with it like any other. This relies on runnableLevels()
          // listing the scalar level first; otherwise the wanted rows would still be empty.
          if (level == SimdLevel::Scalar && skew == 0) {
            wantLuma = out.bytes();
            wantChroma = uvOut.bytes();
            continue;
          }
          ASSERT_TRUE(sameElements<uint16_t>("lumaRow", level, what, wantLuma.data(),
                                             out.bytes().data(), size_t(width)));
          ASSERT_TRUE(sameElements<uint16_t>("chromaRow", level, what, wantChroma.data(),
                                             uvOut.bytes().data(), 2 * size_t(cw)));
        }
    }
  }
}

// Two pixel rows go in and give two luma rows and one chroma row. The oneRow cases ask for the
// first luma row only, as for the last row of an odd height.
TEST(ColourKernels, RgbRowsEqualTheScalarRule) {
  std::mt19937 rng(testSeed() + 2);
  for (int32_t bits : {8, 10, 12, 16})
    for (int32_t outBits : {8, 10, 16})
      for (bool oneRow : {false, true})
        for (int32_t width : widths()) {
          const RgbCoefficients k = rgbCoefficients(bits, outBits);
          const uint32_t mask = (1u << bits) - 1;
          const int32_t cw = (width + 1) / 2;
          // Ordered r, g, b of row 0 and then r, g, b of row 1, so component c of row r is
          // planes[3 * r + c].
          std::vector<uint8_t> planes[6];
          for (auto& p : planes) p = randomSamples(size_t(width), mask, rng);
          std::vector<uint8_t> want[3];
          for (SimdLevel level : runnableLevels())
            for (size_t skew : {size_t{0}, size_t{1}}) {
              std::vector<std::unique_ptr<Placed>> in;
              // Held by pointer because a Placed owns its block through unique_ptr and can't be
              // copied.
              for (auto& p : planes) in.emplace_back(new Placed(p, skew));
              const Placed y0(std::vector<uint8_t>(2 * size_t(width), kCanary), skew);
              const Placed y1(std::vector<uint8_t>(2 * size_t(width), kCanary), skew);
              const Placed uv(std::vector<uint8_t>(4 * size_t(cw), kCanary), skew);
              RgbRowArgs a{};
              for (int r = 0; r < 2; ++r) {
                a.r[r] = in[size_t(3 * r)]->data();
                a.g[r] = in[size_t(3 * r + 1)]->data();
                a.b[r] = in[size_t(3 * r + 2)]->data();
              }
              a.yOut[0] = y0.data();
              // A null second output tells the kernel that there is one luma row. The buffer is
              // still made, so that the check below can show it was left alone.
              a.yOut[1] = oneRow ? nullptr : y1.data();
              a.uvOut = uv.data();
              a.width = width;
              colourKernelsFor(level).rgbRows(a, k);
              const std::string what = std::string(simdLevelName(level)) + " rgb " +
                                       std::to_string(bits) + "->" + std::to_string(outBits) +
                                       " width " + std::to_string(width) + " skew " +
                                       std::to_string(skew) + (oneRow ? " one row" : "");
              ASSERT_EQ(y0.overwrite(), "") << what;
              ASSERT_EQ(y1.overwrite(), "") << what;
              ASSERT_EQ(uv.overwrite(), "") << what;
              if (oneRow) {
                // Every byte must still be the fill value, as no kernel was given this buffer.
                for (uint8_t b : y1.bytes()) ASSERT_EQ(b, kCanary) << what << ": wrote row 1";
              }
              // In a oneRow case the second entry holds only canaries on both sides, so comparing
              // it is harmless and needs no special case.
              const std::vector<uint8_t> got[3] = {y0.bytes(), y1.bytes(), uv.bytes()};
              if (level == SimdLevel::Scalar && skew == 0) {
                for (int n = 0; n < 3; ++n) want[n] = got[n];
                continue;
              }
              for (int n = 0; n < 3; ++n)
                ASSERT_TRUE(sameElements<uint16_t>(n < 2 ? "rgbRows luma" : "rgbRows chroma", level,
                                                   what, want[n].data(), got[n].data(),
                                                   got[n].size() / 2));
            }
        }
}

// ---------------------------------------------------------------------------------------------
// The rule in double precision, from its definition.

struct Kr {
  double kr, kb;
};
// Gives the red and blue weights of luma; green is the remainder, so the three add up to 1 and
// white has luma 1.
Kr weightsOf(YuvMatrix m) {
  switch (m) {
    case YuvMatrix::Bt601: return {0.299, 0.114};
    case YuvMatrix::Bt709: return {0.2126, 0.0722};
    case YuvMatrix::Fcc: return {0.30, 0.11};
    case YuvMatrix::Smpte240m: return {0.212, 0.087};
    case YuvMatrix::Bt2020Ncl: return {0.2627, 0.0593};
  }
  // Follows a switch that returns for each of the five matrices; it gives the function a result
  // for any other value.
  return {0, 0};
}

using M3 = std::array<std::array<double, 3>, 3>;
// Builds the matrix from R'G'B' to Y, Cb, Cr, with luma in 0..1 and chroma in -0.5..0.5. Cb is (B
// - Y) / (2 (1 - kb)): for BT.601 pure blue gives (1 - 0.114) / 1.772 = 0.5, the top of its range.
M3 rgbToYcc(Kr w) {
  const double kg = 1 - w.kr - w.kb;
  M3 m{};
  m[0] = {w.kr, kg, w.kb};
  for (int j = 0; j < 3; ++j) {
    // Column j is the image of the j-th pure primary, so the formulas are applied to a unit
    // vector.
    const double unit[3] = {j == 0 ? 1.0 : 0.0, j == 1 ? 1.0 : 0.0, j == 2 ? 1.0 : 0.0};
    m[1][size_t(j)] = (unit[2] - m[0][size_t(j)]) / (2 * (1 - w.kb));
    m[2][size_t(j)] = (unit[0] - m[0][size_t(j)]) / (2 * (1 - w.kr));
  }
  return m;
}
// The matrix must not be singular, as the determinant is divided by without a test; the five
// matrices used here qualify.
M3 inverted(const M3& a) {  // by cofactors
  M3 c{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // Wrapping the indices gives each cofactor its sign without a factor of -1. For i = 0, j = 1
      // it is a12 a20 - a10 a22, already negated.
      const int i1 = (i + 1) % 3, i2 = (i + 2) % 3, j1 = (j + 1) % 3, j2 = (j + 2) % 3;
      // Stored transposed, [j][i], which makes this the adjugate; dividing it by the determinant
      // gives the inverse.
      c[size_t(j)][size_t(i)] = a[size_t(i1)][size_t(j1)] * a[size_t(i2)][size_t(j2)] -
                                a[size_t(i1)][size_t(j2)] * a[size_t(i2)][size_t(j1)];
    }
  double det = 0;
  // Expands along row 0, whose cofactors lie in column 0 after the transposition.
  for (int j = 0; j < 3; ++j) det += a[0][size_t(j)] * c[size_t(j)][0];
  for (auto& row : c)
    for (double& v : row) v /= det;
  return c;
}
// As applied to a column vector, b acts first and then a.
M3 product(const M3& a, const M3& b) {
  M3 p{};
  for (size_t i = 0; i < 3; ++i)
    for (size_t j = 0; j < 3; ++j)
      for (size_t n = 0; n < 3; ++n) p[i][j] += a[i][n] * b[n][j];
  return p;
}

// The chroma planes are half the size each way, rounded up: a 5 x 3 picture has 3 x 2 chroma
// samples. Packed means that a row's stride is its width.
struct Frame {
  int32_t width, height;
  std::vector<uint16_t> y, u, v;  // planes, packed
};

// These may lie outside the output range; measure() clamps them before comparing.
struct Exact {
  std::vector<double> y, cb, cr;  // output codes before rounding
};

// Bilinear sample at a fractional position. Positions outside the plane are pulled to its edge, so
// the border sample repeats: x = -0.25 reads column 0 alone, and x = 0.25 takes 0.75 of column 0
// and 0.25 of column 1.
double sampleAt(const std::vector<uint16_t>& plane, int32_t w, int32_t h, double x, double y) {
  x = std::clamp(x, 0.0, double(w - 1));
  y = std::clamp(y, 0.0, double(h - 1));
  const int32_t x0 = int32_t(std::floor(x)), y0 = int32_t(std::floor(y));
  // On the last column or row the second neighbour would lie outside the plane. Its weight is 0
  // there, but it is still read, so it has to be a valid index.
  const int32_t x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
  const double fx = x - x0, fy = y - y0;
  auto at = [&](int32_t xx, int32_t yy) {
    return double(plane[size_t(yy) * size_t(w) + size_t(xx)]);
  };
  return (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x1, y0)) +
         fy * ((1 - fx) * at(x0, y1) + fx * at(x1, y1));
}

// Normalises each code, takes it from the matrix m to full-range BT.601 and scales it to the
// output depth, leaving the result unrounded. Only the luma depends on the siting, because chroma
// is converted where it lies and not resampled.
Exact exactYuv(const Frame& f, YuvMatrix m, YuvRange r, int32_t bi, int32_t bo, ChromaSiting s) {
  // Read right to left: the inverse takes m's Y, Cb, Cr to R'G'B', and BT.601's matrix takes that
  // to the output.
  const M3 t = product(rgbToYcc(weightsOf(YuvMatrix::Bt601)), inverted(rgbToYcc(weightsOf(m))));
  // Limited-range levels are written for 8 bits and multiplied by k. At 10 bits k is 4, so black
  // is 64 and white is 64 + 876 = 940.
  const double k = std::pow(2.0, bi - 8), mi = std::pow(2.0, bi) - 1, mo = std::pow(2.0, bo) - 1;
  auto ny = [&](double v) { return r == YuvRange::Limited ? (v - 16 * k) / (219 * k) : v / mi; };
  // Centres chroma on 0: in limited range 240 at 8 bits becomes 112 / 224 = 0.5. In full range the
  // centre is 2^(bi-1), while the divisor stays the largest code.
  auto nc = [&](double v) {
    return r == YuvRange::Limited ? (v - 128 * k) / (224 * k) : (v - std::pow(2.0, bi - 1)) / mi;
  };
  const int32_t cw = (f.width + 1) / 2, ch = (f.height + 1) / 2;
  // Chroma sample (i, j) sits at luma position (2i + dx, 2j + dy).
  const double dx = s.column == ChromaColumn::Left ? 0 : s.column == ChromaColumn::Centre ? 0.5 : 1;
  const double dy = s.row == ChromaRow::Top ? 0 : s.row == ChromaRow::Centre ? 0.5 : 1;
  Exact e;
  for (int32_t yy = 0; yy < f.height; ++yy)
    for (int32_t xx = 0; xx < f.width; ++xx) {
      // Inverts the siting formula above to find where the luma sample falls on the chroma grid.
      // With left siting column 1 is at 0.5, halfway between two samples; with centred siting
      // column 0 is at -0.25 and is clamped to the edge.
      const double cx = (xx - dx) / 2, cy = (yy - dy) / 2;
      const double cb = nc(sampleAt(f.u, cw, ch, cx, cy)), cr = nc(sampleAt(f.v, cw, ch, cx, cy));
      const double y = ny(f.y[size_t(yy) * size_t(f.width) + size_t(xx)]);
      e.y.push_back((t[0][0] * y + t[0][1] * cb + t[0][2] * cr) * mo);
    }
  for (size_t i = 0; i < f.u.size(); ++i) {
    const double cb = nc(f.u[i]), cr = nc(f.v[i]);
    // Luma has no term here because t[1][0] and t[2][0] are 0: a grey has no chroma in either
    // matrix. The last term moves the centre from 0 to the middle code, 128 at 8 bits.
    e.cb.push_back((t[1][1] * cb + t[1][2] * cr) * mo + std::pow(2.0, bo - 1));
    e.cr.push_back((t[2][1] * cb + t[2][2] * cr) * mo + std::pow(2.0, bo - 1));
  }
  return e;
}

// The uv plane is interleaved, Cb first, with (width + 1) / 2 pairs to a row.
struct Converted {
  std::vector<uint16_t> y, uv;
};

// Runs the conversion under test on packed planes. The strides are in bytes, so an output chroma
// row is 4 * cw: two components of two bytes for each position.
Converted convertYuv(const Frame& f, const YuvCoefficients& k) {
  const int32_t cw = (f.width + 1) / 2, ch = (f.height + 1) / 2;
  Converted c;
  c.y.resize(size_t(f.width) * size_t(f.height));
  c.uv.resize(2 * size_t(cw) * size_t(ch));
  YuvPlanesIn in{reinterpret_cast<const uint8_t*>(f.y.data()),
                 reinterpret_cast<const uint8_t*>(f.u.data()),
                 reinterpret_cast<const uint8_t*>(f.v.data()),
                 2 * ptrdiff_t(f.width),
                 2 * ptrdiff_t(cw),
                 2 * ptrdiff_t(cw),
                 f.width,
                 f.height};
  const PlanesOut out{reinterpret_cast<uint8_t*>(c.y.data()),
                      reinterpret_cast<uint8_t*>(c.uv.data()), 2 * ptrdiff_t(f.width),
                      4 * ptrdiff_t(cw)};
  convertYuvFrame(in, k, out);
  return c;
}

// The largest distance in codes from the exact rule, and how many samples are not its rounding.
struct Distance {
  double largest = 0;
  size_t notRounded = 0, samples = 0;
};
void measure(Distance& d, double exact, uint16_t got, int32_t bo) {
  // The converter can only give codes of its depth, so the target is clamped as well: an exact
  // 266.9 at 8 bits counts as 255.
  const double clamped = std::clamp(exact, 0.0, std::pow(2.0, bo) - 1);
  d.largest = std::max(d.largest, std::fabs(got - clamped));
  // Rounds halves up. For an exact 97.81 a result of 98 is the rounding; 97 is still within one
  // code but is counted here. The tests limit both figures, so being off by a code can't become
  // the rule.
  d.notRounded += got != std::floor(clamped + 0.5);
  ++d.samples;
}

// A field that changes by a few codes per sample: gradients and slow waves, in the legal range.
Frame smoothField(int32_t w, int32_t h, int32_t bits, uint32_t phase) {
  Frame f{w, h, {}, {}, {}};
  // With the 8-bit levels below scaled by k, luma runs from 26 to 226 and chroma from 28 to 228,
  // inside the limited range of 16 to 235 and 16 to 240.
  const double k = std::pow(2.0, bits - 8);
  const int32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x)
      f.y.push_back(uint16_t(std::lround(k * (126 + 100 * std::sin(0.05 * x + 0.07 * y + phase)))));
  for (int32_t y = 0; y < ch; ++y)
    for (int32_t x = 0; x < cw; ++x) {
      f.u.push_back(uint16_t(std::lround(k * (128 + 100 * std::cos(0.09 * x - 0.04 * y + phase)))));
      f.v.push_back(uint16_t(std::lround(k * (128 + 100 * std::sin(0.03 * x + 0.11 * y - phase)))));
    }
  return f;
}

// Uses every code of the depth, including those outside the limited range, so the clamping at both
// ends is exercised as well.
Frame randomFrame(int32_t w, int32_t h, int32_t bits, std::mt19937& rng) {
  Frame f{w, h, {}, {}, {}};
  const uint32_t mask = (1u << bits) - 1;
  const size_t chroma = size_t((w + 1) / 2) * size_t((h + 1) / 2);
  for (size_t i = 0; i < size_t(w) * size_t(h); ++i) f.y.push_back(uint16_t(rng() & mask));
  for (size_t i = 0; i < chroma; ++i) {
    f.u.push_back(uint16_t(rng() & mask));
    f.v.push_back(uint16_t(rng() & mask));
  }
  return f;
}

// Runs 5 matrices x 2 ranges x 4 depths x 4 sitings x 2 kinds of picture, 320 frames for each SIMD
// level.
TEST(ColourConversion, FramesAreWithinOneCodeOfTheExactRule) {
  std::mt19937 rng(testSeed() + 3);
  const ChromaSiting sitings[] = {{ChromaColumn::Left, ChromaRow::Centre},
                                  {ChromaColumn::Centre, ChromaRow::Centre},
                                  {ChromaColumn::Left, ChromaRow::Top},
                                  {ChromaColumn::Left, ChromaRow::Bottom}};
  for (SimdLevel level : runnableLevels()) {
    // convertYuvFrame takes no level as an argument, so this object selects one for as long as it
    // is in scope.
    const LevelScope scope(level);
    for (YuvMatrix m : kMatrices)
      for (YuvRange r : {YuvRange::Limited, YuvRange::Full})
        for (int32_t bits : {8, 10, 12, 16})
          for (const ChromaSiting& s : sitings)
            for (bool smooth : {true, false}) {
              // Widths 37 to 76 and heights 5 to 16, both odd and even, so rounded-up chroma
              // planes and repeated edges come up.
              const int32_t w = 37 + int32_t(rng() % 40), h = 5 + int32_t(rng() % 12);
              // About a quarter of the frames draw an output depth from 8 to 16.
              const int32_t bo = rng() % 4 == 0 ? 8 + int32_t(rng() % 9) : bits;
              const Frame f =
                  smooth ? smoothField(w, h, bits, rng()) : randomFrame(w, h, bits, rng);
              const Converted got = convertYuv(f, yuvCoefficients(m, r, bits, bo, s));
              const Exact want = exactYuv(f, m, r, bits, bo, s);
              Distance d;
              for (size_t i = 0; i < got.y.size(); ++i) measure(d, want.y[i], got.y[i], bo);
              // The exact chroma is kept in two planes and the converted one interleaved, hence 2i
              // for Cb and 2i + 1 for Cr.
              for (size_t i = 0; i < want.cb.size(); ++i) {
                measure(d, want.cb[i], got.uv[2 * i], bo);
                measure(d, want.cr[i], got.uv[2 * i + 1], bo);
              }
              const std::string what = std::string(simdLevelName(level)) + " " + matrixName(m) +
                                       (r == YuvRange::Limited ? " limited " : " full ") +
                                       std::to_string(bits) + "->" + std::to_string(bo) + " " +
                                       std::to_string(w) + "x" + std::to_string(h) +
                                       (smooth ? " smooth" : " random");
              // Luma and chroma are judged together. The count allowed below is 1% plus 2, the 2
              // being for small frames: 37 x 5 has 185 + 114 = 299 samples, which allows 4.
              EXPECT_LE(d.largest, 1.0) << what;
              // Only values within a hair of a half may round the other way (0.2% of 16-bit
              // samples, fewer at lower depths).
              EXPECT_LE(d.notRounded, d.samples / 100 + 2) << what;
            }
  }
}

// Rows converted strip by strip (each strip a frame of its own rows) are the whole frame's rows:
// the chroma rows each luma row weighs come from the source, across the strips' edges.
TEST(ColourConversion, StripsOfRowsAreTheWholeFramesRows) {
  std::mt19937 rng(testSeed() + 7);
  struct Case {
    int32_t height, stripRows;
  };
  // The strip heights are all even, so each strip starts on a new chroma row. The cases cover a
  // single strip, a last strip of one row (65 by 64, 17 by 4) and many short ones (129 by 2).
  const Case cases[] = {{64, 64}, {65, 64}, {130, 64}, {129, 2}, {17, 4}, {18, 6}, {33, 16}};
  const ChromaSiting sitings[] = {{ChromaColumn::Left, ChromaRow::Centre},
                                  {ChromaColumn::Left, ChromaRow::Top},
                                  {ChromaColumn::Left, ChromaRow::Bottom}};
  for (const Case& c : cases)
    for (const ChromaSiting& s : sitings) {
      const int32_t w = 21 + int32_t(rng() % 20), cw = (w + 1) / 2;
      const Frame f = randomFrame(w, c.height, 10, rng);
      // One matrix, range and depth are enough here, as the subject is which source rows get used;
      // the sitings vary because they decide that.
      const YuvCoefficients k = yuvCoefficients(YuvMatrix::Bt709, YuvRange::Limited, 10, 10, s);
      const Converted whole = convertYuv(f, k);
      const YuvPlanesIn in{reinterpret_cast<const uint8_t*>(f.y.data()),
                           reinterpret_cast<const uint8_t*>(f.u.data()),
                           reinterpret_cast<const uint8_t*>(f.v.data()),
                           2 * ptrdiff_t(w),
                           2 * ptrdiff_t(cw),
                           2 * ptrdiff_t(cw),
                           w,
                           c.height};
      std::vector<uint16_t> y, uv;
      // Each strip gets output buffers of its own, while the input stays the whole frame.
      for (int32_t first = 0; first < c.height; first += c.stripRows) {
        // An odd number of rows can only occur in the last strip, whose lone luma row still yields
        // a chroma row: 65 rows in strips of 64 end with n = 1 and chroma = 1.
        const int32_t n = std::min(c.stripRows, c.height - first), chroma = (n + 1) / 2;
        // The strip's planes with a canary word after each, to catch a row written past them.
        std::vector<uint16_t> sy(size_t(w) * size_t(n) + 1, 0xA5A5),
            suv(2 * size_t(cw) * chroma + 1, 0xA5A5);
        const PlanesOut out{reinterpret_cast<uint8_t*>(sy.data()),
                            reinterpret_cast<uint8_t*>(suv.data()), 2 * ptrdiff_t(w),
                            4 * ptrdiff_t(cw)};
        // The row number first refers to the source; the output pointers are those of the strip's
        // own first row.
        convertYuvRows(in, k, out, first, n);
        ASSERT_EQ(sy.back(), 0xA5A5) << "luma past the strip at row " << first;
        ASSERT_EQ(suv.back(), 0xA5A5) << "chroma past the strip at row " << first;
        // Leaves out the canary word, so the joined strips line up with the whole frame.
        y.insert(y.end(), sy.begin(), sy.end() - 1);
        uv.insert(uv.end(), suv.begin(), suv.end() - 1);
      }
      const std::string what = std::to_string(w) + "x" + std::to_string(c.height) +
                               " in strips of " + std::to_string(c.stripRows) + ", chroma row " +
                               std::to_string(static_cast<int>(s.row));
      // Exact equality, not a tolerance: where a picture is cut must not change a single code.
      EXPECT_EQ(y, whole.y) << what;
      EXPECT_EQ(uv, whole.uv) << what;
    }
}

// Chroma co-sited with the odd columns: what left-sited chroma becomes when the picture is
// mirrored or turned upright.
TEST(ColourConversion, RightSitedFramesAreWithinOneCodeOfTheExactRule) {
  std::mt19937 rng(testSeed() + 7);
  for (SimdLevel level : runnableLevels()) {
    const LevelScope scope(level);
    for (YuvMatrix m : kMatrices)
      for (YuvRange r : {YuvRange::Limited, YuvRange::Full})
        for (int32_t bits : {8, 10, 16})
          for (ChromaRow row : {ChromaRow::Top, ChromaRow::Centre, ChromaRow::Bottom})
            for (bool smooth : {true, false}) {
              // Right siting puts chroma column 0 at luma column 1, so luma column 0 falls at -0.5
              // and takes the edge sample.
              const ChromaSiting s{ChromaColumn::Right, row};
              const int32_t w = 37 + int32_t(rng() % 40), h = 5 + int32_t(rng() % 12);
              const Frame f =
                  smooth ? smoothField(w, h, bits, rng()) : randomFrame(w, h, bits, rng);
              const Converted got = convertYuv(f, yuvCoefficients(m, r, bits, bits, s));
              const Exact want = exactYuv(f, m, r, bits, bits, s);
              Distance d;
              // Only luma is measured, since siting has no part in the chroma values, which the
              // test above already measures.
              for (size_t i = 0; i < got.y.size(); ++i) measure(d, want.y[i], got.y[i], bits);
              const std::string what = std::string(simdLevelName(level)) + " " + matrixName(m) +
                                       " " + std::to_string(bits) + " bits " + std::to_string(w) +
                                       "x" + std::to_string(h) + " row " +
                                       std::to_string(static_cast<int>(row));
              EXPECT_LE(d.largest, 1.0) << what;
              EXPECT_LE(d.notRounded, d.samples / 100 + 2) << what;
            }
  }
}

// BT.601 to BT.601 makes the matrix the identity, and equal full-range depths cancel the scaling,
// so every sample must come back unchanged. Chroma then adds nothing to luma, which is why the
// column siting must not matter either.
TEST(ColourConversion, Bt601FullRangeAtItsOwnDepthIsTheIdentity) {
  std::mt19937 rng(testSeed() + 4);
  for (int32_t bits = 8; bits <= 16; ++bits)
    for (ChromaColumn column : kColumns) {
      const Frame f = randomFrame(23, 7, bits, rng);
      const Converted got =
          convertYuv(f, yuvCoefficients(YuvMatrix::Bt601, YuvRange::Full, bits, bits, {column}));
      EXPECT_EQ(got.y, f.y) << bits << " bits";
      for (size_t i = 0; i < f.u.size(); ++i) {
        ASSERT_EQ(got.uv[2 * i], f.u[i]) << bits << " bits, chroma " << i;
        ASSERT_EQ(got.uv[2 * i + 1], f.v[i]) << bits << " bits, chroma " << i;
      }
    }
}

// Flat fields, worked out by hand from the definition.
TEST(ColourConversion, FlatFieldsGiveTheValuesWorkedOutByHand) {
  struct Case {
    YuvMatrix m;
    YuvRange r;
    int32_t bits;
    // Both are in the order Y, Cb, Cr.
    uint16_t in[3], out[3];
  };
  const Case cases[] = {
      // (Y - 16) * 255 / 219, (C - 128) * 255 / 224 + 128
      {YuvMatrix::Bt601, YuvRange::Limited, 8, {16, 128, 128}, {0, 128, 128}},
      {YuvMatrix::Bt601, YuvRange::Limited, 8, {235, 128, 128}, {255, 128, 128}},
      {YuvMatrix::Bt601, YuvRange::Limited, 8, {126, 128, 128}, {128, 128, 128}},  // 128.08
      {YuvMatrix::Bt601,
       YuvRange::Limited,
       8,
       {100, 200, 50},
       {98, 210, 39}},                                                      // 97.81 209.96 39.21
      {YuvMatrix::Bt601, YuvRange::Limited, 8, {10, 250, 3}, {0, 255, 0}},  // clamped
      // White and black of every matrix stay white and black: 1023 = (940 - 64) * 1023 / 876.
      {YuvMatrix::Bt709, YuvRange::Limited, 10, {940, 512, 512}, {1023, 512, 512}},
      {YuvMatrix::Bt2020Ncl, YuvRange::Limited, 10, {64, 512, 512}, {0, 512, 512}},
      {YuvMatrix::Smpte240m, YuvRange::Full, 16, {65535, 32768, 32768}, {65535, 32768, 32768}},
      // BT.709 limited 10-bit y 0.5, cb 0.25, cr -0.25, with T's rows to four places
      // [1, 0.1016, 0.1961], [0, 0.9899, -0.1107], [0, -0.0725, 0.9834]:
      // y' 0.47638 -> 487.33, cb' 0.27513 -> 793.46, cr' -0.26396 -> 241.97.
      {YuvMatrix::Bt709, YuvRange::Limited, 10, {502, 736, 288}, {487, 793, 242}},
  };
  for (const Case& c : cases) {
    // An odd size on purpose: 5 x 3 luma has 15 samples and 3 x 2 chroma has 6. In a flat field
    // interpolation returns the same value everywhere, so the default siting serves.
    Frame f{5, 3, {}, {}, {}};
    f.y.assign(15, c.in[0]);
    f.u.assign(6, c.in[1]);
    f.v.assign(6, c.in[2]);
    const Converted got = convertYuv(f, yuvCoefficients(c.m, c.r, c.bits, c.bits, {}));
    for (uint16_t y : got.y) ASSERT_EQ(y, c.out[0]) << matrixName(c.m) << " " << c.in[0];
    for (size_t i = 0; i < 6; ++i) {
      ASSERT_EQ(got.uv[2 * i], c.out[1]) << matrixName(c.m) << " " << c.in[1];
      ASSERT_EQ(got.uv[2 * i + 1], c.out[2]) << matrixName(c.m) << " " << c.in[2];
    }
  }
}

// BT.709's luma row of T, to the four places quoted for it: [1, 0.1016, 0.1961].
TEST(ColourConversion, Bt709LumaRowIsTheQuotedOne) {
  const YuvCoefficients k = yuvCoefficients(YuvMatrix::Bt709, YuvRange::Full, 16, 16, {});
  // lumaU = Mo * T01 / (16 * Mi) with Mo = Mi.
  EXPECT_NEAR(k.lumaY, 1.0, 1e-7);
  // The tolerance is half a unit in the fourth decimal place, the most that a value quoted to four
  // places can be off.
  EXPECT_NEAR(16 * k.lumaU, 0.1016, 5e-5);
  EXPECT_NEAR(16 * k.lumaV, 0.1961, 5e-5);
}

// Luma between chroma samples, by hand: a chroma step from Cb 0 to Cb 1020 (10-bit full, BT.709
// to BT.601 luma term 0.1016 * cb), Y 512, left siting: luma column 1 sits halfway.
TEST(ColourConversion, LumaTakesChromaAtItsOwnPosition) {
  // Four columns share two chroma samples and two rows share a single chroma row, so the step is
  // purely horizontal.
  Frame f{4, 2, {}, {}, {}};
  f.y.assign(8, 512);
  f.u = {0, 1020};
  // The middle code, which stands for Cr = 0, so that only the Cb term moves the luma.
  f.v = {512, 512};
  const YuvCoefficients k = yuvCoefficients(YuvMatrix::Bt709, YuvRange::Full, 10, 10, {});
  const Converted got = convertYuv(f, k);
  // Undoes the factor of 16 in the coefficient, leaving the matrix term itself.
  const double t01 = 16 * double(k.lumaU);
  // Columns 0..3 see cb at chroma positions 0, 0.5, 1, 1 (the last repeats the edge).
  const double cb[4] = {-512.0 / 1023, 0.5 * (-512.0 + 508) / 1023, 508.0 / 1023, 508.0 / 1023};
  for (int x = 0; x < 4; ++x) {
    const double want = std::floor(512 + t01 * cb[x] * 1023 + 0.5);
    EXPECT_EQ(got.y[size_t(x)], want) << "column " << x;
    // The second row has the same chroma on both sides, since the only chroma row repeats, so it
    // must equal the first.
    EXPECT_EQ(got.y[size_t(4 + x)], want) << "column " << x << ", row 1";
  }
}

// RGB pictures against the definition: BT.601 luma per pixel, chroma of the 2 x 2 mean.
TEST(ColourConversion, RgbFramesAreWithinOneCodeOfTheExactRule) {
  std::mt19937 rng(testSeed() + 5);
  const Kr w = weightsOf(YuvMatrix::Bt601);
  for (SimdLevel level : runnableLevels()) {
    const LevelScope scope(level);
    for (int32_t bits : {8, 10, 16})
      for (int32_t bo : {8, 10, 16}) {
        // Heights from 1 to 9 include a picture with a single row, where the 2 x 2 blocks have no
        // second row of their own.
        const int32_t width = 17 + int32_t(rng() % 40), height = 1 + int32_t(rng() % 9);
        const uint32_t mask = (1u << bits) - 1;
        std::vector<uint16_t> plane[3];
        for (auto& p : plane)
          for (int32_t i = 0; i < width * height; ++i) p.push_back(uint16_t(rng() & mask));
        const int32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
        Converted got;
        got.y.resize(size_t(width * height));
        got.uv.resize(2 * size_t(cw * ch));
        const RgbPlanesIn in{reinterpret_cast<const uint8_t*>(plane[0].data()),
                             reinterpret_cast<const uint8_t*>(plane[1].data()),
                             reinterpret_cast<const uint8_t*>(plane[2].data()),
                             2 * ptrdiff_t(width),
                             width,
                             height};
        // No siting is passed: each chroma sample is the mean of its own 2 x 2 block.
        convertRgbFrame(
            in, rgbCoefficients(bits, bo),
            {reinterpret_cast<uint8_t*>(got.y.data()), reinterpret_cast<uint8_t*>(got.uv.data()),
             2 * ptrdiff_t(width), 4 * ptrdiff_t(cw)});
        const double mi = std::pow(2.0, bits) - 1, mo = std::pow(2.0, bo) - 1;
        const double half = std::pow(2.0, bo - 1), kg = 1 - w.kr - w.kb;
        Distance d;
        // Reads a component as 0..1, repeating the last column and row past the edge. At width 17
        // the last chroma column averages column 16 with itself.
        auto at = [&](int p, int32_t x, int32_t y) {
          x = std::min(x, width - 1), y = std::min(y, height - 1);
          return plane[p][size_t(y * width + x)] / mi;
        };
        for (int32_t y = 0; y < height; ++y)
          for (int32_t x = 0; x < width; ++x)
            measure(d, (w.kr * at(0, x, y) + kg * at(1, x, y) + w.kb * at(2, x, y)) * mo,
                    got.y[size_t(y * width + x)], bo);
        for (int32_t j = 0; j < ch; ++j)
          for (int32_t i = 0; i < cw; ++i) {
            double mean[3];
            for (int p = 0; p < 3; ++p)
              mean[p] = (at(p, 2 * i, 2 * j) + at(p, 2 * i + 1, 2 * j) + at(p, 2 * i, 2 * j + 1) +
                         at(p, 2 * i + 1, 2 * j + 1)) /
                        4;
            // The matrix is linear, so the luma of the mean equals the mean of the four lumas, and
            // chroma can be formed from the averaged components.
            const double y = w.kr * mean[0] + kg * mean[1] + w.kb * mean[2];
            // Cb from B - Y and, below, Cr from R - Y, scaled to half the output range either side
            // of the middle code. Pure blue at 8 bits gives 0.5 * 255 + 128 = 255.5, which
            // measure() clamps to 255.
            measure(d, (mean[2] - y) / (2 * (1 - w.kb)) * mo + half,
                    got.uv[size_t(2 * (j * cw + i))], bo);
            measure(d, (mean[0] - y) / (2 * (1 - w.kr)) * mo + half,
                    got.uv[size_t(2 * (j * cw + i) + 1)], bo);
          }
        const std::string what = std::string(simdLevelName(level)) + " rgb " +
                                 std::to_string(bits) + "->" + std::to_string(bo);
        // The limits are those of the YUV frames. The smallest picture, 17 x 1, has 17 + 18 = 35
        // samples, so only the fixed allowance of 2 applies to it.
        EXPECT_LE(d.largest, 1.0) << what;
        EXPECT_LE(d.notRounded, d.samples / 100 + 2) << what;
      }
  }
}

}  // namespace
}  // namespace deraw
