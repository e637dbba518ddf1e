#include "sensor_realism.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "pemodeRaw_rules.h"
#include "sensor_kernels.h"
#include "sensor_scalar.h"

namespace deraw::sensor {

namespace {

// The colour (BlackIndex) at position p of the 2 x 2 tile (2 * row parity + column parity): the
// library's site rule, a green site being Gr on the row that holds the red site and Gb on the
// other.
constexpr int blackIndexAt(int32_t bayerPattern, int p) {
  const int32_t row = p >> 1, col = p & 1;
  switch (pemo_rules::siteColour(bayerPattern, row, col)) {
    case pemo_rules::kRed: return kBlackR;
    case pemo_rules::kBlue: return kBlackB;
    default:
      return pemo_rules::siteColour(bayerPattern, row, 0) == pemo_rules::kRed ||
                     pemo_rules::siteColour(bayerPattern, row, 1) == pemo_rules::kRed
                 ? kBlackGr
                 : kBlackGb;
  }
}

// Nearest integer of B + v R / W; W is odd, so there is never a tie.
uint16_t pedestal(int32_t black, uint32_t range, uint32_t white, uint32_t v) {
  const int64_t num = int64_t{black} * white + int64_t{v} * range;
  return static_cast<uint16_t>((2 * num + white) / (2 * int64_t{white}));
}

// R = W - the largest black: the one scale of every colour, as a DNG reader applies it.
uint32_t signalRange(const std::array<int32_t, 4>& black, uint32_t white) {
  return white - static_cast<uint32_t>(*std::max_element(black.begin(), black.end()));
}

NoiseConstants noiseConstants(const SensorModel& m, int32_t black, uint32_t range, uint32_t white) {
  const double w = white, r = range;
  return {static_cast<float>(r / w), static_cast<float>(black),
          static_cast<float>(r * r * m.shotNoise / w), static_cast<float>(r * r * m.readNoise)};
}

}  // namespace

uint32_t whiteLevel(int32_t bitDepth) { return pemo_rules::whiteLevel(bitDepth); }

std::string validateModel(const SensorModel& m) {
  if (!pemo_rules::isBitDepth(m.bitDepth)) return "the bit depth must be from 1 to 16";
  const int64_t white = whiteLevel(m.bitDepth);
  for (int32_t b : m.blackLevel)
    if (b < 0 || b >= white)
      return "black levels must be from 0 to " + std::to_string(white - 1) +
             " (below the white level " + std::to_string(white) + ")";
  for (double v : {m.shotNoise, m.readNoise})
    if (!(v >= 0.0 && v <= 1.0))
      return "shot and read noise must be from 0 to 1 (variance in units of the white level)";
  return {};
}

bool hasPedestal(const SensorModel& m) {
  for (int32_t b : m.blackLevel)
    if (b != 0) return true;
  return false;
}

bool hasNoise(const SensorModel& m) { return m.shotNoise > 0.0 || m.readNoise > 0.0; }

std::array<int32_t, 4> blackByPosition(const SensorModel& m) {
  std::array<int32_t, 4> out{};
  for (int p = 0; p < 4; ++p) out[p] = m.blackLevel[blackIndexAt(m.bayerPattern, p)];
  return out;
}

NoiseLevel noiseForIso(double iso) {
  const double g = iso / 100.0;
  return {1e-4 * g, 1e-8 * (g * g)};
}

void normalPairFromBits(uint32_t u1, uint32_t u2, float& z0, float& z1) {
  normalPair(u1, u2, z0, z1);
}

void normalPairsArray(const uint32_t* u1, const uint32_t* u2, float* z0, float* z1, size_t count) {
  sensorKernels().normalPairs(u1, u2, z0, z1, count);
}

SensorStage::SensorStage(const SensorModel& model) : model_(model) {
  if (const std::string why = validateModel(model); !why.empty()) throw std::invalid_argument(why);
  const uint32_t white = whiteLevel(model.bitDepth);
  const auto black = blackByPosition(model);
  const uint32_t range = signalRange(black, white);
  for (int p = 0; p < 4; ++p) {
    const NoiseConstants k = noiseConstants(model, black[p], range, white);
    noise_[p] = {k.scale, k.black, k.shotVar, k.readVar};
  }
  if (hasNoise(model) || !hasPedestal(model)) return;
  // The pedestal alone is a look-up: one table per distinct black level.
  const size_t levels = size_t{white} + 1;
  std::vector<int32_t> distinct;
  for (int p = 0; p < 4; ++p) {
    size_t t = 0;
    while (t < distinct.size() && distinct[t] != black[p]) ++t;
    if (t == distinct.size()) distinct.push_back(black[p]);
    tables_.offset[p] = static_cast<int32_t>(t * levels);
  }
  tables_.q.resize(distinct.size() * levels);
  for (size_t t = 0; t < distinct.size(); ++t)
    for (uint32_t v = 0; v < levels; ++v)
      tables_.q[t * levels + v] = pedestal(distinct[t], range, white, v);
}

void SensorStage::apply(uint16_t* samples, int32_t width, int32_t height, ptrdiff_t rowStride,
                        uint64_t frame) const {
  applyRows(samples, width, height, rowStride, frame, 0, height);
}

void SensorStage::applyRows(uint16_t* samples, int32_t width, int32_t height, ptrdiff_t rowStride,
                            uint64_t frame, int32_t rowBegin, int32_t rowEnd) const {
  applyRows(samples, width, height, rowStride, frame, rowBegin, rowEnd, SimdLevel::Best);
}

void SensorStage::applyRows(uint16_t* samples, int32_t width, int32_t height, ptrdiff_t rowStride,
                            uint64_t frame, int32_t rowBegin, int32_t rowEnd,
                            SimdLevel level) const {
  if (width <= 0 || height <= 0 || rowBegin >= rowEnd) return;
  if (rowBegin < 0 || rowEnd > height || (rowStride < width && -rowStride < width))
    throw std::invalid_argument("sensor stage: rows or stride outside the frame");
  // Block numbers are 32 bits: 8 per 32 pixels.
  if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > (uint64_t{1} << 34))
    throw std::invalid_argument("sensor stage: a frame of more than 2^34 pixels");
  const uint32_t white = whiteLevel(model_.bitDepth);
  const bool noise = hasNoise(model_);
  if (!noise && !hasPedestal(model_)) return;
  const SimdLevel active = activeSimdLevel();
  const SensorKernels& kernels =
      sensorKernelsFor(static_cast<int>(level) < static_cast<int>(active) ? level : active);
  void (*const kernel)(const NoiseRow&) = kernels.noiseRow;
  void (*const pedestalKernel)(const PedestalRow&) = kernels.pedestalRow;  // null: the level table
  const auto black = blackByPosition(model_);
  const uint32_t range = signalRange(black, white);
  for (int32_t r = rowBegin; r < rowEnd; ++r) {
    uint16_t* row = samples + static_cast<ptrdiff_t>(r) * rowStride;
    if (!noise && pedestalKernel) {
      PedestalRow job{};
      job.samples = row;
      job.width = width;
      job.white = white;
      job.bits = static_cast<uint32_t>(model_.bitDepth);
      for (int odd = 0; odd < 2; ++odd) {
        job.black[odd] = static_cast<uint32_t>(black[(r & 1) * 2 + odd]);
        job.range[odd] = range;
      }
      pedestalKernel(job);
      continue;
    }
    if (!noise) {
      const uint16_t* qa = &tables_.q[tables_.offset[(r & 1) * 2]];
      const uint16_t* qb = &tables_.q[tables_.offset[(r & 1) * 2 + 1]];
      for (int32_t c = 0; c + 1 < width; c += 2) {
        row[c] = qa[std::min<uint32_t>(row[c], white)];
        row[c + 1] = qb[std::min<uint32_t>(row[c + 1], white)];
      }
      if (width & 1) row[width - 1] = qa[std::min<uint32_t>(row[width - 1], white)];
      continue;
    }
    NoiseRow job{};
    job.samples = row;
    job.width = width;
    job.firstPixel = static_cast<uint64_t>(r) * static_cast<uint64_t>(width);
    for (int odd = 0; odd < 2; ++odd) {
      const auto& k = noise_[(r & 1) * 2 + odd];
      job.consts[odd] = {k[0], k[1], k[2], k[3]};
    }
    job.white = white;
    job.key = philoxKey(model_.seed);
    job.frame = frame;
    kernel(job);
  }
}

void applyReference(const SensorModel& model, uint16_t* samples, int32_t width, int32_t height,
                    ptrdiff_t rowStride, uint64_t frame) {
  if (const std::string why = validateModel(model); !why.empty()) throw std::invalid_argument(why);
  const uint32_t white = whiteLevel(model.bitDepth);
  const auto black = blackByPosition(model);
  const uint32_t range = signalRange(black, white);
  const bool noise = hasNoise(model);
  if (!noise && !hasPedestal(model)) return;
  for (int32_t r = 0; r < height; ++r)
    for (int32_t c = 0; c < width; ++c) {
      uint16_t& s = samples[static_cast<ptrdiff_t>(r) * rowStride + c];
      const int32_t b = black[((r & 1) << 1) | (c & 1)];
      const uint32_t v = s > white ? white : s;
      if (!noise) {
        s = pedestal(b, range, white, v);
        continue;
      }
      // This pixel's words: its pair of its block.
      const uint64_t n =
          static_cast<uint64_t>(r) * static_cast<uint64_t>(width) + static_cast<uint64_t>(c);
      const uint32_t block = static_cast<uint32_t>((n / 32) * 8 + n % 8);
      const uint32_t quarter = static_cast<uint32_t>((n % 32) / 8);
      const auto words =
          philox4x32(philoxCounter(block, Stream::Noise, frame), philoxKey(model.seed));
      float zc, zs;
      normalPair(words[2 * (quarter / 2)], words[2 * (quarter / 2) + 1], zc, zs);
      const float z = (quarter % 2 == 0) ? zc : zs;
      const NoiseConstants k = noiseConstants(model, b, range, white);
      const float fv = static_cast<float>(v);
      const float mean = fv * k.scale + k.black;
      const float sd = std::sqrt(fv * k.shotVar + k.readVar);
      float t = mean + sd * z;
      if (t < -65536.0f) t = -65536.0f;
      if (t > 65536.0f) t = 65536.0f;
      int64_t y = static_cast<int64_t>(std::floor(t + 0.5f));
      if (y < 0) y = 0;
      if (y > white) y = white;
      s = static_cast<uint16_t>(y);
    }
}

DngSensorTags dngSensorTags(const SensorModel& m) {
  DngSensorTags tags;
  tags.whiteLevel = whiteLevel(m.bitDepth);
  const auto black = blackByPosition(m);
  if (black[0] == black[1] && black[0] == black[2] && black[0] == black[3]) {
    tags.blackLevel = {static_cast<float>(black[0])};
  } else {
    tags.blackLevelRepeatDim = {2, 2};
    for (int32_t b : black) tags.blackLevel.push_back(static_cast<float>(b));
  }
  // The model is the same in every plane, each scaled by white minus the largest black.
  if (hasNoise(m))
    for (int plane = 0; plane < 3; ++plane) {
      tags.noiseProfile.push_back(m.shotNoise);
      tags.noiseProfile.push_back(m.readNoise);
    }
  return tags;
}

}  // namespace deraw::sensor
