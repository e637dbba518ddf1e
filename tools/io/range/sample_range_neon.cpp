// NEON form of the range check: 32 samples per step in four independent accumulators, the rest of
// the row by the scalar rule. Loads by bytes: rows may sit at any address of 2-byte alignment.
#include <arm_neon.h>

#include "sample_range.h"

namespace deraw {
namespace {

inline uint16x8_t load8(const uint16_t* p) {
  return vreinterpretq_u16_u8(vld1q_u8(reinterpret_cast<const uint8_t*>(p)));
}

uint16_t orRowNeon(const uint16_t* row, int64_t count) {
  uint16x8_t a0 = vdupq_n_u16(0), a1 = a0, a2 = a0, a3 = a0;
  int64_t i = 0;
  for (; i + 32 <= count; i += 32) {
    a0 = vorrq_u16(a0, load8(row + i));
    a1 = vorrq_u16(a1, load8(row + i + 8));
    a2 = vorrq_u16(a2, load8(row + i + 16));
    a3 = vorrq_u16(a3, load8(row + i + 24));
  }
  for (; i + 8 <= count; i += 8) a0 = vorrq_u16(a0, load8(row + i));
  const uint16x8_t all = vorrq_u16(vorrq_u16(a0, a1), vorrq_u16(a2, a3));
  uint16x4_t v = vorr_u16(vget_low_u16(all), vget_high_u16(all));
  v = vorr_u16(v, vext_u16(v, v, 2));
  v = vorr_u16(v, vext_u16(v, v, 1));
  uint16_t bits = vget_lane_u16(v, 0);
  for (; i < count; ++i) bits = static_cast<uint16_t>(bits | row[i]);
  return bits;
}

}  // namespace

const SampleRangeKernels kSampleRangeKernelsNeon = {orRowNeon};

}  // namespace deraw
