#include "band_kernels.h"

bool integerFormUsable(const BandParams& params, SimdLevel level) {
  // Every form: the integer first stage was checked for the parameters of each input depth,
  // nothing else (yuv_integer.h); the colour stage's limit within the working range and shifts
  // that keep 1023 within 16 bits (the driver's, always); both rows alike.
  const int32_t bits = params.inputBits;
  if (bits < 8 || bits > 16) return false;
  const YuvToRgbParams depth = yuvToRgbParams((int32_t{1} << bits) - 1);
  if (params.yuv.chromaOffset != depth.chromaOffset || params.yuv.scale != depth.scale)
    return false;
  const BayerRowParams& p0 = params.row[0];
  const BayerRowParams& p1 = params.row[1];
  if (p1.limit != p0.limit || p1.shiftLeft != p0.shiftLeft || p1.shiftRight != p0.shiftRight)
    return false;
  if (!(p0.limit >= 0.0f && p0.limit <= static_cast<float>(kWorkMax))) return false;
  if (p0.shiftLeft < 0 || p0.shiftLeft > 6 || p0.shiftRight < 0 || p0.shiftRight > 15) return false;
  switch (level) {
    case SimdLevel::Avx2:
      // The limit as a float before the truncation, the shifts in 32-bit lanes: nothing more.
      return true;
    case SimdLevel::Neon:
      // The limit applied as an integer after the truncation (which equals the rule's limit
      // before it when the limit is an integer), and one signed shift in 16-bit lanes.
      return p0.limit == static_cast<float>(static_cast<int32_t>(p0.limit)) &&
             (p0.shiftLeft == 0 || p0.shiftRight == 0);
    default: return false;
  }
}

void bandColumns_C(const BandRows& band, const BandParams& params, int32_t first, int32_t count,
                   uint16_t* rgbScratch) {
  for (int32_t r = 0; r < band.rows; ++r) {
    for (int32_t c = first; c < first + count; c += kSegmentPixels) {
      const int32_t n = first + count - c < kSegmentPixels ? first + count - c : kSegmentPixels;
      uint16_t* rgb = rgbScratch + 3 * int64_t{c};
      yuvToToneRgbRow_C(band.yRow[r] + 2 * int64_t{c}, band.uvRow + 2 * int64_t{c}, rgb, n,
                        params.yuv, params.tone);
      rgbToBayerRow_C(rgb, band.outRow[r] + 2 * int64_t{c}, n, params.row[r]);
    }
  }
}

void bandRows_C(const BandRows& band, const BandParams& params, uint16_t* rgbScratch) {
  bandColumns_C(band, params, 0, band.width, rgbScratch);
}

namespace {

constexpr BandKernels kScalarBandKernels = {bandRows_C};

constexpr const BandKernels* kAvx2 = PEMO_AVX2_TABLE(kBandKernelsAvx2);
constexpr const BandKernels* kNeon = PEMO_NEON_TABLE(kBandKernelsNeon);

}  // namespace

const BandKernels& bandKernelsFor(SimdLevel level) {
  return kernelTableFor(level, kScalarBandKernels, kNeon, kAvx2);
}

const BandKernels& bandKernels() { return bandKernelsFor(activeSimdLevel()); }
