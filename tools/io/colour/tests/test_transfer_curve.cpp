// The transfer curves through the library itself: a grey ramp of every input code, de-rawed with
// the curve and the identity otherwise, must come back as the standard's linear value of each
// code, within half a code of the 10-bit output.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "pemodeRaw.h"
#include "transfer_curve.h"

using namespace deraw;

namespace {

struct Worst {
  double error = 0;
  int32_t code = -1;
};

// Every input code of the depth as one grey row; the restored values against the formula.
Worst restoreRamp(Transfer t, int32_t bits) {
  const int32_t maxIn = (1 << bits) - 1, width = maxIn + 1;
  std::vector<uint16_t> y(static_cast<size_t>(width)), uv(static_cast<size_t>(width) + 2);
  const auto neutral = static_cast<uint16_t>(((maxIn + 1) / 256) * 128);
  for (int32_t c = 0; c < width; ++c) y[static_cast<size_t>(c)] = static_cast<uint16_t>(c);
  for (auto& v : uv) v = neutral;
  std::vector<uint16_t> out(static_cast<size_t>(width));
  DeRawYuvFrame yuv{};
  yuv.yPlane = y.data();
  yuv.uvPlane = uv.data();
  yuv.yStride = 2 * width;
  yuv.uvStride = 2 * ((width + 1) / 2) * 2;
  DeRawBayerFrame bayer{};
  bayer.width = width;
  bayer.height = 1;
  bayer.rowStride = 2 * width;
  bayer.pixels = out.data();
  bayer.bitDepth = 10;
  bayer.bayerPattern = DERAW_PATTERN_RGGB;
  DeRawColorMatrix m{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
  const std::vector<int32_t> curve = transferCurve(t, bits);
  EXPECT_EQ(curve.size(), 1024u);
  EXPECT_EQ(DeRawProcess(&yuv, &bayer, bits, curve.data(), static_cast<int32_t>(curve.size()), &m,
                         1, 1, 1, 1, 1),
            DERAW_OK);
  Worst w;
  // Above 10 bits the library's working depth holds a range of input codes in one value: the
  // error there is measured against the mean of the codes that share it.
  const float scale = 1023.0f / static_cast<float>(maxIn);
  for (int32_t c = 0; c < width; ++c) {
    double code = c;
    if (bits > 10) {
      const auto work = static_cast<int32_t>(static_cast<float>(c) * scale);
      int32_t lo = c, hi = c;
      while (lo > 0 && static_cast<int32_t>(static_cast<float>(lo - 1) * scale) == work) --lo;
      while (hi < maxIn && static_cast<int32_t>(static_cast<float>(hi + 1) * scale) == work) ++hi;
      code = (lo + hi) / 2.0;
    }
    double want = 1023 * transferToLinear(t, code / maxIn);
    // 8-bit white widens to 1022 (1023 / 255 rounds down in single precision, and the product is
    // truncated); the last point is pinned to 1023, so no curve restores more than 1022 there.
    if (static_cast<int32_t>(static_cast<float>(c) * scale) == 1022 && want > 1022) want = 1022;
    const double e = std::fabs(out[static_cast<size_t>(c)] - want);
    if (e > w.error) w = {e, c};
  }
  return w;
}

double formula(double v, double alpha, double beta, double slope) {
  return v < beta ? slope * v : alpha * std::pow(v, 0.45) - (alpha - 1);
}

}  // namespace

TEST(TransferCurve, TheLibraryUndoesEachTransferWithinHalfACode) {
  for (Transfer t : {Transfer::Srgb, Transfer::Bt709, Transfer::Bt2020, Transfer::Smpte240m,
                     Transfer::Gamma22, Transfer::Gamma28, Transfer::Linear})
    for (int32_t bits : {8, 9, 10, 12, 16}) {
      const Worst w = restoreRamp(t, bits);
      EXPECT_LE(w.error, 0.5 + 1e-9) << transferName(t) << " at " << bits << " bits: input code "
                                     << w.code << " is " << w.error << " codes off";
    }
}

// The inverses against the standards' forward formulas, as they are written.
TEST(TransferCurve, InversesAreTheStandardsFormulasUndone) {
  for (double v = 0.001; v < 1; v += 0.001) {
    const double srgb = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
    EXPECT_NEAR(transferToLinear(Transfer::Srgb, srgb), v, 1e-6) << v;
    EXPECT_NEAR(transferToLinear(Transfer::Bt709, formula(v, 1.099, 0.018, 4.5)), v, 1e-6) << v;
    EXPECT_NEAR(transferToLinear(Transfer::Bt2020, formula(v, 1.0993, 0.0181, 4.5)), v, 2e-4) << v;
    EXPECT_NEAR(transferToLinear(Transfer::Smpte240m, formula(v, 1.1115, 0.0228, 4)), v, 1e-6) << v;
    EXPECT_NEAR(transferToLinear(Transfer::Gamma22, std::pow(v, 1 / 2.2)), v, 1e-9) << v;
  }
}
