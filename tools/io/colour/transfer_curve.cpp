#include "transfer_curve.h"

#include <cmath>

namespace deraw {

namespace {

// The BT.709 form: alpha v^0.45 - (alpha - 1) above beta, slope v below.
double powerSegmentToLinear(double code, double alpha, double beta, double slope) {
  if (code < slope * beta) return code / slope;
  return std::pow((code + alpha - 1) / alpha, 1 / 0.45);
}

constexpr int32_t kWorkMax = 1023;  // the library's working depth: 10 bits

}  // namespace

double transferToLinear(Transfer t, double code) {
  if (code <= 0) return 0;
  if (code >= 1) return 1;
  switch (t) {
    case Transfer::Srgb:
      return code <= 0.04045 ? code / 12.92 : std::pow((code + 0.055) / 1.055, 2.4);
    case Transfer::Bt709: return powerSegmentToLinear(code, 1.099, 0.018, 4.5);
    case Transfer::Bt2020:
      return powerSegmentToLinear(code, 1.09929682680944, 0.018053968510807, 4.5);
    case Transfer::Smpte240m: return powerSegmentToLinear(code, 1.1115, 0.0228, 4);
    case Transfer::Gamma22: return std::pow(code, 2.2);
    case Transfer::Gamma28: return std::pow(code, 2.8);
    case Transfer::Linear: return code;
  }
  return code;
}

const char* transferName(Transfer t) {
  switch (t) {
    case Transfer::Srgb: return "iec61966-2-1";
    case Transfer::Bt709: return "bt709";
    case Transfer::Bt2020: return "bt2020";
    case Transfer::Smpte240m: return "smpte240m";
    case Transfer::Gamma22: return "gamma22";
    case Transfer::Gamma28: return "gamma28";
    case Transfer::Linear: return "linear";
  }
  return "?";
}

std::vector<int32_t> transferCurve(Transfer t, int32_t inputBits) {
  // The target of each working code the input reaches: the linear value, rounded, of the mean
  // of the input codes that reach it.
  const int32_t maxIn = (int32_t{1} << inputBits) - 1;
  const float scale = static_cast<float>(kWorkMax) / static_cast<float>(maxIn);
  std::vector<double> sum(kWorkMax + 1, 0);
  std::vector<int32_t> count(kWorkMax + 1, 0);
  for (int32_t c = 0; c <= maxIn; ++c) {
    int32_t w = static_cast<int32_t>(static_cast<float>(c) * scale);
    if (w > kWorkMax) w = kWorkMax;
    sum[w] += c;
    ++count[w];
  }
  std::vector<int32_t> target(kWorkMax + 1, -1);  // -1: no input code reaches it
  for (int32_t w = 0; w <= kWorkMax; ++w)
    if (count[w])
      target[w] = static_cast<int32_t>(
          std::lround(kWorkMax * transferToLinear(t, sum[w] / count[w] / maxIn)));

  // Point k (at linear position k) takes the first working code whose target is k; where no
  // target is k, the last code whose target lies below k, so that the restored values of the
  // codes between stay on the point before.
  std::vector<int32_t> curve(kWorkMax + 1, 0);
  int32_t w = 0, lastBelow = 0;
  for (int32_t k = 0; k <= kWorkMax; ++k) {
    while (w <= kWorkMax && (target[w] < 0 || target[w] < k)) {
      if (target[w] >= 0) lastBelow = w;
      ++w;
    }
    curve[k] = w <= kWorkMax && target[w] == k ? w : lastBelow;
  }
  curve[kWorkMax] = kWorkMax;  // the library pins the last point to the top
  return curve;
}

}  // namespace deraw
