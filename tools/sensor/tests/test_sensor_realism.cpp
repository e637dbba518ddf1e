// The sensor stage against its rule: the generator's published answers, the Gaussian transform's
// accuracy, the pedestal's exact rounding, every vector form against the sample-by-sample
// reference, the noise statistics, and the same noise whatever the threads.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "philox.h"
#include "sensor_realism.h"
#include "simd_harness.h"

namespace {

using namespace deraw::sensor;

// A sample that no form wrote: every byte the harness's canary.
constexpr uint16_t kCanarySample = uint16_t{kCanary} * 0x0101u;

TEST(Philox, PublishedKnownAnswers) {
  struct Case {
    PhiloxCounter ctr;
    PhiloxKey key;
    PhiloxCounter want;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, {0, 0}, {0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}},
      {{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
       {0xffffffff, 0xffffffff},
       {0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}},
      {{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344},
       {0xa4093822, 0x299f31d0},
       {0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}},
  };
  for (const auto& c : cases) EXPECT_EQ(philox4x32(c.ctr, c.key), c.want);
}

// Word pairs where the radius's octave or fold, or the angle's quadrant or fold, changes.
void edgePairs(std::vector<uint32_t>& u1, std::vector<uint32_t>& u2) {
  std::vector<uint32_t> r{0u,          1u,          3u,          4u,          7u,
                          0xfffffffcu, 0xfffffffbu, 0xffffffffu, 0xb504f300u, 0xb504f400u};
  for (int k = 2; k < 32; ++k)
    for (uint32_t d : {0u, 4u, 8u, 0xfffffffcu}) r.push_back((uint32_t{1} << k) + d);
  std::vector<uint32_t> a{0u, 63u, 64u, 0xffffffffu};
  for (uint32_t q = 0; q < 4; ++q)
    for (uint32_t off : {0u, 64u, 0x1fffffc0u, 0x20000000u, 0x20000040u, 0x3fffffc0u, 0x3fffffffu,
                         0x1fffffffu, 0x2000003fu, 0x2000007fu})  // the fold's edge, low bits set
      a.push_back((q << 30) + off);
  for (uint32_t x : r)
    for (uint32_t y : a) {
      u1.push_back(x);
      u2.push_back(y);
    }
  std::mt19937 rng(testSeed() + 1224);
  for (int i = 0; i < 200000; ++i) {
    u1.push_back(rng());
    u2.push_back(rng());
  }
}

TEST(NormalTransform, VectorFormsEqualTheScalarRule) {
  std::vector<uint32_t> u1, u2;
  edgePairs(u1, u2);
  const size_t n = u1.size();
  std::vector<float> w0(n), w1(n), z0(n + 1), z1(n + 1);
  for (size_t i = 0; i < n; ++i) normalPairFromBits(u1[i], u2[i], w0[i], w1[i]);
  for (SimdLevel level : runnableLevels()) {
    const LevelScope scope(level);
    SCOPED_TRACE(simdLevelName(level));
    for (size_t count : {n, size_t{13}, size_t{7}}) {
      std::fill(z0.begin(), z0.end(), -1234.0f);
      std::fill(z1.begin(), z1.end(), -1234.0f);
      normalPairsArray(u1.data(), u2.data(), z0.data(), z1.data(), count);
      for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(std::signbit(z0[i]), std::signbit(w0[i])) << "u1 " << u1[i] << " u2 " << u2[i];
        ASSERT_EQ(z0[i], w0[i]) << "u1 " << u1[i] << " u2 " << u2[i];
        ASSERT_EQ(z1[i], w1[i]) << "u1 " << u1[i] << " u2 " << u2[i];
      }
      EXPECT_EQ(z0[count], -1234.0f) << "wrote past the end";
      EXPECT_EQ(z1[count], -1234.0f) << "wrote past the end";
    }
  }
}

TEST(NormalTransform, IsBoxMullerToSinglePrecision) {
  // Against the same transform in double with the C library: radius sqrt(-2 ln u), angle 2 pi
  // times the top 26 bits of u2.
  std::vector<uint32_t> u1, u2;
  edgePairs(u1, u2);
  double worst = 0;
  for (size_t i = 0; i < u1.size(); ++i) {
    float z0, z1;
    normalPairFromBits(u1[i], u2[i], z0, z1);
    const double u = std::ldexp(static_cast<double>(static_cast<float>((u1[i] >> 2) + 1)), -30);
    const double r = std::sqrt(-2.0 * std::log(u));
    const double theta = 2.0 * M_PI * std::ldexp(static_cast<double>(u2[i] >> 6), -26);
    worst =
        std::max({worst, std::fabs(z0 - r * std::cos(theta)), std::fabs(z1 - r * std::sin(theta))});
    ASSERT_LE(r, 6.45);
  }
  EXPECT_LT(worst, 2e-6);
  float z0, z1;
  normalPairFromBits(0, 0, z0, z1);  // the smallest u: the largest radius, at angle 0
  EXPECT_NEAR(z0, std::sqrt(60.0 * std::log(2.0)), 1e-5);
  EXPECT_EQ(z1, 0.0f);
}

TEST(NormalTransform, DrawsFollowTheNormalDistribution) {
  // 2^20 draws: the fraction below each t within 5 standard errors of Phi(t).
  const size_t n = size_t{1} << 19;
  std::vector<uint32_t> u1(n), u2(n);
  std::mt19937 rng(testSeed() + 4);
  for (size_t i = 0; i < n; ++i) u1[i] = rng(), u2[i] = rng();
  std::vector<float> z(2 * n);
  normalPairsArray(u1.data(), u2.data(), z.data(), z.data() + n, n);
  for (double t : {-4.0, -3.0, -2.0, -1.0, -0.5, 0.0, 0.5, 1.0, 2.0, 3.0, 4.0}) {
    const double p = 0.5 * std::erfc(-t / std::sqrt(2.0));
    const double below =
        static_cast<double>(std::count_if(z.begin(), z.end(), [t](float v) { return v < t; })) /
        z.size();
    EXPECT_NEAR(below, p, 5 * std::sqrt(p * (1 - p) / z.size()) + 1e-7) << "t = " << t;
  }
}

TEST(Pedestal, ExactRoundingOfTheLevelMap) {
  // black + v (W - black) / W, nearest integer: worked out by hand.
  struct Case {
    int32_t bitDepth, black;
    uint16_t v, want;
  };
  const Case cases[] = {
      {10, 64, 0, 64},          {10, 64, 1023, 1023}, {10, 64, 1, 65},  // 64.937
      {10, 64, 512, 544},                                               // 543.968
      {10, 64, 2000, 1023},      // above white: taken as white
      {12, 256, 2048, 2176},     // 2175.969
      {12, 256, 3, 259},         // 258.812
      {16, 4096, 32768, 34816},  // 34815.969
      {16, 4096, 1, 4097},       // 4096.9375
      {8, 16, 8, 23},            // 23.498: below the half
      {8, 16, 9, 24},            // 24.435
      {8, 16, 255, 255},
  };
  for (const auto& c : cases) {
    SensorModel m;
    m.bitDepth = c.bitDepth;
    m.blackLevel = {c.black, c.black, c.black, c.black};
    uint16_t s[3] = {c.v, c.v, c.v};
    const SensorStage stage(m);
    stage.apply(s, 3, 1, 3, 0);
    uint16_t r[3] = {c.v, c.v, c.v};
    applyReference(m, r, 3, 1, 3, 0);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(s[i], c.want) << "depth " << c.bitDepth << " black " << c.black << " v " << c.v;
      EXPECT_EQ(r[i], c.want) << "reference, depth " << c.bitDepth << " black " << c.black << " v "
                              << c.v;
    }
  }
}

TEST(Pedestal, BlackLevelsGoToTheirColoursInEveryPattern) {
  // R 10, Gr 20, Gb 30, B 40 on a zero frame: each position shows its colour's black.
  const std::array<int32_t, 4> wantByPattern[4] = {
      {10, 20, 30, 40},  // RGGB
      {20, 10, 40, 30},  // GRBG
      {40, 30, 20, 10},  // BGGR
      {30, 40, 10, 20},  // GBRG
  };
  for (int32_t pattern = 0; pattern < 4; ++pattern) {
    SensorModel m;
    m.bitDepth = 12;
    m.bayerPattern = pattern;
    m.blackLevel = {10, 20, 30, 40};
    EXPECT_EQ(blackByPosition(m), wantByPattern[pattern]);
    uint16_t s[4] = {0, 0, 0, 0};
    SensorStage(m).apply(s, 2, 2, 2, 0);
    for (int p = 0; p < 4; ++p) EXPECT_EQ(s[p], wantByPattern[pattern][p]) << "pattern " << pattern;
    // Every colour shares the range W - 40 that a DNG reader divides by (black subtracted, then
    // scaled by 1 / (WhiteLevel - the largest black)): white and mid-grey read back alike at every
    // position, with or without noise's table-free path.
    for (double shot : {0.0, 1e-12}) {
      m.shotNoise = shot;
      uint16_t w[8] = {4095, 4095, 4095, 4095, 2048, 2048, 2048, 2048};
      SensorStage(m).apply(w, 2, 4, 2, 0);
      for (int p = 0; p < 4; ++p) {
        EXPECT_EQ(w[p] - wantByPattern[pattern][p], 4095 - 40)
            << "pattern " << pattern << " shot " << shot;
        EXPECT_EQ(w[4 + p] - wantByPattern[pattern][p], 2028)
            << "pattern " << pattern << " shot " << shot;  // 2027.995
      }
    }
    m.shotNoise = 0.0;
    const DngSensorTags tags = dngSensorTags(m);
    EXPECT_EQ(tags.blackLevelRepeatDim, (std::array<uint16_t, 2>{2, 2}));
    ASSERT_EQ(tags.blackLevel.size(), 4u);
    for (int p = 0; p < 4; ++p) EXPECT_EQ(tags.blackLevel[p], wantByPattern[pattern][p]);
  }
}

TEST(DngTags, OneBlackLevelAndTheNoiseProfile) {
  SensorModel m;
  m.bitDepth = 14;
  m.blackLevel = {512, 512, 512, 512};
  DngSensorTags tags = dngSensorTags(m);
  EXPECT_EQ(tags.blackLevelRepeatDim, (std::array<uint16_t, 2>{1, 1}));
  EXPECT_EQ(tags.blackLevel, std::vector<float>{512.0f});
  EXPECT_EQ(tags.whiteLevel, 16383u);
  EXPECT_TRUE(tags.noiseProfile.empty());
  m.shotNoise = 1.5e-3;
  m.readNoise = 2e-6;
  tags = dngSensorTags(m);
  EXPECT_EQ(tags.noiseProfile, (std::vector<double>{1.5e-3, 2e-6, 1.5e-3, 2e-6, 1.5e-3, 2e-6}));
}

TEST(Model, RefusesWhatItCannotApply) {
  struct Case {
    int32_t bitDepth, black;
    double shot, read;
    bool ok;
  };
  const Case cases[] = {
      {12, 0, 0, 0, true},         {12, 4094, 0, 0, true},   {12, 4095, 0, 0, false},
      {12, -1, 0, 0, false},       {0, 0, 0, 0, false},      {17, 0, 0, 0, false},
      {16, 0, 1.0, 1.0, true},     {10, 0, -1e-9, 0, false}, {10, 0, 0, NAN, false},
      {10, 0, INFINITY, 0, false}, {10, 0, 1.5, 0, false},
  };
  for (const auto& c : cases) {
    SensorModel m;
    m.bitDepth = c.bitDepth;
    m.blackLevel = {0, c.black, 0, 0};
    m.shotNoise = c.shot;
    m.readNoise = c.read;
    EXPECT_EQ(validateModel(m).empty(), c.ok)
        << c.bitDepth << " " << c.black << " " << c.shot << " " << c.read;
    if (!c.ok) {
      EXPECT_THROW(SensorStage{m}, std::invalid_argument);
    }
  }
}

TEST(Model, IsoMapping) {
  const NoiseLevel a = noiseForIso(100), b = noiseForIso(1600);
  EXPECT_DOUBLE_EQ(a.shot, 1e-4);
  EXPECT_DOUBLE_EQ(a.read, 1e-8);
  EXPECT_DOUBLE_EQ(b.shot, 1.6e-3);
  EXPECT_DOUBLE_EQ(b.read, 2.56e-6);
}

// A frame with gaps between rows, in a canary buffer: the gaps hold canaries too, and every form
// must leave them as the reference does.
struct Frame {
  int32_t width, height;
  ptrdiff_t stride;
  CanaryBuffer buffer;
  Frame(int32_t w, int32_t h, ptrdiff_t s)
      : width(w), height(h), stride(s), buffer(static_cast<size_t>(s * h) * 2, 0) {}
  uint16_t* samples() { return reinterpret_cast<uint16_t*>(buffer.data()); }
  size_t count() const { return static_cast<size_t>(stride * height); }
  uint16_t at(size_t i) const { return getU16(buffer.data() + 2 * i); }
};

TEST(NoiseStage, EveryFormEqualsTheReference) {
  std::mt19937 rng(testSeed() + 16);
  const int32_t depths[] = {8, 10, 12, 14, 16};
  int cases = 0;
  for (int32_t width : {1, 2, 3, 5, 7, 8, 9, 31, 32, 33, 40, 63, 64, 65, 97, 130, 1027}) {
    for (int rep = 0; rep < 4; ++rep, ++cases) {
      SensorModel m;
      m.bitDepth = depths[rng() % 5];
      const uint32_t white = whiteLevel(m.bitDepth);
      m.bayerPattern = static_cast<int32_t>(rng() % 4);
      for (auto& b : m.blackLevel) b = static_cast<int32_t>(rng() % (white / 8 + 1));
      if (rep == 0) m.blackLevel = {0, 0, 0, 0};
      // From barely any noise to noise that clips at both ends.
      const double scale = std::ldexp(1.0, -static_cast<int>(rng() % 20));
      m.shotNoise = scale * 0.05;
      m.readNoise = (rep == 2) ? 0.0 : scale * 1e-3;
      if (rep == 3)
        m.shotNoise = m.readNoise = 1.0;  // the most the model takes: t far past +-65536
      m.seed = (uint64_t{rng()} << 32) | rng();
      const uint64_t frame = (rep == 1) ? (uint64_t{rng()} << 32 | rng()) : rng() % 100;
      const int32_t height = 1 + static_cast<int32_t>(rng() % 9);
      const ptrdiff_t stride = width + static_cast<ptrdiff_t>(rng() % 5);
      Frame ref(width, height, stride);
      for (int32_t r = 0; r < height; ++r)
        for (int32_t c = 0; c < width; ++c)  // a few samples above white, as the clamp's test
          ref.samples()[r * stride + c] = static_cast<uint16_t>(rng() % (white + 1 + white / 16));
      Frame input = ref;
      applyReference(m, ref.samples(), width, height, stride, frame);
      const SensorStage stage(m);
      for (SimdLevel level : runnableLevels()) {
        const LevelScope scope(level);
        Frame got = input;
        stage.applyRows(got.samples(), width, height, stride, frame, 0, height);
        ASSERT_TRUE(
            canariesIntact("noiseRow", level, "width " + std::to_string(width), got.buffer));
        for (size_t i = 0; i < got.count(); ++i)
          ASSERT_EQ(got.at(i), ref.at(i))
              << simdLevelName(level) << ": width " << width << " height " << height << " stride "
              << stride << " depth " << m.bitDepth << " seed " << m.seed << " frame " << frame
              << " at element " << i << (ref.at(i) == kCanarySample ? " (outside the frame)" : "");
      }
    }
  }
  EXPECT_GT(cases, 40);
}

// Without noise the vector forms compute the pedestal in integers, not from the table: every level
// of every depth (with extreme black levels), then odd widths and strides for the tails.
TEST(Pedestal, EveryFormEqualsTheReference) {
  std::mt19937 rng(testSeed() + 17);
  const auto check = [&](const SensorModel& m, int32_t width, int32_t height, ptrdiff_t stride,
                         bool everyLevel) {
    const uint32_t white = whiteLevel(m.bitDepth);
    Frame ref(width, height, stride);
    for (int32_t r = 0; r < height; ++r)
      for (int32_t c = 0; c < width; ++c)
        ref.samples()[r * stride + c] = static_cast<uint16_t>(
            everyLevel ? std::min<int64_t>(c, 65535) : rng() % (white + 1 + white / 16));
    Frame input = ref;
    applyReference(m, ref.samples(), width, height, stride, 0);
    const SensorStage stage(m);
    for (SimdLevel level : runnableLevels()) {
      const LevelScope scope(level);
      Frame got = input;
      stage.applyRows(got.samples(), width, height, stride, 0, 0, height);
      ASSERT_TRUE(
          canariesIntact("pedestalRow", level, "width " + std::to_string(width), got.buffer));
      for (size_t i = 0; i < got.count(); ++i)
        ASSERT_EQ(got.at(i), ref.at(i))
            << simdLevelName(level) << ": width " << width << " height " << height << " stride "
            << stride << " depth " << m.bitDepth << " at element " << i
            << (ref.at(i) == kCanarySample ? " (outside the frame)" : "");
    }
  };
  for (int32_t depth = 1; depth <= 16; ++depth) {
    SensorModel m;
    m.bitDepth = depth;
    const int32_t white = static_cast<int32_t>(whiteLevel(depth));
    // Each row pairs two black levels: none, one, the largest and a random one.
    m.blackLevel = {white - 1, 0, std::min(1, white - 1), static_cast<int32_t>(rng() % white)};
    if (depth == 1) m.blackLevel = {0, 0, 0, 0};
    if (!hasPedestal(m)) continue;
    // Every level (and a few above white) in each column parity of both rows.
    check(m, white + 18, 2, white + 19, true);
  }
  for (int32_t width : {1, 2, 3, 7, 8, 9, 15, 16, 17, 23, 31, 33, 100}) {
    SensorModel m;
    m.bitDepth = 8 + static_cast<int32_t>(rng() % 9);
    const uint32_t white = whiteLevel(m.bitDepth);
    m.bayerPattern = static_cast<int32_t>(rng() % 4);
    for (auto& b : m.blackLevel) b = 1 + static_cast<int32_t>(rng() % (white - 1));
    check(m, width, 1 + static_cast<int32_t>(rng() % 5), width + static_cast<ptrdiff_t>(rng() % 5),
          false);
  }
}

TEST(NoiseStage, MeanAndVariancePerLevel) {
  // Flat frames, 2^18 samples each: the sample mean within 5 standard errors of mu, the variance
  // within 2% of R^2 (shot x + read) + 1/12 (the rounding's own). The standard error of a variance
  // estimate is sqrt(2 / N) = 0.28%, so a variance off by 5% (a missing factor, x not scaled to
  // [0, 1], the black level counted in the signal) fails.
  SensorModel m;
  m.bitDepth = 12;
  m.blackLevel = {256, 256, 256, 256};
  m.shotNoise = 2e-3;
  m.readNoise = 4e-6;
  m.seed = 99;
  const SensorStage stage(m);
  const int32_t w = 512, h = 512;
  const double white = 4095, range = white - 256;
  for (uint16_t v : {uint16_t{0}, uint16_t{40}, uint16_t{500}, uint16_t{2000}, uint16_t{3500}}) {
    std::vector<uint16_t> s(static_cast<size_t>(w) * h, v);
    stage.apply(s.data(), w, h, w, 3);
    const double x = v / white;
    const double mu = 256 + v * range / white;
    const double var = range * range * (m.shotNoise * x + m.readNoise) + 1.0 / 12.0;
    double sum = 0, sum2 = 0, sum4 = 0, lag = 0;
    for (uint16_t y : s) sum += y;
    const double mean = sum / s.size();
    for (size_t i = 0; i < s.size(); ++i) {
      const double d = s[i] - mean;
      sum2 += d * d;
      sum4 += d * d * d * d;
      if (i + 1 < s.size()) lag += d * (s[i + 1] - mean);
    }
    const double variance = sum2 / (s.size() - 1);
    SCOPED_TRACE("level " + std::to_string(v));
    EXPECT_NEAR(mean, mu, 5 * std::sqrt(var / s.size()));
    EXPECT_NEAR(variance / var, 1.0, 0.02);
    EXPECT_NEAR(sum4 / s.size() / (variance * variance), 3.0, 0.06);  // Gaussian kurtosis
    EXPECT_LT(std::fabs(lag / sum2), 0.01);                           // neighbours independent
  }
}

// Samples between two PROT_NONE pages: a mosaic may start right after unmapped memory and end
// right before it (a numpy array handed to the stage may), so any read or write past either end
// faults.
class GuardedSamples {
 public:
  explicit GuardedSamples(size_t count) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    body_ = (count * 2 + page_ - 1) / page_ * page_;
    void* p = mmap(nullptr, body_ + 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (p == MAP_FAILED) std::abort();
    base_ = static_cast<uint8_t*>(p);
    if (mprotect(base_, page_, PROT_NONE) != 0 ||
        mprotect(base_ + page_ + body_, page_, PROT_NONE) != 0)
      std::abort();
    count_ = count;
  }
  ~GuardedSamples() { munmap(base_, body_ + 2 * page_); }
  GuardedSamples(const GuardedSamples&) = delete;
  GuardedSamples& operator=(const GuardedSamples&) = delete;
  uint16_t* head() const { return reinterpret_cast<uint16_t*>(base_ + page_); }
  uint16_t* tail() const { return reinterpret_cast<uint16_t*>(base_ + page_ + body_) - count_; }

 private:
  size_t page_ = 0, body_ = 0, count_ = 0;
  uint8_t* base_ = nullptr;
};

TEST(SensorStage, NeverReadsOrWritesOutsideTheMosaic) {
  std::mt19937 rng(testSeed() + 18);
  for (int32_t width : {1, 2, 3, 7, 8, 15, 16, 17, 31, 33, 63, 65, 100}) {
    const int32_t height = 3;
    const size_t count = static_cast<size_t>(width) * height;
    for (bool noise : {false, true}) {
      SensorModel m;
      m.bitDepth = 12;
      m.blackLevel = {64, 65, 66, 67};
      if (noise) m.shotNoise = 0.01, m.readNoise = 1e-4;
      m.seed = rng();
      const SensorStage stage(m);
      std::vector<uint16_t> input(count), ref, refUp;
      for (auto& v : input) v = static_cast<uint16_t>(rng() % 4096);
      ref = refUp = input;
      const ptrdiff_t up = -static_cast<ptrdiff_t>(width);
      applyReference(m, ref.data(), width, height, width, 5);
      applyReference(m, refUp.data() + (height - 1) * width, width, height, up, 5);
      for (SimdLevel level : runnableLevels()) {
        const LevelScope scope(level);
        const GuardedSamples block(count);
        for (uint16_t* at : {block.head(), block.tail()}) {
          std::copy(input.begin(), input.end(), at);
          stage.applyRows(at, width, height, width, 5, 0, height);
          ASSERT_TRUE(std::equal(ref.begin(), ref.end(), at))
              << simdLevelName(level) << " width " << width;
          // Rows stored bottom-up: the first row at the highest address.
          std::copy(input.begin(), input.end(), at);
          stage.applyRows(at + (height - 1) * width, width, height, up, 5, 0, height);
          ASSERT_TRUE(std::equal(refUp.begin(), refUp.end(), at))
              << simdLevelName(level) << " width " << width << " bottom-up";
        }
      }
    }
  }
}

TEST(NoiseStage, ClipsToTheOutputRange) {
  SensorModel m;
  m.bitDepth = 10;
  m.blackLevel = {8, 8, 8, 8};
  m.readNoise = 1e-3;  // sd 32 around a black of 8: many draws below 0
  m.shotNoise = 1e-2;
  std::vector<uint16_t> s(4096, 0);
  std::vector<uint16_t> t(4096, 1023);
  SensorStage(m).apply(s.data(), 4096, 1, 4096, 0);
  SensorStage(m).apply(t.data(), 4096, 1, 4096, 0);
  EXPECT_EQ(*std::min_element(s.begin(), s.end()), 0);
  EXPECT_GT(std::count(s.begin(), s.end(), 0), 100);
  EXPECT_EQ(*std::max_element(t.begin(), t.end()), 1023);
  EXPECT_GT(std::count(t.begin(), t.end(), 1023), 1000);
}

uint64_t fnv1a(const std::vector<uint16_t>& v) {
  uint64_t h = 1469598103934665603ull;
  for (uint16_t x : v) {
    h = (h ^ (x & 0xff)) * 1099511628211ull;
    h = (h ^ (x >> 8)) * 1099511628211ull;
  }
  return h;
}

TEST(NoiseStage, SameNoiseWhateverTheThreadsAndTheMachine) {
  SensorModel m;
  m.bitDepth = 12;
  m.bayerPattern = 2;
  m.blackLevel = {200, 210, 220, 230};
  m.shotNoise = 3e-3;
  m.readNoise = 1e-5;
  m.seed = 0x0123456789abcdefull;
  const SensorStage stage(m);
  const int32_t w = 1001, h = 301;
  std::vector<uint16_t> base(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < base.size(); ++i)
    base[i] = static_cast<uint16_t>((i * 2654435761u) % 4096);
  std::vector<uint16_t> one = base;
  stage.apply(one.data(), w, h, w, 41);
  for (unsigned threads : {2u, 3u, 8u}) {
    std::vector<uint16_t> many = base;
    std::vector<std::thread> pool;
    // Bands handed out in reverse, of uneven heights.
    for (unsigned t = threads; t-- > 0;)
      pool.emplace_back([&, t] {
        const int32_t r0 = static_cast<int32_t>(h * t / threads),
                      r1 = static_cast<int32_t>(h * (t + 1) / threads);
        stage.applyRows(many.data(), w, h, w, 41, r0, r1);
      });
    for (auto& th : pool) th.join();
    EXPECT_EQ(many, one) << threads << " threads";
  }
  // Another frame or seed draws other noise.
  std::vector<uint16_t> other = base;
  stage.apply(other.data(), w, h, w, 42);
  EXPECT_NE(other, one);
  // The hash of the bytes that an independent numpy transcription of the rule gives; every machine
  // must give them (the aarch64 suite runs this test too).
  EXPECT_EQ(fnv1a(one), 0x4d5e66b03153cf9full) << std::hex << fnv1a(one);
}

}  // namespace
