// Helper for the deraw tests: makes inputs with known content and checks outputs sample by sample.
//   deraw_check mosaic W H BITS PATTERN SEED OUT.dng OUT.raw   known mosaic written by the tool's
//   writers deraw_check compare-pgm FILE.pgm FILE.raw W H              16-bit PGM (big-endian) vs
//   raw16 (little-endian) deraw_check png OUT.png W H                                patches of
//   known colours deraw_check region FILE.raw W H PATTERN X0 Y0 X1 Y1 R G B TOL
//                                                               every sample of the box within TOL
//                                                               of its colour
//   deraw_check grey FILE.ppm MAXDEV                          the mean colour of the middle half of
//   a 16-bit
//                                                               PPM is grey: R, G, B within MAXDEV
//                                                               of their mean
//   deraw_check params-json FILE.json                          the file's parameters as
//   paramsToJson writes them,
//                                                               after checking they read back to
//                                                               the same values
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <png.h>

#include "frame_input.h"
#include "params.h"
#include "usable_cpus.h"
#include "writers.h"

namespace {

int usage() {
  std::fprintf(
      stderr,
      "usage: deraw_check mosaic|compare-pgm|png|region|grey|params-json|cpus-of-quota ...\n");
  return 2;
}

std::vector<uint16_t> readRaw16(const std::string& path, int w, int h) {
  const auto bytes = deraw::readFile(path);
  if (bytes.size() != size_t(w) * h * 2) {
    std::fprintf(stderr, "%s: %zu bytes, expected %d\n", path.c_str(), bytes.size(), w * h * 2);
    std::exit(1);
  }
  std::vector<uint16_t> s(size_t(w) * h);
  for (size_t i = 0; i < s.size(); ++i) s[i] = uint16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return s;
}

// Colours of the test PNG: a 4 x 2 grid of flat patches, each cell W/4 x H/2.
const unsigned char kPatches[8][3] = {{255, 255, 255}, {0, 0, 0},      {128, 128, 128},
                                      {255, 0, 0},     {0, 255, 0},    {0, 0, 255},
                                      {64, 64, 64},    {200, 200, 200}};

int cmdMosaic(char** a) {
  deraw::Mosaic m;
  m.width = std::atoi(a[0]);
  m.height = std::atoi(a[1]);
  deraw::Params p;
  p.bitDepth = std::atoi(a[2]);
  p.bayerPattern = *deraw::parsePattern(a[3]);
  std::mt19937 rng(static_cast<unsigned>(std::atoi(a[4])));
  std::uniform_int_distribution<int> dist(0, (1 << p.bitDepth) - 1);
  m.samples.resize(size_t(m.width) * m.height);
  for (auto& s : m.samples) s = uint16_t(dist(rng));
  // The extremes, so both ends of the range are read back.
  m.samples[0] = 0;
  m.samples.back() = uint16_t((1 << p.bitDepth) - 1);
  deraw::writeOutputFile(a[5], true, [&](deraw::OutputFile& out) { deraw::writeDng(out, m, p); });
  deraw::writeOutputFile(a[6], true, [&](deraw::OutputFile& out) { deraw::writeRaw16(out, m); });
  return 0;
}

int cmdComparePgm(char** a) {
  const auto pgm = deraw::readFile(a[0]);
  const int w = std::atoi(a[2]), h = std::atoi(a[3]);
  const auto raw = readRaw16(a[1], w, h);
  // Header: "P5", width, height, maxval, each followed by one whitespace.
  size_t pos = 0;
  int fields[4] = {0, 0, 0, 0};
  for (int f = 0; f < 4; ++f) {
    while (pos < pgm.size() && std::isspace(pgm[pos])) ++pos;
    if (f == 0) {
      if (pgm.size() < 2 || pgm[0] != 'P' || pgm[1] != '5') {
        std::fprintf(stderr, "%s: not a binary PGM\n", a[0]);
        return 1;
      }
      pos += 2;
      continue;
    }
    while (pos < pgm.size() && std::isdigit(pgm[pos]))
      fields[f] = fields[f] * 10 + (pgm[pos++] - '0');
  }
  ++pos;
  if (fields[1] != w || fields[2] != h || fields[3] < 256) {
    std::fprintf(stderr, "%s: PGM is %dx%d maxval %d, expected %dx%d 16-bit\n", a[0], fields[1],
                 fields[2], fields[3], w, h);
    return 1;
  }
  if (pgm.size() - pos != size_t(w) * h * 2) {
    std::fprintf(stderr, "%s: %zu data bytes, expected %d\n", a[0], pgm.size() - pos, w * h * 2);
    return 1;
  }
  size_t bad = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    const uint16_t v = uint16_t((pgm[pos + 2 * i] << 8) | pgm[pos + 2 * i + 1]);
    if (v != raw[i] && bad++ < 5)
      std::fprintf(stderr, "sample (%zu, %zu): read back %u, written %u\n", i / w, i % w, v,
                   raw[i]);
  }
  if (bad) {
    std::fprintf(stderr, "%zu of %zu samples differ\n", bad, raw.size());
    return 1;
  }
  return 0;
}

int cmdPng(char** a) {
  const int w = std::atoi(a[1]), h = std::atoi(a[2]);
  std::FILE* fp = std::fopen(a[0], "wb");
  if (!fp) return 1;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, fp);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<unsigned char> row(size_t(w) * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const auto* c = kPatches[(y * 2 / h) * 4 + x * 4 / w];
      std::memcpy(&row[size_t(x) * 3], c, 3);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return std::fclose(fp) == 0 ? 0 : 1;
}

int cmdRegion(char** a) {
  const int w = std::atoi(a[1]), h = std::atoi(a[2]);
  const auto raw = readRaw16(a[0], w, h);
  const int pat = *deraw::parsePattern(a[3]);
  const int x0 = std::atoi(a[4]), y0 = std::atoi(a[5]), x1 = std::atoi(a[6]), y1 = std::atoi(a[7]);
  const int want[3] = {std::atoi(a[8]), std::atoi(a[9]), std::atoi(a[10])};
  const int tol = std::atoi(a[11]);
  static const int sites[4][4] = {{0, 1, 1, 2}, {1, 0, 2, 1}, {2, 1, 1, 0}, {1, 2, 0, 1}};
  size_t bad = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      const int k = sites[pat][((y & 1) << 1) | (x & 1)];
      const int v = raw[size_t(y) * w + x];
      if (std::abs(v - want[k]) > tol && bad++ < 5)
        std::fprintf(stderr, "%s (%d, %d) %c site: %d, expected %d +- %d\n", a[0], y, x, "RGB"[k],
                     v, want[k], tol);
    }
  return bad ? 1 : 0;
}

int cmdGrey(char** a) {
  const auto ppm = deraw::readFile(a[0]);
  const double maxDev = std::atof(a[1]);
  // Header: "P6", width, height, maxval, each followed by one whitespace.
  size_t pos = 2;
  int fields[3] = {0, 0, 0};
  if (ppm.size() < 2 || ppm[0] != 'P' || ppm[1] != '6') {
    std::fprintf(stderr, "%s: not a binary PPM\n", a[0]);
    return 1;
  }
  for (int& f : fields) {
    while (pos < ppm.size() && std::isspace(ppm[pos])) ++pos;
    while (pos < ppm.size() && std::isdigit(ppm[pos])) f = f * 10 + (ppm[pos++] - '0');
  }
  ++pos;
  const int w = fields[0], h = fields[1];
  if (fields[2] < 256 || ppm.size() - pos != size_t(w) * h * 6) {
    std::fprintf(stderr, "%s: not a 16-bit %dx%d PPM\n", a[0], w, h);
    return 1;
  }
  double sum[3] = {0, 0, 0};
  for (int y = h / 4; y < h - h / 4; ++y)
    for (int x = w / 4; x < w - w / 4; ++x)
      for (int k = 0; k < 3; ++k) {
        const size_t i = pos + (size_t(y) * w + x) * 6 + 2 * k;
        sum[k] += (ppm[i] << 8) | ppm[i + 1];
      }
  const double mean = (sum[0] + sum[1] + sum[2]) / 3;
  double dev = 0;
  for (double s : sum) dev = std::max(dev, std::fabs(s / mean - 1));
  std::printf("R/G %.4f  B/G %.4f\n", sum[0] / sum[1], sum[2] / sum[1]);
  if (!(dev <= maxDev)) {
    std::fprintf(stderr, "%s: not grey: a channel is %.2f%% off the mean (allowed %.2f%%)\n", a[0],
                 100 * dev, 100 * maxDev);
    return 1;
  }
  return 0;
}

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

int cmdParamsJson(char** a) {
  deraw::Params p;
  deraw::loadParamsJson(a[0], p);
  const nlohmann::json j = deraw::paramsToJson(p);
  const std::string again = std::string(a[0]) + ".again.json";
  std::ofstream(again) << j.dump();
  deraw::Params q;
  q.curve = {1};  // anything the file leaves out would show
  q.bitDepth = 0;
  deraw::loadParamsJson(again, q);
  std::remove(again.c_str());
  bool same = p.curve == q.curve && p.bayerPattern == q.bayerPattern && p.bitDepth == q.bitDepth &&
              sameBits(p.gainDivisor, q.gainDivisor) && sameBits(p.gainFactor, q.gainFactor) &&
              sameBits(p.redGain, q.redGain) && sameBits(p.greenGain, q.greenGain) &&
              sameBits(p.blueGain, q.blueGain);
  for (int i = 0; i < 9; ++i) same = same && sameBits(p.colorMatrix[i], q.colorMatrix[i]);
  if (!same) {
    std::fprintf(stderr, "%s: paramsToJson does not read back to the same parameters: %s\n", a[0],
                 j.dump().c_str());
    return 1;
  }
  std::printf("%s\n", j.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  try {
    if (cmd == "mosaic" && argc == 9) return cmdMosaic(argv + 2);
    if (cmd == "compare-pgm" && argc == 6) return cmdComparePgm(argv + 2);
    if (cmd == "png" && argc == 5) return cmdPng(argv + 2);
    if (cmd == "region" && argc == 14) return cmdRegion(argv + 2);
    if (cmd == "grey" && argc == 4) return cmdGrey(argv + 2);
    if (cmd == "params-json" && argc == 3) return cmdParamsJson(argv + 2);
    if (cmd == "cpus-of-quota" && argc == 3) {  // the CPUs of a cgroup v2 cpu.max text
      std::printf("%u\n", deraw::cpusOfQuota(argv[2]));
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "deraw_check: %s\n", e.what());
    return 1;
  }
  return usage();
}
