#include "pemoMat.h"

#include <climits>
#include <cstdio>
#include <new>
#include <utility>

#include "qorBase/qor_mem_static.h"

namespace {

constexpr const char* kMatUnitPath = "././../../src/pemoMat/pemoMat";

struct HeapBlockDeleter {
  void operator()(uint8_t* block) const {
    if (block) guardedFree(block);
  }
};

struct PoolBlockDeleter {
  void* pool;
  void operator()(uint8_t* block) const {
    if (block) poolFree(pool, block);
  }
};

// Message lines of create (heap) and createInPool (pool).
struct CreateLines {
  int outOfMemory, caught, callRelease, caughtDone, other, otherRelease, otherDone;
};
constexpr CreateLines kHeapLines{120, 131, 132, 134, 137, 138, 140};
constexpr CreateLines kPoolLines{161, 172, 173, 175, 178, 179, 181};

}  // namespace

void pemoMat::setType(int32_t typeCode) {
  typeCode_ = typeCode;
  depth_ = typeCode & 7;
  channels_ = (typeCode >> 3) + 1;
  // Bits 1 and 2 of the type code select 1, 2, 4 or 8 bytes per channel.
  elemSize_ = channels_ * (1 << ((typeCode >> 1) & 3));
}

pemoMat::pemoMat(int32_t rows, int32_t cols, int32_t typeCode) { create(rows, cols, typeCode); }

pemoMat::pemoMat(void* pool, int32_t rows, int32_t cols, int32_t typeCode) {
  createInPool(pool, rows, cols, typeCode);
}

pemoMat::pemoMat(int32_t rows, int32_t cols, int32_t typeCode, uint8_t* data, uint32_t dataTag,
                 int64_t step) {
  setType(typeCode);
  this->rows = rows;
  this->cols = cols;
  this->data = data;
  this->dataTag = dataTag;
  // A given step keeps its low 32 bits; 0 means packed rows.
  const int64_t packed = int64_t{cols} * elemSize_;
  this->step = static_cast<int32_t>(static_cast<uint32_t>(step != 0 ? step : packed));
}

pemoMat::pemoMat(const pemoMat& other)
    : typeCode_(other.typeCode_),
      depth_(other.depth_),
      channels_(other.channels_),
      elemSize_(other.elemSize_),
      storage_(other.storage_),
      rows(other.rows),
      cols(other.cols),
      step(other.step),
      data(other.data),
      dataTag(other.dataTag) {}

pemoMat::pemoMat(pemoMat&& other) noexcept
    : typeCode_(other.typeCode_),
      depth_(other.depth_),
      channels_(other.channels_),
      elemSize_(other.elemSize_),
      storage_(std::move(other.storage_)),
      rows(other.rows),
      cols(other.cols),
      step(other.step),
      data(other.data),
      dataTag(other.dataTag) {
  other.release();
}

pemoMat& pemoMat::operator=(const pemoMat& other) {
  if (this == &other) return *this;
  std::shared_ptr<uint8_t> previous = std::move(storage_);
  typeCode_ = other.typeCode_;
  depth_ = other.depth_;
  channels_ = other.channels_;
  elemSize_ = other.elemSize_;
  storage_ = other.storage_;
  rows = other.rows;
  cols = other.cols;
  step = other.step;
  data = other.data;
  dataTag = other.dataTag;
  return *this;  // previous reference dropped here
}

pemoMat& pemoMat::operator=(pemoMat&& other) {
  if (this == &other) return *this;
  *this = static_cast<const pemoMat&>(other);  // share first, so the count never touches zero
  other.release();
  return *this;
}

pemoMat::~pemoMat() { release(); }

template <typename MakeBlock>
void pemoMat::createWith(int32_t rows, int32_t cols, int32_t typeCode, int lineSet,
                         MakeBlock&& makeBlock) {
  const CreateLines& lines = lineSet == 0 ? kHeapLines : kPoolLines;
  if (rows < 1 || cols < 1) return;
  setType(typeCode);
  dataTag = 0;
  this->rows = rows;
  this->cols = cols;
  // Sizes are 32-bit throughout; a matrix beyond that range is refused like a failed allocation.
  const int64_t rowBytes = int64_t{cols} * elemSize_;
  const int64_t blockBytes = rowBytes * rows;
  const bool fits = rowBytes > 0 && rowBytes <= INT32_MAX && blockBytes <= INT32_MAX;
  step = fits ? static_cast<int32_t>(rowBytes) : 0;
  uint8_t* block = fits ? static_cast<uint8_t*>(makeBlock.alloc(static_cast<int32_t>(blockBytes)))
                        : nullptr;
  if (!block) {
    std::printf("%s %d: out of memory!\n", kMatUnitPath, lines.outOfMemory);
    release();
    return;
  }
  std::shared_ptr<uint8_t> record;
  try {
    // On failure the shared_ptr constructor hands the block to its deleter before throwing.
    record = std::shared_ptr<uint8_t>(block, makeBlock.deleter());
  } catch (const std::bad_alloc& e) {
    std::printf("%s %d: catch exception: %s\n", kMatUnitPath, lines.caught, e.what());
    std::printf("%s %d: call this->release() to solve the exception\n", kMatUnitPath,
                lines.callRelease);
    release();
    std::printf("%s %d: process exception success!\n", kMatUnitPath, lines.caughtDone);
    return;
  } catch (...) {
    std::printf("%s %d: other exception!\n", kMatUnitPath, lines.other);
    std::printf("%s %d: call this->release() to solve the exception\n", kMatUnitPath,
                lines.otherRelease);
    release();
    std::printf("%s %d: process exception success!\n", kMatUnitPath, lines.otherDone);
    return;
  }
  storage_ = std::move(record);  // only now is the previous block let go
  data = block;
}

void pemoMat::create(int32_t rows, int32_t cols, int32_t typeCode) {
  struct Heap {
    void* alloc(int32_t bytes) { return guardedAlloc(bytes); }
    HeapBlockDeleter deleter() { return {}; }
  };
  createWith(rows, cols, typeCode, 0, Heap{});
}

void pemoMat::createInPool(void* pool, int32_t rows, int32_t cols, int32_t typeCode) {
  struct Pool {
    void* pool;
    void* alloc(int32_t bytes) { return qorMemStaticAlloc(pool, bytes); }
    PoolBlockDeleter deleter() { return {pool}; }
  };
  createWith(rows, cols, typeCode, 1, Pool{pool});
}

void pemoMat::createInPool(void* pool, const MatSize& size, int32_t typeCode) {
  createInPool(pool, size.height, size.width, typeCode);
}

void pemoMat::release() {
  typeCode_ = depth_ = channels_ = elemSize_ = 0;
  rows = cols = step = 0;
  std::shared_ptr<uint8_t> old = std::move(storage_);
  old.reset();  // the last owner gives the block back by the road it came
  data = nullptr;
  dataTag = 0;
}

bool pemoMat::isEmpty() const { return data == nullptr || int64_t{rows} * cols == 0; }

int64_t pemoMat::pixelCount() const { return int64_t{rows} * int64_t{cols}; }

MatSize pemoMat::size() const { return MatSize{cols, rows}; }
