// Helpers for pipeline tests: the caller's records over strided planes (guarded_memory.h: gaps,
// bottom-up, odd addresses, canary margins), and the exact log lines of the pipeline unit.
#ifndef PEMO_TESTS_PIPELINE_SUPPORT_H
#define PEMO_TESTS_PIPELINE_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "guarded_memory.h"
#include "pemodeRaw.h"
#include "simd_harness.h"

inline constexpr const char* kPipelinePath = "././../../src/pemodeRaw";

// The line on standard output and, with priority and tag, on the platform log (standard error).
inline std::string pipelineLine(int line, const char* tail) {
  return std::string(kPipelinePath) + " " + std::to_string(line) + " " + tail + "\n";
}
inline std::string logged(const std::string& line, int prio = 6) {
  return std::to_string(prio) + " QPX_LOG_DBG: " + line;
}

inline DeRawColorMatrix identityMatrix() { return DeRawColorMatrix{{1, 0, 0, 0, 1, 0, 0, 0, 1}}; }

// The caller's records over planes of a width x height frame; chroma has one pair for each two
// columns and one row for each two rows, rounded up.
struct Frame {
  Frame(int32_t width, int32_t height, PlaneLayout yLayout = {}, PlaneLayout uvLayout = {},
        PlaneLayout outLayout = {})
      : y(height, width, yLayout),
        uv((height + 1) / 2, 2 * ((width + 1) / 2), uvLayout),
        out(height, width, outLayout) {
    std::memset(&yuv, 0x5C, sizeof yuv);  // bytes the library never reads
    std::memset(&bayer, 0x5C, sizeof bayer);
    yuv.yPlane = reinterpret_cast<const uint16_t*>(y.origin());
    yuv.uvPlane = reinterpret_cast<const uint16_t*>(uv.origin());
    yuv.yStride = y.stride();
    yuv.uvStride = uv.stride();
    bayer.width = width;
    bayer.height = height;
    bayer.rowStride = out.stride();
    bayer.pixels = reinterpret_cast<uint16_t*>(out.origin());
    bayer.bitDepth = 10;
    bayer.bayerPattern = DERAW_PATTERN_RGGB;
  }
  void setChroma(int32_t chromaRow, int32_t pair, uint16_t u, uint16_t v) {
    uv.set(chromaRow, 2 * pair, u);
    uv.set(chromaRow, 2 * pair + 1, v);
  }

  StridedPlane y, uv, out;
  DeRawYuvFrame yuv;
  DeRawBayerFrame bayer;
};

#endif
