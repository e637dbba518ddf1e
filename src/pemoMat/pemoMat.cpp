#include "pemoMat.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "convert_kernels.h"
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
  // The rows are compared with the rows that fit, so that no product can overflow.
  const int64_t rowBytes = int64_t{cols} * elemSize_;
  const bool fits = rowBytes > 0 && rowBytes <= INT32_MAX && rows <= INT32_MAX / rowBytes;
  step = fits ? static_cast<int32_t>(rowBytes) : 0;
  uint8_t* block =
      fits ? static_cast<uint8_t*>(makeBlock.alloc(static_cast<int32_t>(rowBytes * rows)))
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

// =============================================================================================
// Element operations: fill, copyInto, clone, addScalar, addScalarInPlace.
// =============================================================================================

namespace {

// The scalar of fill and addScalar for an integer depth: truncated, saturated to the signed
// 32-bit range, NaN giving 0; its unsigned pattern so that additions wrap without overflow.
inline uint32_t integerScalar(double value) { return static_cast<uint32_t>(truncToInt32(value)); }

template <typename T>
void fillRows(uint8_t* data, int32_t rows, int32_t step, int64_t rowElems, T value) {
  for (int32_t r = 0; r < rows; ++r) {
    uint8_t* row = data + int64_t{r} * step;
    for (int64_t i = 0; i < rowElems; ++i) storeAt<T>(row, i, value);
  }
}

// dst row r = src row r + addend, element by element; reads each element before writing it, so
// the source may be the destination.
template <typename T, typename Add>
void addRows(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, int32_t rows,
             int64_t rowElems, Add add) {
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t* in = src + int64_t{r} * srcStep;
    uint8_t* out = dst + int64_t{r} * dstStep;
    for (int64_t i = 0; i < rowElems; ++i) storeAt<T>(out, i, add(loadAt<T>(in, i)));
  }
}

}  // namespace

pemoMat& pemoMat::fill(double value) {
  if (data == nullptr) return *this;  // nothing to write into
  const int64_t rowElems = int64_t{channels_} * cols;
  switch (depth_) {
    case U8:
    case S8: {
      const int byte = static_cast<int>(static_cast<uint8_t>(integerScalar(value)));
      if (rowElems <= 0) break;
      for (int32_t r = 0; r < rows; ++r) {
        std::memset(data + int64_t{r} * step, byte, static_cast<size_t>(rowElems));
      }
      break;
    }
    case U16:
    case S16:
      fillRows<uint16_t>(data, rows, step, rowElems, static_cast<uint16_t>(integerScalar(value)));
      break;
    case S32: fillRows<uint32_t>(data, rows, step, rowElems, integerScalar(value)); break;
    case F32: fillRows<float>(data, rows, step, rowElems, pemo_convert::roundToF32(value)); break;
    case F64: fillRows<double>(data, rows, step, rowElems, value); break;
    default:  // depth 7 names no element type
      break;
  }
  return *this;
}

void pemoMat::copyInto(void* pool, pemoMat& dst) const {
  // A header with a size but no pixels, or laid over memory with rows or columns below 1, has
  // nothing to copy; the destination is left alone.
  if (data == nullptr || rows < 1 || cols < 1) return;
  if (dst.data == nullptr || int64_t{dst.rows} * dst.cols == 0 || dst.rows != rows ||
      dst.cols != cols || dst.typeCode_ != typeCode_) {
    dst.createInPool(pool, rows, cols, typeCode_);
    if (dst.data == nullptr) return;
  }
  if (int64_t{dst.rows} * dst.cols == 0) return;
  if (dst.data == data && dst.step == step) return;  // a matrix copied into itself

  const int64_t rowBytes = int64_t{cols} * elemSize_;
  if (dst.step == step && int64_t{step} == rowBytes) {
    std::memmove(dst.data, data, static_cast<size_t>(int64_t{rows} * step));
    return;
  }
  // Different steps, or gaps between rows: row by row, the gaps neither read nor written.
  for (int32_t r = 0; r < rows; ++r) {
    std::memmove(dst.data + int64_t{r} * dst.step, data + int64_t{r} * step,
                 static_cast<size_t>(rowBytes));
  }
}

pemoMat pemoMat::clone(void* pool) const {
  pemoMat copy;
  copyInto(pool, copy);
  return copy;
}

void pemoMat::addScalar(pemoMat& dst, double value) const {
  if (dst.rows != rows || dst.cols != cols || dst.typeCode_ != typeCode_) {
    dst.create(rows, cols, typeCode_);
  }
  if (dst.isEmpty()) return;
  if (data == nullptr) return;  // a header with a size but no pixels has nothing to read
  const int64_t rowElems = int64_t{channels_} * cols;
  switch (depth_) {
    case U8:
    case S8: {
      const uint8_t t = static_cast<uint8_t>(integerScalar(value));
      addRows<uint8_t>(data, step, dst.data, dst.step, rows, rowElems,
                       [t](uint8_t x) { return static_cast<uint8_t>(x + t); });
      break;
    }
    case U16:
    case S16: {
      const uint16_t t = static_cast<uint16_t>(integerScalar(value));
      addRows<uint16_t>(data, step, dst.data, dst.step, rows, rowElems,
                        [t](uint16_t x) { return static_cast<uint16_t>(x + t); });
      break;
    }
    case S32: {
      const uint32_t t = integerScalar(value);
      addRows<uint32_t>(data, step, dst.data, dst.step, rows, rowElems,
                        [t](uint32_t x) { return static_cast<uint32_t>(x + t); });
      break;
    }
    case F32: {
      const float t = pemo_convert::roundToF32(value);
      addRows<float>(data, step, dst.data, dst.step, rows, rowElems,
                     [t](float x) { return x + t; });
      break;
    }
    case F64:
      addRows<double>(data, step, dst.data, dst.step, rows, rowElems,
                      [value](double x) { return x + value; });
      break;
    default:  // depth 7 names no element type
      break;
  }
}

pemoMat pemoMat::addScalarInPlace(double value) {
  addScalar(*this, value);
  return pemoMat(*this);
}

// =============================================================================================
// Single-row views.
// =============================================================================================

namespace {
constexpr int32_t kMaxScannedViews = 1000;
}  // namespace

int32_t makeRowViews(const pemoMat* const* list, pemoMat* views, void* /*reserved*/,
                     int32_t count) {
  if (list == nullptr) return 4;
  if (views == nullptr) return 4;
  if (count < 0) {
    int32_t found = 0;
    while (list[found] != nullptr) {
      if (found == kMaxScannedViews) return 4;  // a 1001st entry: nothing written
      ++found;
    }
    count = found;
  }
  for (int32_t i = 0; i < count; ++i) {
    const pemoMat* m = list[i];
    if (m == nullptr) return 4;
    pemoMat view;
    if (m->data != nullptr) {
      // One row over all pixels, in 32 bits as every matrix keeps rows * cols in that range.
      const int32_t pixels =
          static_cast<int32_t>(static_cast<uint32_t>(int64_t{m->rows} * int64_t{m->cols}));
      view = pemoMat(1, pixels, m->typeCode(), m->data, m->dataTag, 0);
    }
    views[i] = std::move(view);
  }
  return 0;
}
