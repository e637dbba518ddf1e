// The scalar forms of the noise stage and the table that chooses among the forms.
#include <algorithm>

#include "sensor_kernels.h"
#include "sensor_scalar.h"

namespace deraw::sensor {

PhiloxFrameTerms philoxFrameTerms(PhiloxKey key, uint64_t frame) {
  PhiloxFrameTerms f{};
  for (int r = 0; r < kPhiloxRounds; ++r) {
    f.k0[r] = key[0] + static_cast<uint32_t>(r) * kPhiloxW0;
    f.k1[r] = key[1] + static_cast<uint32_t>(r) * kPhiloxW1;
  }
  const auto hi = [](uint64_t p) { return static_cast<uint32_t>(p >> 32); };
  const uint32_t frameLo = static_cast<uint32_t>(frame),
                 frameHi = static_cast<uint32_t>(frame >> 32);
  const uint64_t q0 = uint64_t{kPhiloxM1} * frameLo;  // round 0's c2 product
  const uint32_t c0 = hi(q0) ^ static_cast<uint32_t>(Stream::Noise) ^ f.k0[0],
                 c1 = static_cast<uint32_t>(q0);
  const uint64_t p1 = uint64_t{kPhiloxM0} * c0;  // round 1's c0 product
  f.t[0] = frameHi ^ f.k1[0];
  f.t[1] = c1 ^ f.k0[1];
  f.t[2] = hi(p1) ^ f.k1[1];
  f.t[3] = static_cast<uint32_t>(p1) ^ f.k1[2];
  return f;
}

void noiseRow_C(const NoiseRow& row) {
  const uint64_t begin = row.firstPixel, end = row.firstPixel + static_cast<uint64_t>(row.width);
  float z[kPixelsPerGroup];
  for (uint64_t g = begin / kPixelsPerGroup; g * kPixelsPerGroup < end; ++g) {
    groupNormalsPortable(row.key, row.frame, g, z);
    const uint64_t first = g * kPixelsPerGroup;
    applyFromNormals(row, z, first, std::max(begin, first), std::min(end, first + kPixelsPerGroup));
  }
}

void noiseColumns_C(const NoiseRow& row, const float* z, uint64_t groupFirst, uint64_t begin,
                    uint64_t end) {
  applyFromNormals(row, z, groupFirst, begin, end);
}

void pedestalColumns_C(const PedestalRow& row, int32_t begin) { pedestalColumns(row, begin); }

void normalPairs_C(const uint32_t* u1, const uint32_t* u2, float* z0, float* z1, size_t count) {
  for (size_t i = 0; i < count; ++i) normalPair(u1[i], u2[i], z0[i], z1[i]);
}

namespace {

// Without noise the scalar level is the stage's level table.
constexpr SensorKernels kScalarKernels = {noiseRow_C, nullptr, normalPairs_C};

constexpr const SensorKernels* kAvx2 = PEMO_AVX2_TABLE(kSensorKernelsAvx2);
constexpr const SensorKernels* kNeon = PEMO_NEON_TABLE(kSensorKernelsNeon);

}  // namespace

const SensorKernels& sensorKernelsFor(SimdLevel level) {
  return kernelTableFor(level, kScalarKernels, kNeon, kAvx2);
}

const SensorKernels& sensorKernels() { return sensorKernelsFor(activeSimdLevel()); }

}  // namespace deraw::sensor
