// DeRawProcess with the memory-pool library loaded: the tone builder's scratch requests, and the
// failure of each of them. Runs in a process of its own with the recording pool fixture.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "capture.h"
#include "mempool_fixture.h"
#include "pemodeRaw_stages.h"
#include "pipeline_support.h"
#include "qorBase/qor_mem_static.h"

namespace {

FixturePoolLog* poolLog() {
  void* handle = dlopen("libpemo.mempool.so", RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return nullptr;
  auto fn = reinterpret_cast<FixturePoolLogFn>(dlsym(handle, "fixturePoolLog"));
  dlclose(handle);  // drops only the reference taken here
  return fn ? fn() : nullptr;
}

class PipelinePool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getMemPoolLibrary(), nullptr) << "the pool fixture was not loaded";
    log = poolLog();
    ASSERT_NE(log, nullptr);
    firstAlloc = log->allocCount;
    firstFree = log->freeCount;
    liveBefore = log->liveBlocks;
  }
  void TearDown() override {
    if (log) log->failAt = 0;
  }

  int32_t run(Frame& frame, const std::vector<int32_t>& curve, std::string* out, std::string* err) {
    const DeRawColorMatrix m = identityMatrix();
    int32_t status = -1;
    const Captured c = captureOutput([&] {
      status = DeRawProcess(&frame.yuv, &frame.bayer, 10, curve.data(),
                            static_cast<int32_t>(curve.size()), &m, 1, 1, 1, 1, 1);
    });
    *out = c.out;
    *err = c.err;
    return status;
  }

  FixturePoolLog* log = nullptr;
  int firstAlloc = 0, firstFree = 0, liveBefore = 0;
};

TEST_F(PipelinePool, ScratchRequestsNameTheMemoryUnit) {
  Frame frame(2, 2);
  frame.y.fill(512);
  frame.uv.fill(512);
  std::string out, err;
  const std::vector<int32_t> curve = {0, 600, 1023};
  ASSERT_EQ(run(frame, curve, &out, &err), 0);
  EXPECT_EQ(out, "");
  ASSERT_EQ(log->allocCount - firstAlloc, 2);
  ASSERT_EQ(log->freeCount - firstFree, 2);
  for (int i = 0; i < 2; ++i) {
    const FixtureAllocCall& a = log->allocs[firstAlloc + i];
    EXPECT_EQ(a.pool, nullptr);
    EXPECT_EQ(a.size, 6);  // 2 bytes per point
    EXPECT_EQ(a.a, 0u);
    EXPECT_EQ(a.b, 0u);
    EXPECT_STREQ(a.file, "./../../inputlib/qorcv/include/qorBase/qor_mem_static");
    EXPECT_EQ(a.line, 50);
  }
  // P, then Q, back to the pool that gave them.
  EXPECT_EQ(log->frees[firstFree].block, log->allocs[firstAlloc].result);
  EXPECT_EQ(log->frees[firstFree + 1].block, log->allocs[firstAlloc + 1].result);
  EXPECT_EQ(log->frees[firstFree].pool, nullptr);
  EXPECT_EQ(log->liveBlocks, liveBefore);
  EXPECT_EQ(frame.out.get(0, 0), 436);  // 512 * 512 / 600 truncated
}

struct FailureCase {
  const char* name;
  int failingRequest;  // 1: P, 2: Q
  int32_t width;
  int line;
};

TEST_F(PipelinePool, ScratchFailureGivesStatusFive) {
  const FailureCase cases[] = {
      {"P refused", 1, 2, 113},
      {"Q refused", 2, 2, 114},
      {"P refused with width 0: the scratch failure wins", 1, 0, 113},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int allocBefore = log->allocCount, freeBefore = log->freeCount;
    log->failAt = allocBefore + c.failingRequest;
    Frame frame(2, 2);
    frame.y.fill(512);
    frame.uv.fill(512);
    frame.bayer.width = c.width;
    std::string out, err;
    EXPECT_EQ(run(frame, {0, 1023}, &out, &err), 5);
    const std::string scratch = pipelineLine(c.line, "ptr=(nil)");
    const std::string driver = pipelineLine(387, "ret=5");
    EXPECT_EQ(out, scratch + driver);
    EXPECT_EQ(err, logged(scratch) + logged(driver));
    EXPECT_TRUE(frame.out.untouched());
    // Both requests were made; the one block that was obtained went back.
    EXPECT_EQ(log->allocCount - allocBefore, 2);
    ASSERT_EQ(log->freeCount - freeBefore, 1);
    EXPECT_EQ(log->frees[freeBefore].block, log->allocs[allocBefore + 2 - c.failingRequest].result);
    EXPECT_EQ(log->liveBlocks, liveBefore);
    log->failAt = 0;
  }
}

// The builder alone: a refused request leaves both tables as they were.
TEST_F(PipelinePool, RefusedScratchLeavesTheTables) {
  for (int failing : {1, 2}) {
    log->failAt = log->allocCount + failing;
    std::vector<float> forward(1024, -7.0f), inverse(1024, -7.0f);
    const int32_t curve[2] = {0, 1023};
    int32_t status = -1;
    const Captured c = captureOutput(
        [&] { status = buildToneTables(nullptr, 2, curve, forward.data(), inverse.data(), 1023); });
    EXPECT_EQ(status, 5);
    EXPECT_EQ(c.out, pipelineLine(failing == 1 ? 113 : 114, "ptr=(nil)"));
    for (int i = 0; i < 1024; ++i) {
      EXPECT_EQ(forward[i], -7.0f) << i;
      EXPECT_EQ(inverse[i], -7.0f) << i;
    }
    EXPECT_EQ(log->liveBlocks, liveBefore);
    log->failAt = 0;
  }
}

}  // namespace
