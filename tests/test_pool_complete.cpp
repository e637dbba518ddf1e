// A complete pool library: requests are forwarded unchanged, blocks go back to it.
#include <gtest/gtest.h>

#include <cstring>

#include "capture.h"
#include "pemoMat.h"
#include "pool_fixture_access.h"
#include "qorBase/qor_mem_static.h"

namespace {
void* const kPool = reinterpret_cast<void*>(0x1234);
}

TEST(PoolComplete, LoadsSilentlyAndForwardsEveryArgument) {
  void* block = nullptr;
  const char* file = "some/unit";
  auto c = captureOutput([&] { block = poolAlloc(kPool, 40, 11, 22, file, 77); });
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "");
  MemPoolLibrary* lib = getMemPoolLibrary();
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(lib->loaded, 1);
  EXPECT_NE(lib->handle, nullptr);
  EXPECT_NE(lib->qorLegacyMemGetUsedSize, nullptr);
  EXPECT_NE(lib->qorLegacyMemDumpMemMgrStack, nullptr);

  FixturePoolLog* log = openedPoolLog();
  ASSERT_NE(log, nullptr);
  ASSERT_EQ(log->allocCount, 1);
  const FixtureAllocCall& a = log->allocs[0];
  EXPECT_EQ(a.pool, kPool);
  EXPECT_EQ(a.size, 40);
  EXPECT_EQ(a.a, 11u);
  EXPECT_EQ(a.b, 22u);
  EXPECT_EQ(a.file, file);
  EXPECT_EQ(a.line, 77);
  EXPECT_EQ(a.result, block);

  poolFree(kPool, block);
  poolFree(kPool, nullptr);  // a null block still reaches the library
  ASSERT_EQ(log->freeCount, 2);
  EXPECT_EQ(log->frees[0].pool, kPool);
  EXPECT_EQ(log->frees[0].block, block);
  EXPECT_EQ(log->frees[1].pool, kPool);
  EXPECT_EQ(log->frees[1].block, nullptr);
  EXPECT_EQ(log->liveBlocks, 0);
}

TEST(PoolComplete, MatricesInAPoolNameTheMemoryUnitAndGiveBlocksBackToTheirPool) {
  FixturePoolLog* log = openedPoolLog();
  ASSERT_NE(log, nullptr);
  const int before = log->allocCount;
  {
    pemoMat m(kPool, MatSize{640, 480}.height, MatSize{640, 480}.width, 2);
    pemoMat sized;
    sized.createInPool(kPool, MatSize{5, 3}, 18);
    EXPECT_EQ(sized.rows, 3);
    EXPECT_EQ(sized.cols, 5);
    ASSERT_EQ(log->allocCount, before + 2);
    const FixtureAllocCall& a = log->allocs[before];
    EXPECT_EQ(a.pool, kPool);
    EXPECT_EQ(a.size, 640 * 480 * 2);
    EXPECT_EQ(a.a, 0u);
    EXPECT_EQ(a.b, 0u);
    EXPECT_STREQ(a.file, "./../../include/qorBase/qor_mem_static");
    EXPECT_EQ(a.line, 50);
    EXPECT_EQ(log->allocs[before + 1].size, 3 * 5 * 6);
    EXPECT_EQ(log->liveBlocks, 2);
    pemoMat shared(m);
    m.release();
    EXPECT_EQ(log->liveBlocks, 2);  // the copy still owns it
  }
  EXPECT_EQ(log->liveBlocks, 0);
  EXPECT_EQ(log->frees[log->freeCount - 1].pool, kPool);
}

TEST(PoolComplete, RefusedRequestPrintsTheCreateInPoolLine) {
  FixturePoolLog* log = openedPoolLog();
  ASSERT_NE(log, nullptr);
  pemoMat m(kPool, 2, 2, 2);
  uint8_t* oldBlock = m.data;
  const int freesBefore = log->freeCount;
  log->failAt = log->allocCount + 1;
  auto c = captureOutput([&] { m.createInPool(kPool, 4, 4, 2); });
  log->failAt = 0;
  EXPECT_EQ(c.out, "././../../src/pemoMat/pemoMat 161: out of memory!\n");
  EXPECT_TRUE(m.isEmpty());
  EXPECT_EQ(m.data, nullptr);
  // The old block, whose only owner this was, went back to the pool.
  ASSERT_EQ(log->freeCount, freesBefore + 1);
  EXPECT_EQ(log->frees[freesBefore].block, oldBlock);
}
