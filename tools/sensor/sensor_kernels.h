// The noise stage's kernels: what the scalar forms (sensor_scalar.h, sensor_kernels.cpp) and the
// vector forms (one file per instruction set, each compiled with its own flags) share, and the
// table that chooses among them. Internal to the sensor unit.
//
// A vector-form file uses only intrinsics, the constants and records here, its own helpers in an
// unnamed namespace, and the scalar forms declared below for its tails (defined once, in baseline
// code). An inline function with external linkage compiled with wider flags could be the copy
// that the linker keeps for the baseline callers too; tests/check_isa_objects.cmake refuses such
// objects.
#ifndef DERAW_SENSOR_KERNELS_H
#define DERAW_SENSOR_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "dsp/cpu.h"
#include "philox.h"

namespace deraw::sensor {

// Natural logarithm on [1, 2^30] scaled by 2^-30: the polynomial of the classic single-precision
// logf (Moshier), on the mantissa folded into [sqrt(1/2), sqrt(2)), ln 2 split in two parts.
constexpr float kLogP[9] = {7.0376836292e-2f,  -1.1514610310e-1f, 1.1676998740e-1f,
                            -1.2420140846e-1f, 1.4249322787e-1f,  -1.6668057665e-1f,
                            2.0000714765e-1f,  -2.4999993993e-1f, 3.3333331174e-1f};
constexpr float kLn2Lo = -2.12194440e-4f;
constexpr float kLn2Hi = 0.693359375f;
constexpr float kSqrt2 = 1.41421356f;
// Sine and cosine on [0, pi/4] (the same library's sinf and cosf polynomials).
constexpr float kSinP[3] = {-1.9515295891e-4f, 8.3321608736e-3f, -1.6666654611e-1f};
constexpr float kCosP[3] = {2.443315711809948e-5f, -1.388731625493765e-3f, 4.166664568298827e-2f};
constexpr float kQuarterStep = 0x1.921fb6p-24f;  // (pi / 2) / 2^24

// Per CFA position of a row's even and odd columns: mean = v scale + black, noise standard
// deviation = sqrt(v shotVar + readVar) (sensor_realism.h gives the constants).
struct NoiseConstants {
  float scale;
  float black;
  float shotVar;
  float readVar;
};

// One row of the mosaic and what its samples need.
struct NoiseRow {
  uint16_t* samples;
  int32_t width;
  uint64_t firstPixel;       // frame index of the row's first sample: row * width
  NoiseConstants consts[2];  // even and odd columns
  uint32_t white;
  PhiloxKey key;
  uint64_t frame;
};

// The noise blocks of a frame differ only in word 0 of their counter (the block number n), so much
// of their first three rounds is the same for all of them. With these terms a vector form computes
// philox4x32 as
//   round 0:  p = M0 n:      c2 = hi(p) ^ t[0],  c3 = lo(p)       (c0 and c1 the same for all)
//   round 1:  q = M1 c2:     c0 = hi(q) ^ t[1],  c1 = lo(q),  c2 = c3 ^ t[2]
//   round 2:  as any round, with t[3] for c3 ^ k1[2] (c3 the same for all)
//   rounds 3 to 9 with the keys k0[r], k1[r].
struct PhiloxFrameTerms {
  uint32_t t[4];
  uint32_t k0[kPhiloxRounds], k1[kPhiloxRounds];
};

constexpr uint32_t kPixelsPerGroup = 32;  // 8 blocks of 4 words

// The vector forms' walk over a row: chunks of up to kChunk groups. A chunk's groups start at pixel
// `first`; the row holds its pixels [lo, hi); `count` words (and draws) cover its groups whole.
struct NoiseChunk {
  uint64_t group;  // the first group's number
  uint64_t first, lo, hi;
  uint32_t count;
};

// Internal linkage and no call of a function with external linkage: a vector form may use it.
namespace {
template <uint32_t kChunk, typename F>
inline void forEachNoiseChunk(const NoiseRow& row, F&& f) {
  const uint64_t begin = row.firstPixel, end = row.firstPixel + static_cast<uint64_t>(row.width);
  for (uint64_t g = begin / kPixelsPerGroup; g * kPixelsPerGroup < end; g += kChunk) {
    NoiseChunk c;
    c.group = g;
    c.first = g * kPixelsPerGroup;
    c.lo = begin > c.first ? begin : c.first;
    c.hi = end < c.first + kChunk * kPixelsPerGroup ? end : c.first + kChunk * kPixelsPerGroup;
    c.count = static_cast<uint32_t>(c.hi - c.first + kPixelsPerGroup - 1) & ~(kPixelsPerGroup - 1);
    f(c);
  }
}
}  // namespace

// The pedestal without noise, in 32-bit integers: q = B + floor(N / W) with N = v R + (W - 1) / 2
// (the rule's floor((2 (B W + v R) + W) / (2 W)) less B, W odd), and floor(N / W) for W = 2^d - 1
// as (N + (N >> d) + 1) >> d. That is exact for N < W (W + 1): write N = a W + b, 0 <= b < W, a <=
// W; then N >> d is a, or a - 1 where b < a, and the sum a (W + 1) + b + 1 (less 1 where b < a)
// lies in [a (W + 1), a (W + 1) + W]. Here N <= W^2 + (W - 1) / 2, and the sum stays below 2^32 at
// d = 16.
struct PedestalRow {
  uint16_t* samples;
  int32_t width;
  uint32_t white;
  uint32_t bits;      // d
  uint32_t black[2];  // even and odd columns
  uint32_t range[2];  // R: W - the largest black
};

// The frame's terms of the noise blocks' first rounds.
PhiloxFrameTerms philoxFrameTerms(PhiloxKey key, uint64_t frame);

// The scalar forms: whole rows, and the parts of a row that a vector form leaves to them.
void noiseRow_C(const NoiseRow& row);
// Pixels [begin, end) of a row from the draws of their group (or chunk), z[n - groupFirst] for
// pixel n.
void noiseColumns_C(const NoiseRow& row, const float* z, uint64_t groupFirst, uint64_t begin,
                    uint64_t end);
// Columns begin .. width - 1 of a row.
void pedestalColumns_C(const PedestalRow& row, int32_t begin);
// The Gaussian transform over arrays: (z0[i], z1[i]) the draws of (u1[i], u2[i]).
void normalPairs_C(const uint32_t* u1, const uint32_t* u2, float* z0, float* z1, size_t count);

struct SensorKernels {
  void (*noiseRow)(const NoiseRow& row);
  void (*pedestalRow)(const PedestalRow& row);  // null: the stage's level table
  void (*normalPairs)(const uint32_t* u1, const uint32_t* u2, float* z0, float* z1, size_t count);
};

// The table of one level and the table of activeSimdLevel(), as for the library's kernels.
const SensorKernels& sensorKernelsFor(SimdLevel level);
const SensorKernels& sensorKernels();

#if defined(PEMO_HAVE_AVX2)
extern const SensorKernels kSensorKernelsAvx2;
#endif
#if defined(PEMO_HAVE_NEON)
extern const SensorKernels kSensorKernelsNeon;
#endif

}  // namespace deraw::sensor

#endif
