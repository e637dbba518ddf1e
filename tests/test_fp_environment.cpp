// DeRawProcess gives the same bytes whatever floating-point environment the caller's thread has
// (every rounding mode, flush-to-zero and denormals-are-zero), and gives that environment back:
// mode, control bits and exception flags.
#include <gtest/gtest.h>

#include <cfenv>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "capture.h"
#include "dsp/cpu.h"
#include "pemodeRaw.h"
#include "quiet_pool_binding.h"
#include "simd_harness.h"

namespace {

// The control bits that flush denormal results (and, on x86, inputs) to zero.
#if defined(__x86_64__)
constexpr uint64_t kFlushBits = 0x8040;  // MXCSR FTZ and DAZ
// MXCSR without its six exception flags, which fetestexcept reports.
uint64_t controlRegister() { return _mm_getcsr() & ~0x3Fu; }
void setControlRegister(uint64_t v) { _mm_setcsr(static_cast<unsigned>(v)); }
#elif defined(__aarch64__)
constexpr uint64_t kFlushBits = uint64_t{1} << 24;  // FPCR FZ
uint64_t controlRegister() {
  uint64_t v;
  __asm__ __volatile__("mrs %0, fpcr" : "=r"(v));
  return v;
}
void setControlRegister(uint64_t v) { __asm__ __volatile__("msr fpcr, %0" ::"r"(v)); }
#endif

struct Environment {
  int roundingMode;
  bool flush;
  const char* name;
};

const Environment kEnvironments[] = {
    {FE_TONEAREST, false, "to nearest"},
    {FE_DOWNWARD, false, "downward"},
    {FE_UPWARD, false, "upward"},
    {FE_TOWARDZERO, false, "toward zero"},
    {FE_TONEAREST, true, "to nearest, flush to zero"},
    {FE_DOWNWARD, true, "downward, flush to zero"},
    {FE_UPWARD, true, "upward, flush to zero"},
    {FE_TOWARDZERO, true, "toward zero, flush to zero"},
};

struct Call {
  std::string name;
  int32_t width, height, inputBits = 10, bitDepth = 12;
  std::vector<uint16_t> y, uv;
  std::vector<int32_t> curve;
  DeRawColorMatrix matrix{{1.6f, -0.4f, -0.2f, -0.3f, 1.5f, -0.2f, 0.0f, -0.5f, 1.5f}};
  float gains[5] = {1.0f, 1.0f, 1.9f, 1.0f, 1.6f};
};

// The output of one call, under whatever environment is set.
std::vector<uint16_t> run(const Call& c) {
  std::vector<uint16_t> out(size_t(c.width) * c.height, kCanarySample);
  DeRawYuvFrame yuv{};
  yuv.yPlane = c.y.data();
  yuv.uvPlane = c.uv.data();
  yuv.yStride = 2 * c.width;
  yuv.uvStride = 2 * ((c.width + 1) / 2 * 2);
  DeRawBayerFrame bayer{};
  bayer.width = c.width;
  bayer.height = c.height;
  bayer.rowStride = 2 * c.width;
  bayer.pixels = out.data();
  bayer.bitDepth = c.bitDepth;
  bayer.bayerPattern = DERAW_PATTERN_RGGB;
  const int32_t status =
      DeRawProcess(&yuv, &bayer, c.inputBits, c.curve.data(), int32_t(c.curve.size()), &c.matrix,
                   c.gains[0], c.gains[1], c.gains[2], c.gains[3], c.gains[4]);
  EXPECT_EQ(status, 0);
  return out;
}

// The bundled sample with its parameters (samples/sample_640x480.json): smooth areas repeat the
// inputs whose results lie within an ulp of an integer, so thousands of samples would change.
Call sampleCall() {
  Call c;
  c.name = "the bundled sample";
  c.width = 640;
  c.height = 480;
  c.curve = {0, 284, 398, 481, 549, 608, 661, 709, 752, 793, 831, 867, 901, 934, 965, 994, 1023};
  std::ifstream in(PEMO_SAMPLES_DIR "/sample_640x480.p010", std::ios::binary);
  std::vector<uint16_t> words(size_t{640} * 480 * 3 / 2);
  in.read(reinterpret_cast<char*>(words.data()), std::streamsize(2 * words.size()));
  EXPECT_TRUE(in.good()) << "cannot read the bundled sample";
  for (auto& w : words) w = uint16_t(w >> 6);  // P010: ten bits at the top of each word
  c.y.assign(words.begin(), words.begin() + 640 * 480);
  c.uv.assign(words.begin() + 640 * 480, words.end());
  return c;
}

// A seeded random frame of odd width (every kernel's tail) at 16 bits.
Call randomCall() {
  Call c;
  c.name = "a random 16-bit frame";
  c.width = 67;
  c.height = 9;
  c.inputBits = 16;
  std::mt19937 rng(20251224u);
  c.y.resize(size_t(c.width) * c.height);
  c.uv.resize(size_t((c.width + 1) / 2 * 2) * ((c.height + 1) / 2));
  for (auto& v : c.y) v = uint16_t(rng());
  for (auto& v : c.uv) v = uint16_t(rng());
  for (int32_t i = 0; i < 33; ++i) c.curve.push_back((i * i * 1023) / (32 * 32));
  c.gains[3] = 1.37f;
  return c;
}

// A determinant of 1e-39, below the smallest normal float: flushed to zero it would make the
// matrix singular, and the identity would stand in for its inverse.
Call tinyDeterminantCall() {
  Call c = randomCall();
  c.name = "a determinant below the normal range";
  c.matrix = DeRawColorMatrix{{1e-13f, 0, 0, 0, 1e-13f, 0, 0, 0, 1e-13f}};
  c.gains[2] = 3e12f;
  c.gains[3] = 2e12f;
  c.gains[4] = 5e12f;
  return c;
}

TEST(FpEnvironment, OutputIsTheSameUnderEveryRoundingModeAndFlushToZero) {
  const int savedMode = std::fegetround();
  const uint64_t savedControl = controlRegister();
  for (SimdLevel level : runnableLevels()) {
    LevelScope scope(level);
    for (const Call& c : {sampleCall(), randomCall(), tinyDeterminantCall()}) {
      const std::vector<uint16_t> want = run(c);
      for (const Environment& env : kEnvironments) {
        SCOPED_TRACE(c.name + ", " + env.name + ", " + simdLevelName(level));
        ASSERT_EQ(std::fesetround(env.roundingMode), 0);
        const uint64_t control =
            env.flush ? (controlRegister() | kFlushBits) : (controlRegister() & ~kFlushBits);
        setControlRegister(control);
        std::feclearexcept(FE_ALL_EXCEPT);
        std::feraiseexcept(FE_DIVBYZERO);
        const std::vector<uint16_t> got = run(c);
        // The caller's environment is back: mode, control bits and flags.
        const uint64_t controlAfter = controlRegister();
        const int flagsAfter = std::fetestexcept(FE_ALL_EXCEPT);
        const int modeAfter = std::fegetround();
        std::fesetround(savedMode);
        setControlRegister(savedControl);
        EXPECT_EQ(modeAfter, env.roundingMode);
        EXPECT_EQ(controlAfter, control);
        EXPECT_EQ(flagsAfter, FE_DIVBYZERO);
        size_t differing = 0, first = 0;
        for (size_t i = 0; i < got.size(); ++i)
          if (got[i] != want[i] && differing++ == 0) first = i;
        EXPECT_EQ(differing, 0u) << "first at sample " << first << ": " << got[first]
                                 << " instead of " << want[first];
      }
    }
  }
}

// The environment comes back on the refusing paths too.
TEST(FpEnvironment, RefusedCallsGiveTheEnvironmentBack) {
  const int savedMode = std::fegetround();
  ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
  DeRawBayerFrame bayer{};
  const int32_t curve[2] = {0, 1023};
  const DeRawColorMatrix m{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
  uint16_t sample = 0;
  DeRawYuvFrame yuv{};
  yuv.yPlane = &sample;
  yuv.uvPlane = &sample;
  bayer.pixels = &sample;
  bayer.bitDepth = 10;
  int32_t nullRecord = -1, emptyFrame = -1;
  captureOutput([&] {
    nullRecord = DeRawProcess(nullptr, &bayer, 10, curve, 2, &m, 1, 1, 1, 1, 1);
    emptyFrame = DeRawProcess(&yuv, &bayer, 10, curve, 2, &m, 1, 1, 1, 1, 1);
  });
  const int modeAfter = std::fegetround();
  std::fesetround(savedMode);
  EXPECT_EQ(nullRecord, 3);
  EXPECT_EQ(emptyFrame, 3);
  EXPECT_EQ(modeAfter, FE_UPWARD);
}

}  // namespace
