// No pool library on the device: one message at the first request, then the guarded heap.
#include <gtest/gtest.h>

#include <cstring>

#include "capture.h"
#include "pemoMat.h"
#include "qorBase/qor_mem_static.h"

TEST(PoolAbsent, FirstRequestReportsOnceThenUsesGuardedBlocks) {
  void* block = nullptr;
  auto first = captureOutput([&] { block = poolAlloc(nullptr, 24, 7, 8, "file", 1); });
  EXPECT_EQ(first.out, "Failed to dlopen libpemo.mempool.so");
  EXPECT_EQ(first.err, "3 QPX_LOG_DBG: Failed to dlopen libpemo.mempool.so\n");
  ASSERT_NE(block, nullptr);
  // A guarded block: its header holds the size, its head guard ends with 32.
  int32_t size;
  std::memcpy(&size, static_cast<uint8_t*>(block) - 32, 4);
  EXPECT_EQ(size, 24);
  EXPECT_EQ(static_cast<uint8_t*>(block)[-1], 32);
  EXPECT_EQ(getMemPoolLibrary(), nullptr);

  auto later = captureOutput([&] {
    poolFree(nullptr, block);
    EXPECT_EQ(poolAlloc(nullptr, 0, 0, 0, "file", 1), nullptr);
    EXPECT_EQ(getMemPoolLibrary(), nullptr);
    pemoMat m(nullptr, 2, 3, 18);
    EXPECT_FALSE(m.isEmpty());
    m.data[35] = 1;  // last payload byte: no guard report on release
  });
  EXPECT_EQ(later.out, "");
  EXPECT_EQ(later.err, "");
}
