// Depth conversion: the element kernels (every depth pair on every path) and the driver.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "capture.h"
#include "convert_kernels.h"
#include "elements.h"
#include "guarded_memory.h"
#include "pemoMat.h"
#include "pemoMatBeta.h"
#include "qorBase/qor_mem_static.h"
#include "quiet_pool_binding.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kI32Max = 2147483647.0;
constexpr double kI32Min = -2147483648.0;

const char* depthName(int depth) {
  static const char* const names[] = {"U8", "S8", "U16", "S16", "S32", "F32", "F64", "d7"};
  return names[depth & 7];
}

size_t bytesOf(int depth) { return elementBytes(depth); }
void putElem(int depth, void* base, size_t i, double v) {
  writeElement(depth, static_cast<uint8_t*>(base) + i * bytesOf(depth), v);
}
double getElem(int depth, const void* base, size_t i) {
  return readElement(depth, static_cast<const uint8_t*>(base) + i * bytesOf(depth));
}

// A destination array against the fence before it, the rest of its page a canary margin.
GuardedRegion guardedArray(size_t bytes) {
  return GuardedRegion(bytes, GuardedRegion::Against::Start);
}

// ---------------------------------------------------------------------------------------------
// One element through one kernel: source value, depth pair, path (by scale and shift), result.
// Expected values are worked from the conversion rules by hand.
// ---------------------------------------------------------------------------------------------

struct KernelCase {
  int src;
  double x;
  int dst;
  double scale;
  double shift;
  double expected;
};

const KernelCase kKernelCases[] = {
    // Plain path (scale 1, shift 0).
    {U8, 200, U8, 1, 0, 200},
    {U8, 200, S8, 1, 0, -56},
    {U8, 200, U16, 1, 0, 200},
    {U8, 200, S16, 1, 0, 200},
    {U8, 255, S16, 1, 0, 255},
    {U8, 200, S32, 1, 0, 200},
    {U8, 200, F32, 1, 0, 200},
    {U8, 200, F64, 1, 0, 200},
    {S8, -1, U8, 1, 0, 255},
    {S8, -1, S8, 1, 0, -1},
    {S8, -1, U16, 1, 0, 65535},
    {S8, -1, S16, 1, 0, -1},
    {S8, -1, S32, 1, 0, -1},
    {S8, -128, F32, 1, 0, -128},
    {S8, -1, F64, 1, 0, -1},
    {U16, 300, U8, 1, 0, 44},
    {U16, 300, S8, 1, 0, 44},
    {U16, 65535, S8, 1, 0, -1},
    {U16, 300, U16, 1, 0, 300},
    {U16, 65535, S16, 1, 0, -1},
    {U16, 65535, S32, 1, 0, 65535},
    {U16, 65535, F32, 1, 0, 65535},
    {U16, 300, F64, 1, 0, 300},
    {S16, -129, U8, 1, 0, 127},
    {S16, -129, S8, 1, 0, 127},
    {S16, -1, U16, 1, 0, 65535},
    {S16, -129, S16, 1, 0, -129},
    {S16, -129, S32, 1, 0, -129},
    {S16, -32768, F32, 1, 0, -32768},
    {S16, -129, F64, 1, 0, -129},
    {S32, -129, U8, 1, 0, 127},
    {S32, -129, S8, 1, 0, 127},
    {S32, 70000, U16, 1, 0, 4464},
    {S32, -129, U16, 1, 0, 65407},
    {S32, 70000, S16, 1, 0, 4464},
    {S32, -129, S32, 1, 0, -129},
    {S32, 16777217, F32, 1, 0, 16777216},
    {S32, 2147483647, F32, 1, 0, 2147483648.0},
    {S32, 16777217, F64, 1, 0, 16777217},
    {F32, 2.9, U8, 1, 0, 2},
    {F32, 400.5, U8, 1, 0, 144},
    {F32, -10, U8, 1, 0, 246},
    {F32, 2.9, S8, 1, 0, 2},
    {F32, 400.5, S8, 1, 0, -112},
    {F32, -0.5, U16, 1, 0, 0},
    {F32, -1, U16, 1, 0, 65535},
    {F32, -2.9, S16, 1, 0, -2},
    {F32, 2.9, S32, 1, 0, 2},
    {F32, 2.9, F32, 1, 0, double(2.9f)},
    {F32, 2.9, F64, 1, 0, double(2.9f)},
    {F64, 3.99, U8, 1, 0, 3},
    {F64, -10.7, U8, 1, 0, 246},
    {F64, -10.7, S8, 1, 0, -10},
    {F64, -10.7, U16, 1, 0, 65526},
    {F64, -10.7, S16, 1, 0, -10},
    {F64, 3.99, S32, 1, 0, 3},
    {F64, 0.1, F32, 1, 0, double(0.1f)},
    {F64, 1e300, F32, 1, 0, kInf},
    {F64, -1e300, F32, 1, 0, -kInf},
    {F64, 1.5, F64, 1, 0, 1.5},
    // -0 shift with scale 1 is the plain path: -0 stays -0 (adding +0 would give +0).
    {F64, -0.0, F64, 1, -0.0, -0.0},
    // Beyond the signed 32-bit range: saturated, then the low bits.
    {F32, 3e9, S32, 1, 0, kI32Max},
    {F32, 3e9, U16, 1, 0, 65535},
    {F32, -3e9, S32, 1, 0, kI32Min},
    {F32, -3e9, U8, 1, 0, 0},
    {F32, kInf, S32, 1, 0, kI32Max},
    {F32, -kInf, S16, 1, 0, 0},
    {F64, 2147483648.0, S32, 1, 0, kI32Max},
    {F64, -2147483647.9, S32, 1, 0, -2147483647},
    // NaN sources.
    {F32, kNaN, U8, 1, 0, 0},
    {F32, kNaN, S8, 1, 0, 0},
    {F32, kNaN, U16, 1, 0, 0},
    {F32, kNaN, S16, 1, 0, 0},
    {F32, kNaN, S32, 1, 0, 0},
    {F32, kNaN, F64, 1, 0, kNaN},
    {F64, kNaN, U16, 1, 0, 0},
    {F64, kNaN, S32, 1, 0, 0},
    {F64, kNaN, F32, 1, 0, kNaN},

    // Scaled path (shift 0).
    {U8, 200, U8, 2, 0, 144},
    {U8, 200, S8, 2, 0, -112},
    {U8, 200, U16, 2, 0, 400},
    {U8, 200, S16, 2, 0, 400},
    {U8, 200, S32, 2, 0, 400},
    {U8, 200, F32, 2, 0, 400},
    {U8, 200, F64, 2, 0, 400},
    {U8, 10, U8, -1, 0, 246},
    {U8, 10, S16, -1, 0, -10},
    {U8, 10, F64, -1, 0, -10},
    {U8, 5, F64, -0.0, 0, -0.0},
    {U8, 0, F64, -1, 0, -0.0},
    {S8, -100, U8, 2, 0, 56},
    {S8, -100, S8, 2, 0, 56},
    {S8, -100, U16, 2, 0, 65336},
    {S8, -100, S16, 2, 0, -200},
    {S8, -100, S32, 2, 0, -200},
    {S8, -100, F32, 2, 0, -200},
    {S8, -100, F64, 2, 0, -200},
    {U16, 40000, U8, 2, 0, 128},
    {U16, 40000, S8, 2, 0, -128},
    {U16, 40000, U16, 2, 0, 14464},
    {U16, 40000, S16, 2, 0, 14464},
    {U16, 40000, S32, 2, 0, 80000},
    {U16, 40000, F32, 2, 0, 80000},
    {U16, 40000, F64, 2, 0, 80000},
    {S16, -20000, U8, 2, 0, 192},
    {S16, -20000, S8, 2, 0, -64},
    {S16, -20000, U16, 2, 0, 25536},
    {S16, -20000, S16, 2, 0, 25536},
    {S16, -20000, S32, 2, 0, -40000},
    {S16, -20000, F32, 2, 0, -40000},
    {S16, -20000, F64, 2, 0, -40000},
    {S32, 2000000000, U8, 2, 0, 255},
    {S32, 2000000000, S8, 2, 0, -1},
    {S32, 2000000000, U16, 2, 0, 65535},
    {S32, 2000000000, S16, 2, 0, -1},
    {S32, 2000000000, S32, 2, 0, kI32Max},
    {S32, -2000000000, S32, 2, 0, kI32Min},
    {S32, -2000000000, U8, 2, 0, 0},
    {S32, 2000000000, F32, 2, 0, 4e9},
    {S32, 2000000000, F64, 2, 0, 4e9},
    {F32, 1.25, U8, 2, 0, 2},
    {F32, 1.25, S8, 2, 0, 2},
    {F32, 1.25, U16, 2, 0, 2},
    {F32, 1.25, S16, 2, 0, 2},
    {F32, 1.25, S32, 2, 0, 2},
    {F32, 1.25, F32, 2, 0, 2.5},
    {F32, 1e30, F32, 1e30, 0, kInf},
    {F32, kInf, S32, 0.5, 0, kI32Max},
    {F32, 1.25, F64, 2, 0, 2.5},
    {F64, -3.75, U8, 2, 0, 249},
    {F64, -3.75, S8, 2, 0, -7},
    {F64, -3.75, U16, 2, 0, 65529},
    {F64, -3.75, S16, 2, 0, -7},
    {F64, -3.75, S32, 2, 0, -7},
    {F64, -3.75, F32, 2, 0, -7.5},
    {F64, -3.75, F64, 2, 0, -7.5},
    // A NaN scale never matches the plain path and gives 0 in integers.
    {U8, 5, U8, kNaN, 0, 0},
    {U8, 5, S32, kNaN, 0, 0},
    {U8, 5, F32, kNaN, 0, kNaN},
    {F64, 5, U16, kNaN, 0, 0},

    // Scaled and shifted path.
    {U8, 3, U8, 1, 0.5, 3},
    {U8, 3, S8, 1, 0.5, 3},
    {U8, 3, U16, 1, 0.5, 3},
    {U8, 3, S16, 1, 0.5, 3},
    {U8, 3, S32, 1, 0.5, 3},
    {U8, 3, F32, 1, 0.5, 3.5},
    {U8, 3, F64, 1, 0.5, 3.5},
    {S8, -3, U8, 1, 0.5, 254},
    {S8, -3, S8, 1, 0.5, -2},
    {S8, -3, U16, 1, 0.5, 65534},
    {S8, -3, S16, 1, 0.5, -2},
    {S8, -3, S32, 1, 0.5, -2},
    {S8, -3, F32, 1, 0.5, -2.5},
    {S8, -3, F64, 1, 0.5, -2.5},
    {U16, 1000, U8, 1.5, -0.75, 219},
    {U16, 1000, S8, 1.5, -0.75, -37},
    {U16, 1000, U16, 1.5, -0.75, 1499},
    {U16, 1000, S16, 1.5, -0.75, 1499},
    {U16, 1000, S32, 1.5, -0.75, 1499},
    {U16, 1000, F32, 1.5, -0.75, 1499.25},
    {U16, 1000, F64, 1.5, -0.75, 1499.25},
    {S16, -1000, U8, 1.5, 0.75, 37},
    {S16, -1000, S8, 1.5, 0.75, 37},
    {S16, -1000, U16, 1.5, 0.75, 64037},
    {S16, -1000, S16, 1.5, 0.75, -1499},
    {S16, -1000, S32, 1.5, 0.75, -1499},
    {S16, -1000, F32, 1.5, 0.75, -1499.25},
    {S16, -1000, F64, 1.5, 0.75, -1499.25},
    {S32, 100, U8, 0.5, 1e10, 255},
    {S32, 100, S8, 0.5, 1e10, -1},
    {S32, 100, U16, 0.5, 1e10, 65535},
    {S32, 100, S16, 0.5, 1e10, -1},
    {S32, 100, S32, 0.5, 1e10, kI32Max},
    {S32, 100, F32, 0.5, 1e10, 1e10},
    {S32, 100, F64, 0.5, 1e10, 10000000050.0},
    {S32, -2147483648.0, S32, 1, -1, kI32Min},
    {S32, -2147483648.0, U16, 1, -1, 0},
    {F32, 0.25, U8, 4, -3.5, 254},
    {F32, 0.25, S8, 4, -3.5, -2},
    {F32, 0.25, U16, 4, -3.5, 65534},
    {F32, 0.25, S16, 4, -3.5, -2},
    {F32, 0.25, S32, 4, -3.5, -2},
    {F32, 0.25, F32, 4, -3.5, -2.5},
    {F32, 0.25, F64, 4, -3.5, -2.5},
    {F64, -300.5, U8, 1, 0.25, 212},
    {F64, -300.5, S8, 1, 0.25, -44},
    {F64, -300.5, U16, 1, 0.25, 65236},
    {F64, -300.5, S16, 1, 0.25, -300},
    {F64, -300.5, S32, 1, 0.25, -300},
    {F64, -300.5, F32, 1, 0.25, -300.25},
    {F64, -300.5, F64, 1, 0.25, -300.25},
    // Two roundings: 3 * 0.1 rounds to one ulp (2^-54) above the double 0.3, so subtracting
    // 0.3 leaves 2^-54; a fused multiply-add would give the exact difference, about 2^-55.
    {F64, 3, F64, 0.1, -0.3, 0x1p-54},
    {S32, 3, F32, 0.1, -0.3, 0x1p-54},
    // A NaN shift.
    {U8, 1, U16, 1, kNaN, 0},
    {U8, 1, F64, 1, kNaN, kNaN},
    {F32, 1, S8, 2, kNaN, 0},
};

TEST(ConvertKernels, EveryPairOnEveryPath) {
  for (const KernelCase& c : kKernelCases) {
    SCOPED_TRACE(std::string(depthName(c.src)) + " " + std::to_string(c.x) + " -> " +
                 depthName(c.dst) + " scale " + std::to_string(c.scale) + " shift " +
                 std::to_string(c.shift));
    alignas(8) uint8_t src[8] = {};
    putElem(c.src, src, 0, c.x);
    GuardedRegion dst = guardedArray(bytesOf(c.dst));
    convertWithKernel(c.src, src, dst.data(), c.dst, 1, c.scale, c.shift);
    const double got = getElem(c.dst, dst.data(), 0);
    EXPECT_TRUE(sameValue(got, c.expected)) << "got " << got << ", want " << c.expected;
    EXPECT_EQ(dst.overwrite(), "") << "written past the destination element";
  }
}

TEST(ConvertKernels, ChannelBitsOfTheTypeCodeAreIgnored) {
  const uint8_t src[2] = {7, 250};
  GuardedRegion dst = guardedArray(2 * 2);
  convertElements(src, dst.data(), 18, 2, 2, 0);  // 18: three U16 channels, depth U16
  EXPECT_EQ(getElem(U16, dst.data(), 0), 14);
  EXPECT_EQ(getElem(U16, dst.data(), 1), 500);
  EXPECT_EQ(dst.overwrite(), "");
}

struct PathChoice {
  double scale, shift;
};
const PathChoice kPaths[] = {{1, 0}, {2, 0}, {2, 1}};

TEST(ConvertKernels, ZeroCountAndDepthSevenWriteNothing) {
  alignas(8) uint8_t src[64] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (int s = 0; s < 7; ++s) {
    for (const PathChoice& p : kPaths) {
      for (int d = 0; d < 7; ++d) {
        GuardedRegion dst = guardedArray(0);
        convertWithKernel(s, src, dst.data(), d, 0, p.scale, p.shift);
        EXPECT_EQ(dst.overwrite(), "") << depthName(s) << " -> " << depthName(d) << " n=0";
      }
      for (int typeCode : {7, 15, 23}) {
        GuardedRegion dst = guardedArray(0);
        convertWithKernel(s, src, dst.data(), typeCode, 4, p.scale, p.shift);
        EXPECT_EQ(dst.overwrite(), "") << depthName(s) << " -> type code " << typeCode;
      }
    }
  }
}

// U8 -> F32: whole blocks of eight are evaluated in single precision, the last n mod 8 elements
// in double precision. With scale 1 + 2^-24 + 2^-30 and x = 3:
//   block: scale rounds to 1 + 2^-23; 3 * (1 + 2^-23) = 3 + 1.5 ulp rounds (tie, even) to
//          3 + 2^-21;
//   tail:  3 * scale = 3 + 0.75 ulp + a little rounds once to 3 + 2^-22.
// With shift 0.5 added, 3.5 + 2^-21 in the blocks and 3.5 + 2^-22 in the tail.
TEST(ConvertKernels, U8ToF32BlocksOfEightInSinglePrecision) {
  const double scale = 1.0 + std::ldexp(1.0, -24) + std::ldexp(1.0, -30);
  struct Expect {
    double shift, block, tail;
  };
  const Expect paths[] = {{0.0, 3.0 + std::ldexp(1.0, -21), 3.0 + std::ldexp(1.0, -22)},
                          {0.5, 3.5 + std::ldexp(1.0, -21), 3.5 + std::ldexp(1.0, -22)}};
  for (const Expect& e : paths) {
    for (size_t n : {size_t{1}, size_t{3}, size_t{7}, size_t{8}, size_t{9}, size_t{15}, size_t{16},
                     size_t{17}}) {
      SCOPED_TRACE("n=" + std::to_string(n) + " shift " + std::to_string(e.shift));
      std::vector<uint8_t> src(n, 3);
      GuardedRegion dst = guardedArray(n * 4);
      convertElements(src.data(), dst.data(), F32, n, scale, e.shift);
      const size_t blocked = n - n % 8;
      for (size_t i = 0; i < n; ++i) {
        const double want = i < blocked ? e.block : e.tail;
        EXPECT_EQ(getElem(F32, dst.data(), i), want) << "element " << i;
      }
      EXPECT_EQ(dst.overwrite(), "");
    }
  }
}

TEST(ConvertKernels, U8ToF32ExactCountsWithScaleTwoShiftOne) {
  for (size_t n : {size_t{0}, size_t{3}, size_t{7}, size_t{9}}) {
    std::vector<uint8_t> src(n);
    for (size_t i = 0; i < n; ++i) src[i] = static_cast<uint8_t>(10 * i + 1);
    GuardedRegion dst = guardedArray(n * 4);
    convertElements(src.data(), dst.data(), F32, n, 2, 1);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(getElem(F32, dst.data(), i), 2.0 * src[i] + 1);
    EXPECT_EQ(dst.overwrite(), "") << "n=" << n;
  }
}

TEST(ConvertKernels, FloatCopyKeepsTheBitPattern) {
  const uint32_t signalingNaN = 0x7FA00001u;  // converting through double would quiet it
  float src;
  std::memcpy(&src, &signalingNaN, 4);
  uint32_t out = 0;
  convertElements(&src, &out, F32, 1, 1, 0);
  EXPECT_EQ(out, signalingNaN);
}

TEST(ConvertKernels, OverlappingArraysGoInIncreasingIndexOrder) {
  // The same block: every S16 element doubles in place, wrapping modulo 2^16.
  int16_t same[5] = {1, -2, 20000, -20000, 32767};
  convertElements(same, same, S16, 5, 2, 0);
  const int16_t doubled[5] = {2, -4, -25536, 25536, -2};
  EXPECT_EQ(0, std::memcmp(same, doubled, sizeof same));

  // Destination one element ahead of the source: each result is read back as the next input.
  float chain[6] = {1, 0, 0, 0, 0, -7};
  convertElements(chain, chain + 1, F32, 4, 2, 0);
  const float want[6] = {1, 2, 4, 8, 16, -7};
  EXPECT_EQ(0, std::memcmp(chain, want, sizeof chain));

  uint8_t bytes[5] = {9, 1, 2, 3, 4};
  convertElements(bytes, bytes + 1, U8, 4, 1, 0);  // plain copy propagates the first element
  const uint8_t propagated[5] = {9, 9, 9, 9, 9};
  EXPECT_EQ(0, std::memcmp(bytes, propagated, sizeof bytes));
}

TEST(ConvertKernels, OverlapsHelper) {
  uint8_t buf[16];
  EXPECT_TRUE(pemo_convert::overlaps(buf, 8, buf + 4, 8));
  EXPECT_TRUE(pemo_convert::overlaps(buf + 4, 8, buf, 8));
  EXPECT_FALSE(pemo_convert::overlaps(buf, 8, buf + 8, 8));
  EXPECT_FALSE(pemo_convert::overlaps(buf, 0, buf, 8));
}

// ---------------------------------------------------------------------------------------------
// The driver.
// ---------------------------------------------------------------------------------------------

std::string noBlockLine(const void* data) {
  char line[128];
  std::snprintf(line, sizeof line, "././../../src/pemoMat/pemoMatBeta 308: pemoMat.data=%p\n",
                data);
  return line;
}

template <typename T>
T at(const pemoMat& m, int r, int c) {
  T v;
  std::memcpy(&v, m.data + int64_t{r} * m.step + int64_t{c} * sizeof(T), sizeof(T));
  return v;
}
template <typename T>
void setAt(pemoMat& m, int r, int c, T v) {
  std::memcpy(m.data + int64_t{r} * m.step + int64_t{c} * sizeof(T), &v, sizeof(T));
}

TEST(ConvertInto, CreatesAnEmptyDestination) {
  pemoMat src(3, 4, U8);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) setAt<uint8_t>(src, r, c, static_cast<uint8_t>(20 * (r * 4 + c)));
  pemoMat dst;
  Captured out = captureOutput([&] { EXPECT_EQ(convertInto(src, dst, F32, 0.5, 1), 0); });
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(dst.rows, 3);
  EXPECT_EQ(dst.cols, 4);
  EXPECT_EQ(dst.typeCode(), F32);
  EXPECT_EQ(dst.step, 16);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(at<float>(dst, r, c), 10.0f * (r * 4 + c) + 1);
}

TEST(ConvertInto, DestinationTypeTakesTheSourceChannels) {
  pemoMat src(1, 2, makeTypeCode(U16, 3));
  for (int c = 0; c < 6; ++c) setAt<uint16_t>(src, 0, c, static_cast<uint16_t>(100 * c));
  pemoMat dst;
  EXPECT_EQ(convertInto(src, dst, 13, 2, 0), 0);  // 13: depth F32 with channel bits set
  EXPECT_EQ(dst.typeCode(), 21);
  EXPECT_EQ(dst.channels(), 3);
  for (int c = 0; c < 6; ++c) EXPECT_EQ(at<float>(dst, 0, c), 200.0f * c);

  // A negative type code keeps the destination's depth.
  pemoMat src1(1, 3, U8);
  for (int c = 0; c < 3; ++c) setAt<uint8_t>(src1, 0, c, static_cast<uint8_t>(200 + c));
  pemoMat s16(1, 3, S16);
  EXPECT_EQ(convertInto(src1, s16, -1, -2, 0), 0);
  EXPECT_EQ(s16.typeCode(), S16);
  EXPECT_EQ(at<int16_t>(s16, 0, 0), -400);
  EXPECT_EQ(at<int16_t>(s16, 0, 2), -404);

  // ... and with an empty destination that depth is U8.
  pemoMat empty;
  EXPECT_EQ(convertInto(src1, empty, -1, 1, 1), 0);
  EXPECT_EQ(empty.typeCode(), U8);
  EXPECT_EQ(at<uint8_t>(empty, 0, 1), 202);
}

TEST(ConvertInto, NoDestinationBlockIsStatusFive) {
  pemoMat noRows;  // no rows: nothing is allocated
  pemoMat dst;
  int status = -1;
  Captured out = captureOutput([&] { status = convertInto(noRows, dst, U16, 1, 0); });
  EXPECT_EQ(status, 5);
  EXPECT_EQ(out.out, noBlockLine(nullptr));
  EXPECT_EQ(out.err, "");
  EXPECT_TRUE(dst.isEmpty());

  // A destination too large to allocate: the creation's own line, then the driver's.
  uint8_t byte = 0;
  pemoMat huge(1, 1 << 30, F64, &byte, 0, 8);
  Captured out2 = captureOutput([&] { status = convertInto(huge, dst, F64, 2, 0); });
  EXPECT_EQ(status, 5);
  EXPECT_EQ(out2.out, "././../../src/pemoMat/pemoMat 161: out of memory!\n" + noBlockLine(nullptr));
  EXPECT_TRUE(dst.isEmpty());
}

TEST(ConvertInto, SizeMismatchIsStatusFourAndChangesNothing) {
  pemoMat src(2, 8, U8);
  src.fill(9);
  pemoMat dst(2, 7, U16);
  dst.fill(1234);
  uint8_t* before = dst.data;
  for (double scale : {0.0, 1.0, 3.0}) {
    EXPECT_EQ(convertInto(src, dst, U16, scale, 0), 4);
    EXPECT_EQ(dst.data, before);
    EXPECT_EQ(dst.cols, 7);
    EXPECT_EQ(dst.typeCode(), U16);
    for (int c = 0; c < 7; ++c) EXPECT_EQ(at<uint16_t>(dst, 1, c), 1234);
  }
}

TEST(ConvertInto, ScaleZeroFillsWithTheShiftInTheDestinationsOwnType) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  pemoMat src(2, 3, F32);
  src.fill(nan);  // never read
  for (double scale : {0.0, -0.0}) {
    pemoMat dst(2, 3, U16);
    dst.fill(55);
    uint8_t* block = dst.data;
    // Requested F32, but the destination keeps U16.
    EXPECT_EQ(convertInto(src, dst, F32, scale, 7), 0);
    EXPECT_EQ(dst.typeCode(), U16);
    EXPECT_EQ(dst.data, block);
    EXPECT_EQ(dst.useCount(), 1);  // the temporary header is gone
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 3; ++c) EXPECT_EQ(at<uint16_t>(dst, r, c), 7);
  }
  // The shift is converted as the addition converts it: truncated and wrapped.
  pemoMat u8(2, 3, U8);
  EXPECT_EQ(convertInto(src, u8, U8, 0, -1.5), 0);
  EXPECT_EQ(at<uint8_t>(u8, 0, 1), 255);
}

TEST(ConvertInto, PlainCopyGivesAnIndependentBlock) {
  pemoMat src(2, 2, S16);
  setAt<int16_t>(src, 0, 0, -5);
  setAt<int16_t>(src, 0, 1, 6);
  setAt<int16_t>(src, 1, 0, 7);
  setAt<int16_t>(src, 1, 1, -8);
  for (double shift : {0.0, -0.0}) {
    // A destination of the same size and another type is replaced by the copy.
    pemoMat same(2, 2, U8);
    same.fill(3);
    pemoMat sameSharer(same);
    EXPECT_EQ(convertInto(src, same, S16, 1, shift), 0);
    EXPECT_EQ(same.typeCode(), S16);
    EXPECT_NE(same.data, sameSharer.data);
    EXPECT_EQ(same.useCount(), 1);
    EXPECT_EQ(at<uint8_t>(sameSharer, 1, 1), 3);  // the old block keeps its contents
    EXPECT_EQ(at<int16_t>(same, 1, 1), -8);
    setAt<int16_t>(src, 0, 0, 99);
    EXPECT_EQ(at<int16_t>(same, 0, 0), -5);
    setAt<int16_t>(src, 0, 0, -5);
  }
}

TEST(ConvertInto, PipelineTableOverwritesTheExistingBlock) {
  float table[1024];
  for (int i = 0; i < 1024; ++i) table[i] = static_cast<float>(i) + 0.75f;
  table[1] = -1.0f;  // truncated and wrapped
  pemoMat floats(1, 1024, F32, reinterpret_cast<uint8_t*>(table), 0, 0);
  pemoMat toneTable(1, 1024, U16);
  pemoMat sharer(toneTable);
  uint8_t* block = toneTable.data;
  EXPECT_EQ(convertInto(floats, toneTable, toneTable.typeCode(), 1, 0), 0);
  EXPECT_EQ(toneTable.data, block);
  EXPECT_EQ(toneTable.step, 2048);
  EXPECT_EQ(toneTable.useCount(), 2);
  EXPECT_EQ(at<uint16_t>(sharer, 0, 0), 0);
  EXPECT_EQ(at<uint16_t>(sharer, 0, 1), 65535);
  EXPECT_EQ(at<uint16_t>(sharer, 0, 1023), 1023);
  EXPECT_EQ(table[1023], 1023.75f);  // the source is not modified
}

TEST(ConvertInto, IntoItselfAtItsOwnDepth) {
  pemoMat m(2, 3, S16);
  const int16_t values[6] = {1, -2, 3, 20000, -20000, 32767};
  const int16_t doubled[6] = {2, -4, 6, -25536, 25536, -2};
  std::memcpy(m.data, values, sizeof values);
  EXPECT_EQ(convertInto(m, m, S16, 2, 0), 0);
  EXPECT_EQ(0, std::memcmp(m.data, doubled, sizeof doubled));

  pemoMat f(1, 9, F32);
  f.fill(1.5);
  EXPECT_EQ(convertInto(f, f, F32, 2, 0.5), 0);
  for (int c = 0; c < 9; ++c) EXPECT_EQ(at<float>(f, 0, c), 3.5f);
}

TEST(ConvertInto, SourceOfDepthSevenWritesNothing) {
  uint8_t bytes[16] = {1, 2, 3};
  pemoMat seven(1, 2, 7, bytes, 0, 0);
  pemoMat dst(1, 2, U16);
  dst.fill(4242);
  EXPECT_EQ(convertInto(seven, dst, U16, 2, 1), 0);
  EXPECT_EQ(at<uint16_t>(dst, 0, 0), 4242);
  EXPECT_EQ(at<uint16_t>(dst, 0, 1), 4242);
}

TEST(ConvertInto, DestinationOfAnotherTypeIsRefused) {
  pemoMat src(2, 2, U8);
  src.fill(5);
  pemoMat u16(2, 2, U16);
  u16.fill(77);
  EXPECT_EQ(convertInto(src, u16, F32, 2, 0), 4);  // F32 would need 16 bytes, the block has 8
  EXPECT_EQ(u16.typeCode(), U16);
  for (int c = 0; c < 2; ++c) EXPECT_EQ(at<uint16_t>(u16, 1, c), 77);

  pemoMat rgb(2, 2, makeTypeCode(U16, 3));
  pemoMat mono(2, 2, U16);
  mono.fill(77);
  EXPECT_EQ(convertInto(rgb, mono, U16, 2, 0), 4);  // three channels into one
  EXPECT_EQ(at<uint16_t>(mono, 1, 1), 77);
}

TEST(ConvertInto, RowGapsAreNeitherReadNorWritten) {
  // Source: 3 rows of 3 U8 with a step of 5; its buffer ends right after the last row.
  std::vector<uint8_t> srcBytes(2 * 5 + 3, 0xEE);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) srcBytes[r * 5 + c] = static_cast<uint8_t>(10 * r + c);
  pemoMat src(3, 3, U8, srcBytes.data(), 0, 5);
  // Destination: 3 rows of 3 U16 with a step of 8 (2 gap bytes per row) and a margin after it.
  GuardedRegion dstBytes = guardedArray(3 * 8);
  pemoMat dst(3, 3, U16, static_cast<uint8_t*>(dstBytes.data()), 0, 8);
  EXPECT_EQ(convertInto(src, dst, U16, 3, 1), 0);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(at<uint16_t>(dst, r, c), 3 * (10 * r + c) + 1);
    EXPECT_EQ(dstBytes.data()[r * 8 + 6], kCanary) << "gap of row " << r;
    EXPECT_EQ(dstBytes.data()[r * 8 + 7], kCanary) << "gap of row " << r;
  }
  EXPECT_EQ(dstBytes.overwrite(), "");

  // A gapped source into a new packed destination.
  pemoMat packed;
  EXPECT_EQ(convertInto(src, packed, F32, -1, 0), 0);
  EXPECT_EQ(packed.step, 12);
  EXPECT_EQ(at<float>(packed, 2, 2), -22.0f);
}

// A source with rows and columns but no pixels has an empty view: no element to convert, status
// 0, nothing read and nothing written; with rows that have gaps between them too.
TEST(ConvertInto, SourceWithoutPixelsOnTheElementPath) {
  for (int32_t step : {0, 64}) {
    pemoMat noData(2, 2, U8, nullptr, 0, step);
    pemoMat dst(2, 2, U16);
    dst.fill(31);
    EXPECT_EQ(convertInto(noData, dst, U16, 2, 0), 0) << "step " << step;
    EXPECT_EQ(at<uint16_t>(dst, 0, 0), 31) << "step " << step;
    EXPECT_EQ(at<uint16_t>(dst, 1, 1), 31) << "step " << step;
  }
}

// A header laid over memory with rows or columns below 1 has no elements: the element path reads
// and writes nothing and succeeds (a negative count once became a huge unsigned one). A size of
// 0 makes an empty destination, which takes the creation path instead.
TEST(ConvertInto, SizesBelowOneOverMemoryConvertNothing) {
  struct Case {
    int32_t rows, cols, step;
  };
  const Case cases[] = {{-1, 4, 0}, {4, -1, 0}, {-2, -3, 0}, {-1, 4, 64}, {3, -2, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << " x " << c.cols << ", step " << c.step);
    std::vector<uint8_t> srcBytes(256, kCanary), dstBytes(256, kCanary);
    pemoMat src(c.rows, c.cols, U8, srcBytes.data(), 0, c.step);
    pemoMat dst(c.rows, c.cols, F32, dstBytes.data(), 0, c.step);
    EXPECT_EQ(convertInto(src, dst, F32, 2, 1), 0);
    EXPECT_EQ(dstBytes, std::vector<uint8_t>(256, kCanary));
    EXPECT_EQ(srcBytes, std::vector<uint8_t>(256, kCanary));
  }
}

}  // namespace
