// The tone points kernel against its scalar rule at every level this machine can run (every tail
// length, hostile scales and limits, canaries around every output, arrays that end right before
// unmapped memory), the tone tables across levels, and DeRawProcess end to end against the scalar
// level.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dsp/band_kernels.h"
#include "dsp/cpu.h"
#include "dsp/pipeline_kernels.h"
#include "pemodeRaw.h"
#include "pemodeRaw_stages.h"
#include "simd_harness.h"

namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();

// 16-bit samples that reach the limits: mostly within 0..maxValue, some anywhere, some extreme.
uint16_t sample(std::mt19937& rng, uint32_t maxValue) {
  switch (rng() % 8) {
    case 0: return static_cast<uint16_t>(rng());
    case 1: return 0;
    case 2: return static_cast<uint16_t>(maxValue);
    case 3: return 0xFFFF;
    default: return static_cast<uint16_t>(rng() % (maxValue + 1));
  }
}

// Chroma a multiple of 400, 1000, 2000 or 10000 away from the offset puts a coefficient's product
// within an ulp of an integer, where a fused and an unfused multiply-add truncate differently.
uint16_t chromaSample(std::mt19937& rng, uint32_t maxValue, int32_t offset) {
  if (rng() % 2 != 0) return sample(rng, maxValue);
  static const int32_t steps[4] = {400, 1000, 2000, 10000};
  const int32_t step = steps[rng() % 4], reach = 32767 / step;
  const int64_t v =
      int64_t{offset} + step * (static_cast<int64_t>(rng() % (2 * reach + 1)) - reach);
  return static_cast<uint16_t>(v < 0 ? 0 : (v > 65535 ? 65535 : v));
}

DeRawColorMatrix randomMatrix(std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-2.0f, 2.0f);
  DeRawColorMatrix m{};
  for (float& v : m.m) v = d(rng);
  return m;
}

// ---- Tone points and tables -----------------------------------------------------------------

// Every SIMD level that the build has forms for has its own form of each dispatched pipeline
// kernel, not the scalar rule.
TEST(SimdPipeline, EveryLevelHasItsOwnFormOfTheTonePointsAndBandKernels) {
  for (SimdLevel level : {SimdLevel::Neon, SimdLevel::Avx2}) {
    if (!simdLevelCompiled(level)) continue;
    EXPECT_NE(pipelineKernelsFor(level).tonePointsRow, &tonePointsRow_C) << simdLevelName(level);
    EXPECT_NE(bandKernelsFor(level).bandRows, &bandRows_C) << simdLevelName(level);
  }
}

TEST(SimdPipeline, TonePointsRowEqualsScalarRule) {
  std::mt19937 rng(testSeed() + 3);
  const std::vector<float> scales = {0.0f,  1.0f,   0.2498f, 1.0f / 3.0f, 31.97f, -1.0f,
                                     1e10f, 3e-39f, kNaNf,   kInff,       -kInff};
  const std::vector<int32_t> maxValues = {1023, 0, 1, 65535, 65536 + 5, INT32_MAX, -3};
  for (SimdLevel level : runnableLevels()) {
    LevelScope scope(level);
    const PipelineKernels& kernels = pipelineKernels();
    for (int32_t count : {0, 1, 7, 8, 9, 15, 16, 17, 23, 40, 1000}) {
      for (int32_t first : {0, 1, 5}) {
        const int32_t n = first + count;
        std::vector<int32_t> curve(static_cast<size_t>(n));
        for (auto& c : curve)
          c = (rng() % 3 == 0) ? static_cast<int32_t>(rng())
                               : static_cast<int32_t>(rng() % 2048) - 100;
        for (size_t t = 0; t < 12; ++t) {
          const float f = t < scales.size() ? scales[t] : static_cast<float>(rng() % 5000) / 97.0f;
          const float e = scales[rng() % scales.size()];
          const int32_t maxValue = maxValues[rng() % maxValues.size()];
          // The points before `first` must stay as they were: they are canaries too.
          CanaryBuffer wantP(2 * size_t(n), 0), wantQ(2 * size_t(n), 0);
          CanaryBuffer gotP(2 * size_t(n), 0), gotQ(2 * size_t(n), 0);
          auto u16 = [](CanaryBuffer& c) { return reinterpret_cast<uint16_t*>(c.data()); };
          tonePointsRow_C(curve.data(), u16(wantP), u16(wantQ), first, count, f, e, maxValue);
          kernels.tonePointsRow(curve.data(), u16(gotP), u16(gotQ), first, count, f, e, maxValue);
          const std::string what = "first " + std::to_string(first) + " count " +
                                   std::to_string(count) + " f " + std::to_string(f) + " e " +
                                   std::to_string(e) + " maxValue " + std::to_string(maxValue);
          ASSERT_TRUE(sameElements<uint16_t>("tonePointsRow positions", level, what, wantP.data(),
                                             gotP.data(), size_t(n)));
          ASSERT_TRUE(sameElements<uint16_t>("tonePointsRow outputs", level, what, wantQ.data(),
                                             gotQ.data(), size_t(n)));
          ASSERT_TRUE(canariesIntact("tonePointsRow positions", level, what, gotP));
          ASSERT_TRUE(canariesIntact("tonePointsRow outputs", level, what, gotQ));
          for (int32_t i = 0; i < first; ++i) ASSERT_EQ(u16(gotP)[i], kCanarySample) << what;
        }
      }
    }
  }
}

// Random curves through the whole builder: the tables are the same bytes at every level.
TEST(SimdPipeline, ToneTablesEqualAcrossLevels) {
  std::mt19937 rng(testSeed() + 4);
  for (int round = 0; round < 60; ++round) {
    const int32_t n = round < 50 ? 1 + static_cast<int32_t>(rng() % 70) : 1000 + round;
    std::vector<int32_t> curve(static_cast<size_t>(n));
    const bool rising = round % 3 != 0;
    int32_t v = static_cast<int32_t>(rng() % 50);
    for (auto& c : curve) {
      v += rising ? static_cast<int32_t>(rng() % 40) : static_cast<int32_t>(rng() % 81) - 40;
      c = v;
    }
    if (curve.back() <= 0) curve.back() = 1 + static_cast<int32_t>(rng() % 3000);
    std::vector<float> wantF(kToneEntries, -1.0f), wantI(kToneEntries, -1.0f);
    {
      LevelScope scope(SimdLevel::Scalar);
      ASSERT_EQ(buildToneTables(nullptr, n, curve.data(), wantF.data(), wantI.data(), kWorkMax), 0);
    }
    for (SimdLevel level : runnableLevels()) {
      LevelScope scope(level);
      std::vector<float> gotF(kToneEntries, -1.0f), gotI(kToneEntries, -1.0f);
      ASSERT_EQ(buildToneTables(nullptr, n, curve.data(), gotF.data(), gotI.data(), kWorkMax), 0);
      ASSERT_EQ(std::memcmp(gotF.data(), wantF.data(), kToneEntries * sizeof(float)), 0)
          << simdLevelName(level) << " round " << round << " (forward)";
      ASSERT_EQ(std::memcmp(gotI.data(), wantI.data(), kToneEntries * sizeof(float)), 0)
          << simdLevelName(level) << " round " << round << " (inverse)";
    }
  }
}

// ---- Arrays that end right before unmapped memory -------------------------------------------

TEST(SimdPipeline, TonePointsRowStopsAtTheEndOfItsArrays) {
  std::mt19937 rng(testSeed() + 5);
  for (SimdLevel level : runnableLevels()) {
    LevelScope scope(level);
    const PipelineKernels& kernels = pipelineKernels();
    for (int32_t width : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 67}) {
      SCOPED_TRACE(std::string(simdLevelName(level)) + " width " + std::to_string(width));
      GuardPageBlock curveBlock(4 * size_t(width)), pBlock(2 * size_t(width)),
          qBlock(2 * size_t(width));
      auto* curve = reinterpret_cast<int32_t*>(curveBlock.tail(4 * size_t(width)));
      for (int32_t i = 0; i < width; ++i) curve[i] = static_cast<int32_t>(rng() % 1024);
      kernels.tonePointsRow(curve, reinterpret_cast<uint16_t*>(pBlock.tail(2 * size_t(width))),
                            reinterpret_cast<uint16_t*>(qBlock.tail(2 * size_t(width))), 0, width,
                            31.0f, 1.0f, 1023);
    }
  }
}

// ---- DeRawProcess end to end ------------------------------------------------------------------

struct FrameCase {
  int32_t width, height;
  int32_t yGap, uvGap, outGap;  // bytes between rows beyond the samples (odd: odd addresses)
  bool negative;                // rows run backwards in memory
};

// A plane of `samples` 16-bit samples per row, `gap` bytes after each, rows backwards in memory
// when `negative`, between canary margins of 8 bytes (its start stays 2-aligned: odd gaps alone
// make odd row addresses).
StridedPlane plane(int32_t rows, int32_t samples, int32_t gap, bool negative) {
  PlaneLayout layout;
  layout.gapBytes = gap;
  layout.bottomUp = negative;
  layout.marginBefore = layout.marginAfter = 8;
  return StridedPlane(rows, samples, layout);
}

TEST(SimdPipeline, DeRawProcessEqualsScalarLevelByteForByte) {
  std::mt19937 rng(testSeed() + 6);
  const std::vector<FrameCase> cases = {
      {1, 1, 0, 0, 0, false},   {2, 2, 0, 0, 0, false},   {3, 5, 1, 3, 5, false},
      {9, 4, 0, 0, 0, true},    {17, 9, 6, 10, 4, false}, {64, 3, 3, 1, 7, true},
      {71, 33, 2, 0, 9, false}, {130, 7, 11, 5, 1, true}, {257, 6, 0, 2, 0, false},
  };
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const FrameCase& fc = cases[ci];
    for (int round = 0; round < 3; ++round) {
      const int32_t inputBits = 8 + static_cast<int32_t>(rng() % 9);
      const uint32_t maxValue = (1u << inputBits) - 1;
      const int32_t chromaRows = (fc.height + 1) / 2, chroma = (fc.width + 1) / 2 * 2;
      StridedPlane yPlane = plane(fc.height, fc.width, fc.yGap, fc.negative);
      StridedPlane uvPlane = plane(chromaRows, chroma, fc.uvGap, fc.negative);
      for (int32_t r = 0; r < fc.height; ++r)
        for (int32_t i = 0; i < fc.width; ++i) putU16(yPlane.at(r, i), sample(rng, maxValue));
      for (int32_t r = 0; r < chromaRows; ++r)
        for (int32_t i = 0; i < chroma; ++i)
          putU16(uvPlane.at(r, i),
                 chromaSample(rng, maxValue, int32_t((maxValue + 1) / 256 * 128)));

      const int32_t n = 2 + static_cast<int32_t>(rng() % 40);
      std::vector<int32_t> curve(static_cast<size_t>(n));
      int32_t v = 0;
      for (auto& c : curve) c = (v += static_cast<int32_t>(rng() % 60));
      curve.back() = v + 1;
      const DeRawColorMatrix m = randomMatrix(rng);
      std::uniform_real_distribution<float> g(0.3f, 3.0f);
      const float gains[5] = {round == 2 ? 2.0f : 1.0f, g(rng), g(rng), g(rng), g(rng)};

      std::vector<uint8_t> outputs[2];
      for (int pass = 0; pass < 2; ++pass) {
        StridedPlane out = plane(fc.height, fc.width, fc.outGap, fc.negative);
        DeRawYuvFrame yuv{};
        yuv.yPlane = reinterpret_cast<const uint16_t*>(yPlane.origin());
        yuv.uvPlane = reinterpret_cast<const uint16_t*>(uvPlane.origin());
        yuv.yStride = yPlane.stride();
        yuv.uvStride = uvPlane.stride();
        DeRawBayerFrame bayer{};
        bayer.width = fc.width;
        bayer.height = fc.height;
        bayer.rowStride = out.stride();
        bayer.pixels = reinterpret_cast<uint16_t*>(out.origin());
        bayer.bitDepth = 1 + static_cast<int32_t>((ci + 5 * round) % 16);
        bayer.bayerPattern = static_cast<int32_t>((ci + round) % 6) - 1;
        LevelScope scope(pass == 0 ? SimdLevel::Scalar : detectedSimdLevel());
        ASSERT_EQ(DeRawProcess(&yuv, &bayer, inputBits, curve.data(), n, &m, gains[0], gains[1],
                               gains[2], gains[3], gains[4]),
                  DERAW_OK);
        outputs[pass] = out.bytes();
      }
      ASSERT_EQ(outputs[0], outputs[1])
          << simdLevelName(detectedSimdLevel()) << " case " << ci << " round " << round;
    }
  }
}

// Planes and output that end right before unmapped memory, through the whole driver.
TEST(SimdPipeline, DeRawProcessStaysWithinPlanesThatEndAtUnmappedMemory) {
  std::mt19937 rng(testSeed() + 7);
  const int32_t curve[3] = {0, 800, 1023};
  const DeRawColorMatrix m = randomMatrix(rng);
  for (SimdLevel level : runnableLevels()) {
    LevelScope scope(level);
    for (int32_t width : {1, 7, 8, 9, 15, 16, 17, 33, 67}) {
      for (int32_t height : {1, 3, 4}) {
        SCOPED_TRACE(std::string(simdLevelName(level)) + " " + std::to_string(width) + "x" +
                     std::to_string(height));
        const int32_t chromaRows = (height + 1) / 2, chroma = (width + 1) / 2 * 2;
        GuardPageBlock yBlock(2 * size_t(width) * size_t(height));
        GuardPageBlock uvBlock(2 * size_t(chroma) * size_t(chromaRows));
        GuardPageBlock outBlock(2 * size_t(width) * size_t(height));
        uint8_t* y = yBlock.tail(2 * size_t(width) * size_t(height));
        uint8_t* uv = uvBlock.tail(2 * size_t(chroma) * size_t(chromaRows));
        for (int32_t i = 0; i < width * height; ++i) putU16(y + 2 * i, sample(rng, 1023));
        for (int32_t i = 0; i < chroma * chromaRows; ++i) putU16(uv + 2 * i, sample(rng, 1023));
        DeRawYuvFrame yuv{};
        yuv.yPlane = reinterpret_cast<const uint16_t*>(y);
        yuv.uvPlane = reinterpret_cast<const uint16_t*>(uv);
        yuv.yStride = 2 * width;
        yuv.uvStride = 2 * chroma;
        DeRawBayerFrame bayer{};
        bayer.width = width;
        bayer.height = height;
        bayer.rowStride = 2 * width;
        bayer.pixels =
            reinterpret_cast<uint16_t*>(outBlock.tail(2 * size_t(width) * size_t(height)));
        bayer.bitDepth = 10;
        bayer.bayerPattern = DERAW_PATTERN_BGGR;
        EXPECT_EQ(DeRawProcess(&yuv, &bayer, 10, curve, 3, &m, 1, 1, 1.9f, 1, 1.6f), DERAW_OK);
      }
    }
  }
}

}  // namespace
