// Camera sampling for datasets: a function of (seed, frame) alone, inside its documented families.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "random_params.h"

namespace {

using namespace deraw::sensor;

TEST(RandomParams, SameSeedAndFrameSameCamera) {
  const CameraSample a = sampleCamera(7, 123), b = sampleCamera(7, 123);
  EXPECT_EQ(cameraSampleJson(a), cameraSampleJson(b));
  EXPECT_NE(cameraSampleJson(a), cameraSampleJson(sampleCamera(7, 124)));
  EXPECT_NE(cameraSampleJson(a), cameraSampleJson(sampleCamera(8, 123)));
}

TEST(RandomParams, EveryDrawLiesInItsFamily) {
  double lo[4] = {1e9, 1e9, 1e9, 1e9},
         hi[4] = {-1e9, -1e9, -1e9, -1e9};  // off-diagonal, red, blue, ISO
  for (uint64_t frame = 0; frame < 3000; ++frame) {
    const CameraSample s = sampleCamera(2026, frame);
    for (int r = 0; r < 3; ++r) {
      double sum = 0, offAbs = 0;
      for (int c = 0; c < 3; ++c) {
        const double v = s.colorMatrix[3 * r + c];
        sum += v;
        if (c != r) {
          ASSERT_GE(v, -0.6 - 1e-7);
          ASSERT_LT(v, 0.1 + 1e-7);
          offAbs += std::fabs(v);
          lo[0] = std::min(lo[0], v);
          hi[0] = std::max(hi[0], v);
        }
      }
      ASSERT_NEAR(sum, 1.0, 1e-6) << "rows keep a neutral neutral";
      ASSERT_GT(s.colorMatrix[4 * r] - offAbs, 0.6 - 1e-6) << "diagonally dominant";
    }
    ASSERT_GE(s.redGain, 1.4f);
    ASSERT_LT(s.redGain, 2.6f);
    ASSERT_EQ(s.greenGain, 1.0f);
    ASSERT_GE(s.blueGain, 1.2f);
    ASSERT_LT(s.blueGain, 2.4f);
    ASSERT_EQ(s.curve.size(), 33u);
    ASSERT_EQ(s.curve.front(), 0);
    ASSERT_EQ(s.curve.back(), 1023);
    ASSERT_TRUE(std::is_sorted(s.curve.begin(), s.curve.end()));
    ASSERT_GE(s.iso, 100.0);
    ASSERT_LT(s.iso, 12800.0);
    ASSERT_DOUBLE_EQ(s.noise.shot, noiseForIso(s.iso).shot);
    ASSERT_DOUBLE_EQ(s.noise.read, noiseForIso(s.iso).read);
    lo[1] = std::min<double>(lo[1], s.redGain), hi[1] = std::max<double>(hi[1], s.redGain);
    lo[2] = std::min<double>(lo[2], s.blueGain), hi[2] = std::max<double>(hi[2], s.blueGain);
    lo[3] = std::min(lo[3], s.iso), hi[3] = std::max(hi[3], s.iso);
  }
  // The draws cover their ranges.
  EXPECT_LT(lo[0], -0.59);
  EXPECT_GT(hi[0], 0.09);
  EXPECT_LT(lo[1], 1.41);
  EXPECT_GT(hi[1], 2.59);
  EXPECT_LT(lo[2], 1.21);
  EXPECT_GT(hi[2], 2.39);
  EXPECT_LT(lo[3], 110.0);
  EXPECT_GT(hi[3], 12000.0);
}

TEST(RandomParams, ToneCurveFamily) {
  // T(x) = (1 + a) x / (x + a): at a = 0.35, mid-grey 0.18 comes out near sRGB's 0.46.
  for (uint64_t frame = 0; frame < 200; ++frame) {
    const CameraSample s = sampleCamera(5, frame);
    ASSERT_GE(s.toneA, 0.1);
    ASSERT_LT(s.toneA, 1.0);
    const double x = 16.0 / 32.0, t = (1 + s.toneA) * x / (x + s.toneA);
    ASSERT_EQ(s.curve[16], static_cast<int32_t>(std::floor(1023 * t + 0.5)));
  }
}

TEST(RandomParams, RecordedValuesAreTheSameOnEveryMachine) {
  // As an independent transcription of the families (numpy) gives them; the aarch64 suite runs
  // this test too.
  const char* want =
      "{\"seed\": 1, \"frame\": 0, \"colorMatrix\": [1.7471559, -0.241113618, -0.506042302, "
      "-0.503831923, "
      "2.07320595, -0.569374025, 0.0787030756, -0.104409888, 1.02570677], \"redGain\": 1.51679754, "
      "\"greenGain\": 1, \"blueGain\": 1.3615799, \"toneCurveA\": 0.94041638970375063, \"curve\": "
      "[0, 64, "
      "124, 180, 233, 283, 330, 375, 417, 457, 495, 531, 566, 599, 630, 660, 689, 717, 743, 768, "
      "793, 816, 838, "
      "860, 881, 901, 920, 939, 957, 974, 991, 1007, 1023], \"iso\": 10487.352752685547, "
      "\"shotNoise\": "
      "0.010487352752685548, \"readNoise\": 0.00010998456775926112}";
  EXPECT_EQ(cameraSampleJson(sampleCamera(1, 0)), want);
}

}  // namespace
