// Speed of DeRawProcess and of a memory-bound kernel over the same bytes, in one run, so figures
// can be read as ratios. Counters: ns_per_px (time per pixel), heap_KiB (library's peak heap).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dsp/band_kernels.h"
#include "dsp/cpu.h"
#include "dsp/pipeline_kernels.h"
#include "heap_meter.h"
#include "pemodeRaw.h"
#include "pemodeRaw_fpenv.h"
#include "pemodeRaw_stages.h"

namespace {

struct Frame {
  int width, height, inputBits;
  std::vector<uint16_t> y, uv, out;
};

Frame makeFrame(int width, int height, int inputBits) {
  Frame f{width, height, inputBits, {}, {}, {}};
  const int chromaWidth = (width + 1) / 2 * 2, chromaRows = (height + 1) / 2;
  f.y.resize(size_t(width) * height);
  f.uv.resize(size_t(chromaWidth) * chromaRows);
  f.out.resize(size_t(width) * height);
  std::mt19937 rng(1234);
  const uint32_t mask = (1u << inputBits) - 1;
  for (auto& v : f.y) v = uint16_t(rng() & mask);
  for (auto& v : f.uv) v = uint16_t(rng() & mask);
  return f;
}

// A gamma-like forward curve of 33 points on 0..1023.
std::vector<int32_t> makeCurve() {
  std::vector<int32_t> c(33);
  for (int i = 0; i < 33; ++i) {
    double x = i / 32.0;
    c[i] = int32_t(1023.0 * (x < 0.018 ? 4.5 * x : 1.099 * std::pow(x, 0.45) - 0.099) + 0.5);
  }
  c[0] = 0;
  c[32] = 1023;
  return c;
}

const DeRawColorMatrix kMatrix{
    {1.62f, -0.45f, -0.17f, -0.28f, 1.51f, -0.23f, 0.02f, -0.52f, 1.50f}};

void runDeRaw(benchmark::State& state, bool scalar) {
  const int width = int(state.range(0)), height = int(state.range(1));
  const int inputBits = int(state.range(2)), bitDepth = int(state.range(3));
  Frame f = makeFrame(width, height, inputBits);
  const std::vector<int32_t> curve = makeCurve();
  DeRawYuvFrame yuv{};
  yuv.yPlane = f.y.data();
  yuv.uvPlane = f.uv.data();
  yuv.yStride = width * 2;
  yuv.uvStride = (width + 1) / 2 * 2 * 2;
  DeRawBayerFrame bayer{};
  bayer.width = width;
  bayer.height = height;
  bayer.rowStride = width * 2;
  bayer.pixels = f.out.data();
  bayer.bitDepth = bitDepth;
  bayer.bayerPattern = DERAW_PATTERN_RGGB;
  setSimdLevelLimit(scalar ? SimdLevel::Scalar : SimdLevel::Best);
  size_t peak = 0;
  for (auto _ : state) {
    heapMeterStart();
    int32_t rc = DeRawProcess(&yuv, &bayer, inputBits, curve.data(), int32_t(curve.size()),
                              &kMatrix, 1.0f, 1.0f, 1.9f, 1.0f, 1.6f);
    peak = std::max(peak, heapMeterPeakBytes());
    if (rc != 0) state.SkipWithError("DeRawProcess failed");
    benchmark::DoNotOptimize(f.out.data());
  }
  setSimdLevelLimit(SimdLevel::Best);
  const double px = double(width) * height;
  state.counters["ns_per_px"] = benchmark::Counter(
      px * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["heap_KiB"] = double(peak) / 1024.0;
  state.SetLabel(scalar ? "scalar" : simdLevelName(activeSimdLevel()));
}

void BM_DeRawProcess(benchmark::State& state) { runDeRaw(state, false); }
void BM_DeRawProcessScalar(benchmark::State& state) { runDeRaw(state, true); }

// Reads every input byte (luma and chroma) and writes every output sample once: the memory bound.
void BM_MemoryBound(benchmark::State& state) {
  const int width = int(state.range(0)), height = int(state.range(1));
  Frame f = makeFrame(width, height, 10);
  const int chromaWidth = (width + 1) / 2 * 2;
  for (auto _ : state) {
    for (int r = 0; r < height; ++r) {
      const uint16_t* y = f.y.data() + size_t(r) * width;
      const uint16_t* uv = f.uv.data() + size_t(r / 2) * chromaWidth;
      uint16_t* out = f.out.data() + size_t(r) * width;
      for (int x = 0; x < width; ++x) out[x] = uint16_t(y[x] + uv[x]);
    }
    benchmark::DoNotOptimize(f.out.data());
    benchmark::ClobberMemory();
  }
  const double px = double(width) * height;
  state.counters["ns_per_px"] = benchmark::Counter(
      px * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void frameSizes(benchmark::internal::Benchmark* b) {
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{4000, 3000}, std::pair{8192, 6144}})
    for (int inputBits : {10, 16})
      for (int bitDepth : {10, 12}) b->Args({w, h, inputBits, bitDepth});
  b->ArgNames({"w", "h", "in", "out"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_MemoryBound)
    ->Args({1920, 1080})
    ->Args({4000, 3000})
    ->Args({8192, 6144})
    ->ArgNames({"w", "h"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DeRawProcess)->Apply(frameSizes);
// The bundled sample's size and depths: the frame on which a fixed cost per call shows most.
BENCHMARK(BM_DeRawProcess)
    ->Args({640, 480, 10, 12})
    ->ArgNames({"w", "h", "in", "out"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What each call pays to set its floating-point environment and give the caller's back.
void BM_FpEnvironmentScope(benchmark::State& state) {
  for (auto _ : state) {
    const FpEnvironmentScope scope;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FpEnvironmentScope)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_DeRawProcessScalar)->Apply(frameSizes);

// ---- Row kernels alone, 16 rows of 4000 pixels that stay in cache, so the figures are compute
// cost per pixel (per point for the tone points): the tone points at the scalar rule and at the
// active level, and the scalar rules of the conversion rows (which the band kernels' scalar form
// and tails run, and the stages).

enum StageKernel { kRgbToBayer, kTonePoints, kYuvToToneRgb };

void BM_StageKernel(benchmark::State& state) {
  const auto kernel = static_cast<StageKernel>(state.range(0));
  const bool scalar = state.range(1) == 0;
  constexpr int32_t kWidth = 4000, kRows = 16;
  Frame f = makeFrame(kWidth, kRows, 10);
  std::vector<uint16_t> rgb(size_t(3) * kWidth * kRows);
  std::vector<uint16_t> table(kToneEntries);
  for (int32_t k = 0; k < kToneEntries; ++k) table[k] = uint16_t(1023 - k);
  std::vector<int32_t> curve(kWidth * kRows);
  for (size_t i = 0; i < curve.size(); ++i) curve[i] = int32_t(i % 1024);
  std::vector<uint16_t> positions(curve.size()), outputs(curve.size());
  const YuvToRgbParams yp = yuvToRgbParams(1023);
  const BayerParams bp = bayerParams(kWorkBits, 12, 0, &kMatrix, 1.0f, 1.0f, 1.9f, 1.0f, 1.6f);
  const PipelineKernels& k = pipelineKernelsFor(scalar ? SimdLevel::Scalar : detectedSimdLevel());
  yuvToRgbRow_C(reinterpret_cast<const uint8_t*>(f.y.data()),
                reinterpret_cast<const uint8_t*>(f.uv.data()), rgb.data(), kWidth, yp);
  for (auto _ : state) {
    for (int32_t r = 0; r < kRows; ++r) {
      uint16_t* rgbRow = rgb.data() + size_t(3) * kWidth * r;
      switch (kernel) {
        case kRgbToBayer:
          rgbToBayerRow_C(rgbRow, reinterpret_cast<uint8_t*>(f.out.data() + size_t(kWidth) * r),
                          kWidth, bp.forRow(r));
          break;
        case kTonePoints:
          k.tonePointsRow(curve.data(), positions.data(), outputs.data(), r * kWidth, kWidth,
                          0.2498f, 1.0f, 1023);
          break;
        case kYuvToToneRgb:
          yuvToToneRgbRow_C(
              reinterpret_cast<const uint8_t*>(f.y.data() + size_t(kWidth) * r),
              reinterpret_cast<const uint8_t*>(f.uv.data() + size_t(kWidth) * (r / 2)), rgbRow,
              kWidth, yp, table.data());
          break;
      }
    }
    benchmark::ClobberMemory();
  }
  static const char* const names[] = {"rgbToBayerRow", "tonePointsRow", "yuvToToneRgbRow"};
  state.counters["ns_per_px"] = benchmark::Counter(
      double(kWidth) * kRows * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetLabel(std::string(names[kernel]) + " " +
                 (scalar ? "scalar" : simdLevelName(detectedSimdLevel())));
}

BENCHMARK(BM_StageKernel)
    ->Args({kRgbToBayer, 0})
    ->Args({kTonePoints, 0})
    ->Args({kTonePoints, 1})
    ->Args({kYuvToToneRgb, 0})
    ->ArgNames({"kernel", "simd"})
    ->Unit(benchmark::kMicrosecond);

// The band kernel alone (the driver's per-band work: YUV samples to Bayer samples through the tone
// table), over the same 16 rows in cache: the compute cost per pixel of the whole pipeline.
void BM_BandKernel(benchmark::State& state) {
  const int32_t inputBits = int32_t(state.range(0));
  const bool scalar = state.range(1) == 0;
  constexpr int32_t kWidth = 4000, kRows = 16;
  Frame f = makeFrame(kWidth, kRows, inputBits);
  std::vector<uint16_t> tone(kToneEntries), scratch(size_t(3) * kWidth);
  std::vector<float> toneFloat(kToneEntries);
  for (int32_t k = 0; k < kToneEntries; ++k) toneFloat[k] = tone[k] = uint16_t(1023 - k);
  const BayerParams bp = bayerParams(kWorkBits, 12, 0, &kMatrix, 1.0f, 1.0f, 1.9f, 1.0f, 1.6f);
  BandParams params{};
  params.yuv = yuvToRgbParams((1 << inputBits) - 1);
  params.inputBits = inputBits;
  params.tone = tone.data();
  params.toneFloat = toneFloat.data();
  params.row[0] = bp.forRow(0);
  params.row[1] = bp.forRow(1);
  const SimdLevel level = scalar ? SimdLevel::Scalar : detectedSimdLevel();
  params.integerForm = integerFormUsable(params, level);
  const BandKernels& k = bandKernelsFor(level);
  for (auto _ : state) {
    for (int32_t r = 0; r < kRows; r += 2) {
      BandRows band{};
      band.rows = 2;
      band.width = kWidth;
      band.uvRow = reinterpret_cast<const uint8_t*>(f.uv.data() + size_t(kWidth) * (r / 2));
      for (int32_t i = 0; i < 2; ++i) {
        band.yRow[i] = reinterpret_cast<const uint8_t*>(f.y.data() + size_t(kWidth) * (r + i));
        band.outRow[i] = reinterpret_cast<uint8_t*>(f.out.data() + size_t(kWidth) * (r + i));
      }
      k.bandRows(band, params, scratch.data());
    }
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_px"] = benchmark::Counter(
      double(kWidth) * kRows * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetLabel(std::string("bandRows ") +
                 (scalar ? "scalar" : simdLevelName(detectedSimdLevel())));
}

BENCHMARK(BM_BandKernel)
    ->ArgsProduct({{8, 10, 12, 16}, {0, 1}})
    ->ArgNames({"in", "simd"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
