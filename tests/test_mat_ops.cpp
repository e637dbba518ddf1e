// Matrix element operations (fill, copyInto, clone, addScalar, addScalarInPlace) and row views.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "capture.h"
#include "elements.h"
#include "guarded_memory.h"
#include "pemoMat.h"
#include "qorBase/qor_mem_static.h"
#include "quiet_pool_binding.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A borrowing 2 x 3 matrix of two channels with gap bytes after every row and a margin after the
// last one, all pre-filled with a canary, so stray writes show.
struct GappedMatrix {
  static constexpr int kRows = 2, kCols = 3, kChannels = 2, kGap = 3, kMargin = 16;
  explicit GappedMatrix(int depth)
      : depth(depth),
        rowBytes(static_cast<int>(kCols * kChannels * elementBytes(depth))),
        step(rowBytes + kGap),
        bytes(static_cast<size_t>(kRows * step + kMargin), kCanary),
        mat(kRows, kCols, makeTypeCode(depth, kChannels), bytes.data(), 0, step) {}
  uint8_t* elem(int r, int i) { return bytes.data() + r * step + i * elementBytes(depth); }
  int elemsPerRow() const { return kCols * kChannels; }
  void setAll(double v) {
    for (int r = 0; r < kRows; ++r)
      for (int i = 0; i < elemsPerRow(); ++i) writeElement(depth, elem(r, i), v);
  }
  // First byte outside the elements that differs from the canary, or -1.
  long strayWrite() const {
    for (size_t b = 0; b < bytes.size(); ++b) {
      const bool inRow = b < size_t(kRows * step) && int(b % step) < rowBytes;
      if (!inRow && bytes[b] != kCanary) return static_cast<long>(b);
    }
    return -1;
  }
  int depth, rowBytes, step;
  std::vector<uint8_t> bytes;
  pemoMat mat;
};

// ---------------------------------------------------------------------------------------------
// fill
// ---------------------------------------------------------------------------------------------

struct FillCase {
  int depth;
  double value;
  double expected;
};
const FillCase kFillCases[] = {
    {U8, 300.7, 44},         {S8, 300.7, 44},          {U8, -1.5, 255},
    {S8, -1.5, -1},          {U16, 70000, 4464},       {S16, 65535.9, -1},
    {S32, 1e10, 2147483647}, {U8, 1e10, 255},          {S32, -1e10, -2147483648.0},
    {U16, -kInf, 0},         {U8, kInf, 255},          {S16, kNaN, 0},
    {S32, kNaN, 0},          {F32, 0.1, double(0.1f)}, {F32, 1e300, kInf},
    {F64, 0.1, 0.1},         {F64, kNaN, kNaN},
};

TEST(Fill, ConvertsTheScalarOnceAndWritesEveryElementButNoGap) {
  for (const FillCase& c : kFillCases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + " value " + std::to_string(c.value));
    GappedMatrix g(c.depth);
    pemoMat& result = g.mat.fill(c.value);
    EXPECT_EQ(&result, &g.mat);
    for (int r = 0; r < GappedMatrix::kRows; ++r)
      for (int i = 0; i < g.elemsPerRow(); ++i)
        EXPECT_TRUE(sameValue(readElement(c.depth, g.elem(r, i)), c.expected))
            << "row " << r << " element " << i << ": " << readElement(c.depth, g.elem(r, i));
    EXPECT_EQ(g.strayWrite(), -1);
  }
}

TEST(Fill, DepthSevenAndNoPixelsWriteNothing) {
  std::vector<uint8_t> bytes(64, kCanary);
  pemoMat seven(2, 2, 7, bytes.data(), 0, 0);
  seven.fill(1);
  EXPECT_EQ(bytes, std::vector<uint8_t>(64, kCanary));
  pemoMat noData(2, 2, U16, nullptr, 0, 0);
  noData.fill(1);  // nothing to write into
  EXPECT_EQ(noData.data, nullptr);
}

// ---------------------------------------------------------------------------------------------
// addScalar and addScalarInPlace
// ---------------------------------------------------------------------------------------------

struct AddCase {
  int depth;
  double element;
  double value;
  double expected;
};
const AddCase kAddCases[] = {
    {U8, 10, 0.9, 10},
    {U8, 10, -0.9, 10},
    {U8, 0, -1.5, 255},
    {U8, 10, -1.5, 9},
    {U8, 250, 10, 4},
    {S8, 127, 1, -128},
    {U16, 65535, 1, 0},
    {S16, 32767, 1, -32768},
    {S16, -5, 65536, -5},
    {S32, 2147483647, 1, -2147483648.0},
    {S32, 0, 1e10, 2147483647},
    {S32, -5, kNaN, -5},
    {F32, 1, 0.1, double(1.0f + 0.1f)},
    {F32, 1, 1e300, kInf},
    {F64, 1, 0.1, 1.0 + 0.1},
    {F64, 1, kNaN, kNaN},
};

TEST(AddScalar, WrapsIntegersAndAddsFloatsInTheirOwnPrecision) {
  for (const AddCase& c : kAddCases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + " " + std::to_string(c.element) + " + " +
                 std::to_string(c.value));
    // Out of place into a gapped destination of the same shape: only elements are written.
    GappedMatrix src(c.depth);
    src.setAll(c.element);
    GappedMatrix dst(c.depth);
    src.mat.addScalar(dst.mat, c.value);
    EXPECT_EQ(dst.mat.data, dst.bytes.data()) << "a fitting destination is not re-created";
    for (int r = 0; r < GappedMatrix::kRows; ++r)
      for (int i = 0; i < dst.elemsPerRow(); ++i) {
        EXPECT_TRUE(sameValue(readElement(c.depth, dst.elem(r, i)), c.expected));
        EXPECT_TRUE(sameValue(readElement(c.depth, src.elem(r, i)), c.element)) << "source changed";
      }
    EXPECT_EQ(dst.strayWrite(), -1);

    // In place.
    pemoMat shared = src.mat.addScalarInPlace(c.value);
    EXPECT_EQ(shared.data, src.mat.data);
    for (int r = 0; r < GappedMatrix::kRows; ++r)
      for (int i = 0; i < src.elemsPerRow(); ++i)
        EXPECT_TRUE(sameValue(readElement(c.depth, src.elem(r, i)), c.expected));
    EXPECT_EQ(src.strayWrite(), -1);
  }
}

TEST(AddScalar, RecreatesADestinationOfAnotherShapeOnTheHeap) {
  pemoMat src(2, 2, U16);
  src.fill(100);
  pemoMat dst(2, 2, U8);
  dst.fill(7);
  pemoMat sharer(dst);
  src.addScalar(dst, 5);
  EXPECT_EQ(dst.typeCode(), U16);
  EXPECT_EQ(dst.step, 4);
  EXPECT_NE(dst.data, sharer.data);
  EXPECT_EQ(dst.useCount(), 1);
  EXPECT_EQ(readElement(U16, dst.data + 6), 105);
  EXPECT_EQ(sharer.data[3], 7);  // the old block keeps its values
  EXPECT_EQ(sharer.typeCode(), U8);
}

TEST(AddScalar, EmptyOrPixelLessOperands) {
  // An empty source: nothing is created or written.
  pemoMat empty;
  pemoMat dst(1, 2, S16);
  dst.fill(3);
  uint8_t* block = dst.data;
  empty.addScalar(dst, 1);
  EXPECT_EQ(dst.data, block);
  EXPECT_EQ(readElement(S16, dst.data), 3);

  // A destination of the right shape whose data is null is not re-created.
  pemoMat src(1, 2, S16);
  src.fill(3);
  pemoMat noData(1, 2, S16, nullptr, 0, 0);
  src.addScalar(noData, 1);
  EXPECT_EQ(noData.data, nullptr);

  // A source with a size but no pixels leaves the destination alone.
  pemoMat noSource(1, 2, S16, nullptr, 0, 0);
  noSource.addScalar(dst, 1);
  EXPECT_EQ(readElement(S16, dst.data), 3);
}

TEST(AddScalar, InPlaceHandsBackASharingHeader) {
  pemoMat m(2, 3, F32);
  m.fill(1.5);
  const long before = m.useCount();
  {
    pemoMat view = m.addScalarInPlace(2);
    EXPECT_EQ(m.useCount(), before + 1);
    EXPECT_EQ(view.data, m.data);
    EXPECT_EQ(view.rows, 2);
    EXPECT_EQ(view.typeCode(), F32);
  }
  EXPECT_EQ(m.useCount(), before);
  EXPECT_EQ(readElement(F32, m.data + 20), 3.5);
}

// ---------------------------------------------------------------------------------------------
// copyInto and clone
// ---------------------------------------------------------------------------------------------

void fillPattern(pemoMat& m) {
  for (int r = 0; r < m.rows; ++r)
    for (int b = 0; b < m.cols * m.elemSize(); ++b)
      m.data[r * m.step + b] = static_cast<uint8_t>(r * 37 + b + 1);
}

bool samePixels(const pemoMat& a, const pemoMat& b) {
  if (a.rows != b.rows || a.cols != b.cols || a.typeCode() != b.typeCode()) return false;
  for (int r = 0; r < a.rows; ++r)
    if (std::memcmp(a.data + r * a.step, b.data + r * b.step, size_t(a.cols) * a.elemSize()) != 0)
      return false;
  return true;
}

TEST(CopyInto, CreatesAnEmptyDestinationAndReusesAFittingOne) {
  pemoMat src(3, 4, S16);
  fillPattern(src);
  pemoMat dst;
  src.copyInto(nullptr, dst);
  EXPECT_TRUE(samePixels(src, dst));
  EXPECT_NE(dst.data, src.data);
  EXPECT_EQ(dst.step, 8);

  pemoMat fitting(3, 4, S16);
  fitting.fill(0);
  pemoMat sharer(fitting);
  uint8_t* block = fitting.data;
  src.copyInto(nullptr, fitting);
  EXPECT_EQ(fitting.data, block);
  EXPECT_TRUE(samePixels(src, sharer));  // every header on the block sees the copy

  pemoMat otherType(3, 4, U16);
  otherType.fill(9);
  pemoMat oldSharer(otherType);
  src.copyInto(nullptr, otherType);
  EXPECT_NE(otherType.data, oldSharer.data);
  EXPECT_TRUE(samePixels(src, otherType));
  EXPECT_EQ(readElement(U16, oldSharer.data), 9);
}

TEST(CopyInto, RowByRowWhenStepsDifferOrRowsHaveGaps) {
  pemoMat src(2, 3, makeTypeCode(U16, 2));
  fillPattern(src);
  GappedMatrix dst(U16);  // same shape and type, rows 3 bytes apart
  src.copyInto(nullptr, dst.mat);
  EXPECT_EQ(dst.mat.data, dst.bytes.data());
  EXPECT_TRUE(samePixels(src, dst.mat));
  EXPECT_EQ(dst.strayWrite(), -1);

  // A gapped source whose buffer ends right after its last row.
  GappedMatrix gapped(U8);
  fillPattern(gapped.mat);
  std::vector<uint8_t> exact(gapped.bytes.begin(),
                             gapped.bytes.begin() + gapped.step + gapped.rowBytes);
  std::memset(exact.data() + gapped.rowBytes, 0x11, size_t(gapped.step - gapped.rowBytes));
  pemoMat tight(2, 3, makeTypeCode(U8, 2), exact.data(), 0, gapped.step);
  pemoMat copy = tight.clone(nullptr);
  EXPECT_TRUE(samePixels(tight, copy));
  EXPECT_EQ(copy.step, 6);

  // Equal steps with gaps: still row by row, the destination's gaps untouched.
  GappedMatrix target(U8);
  tight.copyInto(nullptr, target.mat);
  EXPECT_TRUE(samePixels(tight, target.mat));
  EXPECT_EQ(target.strayWrite(), -1);
}

TEST(CopyInto, IntoItselfAndFromNothing) {
  pemoMat m(2, 2, F64);
  fillPattern(m);
  std::vector<uint8_t> before(m.data, m.data + 32);
  m.copyInto(nullptr, m);
  EXPECT_EQ(std::vector<uint8_t>(m.data, m.data + 32), before);

  // An empty source leaves the destination as it was.
  pemoMat dst(1, 1, U8);
  dst.fill(42);
  uint8_t* block = dst.data;
  pemoMat().copyInto(nullptr, dst);
  EXPECT_EQ(dst.data, block);
  EXPECT_EQ(dst.data[0], 42);

  // A header with a size but no pixels: nothing to copy, the destination unwritten.
  pemoMat noData(2, 2, U8, nullptr, 0, 0);
  noData.copyInto(nullptr, dst);
  EXPECT_EQ(dst.data, block);
  EXPECT_EQ(dst.rows, 1);
  pemoMat fresh;
  noData.copyInto(nullptr, fresh);
  EXPECT_TRUE(fresh.isEmpty());
  EXPECT_TRUE(noData.clone(nullptr).isEmpty());
}

// A header laid over memory with rows or columns below 1 has nothing to copy: a destination of
// the same shape over memory is left unwritten (a negative byte count once became a huge one).
TEST(CopyInto, SizesBelowOneOverMemoryCopyNothing) {
  struct Case {
    int32_t rows, cols, step;
  };
  const Case cases[] = {{-2, 4, 0}, {4, -2, 0}, {-2, -3, 0}, {-1, 4, 64}, {0, -5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << " x " << c.cols << ", step " << c.step);
    std::vector<uint8_t> srcBytes(256, 0x3C), dstBytes(256, kCanary);
    const pemoMat src(c.rows, c.cols, U8, srcBytes.data(), 0, c.step);
    pemoMat dst(c.rows, c.cols, U8, dstBytes.data(), 0, c.step);
    src.copyInto(nullptr, dst);
    EXPECT_EQ(dstBytes, std::vector<uint8_t>(256, kCanary));
    EXPECT_EQ(dst.data, dstBytes.data());
  }
}

TEST(Clone, DeepCopyWithItsOwnBlock) {
  pemoMat src(3, 4, S16);
  fillPattern(src);
  pemoMat copy = src.clone(nullptr);
  EXPECT_TRUE(samePixels(src, copy));
  EXPECT_NE(copy.data, src.data);
  EXPECT_EQ(copy.useCount(), 1);
  EXPECT_EQ(copy.dataTag, 0u);
  copy.data[0] ^= 0xFF;
  EXPECT_NE(src.data[0], copy.data[0]);

  EXPECT_TRUE(pemoMat().clone(nullptr).isEmpty());
  uint8_t bytes[8] = {};
  pemoMat tagged(1, 2, U16, bytes, 7, 0);
  EXPECT_EQ(tagged.clone(nullptr).dataTag, 0u);
}

// ---------------------------------------------------------------------------------------------
// makeRowViews
// ---------------------------------------------------------------------------------------------

TEST(MakeRowViews, ViewsAndEmptyEntriesUpToTheNullEntry) {
  pemoMat a(3, 4, U8);
  a.dataTag = 9;
  pemoMat b;
  const pemoMat* list[] = {&a, &b, nullptr};
  pemoMat views[2];
  const long count = a.useCount();
  EXPECT_EQ(makeRowViews(list, views, nullptr, -1), 0);
  EXPECT_EQ(views[0].rows, 1);
  EXPECT_EQ(views[0].cols, 12);
  EXPECT_EQ(views[0].step, 12);
  EXPECT_EQ(views[0].typeCode(), U8);
  EXPECT_EQ(views[0].data, a.data);
  EXPECT_EQ(views[0].dataTag, 9u);
  EXPECT_EQ(views[0].useCount(), 0);  // borrowing
  EXPECT_EQ(a.useCount(), count);
  EXPECT_TRUE(views[1].isEmpty());
  EXPECT_EQ(views[1].data, nullptr);
}

TEST(MakeRowViews, ThreeChannelMatrix) {
  pemoMat rgb(2, 3, makeTypeCode(U16, 3));
  const pemoMat* list[] = {&rgb};
  pemoMat view;
  EXPECT_EQ(makeRowViews(list, &view, nullptr, 1), 0);
  EXPECT_EQ(view.rows, 1);
  EXPECT_EQ(view.cols, 6);
  EXPECT_EQ(view.step, 36);
  EXPECT_EQ(view.channels(), 3);
}

TEST(MakeRowViews, StatusFourCases) {
  pemoMat a(1, 2, U8);
  pemoMat views[2];
  const pemoMat* one[] = {&a, nullptr};
  EXPECT_EQ(makeRowViews(nullptr, views, nullptr, 1), 4);
  EXPECT_EQ(makeRowViews(one, nullptr, nullptr, 1), 4);
  EXPECT_EQ(makeRowViews(nullptr, nullptr, nullptr, 0), 4);
  EXPECT_TRUE(views[0].isEmpty());

  // A null entry within the count: earlier views written, later ones untouched.
  pemoMat keep(1, 1, F32);
  views[1] = pemoMat(keep);
  EXPECT_EQ(makeRowViews(one, views, nullptr, 2), 4);
  EXPECT_EQ(views[0].data, a.data);
  EXPECT_EQ(views[1].data, keep.data);
  EXPECT_EQ(views[1].typeCode(), F32);
}

TEST(MakeRowViews, NegativeCountScansAtMostAThousandEntries) {
  pemoMat a(1, 2, U8);
  std::vector<const pemoMat*> list(1002, &a);
  std::vector<pemoMat> views(1001);
  list[1001] = nullptr;  // 1001 entries
  EXPECT_EQ(makeRowViews(list.data(), views.data(), nullptr, -1), 4);
  for (const pemoMat& v : views) ASSERT_TRUE(v.isEmpty()) << "a view was written";

  list[1000] = nullptr;  // exactly 1000
  EXPECT_EQ(makeRowViews(list.data(), views.data(), nullptr, -5), 0);
  EXPECT_EQ(views[999].data, a.data);
  EXPECT_TRUE(views[1000].isEmpty());

  // A non-negative count is not limited and needs no null entry.
  list[1000] = &a;
  list[1001] = &a;
  EXPECT_EQ(makeRowViews(list.data(), views.data(), nullptr, 1001), 0);
  EXPECT_EQ(views[1000].data, a.data);
}

TEST(MakeRowViews, CountZeroWritesNothing) {
  pemoMat a(1, 2, U8);
  pemoMat keep(1, 1, U8);
  pemoMat slot(keep);
  const pemoMat* list[] = {&a};
  EXPECT_EQ(makeRowViews(list, &slot, nullptr, 0), 0);
  EXPECT_EQ(slot.data, keep.data);
}

TEST(MakeRowViews, AnOwningSlotLetsGoOfItsBlock) {
  pemoMat a(1, 4, U8);
  pemoMat slot(2, 2, U16);
  pemoMat sharer(slot);
  EXPECT_EQ(sharer.useCount(), 2);
  const pemoMat* list[] = {&a};
  EXPECT_EQ(makeRowViews(list, &slot, nullptr, 1), 0);
  EXPECT_EQ(sharer.useCount(), 1);
  EXPECT_EQ(slot.data, a.data);
  EXPECT_EQ(slot.useCount(), 0);
}

}  // namespace
