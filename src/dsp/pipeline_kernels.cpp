// The scalar rules of the pipeline's row kernels, and the choice of a table per level.
#include "pipeline_kernels.h"

#include <cmath>
#include <cstdint>

namespace {

int32_t clampWork(int32_t v) { return v > kWorkMax ? kWorkMax : (v < 0 ? 0 : v); }

// Truncated, then limited to the table's range so that no step can reach past entry maxValue.
uint16_t tonePoint(float v, int32_t maxValue) {
  int32_t q = truncToInt32(v);
  if (q > maxValue) q = maxValue;
  if (q < 0) q = 0;
  return static_cast<uint16_t>(q);
}

}  // namespace

YuvToRgbParams yuvToRgbParams(int32_t maxValue) {
  YuvToRgbParams p;
  // ((maxValue + 1) / 256) * 128, widened so no input range can overflow it.
  p.chromaOffset = static_cast<int32_t>(((int64_t{maxValue} + 1) / 256) * 128);
  p.scale = quotient(1023.0f, static_cast<float>(maxValue));
  return p;
}

void yuvToRgbRow_C(const uint8_t* yRow, const uint8_t* uvRow, uint16_t* rgbRow, int32_t width,
                   const YuvToRgbParams& params) {
  for (int32_t i = 0; i < width; ++i) {
    const size_t pair = static_cast<size_t>(i & ~int32_t{1});  // columns 2k and 2k + 1 share pair k
    const uint16_t y = loadAt<uint16_t>(yRow, static_cast<size_t>(i));
    const uint16_t u = loadAt<uint16_t>(uvRow, pair);
    const uint16_t v = loadAt<uint16_t>(uvRow, pair + 1);
    const double dy = y;
    const double du = static_cast<int32_t>(u) - params.chromaOffset;
    const double dv = static_cast<int32_t>(v) - params.chromaOffset;
    const double r = std::fma(dv, kVToR, dy);
    const double b = std::fma(du, kUToB, dy);
    const double g = std::fma(dv, kVToG, std::fma(du, kUToG, dy));
    // Two truncations: at the input's depth, then after rescaling to the working depth.
    const double channel[3] = {r, g, b};
    for (int c = 0; c < 3; ++c) {
      const int32_t atInput = truncToInt32(channel[c]);
      const int32_t atWork = truncToInt32(static_cast<float>(atInput) * params.scale);
      rgbRow[3 * int64_t{i} + c] = static_cast<uint16_t>(clampWork(atWork));
    }
  }
}

void toneRestoreRow_C(uint16_t* row, int32_t count, const uint16_t* toneTable) {
  for (int32_t k = 0; k < count; ++k) {
    const uint16_t s = row[k];
    row[k] = toneTable[s < kWorkMax ? s : kWorkMax];
  }
}

void yuvToToneRgbRow_C(const uint8_t* yRow, const uint8_t* uvRow, uint16_t* rgbRow, int32_t width,
                       const YuvToRgbParams& params, const uint16_t* toneTable) {
  yuvToRgbRow_C(yRow, uvRow, rgbRow, width, params);
  toneRestoreRow_C(rgbRow, 3 * width, toneTable);
}

void tonePointsRow_C(const int32_t* curve, uint16_t* positions, uint16_t* outputs, int32_t first,
                     int32_t count, float f, float e, int32_t maxValue) {
  for (int32_t i = first; i < first + count; ++i) {
    const float position = f * static_cast<float>(i);
    positions[i] = tonePoint(e * position, maxValue);
    outputs[i] = tonePoint(e * static_cast<float>(curve[i]), maxValue);
  }
}

void rgbToBayerRow_C(const uint16_t* rgbRow, uint8_t* outRow, int32_t width,
                     const BayerRowParams& params) {
  for (int32_t j = 0; j < width; ++j) {
    const int32_t c = j & 1;
    const float* coef = params.coef[c];
    const float r = rgbRow[3 * int64_t{j}];
    const float g = rgbRow[3 * int64_t{j} + 1];
    const float b = rgbRow[3 * int64_t{j} + 2];
    float t = coef[1] * g;
    t = std::fmaf(r, coef[0], t);
    t = std::fmaf(b, coef[2], t);
    float v = quotient(t, params.gain[c]);
    if (v > params.limit) v = params.limit;
    if (v < 0.0f) v = 0.0f;  // NaN passes both and truncates to 0
    const auto q = static_cast<uint32_t>(truncToInt32(v));
    const uint32_t out = (q << params.shiftLeft) >> params.shiftRight;
    storeAt<uint16_t>(outRow, static_cast<size_t>(j), static_cast<uint16_t>(out));
  }
}

namespace {

constexpr PipelineKernels kScalarKernels = {tonePointsRow_C};

constexpr const PipelineKernels* kAvx2 = PEMO_AVX2_TABLE(kPipelineKernelsAvx2);
constexpr const PipelineKernels* kNeon = PEMO_NEON_TABLE(kPipelineKernelsNeon);

}  // namespace

const PipelineKernels& pipelineKernelsFor(SimdLevel level) {
  return kernelTableFor(level, kScalarKernels, kNeon, kAvx2);
}

const PipelineKernels& pipelineKernels() { return pipelineKernelsFor(activeSimdLevel()); }
