// Depth conversion driver and kernels.
#include "pemoMatBeta.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "convert_kernels.h"
#include "dsp/cpu.h"

namespace pemo_convert {
namespace {

// ---------------------------------------------------------------------------------------------
// Element types by depth code. `Elem` is what the source holds; `Bits` is what an integer result
// is stored as (its unsigned pattern, so wrapping is defined); `Raw` copies an element unchanged.
// ---------------------------------------------------------------------------------------------

template <typename ElemT, typename BitsT, typename RawT>
struct TraitsOf {
  using Elem = ElemT;
  using Bits = BitsT;
  using Raw = RawT;
};
template <int Depth>
struct DepthTraits;
template <>
struct DepthTraits<U8> : TraitsOf<uint8_t, uint8_t, uint8_t> {};
template <>
struct DepthTraits<S8> : TraitsOf<int8_t, uint8_t, uint8_t> {};
template <>
struct DepthTraits<U16> : TraitsOf<uint16_t, uint16_t, uint16_t> {};
template <>
struct DepthTraits<S16> : TraitsOf<int16_t, uint16_t, uint16_t> {};
template <>
struct DepthTraits<S32> : TraitsOf<int32_t, uint32_t, uint32_t> {};
template <>
struct DepthTraits<F32> : TraitsOf<float, float, uint32_t> {};
template <>
struct DepthTraits<F64> : TraitsOf<double, double, uint64_t> {};

constexpr bool isFloatDepth(int depth) { return depth == F32 || depth == F64; }

// Scaled conversion table: the destination value of the double v.
template <int Dst>
inline typename DepthTraits<Dst>::Bits fromDouble(double v) {
  using Bits = typename DepthTraits<Dst>::Bits;
  if constexpr (Dst == F64) {
    return v;
  } else if constexpr (Dst == F32) {
    return roundToF32(v);
  } else {
    // Low 8, 16 or 32 bits of the saturated truncation, read in the destination's signedness.
    return static_cast<Bits>(static_cast<uint32_t>(truncToInt32(v)));
  }
}

// Plain conversion table (scale 1, shift 0): the same results as the scaled table would give,
// without the arithmetic.
template <int Src, int Dst>
inline typename DepthTraits<Dst>::Bits plainConvert(typename DepthTraits<Src>::Elem x) {
  using Bits = typename DepthTraits<Dst>::Bits;
  if constexpr (isFloatDepth(Src)) {
    if constexpr (Dst == F64)
      return static_cast<double>(x);
    else if constexpr (Dst == F32)
      return roundToF32(static_cast<double>(x));
    else
      return fromDouble<Dst>(static_cast<double>(x));
  } else {
    // Integers: widening by the source's signedness, narrowing to the low bits (modular, so
    // defined for negative values too); int to float rounds to nearest.
    return static_cast<Bits>(x);
  }
}

template <int Src, int Dst, ConvertPath Path>
void convertRow(const void* srcPtr, void* dstPtr, uint64_t n, double scale, double shift) {
  using Elem = typename DepthTraits<Src>::Elem;
  using Bits = typename DepthTraits<Dst>::Bits;
  const auto* src = static_cast<const uint8_t*>(srcPtr);
  auto* dst = static_cast<uint8_t*>(dstPtr);
  uint64_t i = 0;

  if constexpr (Src == Dst && Path == ConvertPath::Plain) {
    // Copy: the bit pattern unchanged (NaN payloads included).
    using Raw = typename DepthTraits<Src>::Raw;
    for (; i < n; ++i) storeAt<Raw>(dst, i, loadAt<Raw>(src, i));
    return;
  } else if constexpr (Path == ConvertPath::Plain) {
    for (; i < n; ++i) storeAt<Bits>(dst, i, plainConvert<Src, Dst>(loadAt<Elem>(src, i)));
    return;
  } else {
    if constexpr (Src == U8 && Dst == F32) {
      // This pair takes whole blocks of eight from the start in single precision: scale and
      // shift rounded to F32 first, the product rounded, the shift added in F32. Only the last
      // n mod 8 elements are evaluated in double precision, so equal inputs may differ in the
      // last bit depending on their position. That split is the pair's defined result.
      const uint64_t blocked = n - n % 8;
      const float scaleF = roundToF32(scale);
      const float shiftF = roundToF32(shift);
      for (; i < blocked; ++i) {
        float y = static_cast<float>(loadAt<uint8_t>(src, i)) * scaleF;
        if constexpr (Path == ConvertPath::ScaledShifted) y = y + shiftF;
        storeAt<float>(dst, i, y);
      }
    }
    for (; i < n; ++i) {
      double v = static_cast<double>(loadAt<Elem>(src, i)) * scale;
      if constexpr (Path == ConvertPath::ScaledShifted) v = v + shift;  // two roundings, no fma
      storeAt<Bits>(dst, i, fromDouble<Dst>(v));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The table of scalar kernels, [source depth][destination depth][path].
// ---------------------------------------------------------------------------------------------

template <int Src, int Dst>
constexpr ConvertPathRows pathRow() {
  return {{&convertRow<Src, Dst, ConvertPath::Plain>, &convertRow<Src, Dst, ConvertPath::Scaled>,
           &convertRow<Src, Dst, ConvertPath::ScaledShifted>}};
}

template <int Src>
constexpr ConvertDstRows dstRow() {
  return {{pathRow<Src, U8>(), pathRow<Src, S8>(), pathRow<Src, U16>(), pathRow<Src, S16>(),
           pathRow<Src, S32>(), pathRow<Src, F32>(), pathRow<Src, F64>()}};
}

constexpr ConvertKernels kScalarKernels = {{dstRow<U8>(), dstRow<S8>(), dstRow<U16>(),
                                            dstRow<S16>(), dstRow<S32>(), dstRow<F32>(),
                                            dstRow<F64>()}};

constexpr const ConvertKernels* kAvx2 = PEMO_AVX2_TABLE(kConvertKernelsAvx2);
constexpr const ConvertKernels* kNeon = PEMO_NEON_TABLE(kConvertKernelsNeon);

// The active level's row for this call, or null when the scalar row must run: arrays that share a
// byte must be taken one element at a time, and a count below one group gains nothing.
ConvertRowFn vectorRowFor(int srcDepth, int dstDepth, ConvertPath path, const void* src,
                          const void* dst, uint64_t n, double scale, double shift) {
  if (n < kSimdGroup) return nullptr;
  // A NaN factor with a floating destination stays scalar: when both operands of a product or a
  // sum are NaN, the result carries the payload of whichever operand the compiled code puts
  // first, which no vector form can promise to reproduce.
  if (path != ConvertPath::Plain && isFloatDepth(dstDepth) && (scale != scale || shift != shift))
    return nullptr;
  if (n > SIZE_MAX / 8) return nullptr;  // byte counts of such arrays are not representable
  if (overlaps(src, n * depthBytes(srcDepth), dst, n * depthBytes(dstDepth))) return nullptr;
  return convertKernels().src[srcDepth].dst[dstDepth].path[static_cast<int>(path)];
}

}  // namespace

const ConvertKernels& convertKernelsFor(SimdLevel level) {
  return kernelTableFor(level, kScalarKernels, kNeon, kAvx2);
}

const ConvertKernels& convertKernels() { return convertKernelsFor(activeSimdLevel()); }

ConvertRowFn scalarConvertRow(int srcDepth, int dstDepth, ConvertPath path) {
  if (srcDepth < 0 || srcDepth > 6 || dstDepth < 0 || dstDepth > 6) return nullptr;
  return kScalarKernels.src[srcDepth].dst[dstDepth].path[static_cast<int>(path)];
}

void convertElementsFrom(int srcDepth, const void* src, void* dst, int dstTypeCode, uint64_t n,
                         double scale, double shift) {
  const int dstDepth = dstTypeCode & 7;
  const ConvertPath path = choosePath(scale, shift);
  ConvertRowFn row = scalarConvertRow(srcDepth, dstDepth, path);
  if (row == nullptr) return;  // depth 7 names no element type
  if (const ConvertRowFn vector = vectorRowFor(srcDepth, dstDepth, path, src, dst, n, scale, shift))
    row = vector;
  row(src, dst, n, scale, shift);
}

}  // namespace pemo_convert

// ---------------------------------------------------------------------------------------------
// convertElements: one member per source depth.
// ---------------------------------------------------------------------------------------------

void convertElements(const uint8_t* src, void* dst, int typeCode, uint64_t n, double scale,
                     double shift) {
  pemo_convert::convertElementsFrom(U8, src, dst, typeCode, n, scale, shift);
}
void convertElements(const int8_t* src, void* dst, int typeCode, uint64_t n, double scale,
                     double shift) {
  pemo_convert::convertElementsFrom(S8, src, dst, typeCode, n, scale, shift);
}
void convertElements(const uint16_t* src, void* dst, int typeCode, uint64_t n, double scale,
                     double shift) {
  pemo_convert::convertElementsFrom(U16, src, dst, typeCode, n, scale, shift);
}
void convertElements(const int16_t* src, void* dst, int typeCode, uint64_t n, double scale,
                     double shift) {
  pemo_convert::convertElementsFrom(S16, src, dst, typeCode, n, scale, shift);
}
void convertElements(const int32_t* src, void* dst, int typeCode, uint64_t n, double scale,
                     double shift) {
  pemo_convert::convertElementsFrom(S32, src, dst, typeCode, n, scale, shift);
}
void convertElements(const float* src, void* dst, int typeCode, uint64_t n, double scale,
                     double shift) {
  pemo_convert::convertElementsFrom(F32, src, dst, typeCode, n, scale, shift);
}
void convertElements(const double* src, void* dst, int typeCode, uint64_t n, double scale,
                     double shift) {
  pemo_convert::convertElementsFrom(F64, src, dst, typeCode, n, scale, shift);
}

// ---------------------------------------------------------------------------------------------
// convertInto: the driver.
// ---------------------------------------------------------------------------------------------

namespace {

constexpr const char* kBetaUnitPath = "././../../src/pemoMat/pemoMatBeta";
constexpr int kNoBlockLine = 308;

// Rows with bytes between them (step beyond the packed row) cannot be walked as one run.
bool hasRowGaps(const pemoMat& m) { return int64_t{m.step} > int64_t{m.cols} * m.elemSize(); }

}  // namespace

int convertInto(void* pool, const pemoMat& src, pemoMat& dst, int typeCode, double scale,
                double shift) {
  // 1. The requested depth with the source's channel count (wrapping arithmetic: no overflow).
  const int depthCode = typeCode >= 0 ? typeCode : dst.depth();
  const int t = static_cast<int>(static_cast<uint32_t>(depthCode & 7) +
                                 (static_cast<uint32_t>(src.channels()) - 1u) * 8u);

  // 2. An empty destination is created with the source's size.
  if (dst.isEmpty()) {
    dst.createInPool(pool, src.size(), t);
    if (dst.data == nullptr || dst.rows < 0 || dst.cols < 0 || dst.step < 0) {
      std::printf("%s %d: pemoMat.data=%p\n", kBetaUnitPath, kNoBlockLine,
                  static_cast<void*>(dst.data));
      return 5;
    }
  }

  // 3. Sizes must agree.
  if (dst.rows != src.rows || dst.cols != src.cols) return 4;

  // 4. Scale 0: the source is not read; the destination keeps its own type.
  if (scale == 0.0) {
    dst.fill(0.0);
    pemoMat shifted = dst.addScalarInPlace(shift);
    shifted.release();
    return 0;
  }

  // 5. Plain copy of the same type: a new block of the destination's own.
  if (shift == 0.0 && scale == 1.0 && t == src.typeCode()) {
    pemoMat copy = src.clone(pool);
    dst = std::move(copy);
    return 0;
  }

  // 6. Element conversion. The kernels write n elements of depth t, so a destination of another
  // type could be written past its block: it is refused. A source without pixels has an empty
  // view, and so has a header laid over memory with rows or columns below 1 (the sizes agree, so
  // the destination's too): nothing is read or written, and the call succeeds.
  if (dst.typeCode() != t) return 4;
  if (src.data == nullptr || src.rows < 1 || src.cols < 1) return 0;
  const int srcDepth = src.depth();

  if (hasRowGaps(src) || hasRowGaps(dst)) {
    // Row by row, so that the bytes between rows are neither read nor written.
    const uint64_t rowElems =
        static_cast<uint64_t>(src.channels()) * static_cast<uint64_t>(src.cols > 0 ? src.cols : 0);
    for (int32_t r = 0; r < src.rows; ++r) {
      pemo_convert::convertElementsFrom(srcDepth, src.data + int64_t{r} * src.step,
                                        dst.data + int64_t{r} * dst.step, t, rowElems, scale,
                                        shift);
    }
    return 0;
  }

  const pemoMat* list[3] = {&src, &dst, nullptr};
  pemoMat views[2];
  const int32_t status = makeRowViews(list, views, nullptr, 2);
  if (status == 0 && views[0].data != nullptr && views[1].data != nullptr) {
    // Element count in 32 bits, as the matrices keep their products within that range.
    const uint32_t n =
        static_cast<uint32_t>(views[0].channels()) * static_cast<uint32_t>(views[0].pixelCount());
    pemo_convert::convertElementsFrom(srcDepth, views[0].data, views[1].data, t, n, scale, shift);
  }
  views[0].release();
  views[1].release();
  return status;
}

int convertInto(const pemoMat& src, pemoMat& dst, int typeCode, double scale, double shift) {
  return convertInto(nullptr, src, dst, typeCode, scale, shift);
}
