// The one harness for tests of SIMD forms against their scalar rules: one
// seed, the list of levels this machine can run, a scope that forces a level and lifts the cap
// again, buffers with canaries around them or ending right before an unmapped page, and a
// comparison that names the level, the kernel, the position and the expected and found values.
#ifndef PEMO_TESTS_SIMD_HARNESS_H
#define PEMO_TESTS_SIMD_HARNESS_H

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/cpu.h"
#include "guarded_memory.h"  // kCanary, GuardedRegion, StridedPlane

// The seed of every random test: PEMO_TEST_SEED when set, otherwise fixed; printed once so that a
// failure can be replayed. Tests derive their own streams from it by adding a constant.
inline uint32_t testSeed() {
  static const uint32_t seed = [] {
    const char* env = std::getenv("PEMO_TEST_SEED");
    const uint32_t s = env ? static_cast<uint32_t>(std::strtoul(env, nullptr, 0)) : 20250903u;
    std::printf("random seed %" PRIu32 " (set PEMO_TEST_SEED to replay)\n", s);
    return s;
  }();
  return seed;
}

// Scalar, then every SIMD level that this build has forms for and this machine can run.
inline std::vector<SimdLevel> runnableLevels() {
  std::vector<SimdLevel> levels{SimdLevel::Scalar};
  for (SimdLevel level : {SimdLevel::Neon, SimdLevel::Avx2})
    if (simdLevelCompiled(level) && level == detectedSimdLevel()) levels.push_back(level);
  return levels;
}

// Forces one level for a scope and lifts the cap again afterwards (also when a test fails).
class LevelScope {
 public:
  explicit LevelScope(SimdLevel level) { setSimdLevelLimit(level); }
  ~LevelScope() { setSimdLevelLimit(SimdLevel::Best); }
  LevelScope(const LevelScope&) = delete;
  LevelScope& operator=(const LevelScope&) = delete;
};

// `size` bytes with kMargin canary bytes on each side, starting `skew` bytes after the margin (an
// odd skew puts 16-bit samples at odd addresses).
class CanaryBuffer {
 public:
  static constexpr size_t kMargin = 32;
  CanaryBuffer(size_t size, size_t skew)
      : bytes_(size + skew + 2 * kMargin, kCanary), skew_(skew), size_(size) {}
  uint8_t* data() { return bytes_.data() + kMargin + skew_; }
  const uint8_t* data() const { return bytes_.data() + kMargin + skew_; }
  size_t size() const { return size_; }
  // "" when no canary changed, otherwise where the first changed one is.
  std::string overwrite() const {
    for (size_t k = 0; k < kMargin + skew_; ++k)
      if (bytes_[k] != kCanary)
        return "written " + std::to_string(kMargin + skew_ - k) + " bytes before the buffer";
    for (size_t k = kMargin + skew_ + size_; k < bytes_.size(); ++k)
      if (bytes_[k] != kCanary)
        return "written " + std::to_string(k - kMargin - skew_ - size_) + " bytes past the buffer";
    return "";
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t skew_, size_;
};

// Writable zero bytes that end exactly where a PROT_NONE page begins: a read or write past the end
// faults (a guarded region against its end, filled with 0).
class GuardPageBlock {
 public:
  explicit GuardPageBlock(size_t bytes) : region_(bytes, GuardedRegion::Against::End, 0) {}
  // The last `bytes` before the guard page.
  uint8_t* tail(size_t bytes) const { return region_.tail(bytes); }

 private:
  GuardedRegion region_;
};

// 16-bit samples at any address.
inline void putU16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline uint16_t getU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Compares n elements of type T (read at any address) that the kernel wrote at a level with the
// scalar rule's; a mismatch names the level, the kernel, the context, the first differing
// position and both values, and how many more differ.
template <typename T>
::testing::AssertionResult sameElements(const char* kernel, SimdLevel level,
                                        const std::string& context, const void* expected,
                                        const void* found, size_t n) {
  size_t first = n, differing = 0;
  for (size_t i = 0; i < n; ++i)
    if (std::memcmp(static_cast<const uint8_t*>(expected) + i * sizeof(T),
                    static_cast<const uint8_t*>(found) + i * sizeof(T), sizeof(T)) != 0 &&
        differing++ == 0)
      first = i;
  if (differing == 0) return ::testing::AssertionSuccess();
  T want, got;
  std::memcpy(&want, static_cast<const uint8_t*>(expected) + first * sizeof(T), sizeof(T));
  std::memcpy(&got, static_cast<const uint8_t*>(found) + first * sizeof(T), sizeof(T));
  std::ostringstream why;
  why << kernel << " at level " << simdLevelName(level) << " (" << context << "): element " << first
      << " of " << n << ": expected " << +want << ", found " << +got;
  if (differing > 1) why << " (" << differing - 1 << " more differ)";
  return ::testing::AssertionFailure() << why.str();
}

// The canaries of a buffer that a kernel wrote at a level are intact.
inline ::testing::AssertionResult canariesIntact(const char* kernel, SimdLevel level,
                                                 const std::string& context,
                                                 const CanaryBuffer& buffer) {
  const std::string where = buffer.overwrite();
  if (where.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << kernel << " at level " << simdLevelName(level) << " (" << context << "): " << where;
}

#endif
