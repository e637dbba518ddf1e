// Philox4x32-10, the counter-based generator of Salmon, Moraes, Dror and Shaw ("Parallel random
// numbers: as easy as 1, 2, 3", SC'11): 128 random bits are a pure function of a 128-bit counter
// and a 64-bit key, so any sample can be drawn on its own, in any order, on any thread or machine.
#ifndef DERAW_SENSOR_PHILOX_H
#define DERAW_SENSOR_PHILOX_H

#include <array>
#include <cstdint>

namespace deraw::sensor {

using PhiloxCounter = std::array<uint32_t, 4>;
using PhiloxKey = std::array<uint32_t, 2>;

constexpr uint32_t kPhiloxM0 = 0xD2511F53u;
constexpr uint32_t kPhiloxM1 = 0xCD9E8D57u;
constexpr uint32_t kPhiloxW0 = 0x9E3779B9u;  // key steps: golden ratio and sqrt(3) - 1
constexpr uint32_t kPhiloxW1 = 0xBB67AE85u;
constexpr int kPhiloxRounds = 10;

constexpr PhiloxCounter philox4x32(PhiloxCounter c, PhiloxKey k) {
  for (int r = 0; r < kPhiloxRounds; ++r) {
    if (r > 0) {
      k[0] += kPhiloxW0;
      k[1] += kPhiloxW1;
    }
    const uint64_t p0 = uint64_t{kPhiloxM0} * c[0];
    const uint64_t p1 = uint64_t{kPhiloxM1} * c[2];
    c = {static_cast<uint32_t>(p1 >> 32) ^ c[1] ^ k[0], static_cast<uint32_t>(p1),
         static_cast<uint32_t>(p0 >> 32) ^ c[3] ^ k[1], static_cast<uint32_t>(p0)};
  }
  return c;
}

// Which counter words say what: every draw of the system names its stream, so the noise of a
// frame and the camera sampled for it never share random bits.
enum class Stream : uint32_t { Noise = 0, CameraParams = 1 };

constexpr PhiloxKey philoxKey(uint64_t seed) {
  return {static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32)};
}
constexpr PhiloxCounter philoxCounter(uint32_t block, Stream stream, uint64_t frame) {
  return {block, static_cast<uint32_t>(stream), static_cast<uint32_t>(frame),
          static_cast<uint32_t>(frame >> 32)};
}

}  // namespace deraw::sensor

#endif
