// Sensor realism: what a real sensor adds to the library's noise-free mosaic, applied after the
// library and outside it. Each part is optional and off by default:
//
// 1. Black-level pedestal. W = 2^bitDepth - 1 is the white level; B is the black level of the
//    sample's CFA colour (0 <= B < W) and R = W - (the largest of the four black levels) the
//    range that every colour shares: a DNG reader subtracts each position's black, then scales
//    all of them by 1 / (WhiteLevel - the largest black), so a colour with its own range would
//    come back tinted. A sample v (taken as W if above it) stands for the linear signal x = v / W,
//    and its noise-free value is mu = B + v * R / W (at most W).
//    Without noise the output is its nearest integer q = floor((2 (B W + v R) + W) / (2 W)) (exact
//    integers; W is odd, so mu is never halfway between two integers).
// 2. Shot and read noise, the heteroscedastic Gaussian model of the raw-denoising literature and of
//    the DNG NoiseProfile tag: variance = shot * x + read, in units of R^2 (x and the noise both in
//    [0, 1] of R). With noise, the sample is formed in single precision, each
//    operation rounded once, nothing fused (sensor_scalar.h holds the code of record):
//        mean = v * scale + black            scale = float(R / W), black = float(B)
//        sd   = sqrt(v * shotVar + readVar)  shotVar = float(R^2 shot / W), readVar = float(R^2
//        read) t    = mean + sd * z, limited to [-65536, 65536] (which cannot change y; t + 0.5 is
//        exact) y    = floor(t + 0.5)
//    (the constants in double from the integers B, W and the model, then rounded to float), z the
//    pixel's standard normal draw: Box-Muller on a pair of 32-bit words (u1, u2), radius
//    sqrt(-2 ln u) with u = ((u1 >> 2) + 1) 2^-30 in (0, 1] (so |z| <= 6.45), angle 2 pi u2 / 2^32
//    from its top 26 bits, with our own logarithm, sine and cosine polynomials: no C library
//    function whose last bit may differ between machines.
// 3. Clipping: y is limited to [0, W], as a sensor's converter does (noise may go below black).
//
// Random bits: Philox4x32-10 keyed by the 64-bit seed, counter (block, Stream::Noise, frame low,
// frame high). Pixel n = row * width + column (row-major over the frame, whatever the stride) lies
// in group n div 32, lane l = n mod 8, quarter w = (n mod 32) div 8; it takes the cosine draw
// (w even) or the sine draw (w odd) of words (2 (w div 2), 2 (w div 2) + 1) of block
// 8 (n div 32) + l. Eight consecutive blocks serve 32 consecutive pixels, so the eight lanes of a
// vector form read eight consecutive pixels. A frame's noise is therefore a function of (seed,
// frame, pixel) alone: the same for any thread count, band split, batch order or machine.
#ifndef DERAW_SENSOR_REALISM_H
#define DERAW_SENSOR_REALISM_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/cpu.h"

namespace deraw::sensor {

// Black levels are given by colour: red, the green of red rows (Gr), the green of blue rows (Gb),
// blue. One value or three (R, G, B) given by a user become these four.
enum BlackIndex { kBlackR = 0, kBlackGr = 1, kBlackGb = 2, kBlackB = 3 };

struct SensorModel {
  int32_t bitDepth = 10;  // of the mosaic, 1 to 16
  int32_t bayerPattern =
      0;  // 0 RGGB, 1 GRBG, 2 BGGR, 3 GBRG (others read as RGGB, as the library does)
  std::array<int32_t, 4> blackLevel{0, 0, 0, 0};  // R, Gr, Gb, B
  double shotNoise = 0.0;                         // variance = shotNoise * x + readNoise
  double readNoise = 0.0;
  uint64_t seed = 0;
};

// Reason the model cannot be applied, or an empty string.
std::string validateModel(const SensorModel& m);
bool hasPedestal(const SensorModel& m);
bool hasNoise(const SensorModel& m);
// 2^bitDepth - 1: the library's white level (pemodeRaw_rules.h), the top of the clipping.
uint32_t whiteLevel(int32_t bitDepth);

// The black level at each position of the 2 x 2 CFA tile (row-major: top-left, top-right,
// bottom-left, bottom-right), as DNG's BlackLevel with BlackLevelRepeatDim 2 x 2 lists them.
std::array<int32_t, 4> blackByPosition(const SensorModel& m);

// --noise-iso: gain g = iso / 100; shot = 1e-4 g and read = 1e-8 g^2 (read noise fixed before the
// gain, so its variance grows with g^2). Both lie on the shot/read relation fitted to real cameras
// in the raw-denoising literature (read ~ shot^2.18) within a factor 2 from ISO 100 to 12800; plain
// products, no transcendental function, so the mapping is the same bit for bit everywhere.
struct NoiseLevel {
  double shot = 0.0;
  double read = 0.0;
};
NoiseLevel noiseForIso(double iso);

// The two standard normal draws of a pair of words (cos, then sin), as the stage makes them.
void normalPairFromBits(uint32_t u1, uint32_t u2, float& z0, float& z1);

// The stage has vector forms at the library's instruction-set levels (dsp/cpu.h), chosen in the
// same way: the active level, which the test-only limit (setSimdLevelLimit) can lower.
// The Gaussian transform over arrays at the active level, for the tests of the vector forms.
void normalPairsArray(const uint32_t* u1, const uint32_t* u2, float* z0, float* z1, size_t count);

// The level tables of a model: built once, then applied to any number of frames of that model.
class SensorStage {
 public:
  explicit SensorStage(const SensorModel& model);  // throws std::invalid_argument on a bad model
  const SensorModel& model() const { return model_; }

  // Applies the stage in place to rows [rowBegin, rowEnd) of a frame of width x height samples
  // (rowStride in samples, at least width either way: negative for rows stored bottom-up, row r
  // at samples + r rowStride); whole frames by default. Rows may be done in any
  // bands, in any order, on any threads, at any level: the result is the same.
  void apply(uint16_t* samples, int32_t width, int32_t height, ptrdiff_t rowStride,
             uint64_t frame) const;
  void applyRows(uint16_t* samples, int32_t width, int32_t height, ptrdiff_t rowStride,
                 uint64_t frame, int32_t rowBegin, int32_t rowEnd) const;
  // At most `level` (and at most the active level): for a benchmark that reaches the stage through
  // a shared object, where the level limit is that object's own.
  void applyRows(uint16_t* samples, int32_t width, int32_t height, ptrdiff_t rowStride,
                 uint64_t frame, int32_t rowBegin, int32_t rowEnd, SimdLevel level) const;

  // Without noise: the pedestal's output for each level, entry offset[position] + v.
  struct Tables {
    std::array<int32_t, 4> offset{};
    std::vector<uint16_t> q;
  };
  const Tables& tables() const { return tables_; }

 private:
  SensorModel model_;
  Tables tables_;
  // With noise: scale, black, shotVar and readVar of each CFA position.
  std::array<std::array<float, 4>, 4> noise_{};
};

// The rule written out sample by sample, from the formulas above and without tables: the
// definition that the tests hold every form to.
void applyReference(const SensorModel& model, uint16_t* samples, int32_t width, int32_t height,
                    ptrdiff_t rowStride, uint64_t frame);

// What the DNG needs so that raw readers subtract the pedestal and know the noise.
struct DngSensorTags {
  std::array<uint16_t, 2> blackLevelRepeatDim{1, 1};  // 2 x 2 when the positions differ
  std::vector<float> blackLevel;                      // one, or four by CFA position
  uint32_t whiteLevel = 0;
  std::vector<double> noiseProfile;  // empty without noise; else (S, O) for each of R, G, B
};
DngSensorTags dngSensorTags(const SensorModel& m);

}  // namespace deraw::sensor

#endif
