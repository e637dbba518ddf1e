// DeRawProcess end to end: results, refusals and their lines, exact extents, and a round trip
// through a forward model of the processing.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "capture.h"
#include "pipeline_support.h"
#include "qorBase/qor_mem_static.h"

namespace {

const std::vector<int32_t> kIdentityCurve = {0, 1023};

struct Call {
  int32_t inputBits = 10;
  std::vector<int32_t> curve = kIdentityCurve;
  DeRawColorMatrix matrix = identityMatrix();
  bool pointsGiven = false;  // else the curve's size
  int32_t curvePoints = 0;
  float gainDivisor = 1, gainFactor = 1, redGain = 1, greenGain = 1, blueGain = 1;

  int32_t points() const { return pointsGiven ? curvePoints : static_cast<int32_t>(curve.size()); }
  void givePoints(int32_t n) {
    pointsGiven = true;
    curvePoints = n;
  }
  int32_t run(const DeRawYuvFrame* yuv, const DeRawBayerFrame* bayer) const {
    return DeRawProcess(yuv, bayer, inputBits, curve.data(), points(), &matrix, gainDivisor,
                        gainFactor, redGain, greenGain, blueGain);
  }
};

class Pipeline : public ::testing::Test {
 protected:
  // The pool binding's one-time message belongs to no test.
  static void SetUpTestSuite() { getMemPoolLibrary(); }
};

const std::string kRefusedLine = pipelineLine(392, "ret=3");

TEST_F(Pipeline, FlatFrameAtTenAndTwelveBits) {
  for (int32_t bitDepth : {10, 12}) {
    Frame frame(2, 2);
    frame.y.fill(512);
    frame.uv.fill(512);
    frame.bayer.bitDepth = bitDepth;
    int32_t status = -1;
    const Captured c = captureOutput([&] { status = Call{}.run(&frame.yuv, &frame.bayer); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "");
    const uint16_t expected = bitDepth == 10 ? 512 : 2048;
    for (int r = 0; r < 2; ++r)
      for (int s = 0; s < 2; ++s) EXPECT_EQ(frame.out.get(r, s), expected) << bitDepth;
    frame.out.expectOnlySamplesWritten();
  }
}

// The colour triples of the conversion, seen through an identity curve, matrix and gains on an
// RGGB frame: R at (0, 0), G at (0, 1) and (1, 0), B at (1, 1).
TEST_F(Pipeline, ColourTriplesThroughTheMosaic) {
  struct Case {
    int32_t inputBits;
    uint16_t y, u, v;
    std::array<uint16_t, 3> rgb;
  };
  const Case cases[] = {
      {8, 200, 100, 150, {922, 774, 601}},        {10, 600, 700, 400, {442, 615, 934}},
      {10, 1023, 1023, 1023, {1023, 480, 1023}},  {16, 65535, 32768, 32768, {1023, 1023, 1023}},
      {16, 32768, 32768, 32768, {511, 511, 511}},
  };
  for (const Case& c : cases) {
    Frame frame(2, 2);
    frame.y.fill(c.y);
    frame.setChroma(0, 0, c.u, c.v);
    Call call;
    call.inputBits = c.inputBits;
    ASSERT_EQ(call.run(&frame.yuv, &frame.bayer), 0);
    EXPECT_EQ(frame.out.get(0, 0), c.rgb[0]) << c.inputBits << " bits, Y " << c.y;
    EXPECT_EQ(frame.out.get(0, 1), c.rgb[1]) << c.inputBits << " bits, Y " << c.y;
    EXPECT_EQ(frame.out.get(1, 0), c.rgb[1]) << c.inputBits << " bits, Y " << c.y;
    EXPECT_EQ(frame.out.get(1, 1), c.rgb[2]) << c.inputBits << " bits, Y " << c.y;
  }
}

// Neutral chroma, identity curve, matrix and gains: every output sample is its luma sample.
uint16_t lumaAt(int32_t row, int32_t col) {
  return static_cast<uint16_t>(100 + 37 * row + 11 * col);
}

void fillNeutral(Frame& frame, int32_t width, int32_t height) {
  for (int32_t r = 0; r < height; ++r)
    for (int32_t c = 0; c < width; ++c) frame.y.set(r, c, lumaAt(r, c));
  frame.uv.fill(512);
}

TEST_F(Pipeline, OddSizesGapsAndStridesOfEveryPlane) {
  struct Case {
    const char* name;
    PlaneLayout y, uv, out;
  };
  const Case cases[] = {
      {"packed", {}, {}, {}},
      {"row gaps", {4, false, false}, {8, false, false}, {6, false, false}},
      {"bottom-up", {0, true, false}, {2, true, false}, {4, true, false}},
      {"odd addresses, odd strides", {1, false, true}, {3, true, true}, {5, true, true}},
  };
  for (const Case& c : cases) {
    for (auto [width, height] :
         {std::pair{5, 3}, std::pair{1, 1}, std::pair{7, 4}, std::pair{2, 5}}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(width) + "x" +
                   std::to_string(height));
      Frame frame(width, height, c.y, c.uv, c.out);
      fillNeutral(frame, width, height);
      ASSERT_EQ(Call{}.run(&frame.yuv, &frame.bayer), 0);
      for (int32_t r = 0; r < height; ++r)
        for (int32_t s = 0; s < width; ++s)
          EXPECT_EQ(frame.out.get(r, s), lumaAt(r, s)) << r << "," << s;
      frame.out.expectOnlySamplesWritten();
    }
  }
}

// Tone-table entries that no rising step reaches are 0, not left-over memory: with the curve
// {100, 1023}, restored values 1 to 100 come out as 0.
TEST_F(Pipeline, UnreachedToneEntriesAreZero) {
  Frame frame(2, 2);
  frame.y.fill(50);
  frame.uv.fill(512);
  Call call;
  call.curve = {100, 1023};
  ASSERT_EQ(call.run(&frame.yuv, &frame.bayer), 0);
  for (int r = 0; r < 2; ++r)
    for (int s = 0; s < 2; ++s) EXPECT_EQ(frame.out.get(r, s), 0);
  frame.y.fill(150);  // inverse entry 150 is 1023 * 50 / 923 = 55.4
  ASSERT_EQ(call.run(&frame.yuv, &frame.bayer), 0);
  EXPECT_EQ(frame.out.get(0, 0), 55);
}

void expectRefused(const std::function<int32_t()>& body, Frame& frame, const std::string& name,
                   const std::string& before = "") {
  int32_t status = -1;
  const Captured c = captureOutput([&] { status = body(); });
  EXPECT_EQ(status, 3) << name;
  EXPECT_EQ(c.out, before + kRefusedLine) << name;
  EXPECT_EQ(c.err, logged(kRefusedLine)) << name;
  EXPECT_TRUE(frame.out.untouched()) << name;
}

TEST_F(Pipeline, RefusalsBeforeAnyStage) {
  struct Case {
    const char* name;
    std::function<void(Frame&, Call&)> spoil;
    bool nullYuv = false, nullBayer = false, nullCurve = false, nullMatrix = false;
  };
  const Case cases[] = {
      {"null yuvFrame", [](Frame&, Call&) {}, true},
      {"null bayerFrame", [](Frame&, Call&) {}, false, true},
      {"null curve", [](Frame&, Call&) {}, false, false, true},
      {"null colorMatrix", [](Frame&, Call&) {}, false, false, false, true},
      {"null yPlane", [](Frame& f, Call&) { f.yuv.yPlane = nullptr; }},
      {"null uvPlane", [](Frame& f, Call&) { f.yuv.uvPlane = nullptr; }},
      {"null pixels", [](Frame& f, Call&) { f.bayer.pixels = nullptr; }},
      {"0 curve points", [](Frame&, Call& c) { c.givePoints(0); }},
      {"-1 curve points", [](Frame&, Call& c) { c.givePoints(-1); }},
      {"inputBits 7", [](Frame&, Call& c) { c.inputBits = 7; }},
      {"inputBits 17", [](Frame&, Call& c) { c.inputBits = 17; }},
      {"bitDepth 0", [](Frame& f, Call&) { f.bayer.bitDepth = 0; }},
      {"bitDepth 17", [](Frame& f, Call&) { f.bayer.bitDepth = 17; }},
      {"last curve value 0",
       [](Frame&, Call& c) {
         c.curve = {0, 0};
       }},
      {"last curve value negative",
       [](Frame&, Call& c) {
         c.curve = {0, 500, -1};
       }},
  };
  for (const Case& k : cases) {
    Frame frame(2, 2);
    frame.y.fill(512);
    frame.uv.fill(512);
    Call call;
    k.spoil(frame, call);
    int32_t status = -1;
    const Captured c = captureOutput([&] {
      status = DeRawProcess(k.nullYuv ? nullptr : &frame.yuv, k.nullBayer ? nullptr : &frame.bayer,
                            call.inputBits, k.nullCurve ? nullptr : call.curve.data(),
                            call.points(), k.nullMatrix ? nullptr : &call.matrix, 1, 1, 1, 1, 1);
    });
    EXPECT_EQ(status, 3) << k.name;
    EXPECT_EQ(c.out, kRefusedLine) << k.name;
    EXPECT_EQ(c.err, logged(kRefusedLine)) << k.name;
    EXPECT_TRUE(frame.out.untouched()) << k.name;
  }
}

TEST_F(Pipeline, EmptyFrameIsRefusedAfterTheToneTables) {
  for (auto [width, height] : {std::pair{0, 2}, std::pair{2, 0}, std::pair{-3, 2}}) {
    Frame frame(2, 2);
    frame.bayer.width = width;
    frame.bayer.height = height;
    expectRefused([&] { return Call{}.run(&frame.yuv, &frame.bayer); }, frame,
                  std::to_string(width) + "x" + std::to_string(height));
  }
}

// A working image beyond the 32-bit byte range is refused like a failed allocation; the planes
// are never read.
TEST_F(Pipeline, FrameTooLargeForTheWorkingImage) {
  Frame frame(2, 2);
  frame.bayer.width = 20000;
  frame.bayer.height = 20000;  // 2.4e9 bytes of RGB
  expectRefused([&] { return Call{}.run(&frame.yuv, &frame.bayer); }, frame, "20000x20000",
                "././../../src/pemoMat/pemoMat 120: out of memory!\n");
}

// A plane of 16-bit samples, `gap` bytes after each row, that lies right against the fence
// after it or before it: any read or write past its first or last byte faults.
StridedPlane fencedPlane(int32_t rows, int32_t samples, int32_t gap, bool bottomUp,
                         bool fenceAfter) {
  PlaneLayout layout;
  layout.gapBytes = gap;
  layout.bottomUp = bottomUp;
  (fenceAfter ? layout.marginAfter : layout.marginBefore) = 0;
  return StridedPlane(rows, samples, layout);
}

TEST_F(Pipeline, PlanesEndingAtUnmappedMemory) {
  struct Case {
    const char* name;
    int32_t extraStride;  // bytes beyond the used ones in each stride
    bool bottomUp, fenceAfter;
  };
  const Case cases[] = {
      {"packed, fence after", 0, false, true},
      {"packed bottom-up, fence before", 0, true, false},
      {"odd strides, fence after", 1, false, true},
      {"odd strides bottom-up, fence after", 3, true, true},
      {"odd strides, fence before", 1, false, false},
  };
  const int32_t width = 5, height = 3, chromaRows = 2, pairs = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StridedPlane y = fencedPlane(height, width, c.extraStride, c.bottomUp, c.fenceAfter);
    StridedPlane uv = fencedPlane(chromaRows, 2 * pairs, c.extraStride, c.bottomUp, c.fenceAfter);
    StridedPlane out = fencedPlane(height, width, c.extraStride, c.bottomUp, c.fenceAfter);
    for (int32_t r = 0; r < height; ++r)
      for (int32_t s = 0; s < width; ++s) y.set(r, s, lumaAt(r, s));
    for (int32_t r = 0; r < chromaRows; ++r)
      for (int32_t s = 0; s < 2 * pairs; ++s) uv.set(r, s, 512);
    DeRawYuvFrame yuv{};
    yuv.yPlane = reinterpret_cast<const uint16_t*>(y.origin());
    yuv.uvPlane = reinterpret_cast<const uint16_t*>(uv.origin());
    yuv.yStride = y.stride();
    yuv.uvStride = uv.stride();
    DeRawBayerFrame bayer{};
    bayer.width = width;
    bayer.height = height;
    bayer.rowStride = out.stride();
    bayer.pixels = reinterpret_cast<uint16_t*>(out.origin());
    bayer.bitDepth = 10;
    ASSERT_EQ(Call{}.run(&yuv, &bayer), 0);
    for (int32_t r = 0; r < height; ++r)
      for (int32_t s = 0; s < width; ++s) EXPECT_EQ(out.get(r, s), lumaAt(r, s)) << r << "," << s;
  }
}

// The records may be exactly as long as their last field: place each at the end of a page.
TEST_F(Pipeline, RecordsEndingAtUnmappedMemory) {
  Frame frame(2, 2);
  frame.y.fill(512);
  frame.uv.fill(512);
  GuardedRegion yuvRegion(sizeof(DeRawYuvFrame)), bayerRegion(sizeof(DeRawBayerFrame)),
      matrixRegion(sizeof(DeRawColorMatrix));
  auto* yuv = reinterpret_cast<DeRawYuvFrame*>(yuvRegion.data());
  auto* bayer = reinterpret_cast<DeRawBayerFrame*>(bayerRegion.data());
  auto* matrix = reinterpret_cast<DeRawColorMatrix*>(matrixRegion.data());
  std::memcpy(yuv, &frame.yuv, sizeof *yuv);
  std::memcpy(bayer, &frame.bayer, sizeof *bayer);
  const DeRawColorMatrix identity = identityMatrix();
  std::memcpy(matrix, &identity, sizeof *matrix);
  ASSERT_EQ(DeRawProcess(yuv, bayer, 10, kIdentityCurve.data(), 2, matrix, 1, 1, 1, 1, 1), 0);
  EXPECT_EQ(frame.out.get(1, 1), 512);
}

// Forward model of the processing that the library undoes: camera colour -> gains -> colour
// matrix -> tone curve -> 16-bit YUV with the exact inverse of the conversion's coefficients.
// Flat 2 x 2 blocks make demosaicing and chroma subsampling exact, so the mosaic must come back
// within the error that the 10-bit working depth allows.
TEST_F(Pipeline, RoundTripOfAForwardProcessedMosaic) {
  const uint32_t seed = 20250903u;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  const std::vector<int32_t> curve = {0, 300, 550, 750, 900, 1023};
  // Where the tables place the points: P[i] = trunc(1024 / 5 * i), the top pinned to 1023.
  const double P[6] = {0, 204, 409, 614, 819, 1023};
  const double Q[6] = {0, 300, 550, 750, 900, 1023};
  const double steepestInverse = 204.0 / 123.0;

  const DeRawColorMatrix matrix = {{1.6f, -0.4f, -0.2f, -0.3f, 1.5f, -0.2f, 0.1f, -0.5f, 1.4f}};
  const float gainDivisor = 2, gainFactor = 1.5f, redGain = 2.4f, greenGain = 1.6f, blueGain = 3.0f;
  const double gain[3] = {2.4 / 2 * 1.5, 1.6 / 2 * 1.5, 3.0 / 2 * 1.5};

  // Inverse of the (float) matrix in double, for the error bound.
  double m[9];
  for (int i = 0; i < 9; ++i) m[i] = matrix.m[i];
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
  const double inv[9] = {(m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det,
                         (m[1] * m[5] - m[2] * m[4]) / det, (m[5] * m[6] - m[3] * m[8]) / det,
                         (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
                         (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det,
                         (m[0] * m[4] - m[1] * m[3]) / det};
  // A restored 10-bit value is off by at most: the 16-bit YUV rounding and truncation (under 0.05
  // at 10 bits) plus the 10-bit truncation, stretched by the steepest inverse step, plus the
  // table's own truncation. The matrix row and the gain carry that into the camera value, which
  // is truncated once more.
  const double restoredError = (1.0 + 0.05) * steepestInverse + 1.0 + 0.05;
  double tolerance[3];
  for (int k = 0; k < 3; ++k)
    tolerance[k] = (std::fabs(inv[3 * k]) + std::fabs(inv[3 * k + 1]) + std::fabs(inv[3 * k + 2])) *
                       restoredError / gain[k] +
                   1.0;

  auto tone = [&](double x) {
    for (int i = 0; i < 5; ++i)
      if (x <= P[i + 1]) return Q[i] + (x - P[i]) * (Q[i + 1] - Q[i]) / (P[i + 1] - P[i]);
    return Q[5];
  };
  const double a = 0.3455 / 1.779, b = 0.7169 / 1.4075, to16 = 65535.0 / 1023.0;

  const int32_t width = 16, height = 10;
  Frame frame(width, height);
  frame.bayer.bayerPattern = DERAW_PATTERN_BGGR;
  std::vector<std::array<int, 3>> camera;  // per block
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int32_t br = 0; br < height / 2; ++br) {
    for (int32_t bc = 0; bc < width / 2; ++bc) {
      for (;;) {
        std::array<int, 3> c;
        double w[3];
        for (int k = 0; k < 3; ++k) {
          c[k] = static_cast<int>(unit(rng) * (1023.0 / gain[k]));
          w[k] = c[k] * gain[k];
        }
        double rgb16[3];
        bool inside = true;
        for (int k = 0; k < 3; ++k) {
          const double p = m[3 * k] * w[0] + m[3 * k + 1] * w[1] + m[3 * k + 2] * w[2];
          inside = inside && p >= 2.0 && p <= 1021.0;
          rgb16[k] = tone(p) * to16;
        }
        if (!inside) continue;
        const double yv = (rgb16[1] + a * rgb16[2] + b * rgb16[0]) / (1.0 + a + b);
        const long y = std::lround(yv);
        const long u = std::lround((rgb16[2] - yv) / 1.779) + 32768;
        const long v = std::lround((rgb16[0] - yv) / 1.4075) + 32768;
        if (u < 0 || u > 65535 || v < 0 || v > 65535) continue;
        for (int r = 0; r < 2; ++r)
          for (int s = 0; s < 2; ++s) frame.y.set(2 * br + r, 2 * bc + s, static_cast<uint16_t>(y));
        frame.setChroma(br, bc, static_cast<uint16_t>(u), static_cast<uint16_t>(v));
        camera.push_back(c);
        break;
      }
    }
  }

  ASSERT_EQ(DeRawProcess(&frame.yuv, &frame.bayer, 16, curve.data(), 6, &matrix, gainDivisor,
                         gainFactor, redGain, greenGain, blueGain),
            0);
  // BGGR: blue at (0, 0), green at (0, 1) and (1, 0), red at (1, 1).
  const int site[2][2] = {{2, 1}, {1, 0}};
  for (int32_t r = 0; r < height; ++r)
    for (int32_t s = 0; s < width; ++s) {
      const int k = site[r & 1][s & 1];
      const int original = camera[(r / 2) * (width / 2) + s / 2][k];
      EXPECT_NEAR(frame.out.get(r, s), original, tolerance[k])
          << "colour " << k << " at " << r << "," << s;
    }
  frame.out.expectOnlySamplesWritten();
}

}  // namespace
