// The range check's OR of a row: every fast form against the scalar rule on seeded random rows of
// every length up to past a few steps, with one stray high bit at each position in turn, rows at
// odd sample offsets and ending right before unmapped memory; and planes with gaps and negative
// strides against values worked out by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "sample_range.h"
#include "simd_harness.h"

namespace deraw {
namespace {

TEST(SampleRange, EveryFormIsTheScalarRule) {
  std::mt19937 rng(testSeed() + 71);
  for (SimdLevel level : runnableLevels()) {
    const SampleRangeKernels& k = sampleRangeKernelsFor(level);
    for (int64_t count = 0; count <= 200; ++count) {
      GuardPageBlock block(2 * static_cast<size_t>(count) + 2);
      auto* row = reinterpret_cast<uint16_t*>(block.tail(2 * static_cast<size_t>(count)));
      for (int64_t i = 0; i < count; ++i) row[i] = static_cast<uint16_t>(rng() & 0x3FF);
      ASSERT_EQ(orRow_C(row, count), k.orRow(row, count))
          << simdLevelName(level) << " count " << count << " seed " << testSeed();
      for (int64_t at = 0; at < count; ++at) {  // a stray bit is seen wherever it is
        const uint16_t kept = row[at];
        row[at] = static_cast<uint16_t>(kept | (0x400u << (rng() % 6)));
        ASSERT_EQ(orRow_C(row, count), k.orRow(row, count))
            << simdLevelName(level) << " count " << count << " stray at " << at << " seed "
            << testSeed();
        row[at] = kept;
      }
    }
  }
}

TEST(SampleRange, PlanesWithGapsAndEitherDirection) {
  // 3 rows of 5 samples, 8 samples apart; the gaps hold bits no row has.
  std::vector<uint16_t> plane(24, 0x8000);
  const uint16_t rows[3][5] = {{1, 2, 4, 0, 0}, {0, 0, 0, 0, 16}, {0, 0x200, 0, 0, 0}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 5; ++c) plane[8 * r + c] = rows[r][c];
  for (SimdLevel level : runnableLevels()) {
    LevelScope scope(level);
    EXPECT_EQ(planeOr(plane.data(), 3, 5, 16), 0x217) << simdLevelName(level);
    EXPECT_EQ(planeOr(plane.data() + 16, 3, 5, -16), 0x217) << simdLevelName(level);
    EXPECT_EQ(planeOr(plane.data(), 2, 5, 16), 0x17) << simdLevelName(level);
    EXPECT_EQ(planeOr(plane.data(), 0, 5, 16), 0) << simdLevelName(level);
  }
}

}  // namespace
}  // namespace deraw
