// The band kernels (the whole pipeline over one band, integer first stage, float tone copy) at
// every level this machine runs, against the scalar rules stage by stage: random bands of every
// width up to past a few groups, one and two rows, every input depth 8..16 and output depth 1..16,
// full-range samples, chroma made only of the pairs whose G needs the double-precision rule,
// hostile gains, and every row and table ending right before unmapped memory.
#include <gtest/gtest.h>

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
#include "dsp/yuv_integer.h"
#include "pemodeRaw_stages.h"
#include "simd_harness.h"

namespace {

// The SIMD levels of runnableLevels() (the scalar form is the reference).
std::vector<SimdLevel> simdLevels() {
  std::vector<SimdLevel> levels = runnableLevels();
  levels.erase(levels.begin());
  return levels;
}

// An output row at the end of a guard-page block, after kBefore canary bytes that must stay.
constexpr size_t kBefore = 64;
struct OutputRow {
  explicit OutputRow(size_t bytes) : block(bytes + kBefore), bytes_(bytes) {
    std::memset(block.tail(bytes + kBefore), kCanary, bytes + kBefore);
  }
  uint8_t* data() const { return block.tail(bytes_); }
  bool untouchedBefore() const {
    const uint8_t* p = block.tail(bytes_ + kBefore);
    for (size_t k = 0; k < kBefore; ++k)
      if (p[k] != kCanary) return false;
    return true;
  }
  GuardPageBlock block;
  size_t bytes_;
};

// The dv of an exceptional pair for du, within dvLo..dvHi, near a random point; -1 if none.
int64_t exceptionalDv(int32_t du, int32_t dvLo, int32_t dvHi, std::mt19937& rng) {
  static const int64_t inverse = [] {
    for (int64_t k = 1; k < kGDivisor; ++k)
      if (k * kGCoefV % kGDivisor == 1) return k;
    return int64_t{0};
  }();
  const int64_t r =
      (-int64_t{kGCoefU} * du % kGDivisor + kGDivisor) % kGDivisor * inverse % kGDivisor;
  const int64_t first = dvLo + ((r - dvLo) % kGDivisor + kGDivisor) % kGDivisor;
  if (first > dvHi) return -1;
  const int64_t steps = (dvHi - first) / kGDivisor;
  int64_t dv = first + kGDivisor * static_cast<int64_t>(rng() % (steps + 1));
  if (!exceptionalG(du, static_cast<int32_t>(dv))) dv = first;  // (0, 0) is not exceptional
  return exceptionalG(du, static_cast<int32_t>(dv)) ? dv : -1;
}

DeRawColorMatrix randomMatrix(std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-1.5f, 2.5f);
  DeRawColorMatrix m{};
  for (float& v : m.m) v = d(rng);
  return m;
}

enum class Chroma { Random, Exceptional, Neutral };

struct BandCase {
  int32_t width, rows, inputBits, bitDepth, pattern;
  bool fullRange;  // samples anywhere in 0..65535, not only within the input depth
  Chroma chroma;
  float gains[5];
};

// Runs the band through the form of a level with every input, output and table ending at unmapped
// memory, and returns the output rows (and whether anything before them was written).
struct BandRun {
  std::vector<uint8_t> out[2];
  bool clean = true;
};

class BandFixture {
 public:
  BandFixture(const BandCase& c, std::mt19937& rng) : c_(c) {
    const int32_t chroma = (c.width + 1) / 2 * 2;
    const uint32_t mask = c.fullRange ? 0xFFFFu : (1u << c.inputBits) - 1;
    const int32_t maxValue = (1 << c.inputBits) - 1;
    params_.yuv = yuvToRgbParams(maxValue);
    params_.inputBits = inputBitsOf(maxValue);
    const int32_t offset = params_.yuv.chromaOffset;
    for (int r = 0; r < 2; ++r) {
      y_[r].resize(2 * size_t(c.width));
      for (int32_t i = 0; i < c.width; ++i) putU16(&y_[r][2 * size_t(i)], uint16_t(rng() & mask));
    }
    uv_.resize(2 * size_t(chroma));
    for (int32_t p = 0; p < chroma; p += 2) {
      auto u = static_cast<uint16_t>(rng() & mask), v = static_cast<uint16_t>(rng() & mask);
      if (c.chroma == Chroma::Neutral) {
        u = v = static_cast<uint16_t>(offset);
      } else if (c.chroma == Chroma::Exceptional) {
        for (int tries = 0; tries < 64; ++tries) {
          const int64_t dv = exceptionalDv(u - offset, -offset, int32_t(mask) - offset, rng);
          if (dv >= 0) {
            v = static_cast<uint16_t>(dv + offset);
            break;
          }
          u = static_cast<uint16_t>(rng() & mask);
        }
      }
      putU16(&uv_[2 * size_t(p)], u);
      putU16(&uv_[2 * size_t(p) + 2], v);
    }
    // A tone table of any 16-bit values (the float copy holds the same numbers).
    tone_.resize(kToneEntries);
    for (auto& t : tone_) t = static_cast<uint16_t>(rng() % 3 == 0 ? rng() & 0xFFFF : rng() % 1024);
    const DeRawColorMatrix m = randomMatrix(rng);
    const BayerParams bp = bayerParams(kWorkBits, c.bitDepth, c.pattern, &m, c.gains[0], c.gains[1],
                                       c.gains[2], c.gains[3], c.gains[4]);
    const int64_t bandStart = 2 * int64_t(rng() % 1000);
    params_.row[0] = bp.forRow(bandStart);
    params_.row[1] = c.rows == 2 ? bp.forRow(bandStart + 1) : params_.row[0];
  }

  BandRun run(SimdLevel level) {
    const size_t rowBytes = 2 * size_t(c_.width), uvBytes = uv_.size();
    GuardPageBlock yBlock[2] = {GuardPageBlock(rowBytes), GuardPageBlock(rowBytes)};
    GuardPageBlock uvBlock(uvBytes);
    OutputRow outRow[2] = {OutputRow(rowBytes), OutputRow(rowBytes)};
    GuardPageBlock toneBlock(2 * size_t(kToneEntries)), floatBlock(4 * size_t(kToneEntries));
    GuardPageBlock scratchBlock(6 * size_t(c_.width));
    BandRows band{};
    band.rows = c_.rows;
    band.width = c_.width;
    for (int r = 0; r < c_.rows; ++r) {
      std::memcpy(yBlock[r].tail(rowBytes), y_[r].data(), rowBytes);
      band.yRow[r] = yBlock[r].tail(rowBytes);
      band.outRow[r] = outRow[r].data();
    }
    std::memcpy(uvBlock.tail(uvBytes), uv_.data(), uvBytes);
    band.uvRow = uvBlock.tail(uvBytes);
    auto* tone = reinterpret_cast<uint16_t*>(toneBlock.tail(2 * size_t(kToneEntries)));
    auto* toneFloat = reinterpret_cast<float*>(floatBlock.tail(4 * size_t(kToneEntries)));
    for (int32_t k = 0; k < kToneEntries; ++k) {
      tone[k] = tone_[size_t(k)];
      toneFloat[k] = tone_[size_t(k)];
    }
    BandParams params = params_;
    params.tone = tone;
    params.toneFloat = toneFloat;
    params.integerForm = integerFormUsable(params, level);  // as the driver decides it
    bandKernelsFor(level).bandRows(
        band, params, reinterpret_cast<uint16_t*>(scratchBlock.tail(6 * size_t(c_.width))));
    BandRun result;
    for (int r = 0; r < c_.rows; ++r) {
      result.out[r].assign(band.outRow[r], band.outRow[r] + rowBytes);
      result.clean = result.clean && outRow[r].untouchedBefore();
    }
    return result;
  }

 private:
  BandCase c_;
  std::vector<uint8_t> y_[2], uv_;
  std::vector<uint16_t> tone_;
  BandParams params_{};
};

std::string describe(const BandCase& c, SimdLevel level) {
  static const char* const chroma[] = {"random", "exceptional", "neutral"};
  return std::string(simdLevelName(level)) + " width " + std::to_string(c.width) + " rows " +
         std::to_string(c.rows) + " in " + std::to_string(c.inputBits) + " out " +
         std::to_string(c.bitDepth) + " pattern " + std::to_string(c.pattern) +
         (c.fullRange ? " full-range" : "") + " chroma " + chroma[int(c.chroma)];
}

void expectSameAsScalar(const BandCase& c, std::mt19937& rng) {
  BandFixture fixture(c, rng);
  const BandRun want = fixture.run(SimdLevel::Scalar);
  for (SimdLevel level : simdLevels()) {
    const BandRun got = fixture.run(level);
    for (int r = 0; r < c.rows; ++r)
      ASSERT_EQ(got.out[r], want.out[r]) << describe(c, level) << " row " << r;
    ASSERT_TRUE(got.clean) << describe(c, level) << ": wrote before its output rows";
  }
}

std::vector<int32_t> widths() {
  std::vector<int32_t> w;
  for (int32_t k = 1; k <= 70; ++k) w.push_back(k);
  for (int32_t k : {95, 96, 97, 127, 128, 129, 255, 1001}) w.push_back(k);
  return w;
}

TEST(BandKernels, EqualTheScalarRulesAtEveryDepthWidthAndRowCount) {
  std::mt19937 rng(testSeed());
  int round = 0;
  for (int32_t inputBits = 8; inputBits <= 16; ++inputBits) {
    for (int32_t width : widths()) {
      ++round;
      BandCase c{width,
                 1 + round % 2,
                 inputBits,
                 1 + round % 16,
                 round % 6 - 1,
                 round % 3 == 0,
                 round % 5 == 0 ? Chroma::Exceptional
                                : (round % 17 == 0 ? Chroma::Neutral : Chroma::Random),
                 {1.0f, 1.0f, 1.9f, 1.0f, 1.6f}};
      if (round % 7 == 0) c.gains[0] = 2.0f;  // the divisor
      expectSameAsScalar(c, rng);
    }
  }
}

TEST(BandKernels, EqualTheScalarRulesForEveryOutputDepth) {
  std::mt19937 rng(testSeed() + 1);
  for (int32_t bitDepth = 1; bitDepth <= 16; ++bitDepth)
    for (int32_t inputBits : {8, 10, 12, 16})
      for (int32_t pattern = -1; pattern <= 4; ++pattern)
        expectSameAsScalar({37 + 16 * (bitDepth % 3),
                            2,
                            inputBits,
                            bitDepth,
                            pattern,
                            bitDepth % 2 == 0,
                            Chroma::Random,
                            {1.0f, 1.0f, 1.9f, 1.0f, 1.6f}},
                           rng);
}

// Rows made of nothing but the pairs where the integer G differs from the rule, at every depth,
// in range and full range: the exception path is the only thing between them and a wrong sample.
TEST(BandKernels, TakeTheRuleForEveryExceptionalChromaPair) {
  std::mt19937 rng(testSeed() + 2);
  for (int32_t inputBits = 8; inputBits <= 16; ++inputBits)
    for (bool fullRange : {false, true})
      for (int32_t width : {16, 33, 64, 250})
        for (int round = 0; round < 4; ++round)
          expectSameAsScalar({width,
                              2,
                              inputBits,
                              10 + round,
                              round,
                              fullRange,
                              Chroma::Exceptional,
                              {1.0f, 1.0f, 1.0f, 1.0f, 1.0f}},
                             rng);
}

TEST(BandKernels, EqualTheScalarRulesWithHostileGains) {
  std::mt19937 rng(testSeed() + 3);
  const float nan = std::numeric_limits<float>::quiet_NaN(),
              inf = std::numeric_limits<float>::infinity();
  const float cases[][5] = {{1, 1, 0, 1, 1},      {1, 1, -1.5f, 0.5f, 2}, {1, 1, nan, 1, 1},
                            {1, 1, inf, 1, -inf}, {3, 1e-30f, 1, 1, 1},   {1, 1e30f, 1, 1, 1},
                            {nan, 1, 1, 1, 1},    {1, -0.0f, 1, 1, 1},    {0.5f, 1, 1e-7f, 7, 1}};
  for (const auto& g : cases)
    for (int32_t inputBits : {8, 10, 16})
      expectSameAsScalar(
          {48, 2, inputBits, 12, 0, true, Chroma::Random, {g[0], g[1], g[2], g[3], g[4]}}, rng);
}

}  // namespace
