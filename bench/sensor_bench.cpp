// Cost of the sensor stage (black level, noise, clipping) against a frame's conversion, at 12 MP,
// in one run: the library's DeRawProcess alone, and the tool's whole frame (reading and decoding
// the P010 file, DeRawProcess, writing the DNG). Counter ns_per_px: time per pixel.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "frame_input.h"
#include "pemodeRaw.h"
#include "sensor_realism.h"
#include "writers.h"

namespace {

constexpr int kWidth = 4000, kHeight = 3000, kBitDepth = 12;

// A processed frame: P010 bytes as the tool reads them, and the same frame decoded.
struct Input {
  std::vector<uint8_t> p010;
  deraw::FrameGeometry geometry;
  deraw::Frame16 frame;
  std::vector<int32_t> curve;
  deraw::Params params;
  std::vector<uint16_t> mosaic;  // DeRawProcess's output, the stage's input
};

int32_t convert(const deraw::Frame16& frame, const deraw::Params& p, uint16_t* out) {
  DeRawYuvFrame yuv{};
  yuv.yPlane = frame.yPlane.data();
  yuv.uvPlane = frame.uvPlane.data();
  yuv.yStride = frame.yStrideBytes;
  yuv.uvStride = frame.uvStrideBytes;
  DeRawBayerFrame bayer{};
  bayer.width = kWidth;
  bayer.height = kHeight;
  bayer.rowStride = kWidth * 2;
  bayer.pixels = out;
  bayer.bitDepth = p.bitDepth;
  bayer.bayerPattern = p.bayerPattern;
  DeRawColorMatrix m{};
  for (int i = 0; i < 9; ++i) m.m[i] = p.colorMatrix[i];
  return DeRawProcess(&yuv, &bayer, frame.inputBits, p.curve.data(),
                      static_cast<int32_t>(p.curve.size()), &m, p.gainDivisor, p.gainFactor,
                      p.redGain, p.greenGain, p.blueGain);
}

const Input& input() {
  static const Input in = [] {
    Input i;
    i.geometry.width = kWidth;
    i.geometry.height = kHeight;
    i.p010.resize(static_cast<size_t>(i.geometry.fileBytes()));
    std::mt19937 rng(1234);
    for (size_t k = 0; k < i.p010.size(); k += 2) {
      const uint16_t v = static_cast<uint16_t>((rng() & 1023) << 6);
      i.p010[k] = static_cast<uint8_t>(v);
      i.p010[k + 1] = static_cast<uint8_t>(v >> 8);
    }
    i.frame = deraw::decodeFrame(i.p010, i.geometry);
    i.params.curve.resize(33);
    for (int k = 0; k <= 32; ++k) {
      const double x = k / 32.0;
      i.params.curve[k] = static_cast<int32_t>(
          1023.0 * (x < 0.018 ? 4.5 * x : 1.099 * std::pow(x, 0.45) - 0.099) + 0.5);
    }
    i.params.curve.back() = 1023;
    i.params.colorMatrix = {1.62f, -0.45f, -0.17f, -0.28f, 1.51f, -0.23f, 0.02f, -0.52f, 1.50f};
    i.params.redGain = 1.9f;
    i.params.blueGain = 1.6f;
    i.params.bitDepth = kBitDepth;
    i.mosaic.resize(static_cast<size_t>(kWidth) * kHeight);
    convert(i.frame, i.params, i.mosaic.data());
    return i;
  }();
  return in;
}

void perPixel(benchmark::State& state) {
  state.counters["ns_per_px"] = benchmark::Counter(
      double(kWidth) * kHeight * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Conversion(benchmark::State& state) {
  const Input& in = input();
  std::vector<uint16_t> out(in.mosaic.size());
  for (auto _ : state) {
    if (convert(in.frame, in.params, out.data()) != 0) state.SkipWithError("DeRawProcess failed");
    benchmark::DoNotOptimize(out.data());
  }
  perPixel(state);
}

// What the tool does for one frame: read its file (from the page cache), decode, convert, write
// the DNG.
void BM_ToolFrame(benchmark::State& state) {
  const Input& in = input();
  const char* tmp = std::getenv("TMPDIR");
  const std::string base =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/sensor_bench_" + std::to_string(getpid());
  const std::string inPath = base + ".p010", outPath = base + ".dng";
  if (std::FILE* f = std::fopen(inPath.c_str(), "wb")) {
    const bool ok = std::fwrite(in.p010.data(), 1, in.p010.size(), f) == in.p010.size();
    if (std::fclose(f) != 0 || !ok) state.SkipWithError("cannot write the input file");
  }
  deraw::Mosaic m;
  m.width = kWidth;
  m.height = kHeight;
  m.samples.resize(in.mosaic.size());
  for (auto _ : state) {
    const deraw::Frame16 f = deraw::decodeFrame(deraw::readFile(inPath), in.geometry);
    if (convert(f, in.params, m.samples.data()) != 0) state.SkipWithError("DeRawProcess failed");
    deraw::writeOutputFile(outPath, true,
                           [&](deraw::OutputFile& out) { deraw::writeDng(out, m, in.params); });
  }
  unlink(inPath.c_str());
  unlink(outPath.c_str());
  perPixel(state);
}

deraw::sensor::SensorModel model(bool noise) {
  deraw::sensor::SensorModel m;
  m.bitDepth = kBitDepth;
  m.blackLevel = {256, 256, 256, 256};
  if (noise) {
    const auto level = deraw::sensor::noiseForIso(1600);
    m.shotNoise = level.shot;
    m.readNoise = level.read;
  }
  m.seed = 7;
  return m;
}

// The stage alone, in place on DeRawProcess's output (restored outside the timing); arg 0 is the
// form: 0 the fastest on this machine, 1 the portable one, 2 the sample-by-sample reference.
void BM_SensorStage(benchmark::State& state, bool noise) {
  const Input& in = input();
  const deraw::sensor::SensorModel m = model(noise);
  const deraw::sensor::SensorStage stage(m);
  std::vector<uint16_t> s(in.mosaic);
  const auto form = state.range(0);
  state.SetLabel(form == 2 ? "reference"
                           : simdLevelName(form == 0 ? detectedSimdLevel() : SimdLevel::Scalar));
  uint64_t frame = 0;
  for (auto _ : state) {
    if (form == 2)
      deraw::sensor::applyReference(m, s.data(), kWidth, kHeight, kWidth, frame);
    else
      stage.applyRows(s.data(), kWidth, kHeight, kWidth, frame, 0, kHeight,
                      form == 0 ? SimdLevel::Best : SimdLevel::Scalar);
    benchmark::DoNotOptimize(s.data());
    state.PauseTiming();
    s = in.mosaic;
    ++frame;
    state.ResumeTiming();
  }
  perPixel(state);
}
void BM_Pedestal(benchmark::State& state) { BM_SensorStage(state, false); }
void BM_PedestalAndNoise(benchmark::State& state) { BM_SensorStage(state, true); }

// Making a stage: the pedestal's level table (noise needs none), once per model.
void BM_StageSetup(benchmark::State& state) {
  deraw::sensor::SensorModel m = model(false);
  m.bitDepth = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    deraw::sensor::SensorStage stage(m);
    benchmark::DoNotOptimize(stage.tables().q.data());
  }
}

}  // namespace

BENCHMARK(BM_Conversion)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToolFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Pedestal)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PedestalAndNoise)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_StageSetup)->Arg(12)->Arg(16)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
