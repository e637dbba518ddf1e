#include "random_params.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "philox.h"

namespace deraw::sensor {

namespace {

std::string number(double v, int digits) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.*g", digits, v);
  return buf;
}

}  // namespace

CameraSample sampleCamera(uint64_t seed, uint64_t frame) {
  double u[12];
  for (uint32_t b = 0; b < 3; ++b) {
    const auto w = philox4x32(philoxCounter(b, Stream::CameraParams, frame), philoxKey(seed));
    for (int i = 0; i < 4; ++i) u[4 * b + i] = static_cast<double>(w[i] >> 8) * 0x1p-24;
  }
  CameraSample s;
  s.seed = seed;
  s.frame = frame;
  int k = 0;
  for (int r = 0; r < 3; ++r) {
    double rowSum = 0.0;
    for (int c = 0; c < 3; ++c) {
      if (c == r) continue;
      const float off = static_cast<float>(-0.6 + 0.7 * u[k++]);
      s.colorMatrix[3 * r + c] = off;
      rowSum += off;
    }
    s.colorMatrix[4 * r] = static_cast<float>(1.0 - rowSum);
  }
  s.redGain = static_cast<float>(1.4 + 1.2 * u[6]);
  s.blueGain = static_cast<float>(1.2 + 1.2 * u[7]);
  s.toneA = 0.1 + 0.9 * u[8];
  for (int i = 0; i <= 32; ++i) {
    const double x = i / 32.0;
    const double t = (1.0 + s.toneA) * x / (x + s.toneA);
    s.curve.push_back(static_cast<int32_t>(std::floor(1023.0 * t + 0.5)));
  }
  const double stop = std::floor(7.0 * u[9]);
  s.iso = 100.0 * std::ldexp(1.0, static_cast<int>(stop)) * (1.0 + u[10]);
  s.noise = noiseForIso(s.iso);
  return s;
}

std::string cameraSampleJson(const CameraSample& s) {
  std::string j =
      "{\"seed\": " + std::to_string(s.seed) + ", \"frame\": " + std::to_string(s.frame);
  j += ", \"colorMatrix\": [";
  for (int i = 0; i < 9; ++i) j += (i ? ", " : "") + number(s.colorMatrix[i], 9);
  j += "], \"redGain\": " + number(s.redGain, 9) + ", \"greenGain\": " + number(s.greenGain, 9) +
       ", \"blueGain\": " + number(s.blueGain, 9) + ", \"toneCurveA\": " + number(s.toneA, 17) +
       ", \"curve\": [";
  for (size_t i = 0; i < s.curve.size(); ++i) j += (i ? ", " : "") + std::to_string(s.curve[i]);
  j += "], \"iso\": " + number(s.iso, 17) + ", \"shotNoise\": " + number(s.noise.shot, 17) +
       ", \"readNoise\": " + number(s.noise.read, 17) + "}";
  return j;
}

}  // namespace deraw::sensor
