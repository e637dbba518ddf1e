// Applies the sensor stage (pedestal and noise) a given number of times to one random mosaic, and
// nothing else: scripts/insn_count.sh runs it under qemu beside deraw_calls, so the stage's
// instructions per pixel compare with DeRawProcess's on the same CPU.
// Usage: sensor_calls WIDTH HEIGHT BIT_DEPTH ISO CALLS   (ISO 0: the pedestal alone)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "sensor_realism.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s WIDTH HEIGHT BIT_DEPTH ISO CALLS\n", argv[0]);
    return 2;
  }
  const int width = std::atoi(argv[1]), height = std::atoi(argv[2]), bitDepth = std::atoi(argv[3]);
  const double iso = std::atof(argv[4]);
  const int calls = std::atoi(argv[5]);
  if (width < 1 || height < 1 || bitDepth < 2 || bitDepth > 16 || iso < 0 || calls < 0) {
    std::fprintf(stderr, "sensor_calls: sizes, depth, ISO or count out of range\n");
    return 2;
  }
  deraw::sensor::SensorModel model;
  model.bitDepth = bitDepth;
  const int32_t black = int32_t(deraw::sensor::whiteLevel(bitDepth) / 16);
  model.blackLevel = {black, black, black, black};
  if (iso > 0) {
    const auto level = deraw::sensor::noiseForIso(iso);
    model.shotNoise = level.shot;
    model.readNoise = level.read;
  }
  model.seed = 7;
  const deraw::sensor::SensorStage stage(model);
  std::vector<uint16_t> mosaic(size_t(width) * height);
  std::minstd_rand rng(1234);  // the same instructions for every call count
  const uint32_t white = deraw::sensor::whiteLevel(bitDepth);
  for (auto& v : mosaic) v = uint16_t(rng() % (white + 1));
  for (int k = 0; k < calls; ++k) stage.apply(mosaic.data(), width, height, width, uint64_t(k));
  uint32_t sum = 0;
  for (uint16_t v : mosaic) sum = sum * 31 + v;
  std::printf("%08x\n", sum);
  return 0;
}
