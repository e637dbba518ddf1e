// The media input's colour conversion at 1080p 10-bit (yuv420p10le, BT.709 limited range, to
// full-range BT.601 Frame16), one core: the exact conversion at the best level and scalar, the
// scale filter route it replaced (the same filter graph, then the copy to Frame16), and a copy
// of the frame's bytes (memory-bound) for scale.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "dsp/cpu.h"
#include "media_colour.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

// A smooth frame with some noise, as a camera's.
AVFrame* sourceFrame() {
  AVFrame* f = av_frame_alloc();
  f->width = kWidth;
  f->height = kHeight;
  f->format = AV_PIX_FMT_YUV420P10LE;
  f->color_range = AVCOL_RANGE_MPEG;
  f->colorspace = AVCOL_SPC_BT709;
  av_frame_get_buffer(f, 64);
  std::mt19937 rng(7);
  for (int p = 0; p < 3; ++p) {
    const int w = p ? kWidth / 2 : kWidth, h = p ? kHeight / 2 : kHeight;
    for (int y = 0; y < h; ++y) {
      auto* row = reinterpret_cast<uint16_t*>(f->data[p] + y * f->linesize[p]);
      for (int x = 0; x < w; ++x)
        row[x] = static_cast<uint16_t>((p ? 300 : 100) + (x + y) % 400 + rng() % 16);
    }
  }
  return f;
}

deraw::ExactColour colour() {
  deraw::ExactColour c;
  c.range = deraw::SourceRange::Limited;
  c.matrix = deraw::SourceMatrix::Bt709;
  c.outputBits = 10;
  return c;
}

void BM_ExactConversion(benchmark::State& state) {
  setSimdLevelLimit(state.range(0) ? SimdLevel::Best : SimdLevel::Scalar);
  AVFrame* f = sourceFrame();
  for (auto _ : state) benchmark::DoNotOptimize(deraw::convertExactly(f, colour()));
  state.SetLabel(simdLevelName(activeSimdLevel()));
  setSimdLevelLimit(SimdLevel::Best);
  av_frame_free(&f);
}
BENCHMARK(BM_ExactConversion)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The scale filter route as the media input ran it, one thread, and its copy to Frame16.
void BM_ScaleFilterRoute(benchmark::State& state) {
  AVFrame* f = sourceFrame();
  AVFilterGraph* graph = avfilter_graph_alloc();
  graph->nb_threads = 1;
  AVFilterContext *src = nullptr, *sink = nullptr;
  const std::string args = "video_size=1920x1080:pix_fmt=" + std::to_string(f->format) +
                           ":time_base=1/1:pixel_aspect=1/1";
  avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), "in", args.c_str(), nullptr,
                               graph);
  avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                               graph);
  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  outputs->name = av_strdup("in");
  outputs->filter_ctx = src;
  inputs->name = av_strdup("out");
  inputs->filter_ctx = sink;
  const char* desc =
      "scale=flags=bicubic:in_range=limited:in_color_matrix=bt709:out_color_matrix=bt601:"
      "out_range=full,format=p010le";
  if (avfilter_graph_parse_ptr(graph, desc, &inputs, &outputs, nullptr) < 0 ||
      avfilter_graph_config(graph, nullptr) < 0) {
    state.SkipWithError("the filter graph cannot be set up");
    return;
  }
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  AVFrame* out = av_frame_alloc();
  std::vector<uint16_t> y(size_t{kWidth} * kHeight), uv(size_t{kWidth} * kHeight / 2);
  for (auto _ : state) {
    if (av_buffersrc_add_frame_flags(src, f, AV_BUFFERSRC_FLAG_KEEP_REF) < 0 ||
        av_buffersink_get_frame(sink, out) < 0) {
      state.SkipWithError("the filter refused the frame");
      break;
    }
    for (int r = 0; r < kHeight; ++r) {
      const auto* p = reinterpret_cast<const uint16_t*>(out->data[0] + r * out->linesize[0]);
      for (int x = 0; x < kWidth; ++x) y[size_t(r) * kWidth + size_t(x)] = p[x] >> 6;
    }
    for (int r = 0; r < kHeight / 2; ++r) {
      const auto* p = reinterpret_cast<const uint16_t*>(out->data[1] + r * out->linesize[1]);
      for (int x = 0; x < kWidth; ++x) uv[size_t(r) * kWidth + size_t(x)] = p[x] >> 6;
    }
    benchmark::DoNotOptimize(y.data());
    benchmark::DoNotOptimize(uv.data());
    av_frame_unref(out);
  }
  av_frame_free(&out);
  avfilter_graph_free(&graph);
  av_frame_free(&f);
}
BENCHMARK(BM_ScaleFilterRoute)->Unit(benchmark::kMillisecond);

// Memory-bound: the frame's input and output bytes copied once.
void BM_FrameCopy(benchmark::State& state) {
  const size_t bytes = size_t{kWidth} * kHeight * 3;  // 1.5 samples per pixel, 2 bytes each
  std::vector<uint8_t> a(bytes, 1), b(bytes);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::DoNotOptimize(b.data());
  }
}
BENCHMARK(BM_FrameCopy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
