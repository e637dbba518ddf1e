// Differential test: DeRawProcess against the plain whole-frame model in tests/reference, on
// seeded random cases, at every SIMD level this machine can run. Every byte of the output region
// is compared (row gaps and margins included), and so are the status and the line on standard
// output. Set PEMO_TEST_SEED to replay another seed; each case is derived from (seed, index).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "dsp/cpu.h"
#include "pemodeRaw.h"
#include "reference/deraw_reference.h"
#include "simd_harness.h"

namespace {

const std::string kRefusedLine = "././../../src/pemodeRaw 392 ret=3\n";

// A guarded region against its end (or start), so that a read or write past the exact extent of
// a plane or of the output faults instead of passing unnoticed; its bytes drawn from rng.
GuardedRegion randomRegion(size_t bytes, bool tightAtEnd, std::mt19937_64& rng) {
  GuardedRegion region(bytes,
                       tightAtEnd ? GuardedRegion::Against::End : GuardedRegion::Against::Start);
  for (size_t i = 0; i < bytes; ++i) region.data()[i] = static_cast<uint8_t>(rng());
  return region;
}

// A plane of `rows` rows of `rowBytes` bytes with any stride, inside its exact extent.
struct PlaneSpan {
  int64_t lowest = 0;  // offset of the lowest byte from row 0
  size_t bytes = 0;
  static PlaneSpan of(int32_t rows, int64_t rowBytes, int32_t stride) {
    const int64_t lastRow = static_cast<int64_t>(rows > 0 ? rows - 1 : 0) * stride;
    const int64_t lo = lastRow < 0 ? lastRow : 0, hi = (lastRow > 0 ? lastRow : 0) + rowBytes;
    return PlaneSpan{lo, static_cast<size_t>(hi - lo)};
  }
};

struct Case {
  int32_t width = 1, height = 1, inputBits = 10, bitDepth = 10, bayerPattern = 0;
  int32_t yStride = 2, uvStride = 4, rowStride = 2;
  bool oddOrigin = false, tightAtEnd = true;
  int sampleMode = 0;
  std::vector<int32_t> curve{0, 1023};
  int32_t curvePoints = 2;
  DeRawColorMatrix matrix{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
  float gainDivisor = 1, gainFactor = 1, redGain = 1, greenGain = 1, blueGain = 1;
  // Refusals by a missing record or pointer.
  bool nullYuv = false, nullBayer = false, nullCurve = false, nullMatrix = false;
  bool nullY = false, nullUv = false, nullPixels = false;
  std::string kind;
};

std::string describeFloat(float v) {
  std::ostringstream s;
  s.precision(9);
  s << v;
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  s << " (0x" << std::hex << bits << ")";
  return s.str();
}

std::string describe(const Case& c) {
  std::ostringstream s;
  s << c.kind << ": " << c.width << " x " << c.height << ", inputBits " << c.inputBits
    << ", bitDepth " << c.bitDepth << ", bayerPattern " << c.bayerPattern << ", strides y "
    << c.yStride << " uv " << c.uvStride << " out " << c.rowStride << ", samples mode "
    << c.sampleMode << ", curvePoints " << c.curvePoints << ", curve {";
  for (size_t i = 0; i < c.curve.size() && i < 24; ++i) s << (i ? ", " : "") << c.curve[i];
  if (c.curve.size() > 24) s << ", ... last " << c.curve.back();
  s << "}, matrix {";
  for (int i = 0; i < 9; ++i) s << (i ? ", " : "") << describeFloat(c.matrix.m[i]);
  s << "}, gainDivisor " << describeFloat(c.gainDivisor) << ", gainFactor "
    << describeFloat(c.gainFactor) << ", gains " << describeFloat(c.redGain) << " "
    << describeFloat(c.greenGain) << " " << describeFloat(c.blueGain);
  return s.str();
}

// Small helpers over one engine, so a case depends only on its own seed.
struct Dice {
  std::mt19937_64 rng;
  explicit Dice(uint64_t seed) : rng(seed) {}
  int32_t in(int32_t lo, int32_t hi) {  // inclusive
    return static_cast<int32_t>(lo +
                                static_cast<int64_t>(rng() % (static_cast<uint64_t>(hi) - lo + 1)));
  }
  bool chance(int percent) { return in(0, 99) < percent; }
  float uniform(float lo, float hi) {
    return lo + (hi - lo) * static_cast<float>(rng() >> 40) / static_cast<float>(1ull << 24);
  }
  template <typename T>
  T pick(std::initializer_list<T> list) {
    return *(list.begin() + in(0, static_cast<int32_t>(list.size()) - 1));
  }
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

std::vector<int32_t> sortedCurve(Dice& d, int32_t n, int32_t first, int32_t last) {
  std::vector<int32_t> v(static_cast<size_t>(n));
  for (auto& x : v)
    x = first + static_cast<int32_t>(d.rng() % (static_cast<uint64_t>(last) - first + 1));
  std::sort(v.begin(), v.end());
  v.front() = first;
  v.back() = last;
  return v;
}

std::vector<int32_t> randomCurve(Dice& d, std::string& kind) {
  switch (d.in(0, 11)) {
    case 0: kind += " curve identity"; return {0, 1023};
    case 1: {
      kind += " curve monotone";
      return sortedCurve(d, d.in(2, 48), 0, d.pick({1023, 4095, 255, 65535, d.in(1, 5000)}));
    }
    case 2: {
      kind += " curve with flat parts";
      auto v = sortedCurve(d, d.in(3, 40), 0, d.in(20, 3000));
      for (size_t i = 1; i + 1 < v.size(); ++i)
        if (d.chance(40)) v[i] = v[i - 1];
      return v;
    }
    case 3: {
      kind += " curve with falling parts";
      const int32_t last = d.in(50, 3000);
      std::vector<int32_t> v(static_cast<size_t>(d.in(3, 40)));
      for (auto& x : v) x = d.in(0, last);
      v.front() = 0;
      v.back() = last;
      return v;
    }
    case 4: {
      kind += " curve not starting at 0";
      const int32_t last = d.in(10, 2000);
      return sortedCurve(d, d.in(2, 30), d.in(1, last), last);
    }
    case 5: {
      kind += " curve beyond the last and below 0";
      const int32_t last = d.in(1, 2000);
      std::vector<int32_t> v(static_cast<size_t>(d.in(2, 40)));
      for (auto& x : v) {
        x = d.in(-2 * last, 3 * last);
        if (d.chance(5)) x = d.pick({INT32_MIN, INT32_MAX, INT32_MIN + 1, INT32_MAX - 1});
      }
      v.back() = last;
      return v;
    }
    case 6: {
      kind += " curve with more points than last + 2";
      const int32_t last = d.in(1, 12);
      return sortedCurve(d, d.in(last + 3, last + 80), 0, last);
    }
    case 7: kind += " curve n = 1"; return {d.pick({1, 1023, d.in(1, 100000), INT32_MAX})};
    case 8: {
      kind += " curve n = 1024";
      std::vector<int32_t> v(1024);
      const bool noisy = d.chance(50);
      for (int32_t i = 0; i < 1024; ++i) v[static_cast<size_t>(i)] = noisy ? d.in(0, 1023) : i;
      v.back() = 1023;
      return v;
    }
    case 9: {
      kind += " curve with a very large last value";
      const int32_t last = d.pick({INT32_MAX, INT32_MAX - 1, 1 << 30, 16777217, 2000000001});
      return sortedCurve(d, d.in(2, 30), d.chance(70) ? 0 : d.in(0, 100000), last);
    }
    case 10:
      kind += " curve n = 2";
      return {d.in(0, 10) < 7 ? 0 : d.in(-50, 50),
              d.pick({1, 2, 1022, 1023, 1024, d.in(1, 70000)})};
    default: {
      kind += " curve with many points";
      return sortedCurve(d, d.in(1025, 3000), 0, d.pick({1023, 5000, 300}));
    }
  }
}

DeRawColorMatrix randomMatrix(Dice& d, std::string& kind) {
  DeRawColorMatrix m{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
  switch (d.in(0, 7)) {
    case 0: kind += ", matrix identity"; break;
    case 1:
    case 2:  // a colour-correction-like matrix: rows near unit sum
      kind += ", matrix random";
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
          m.m[3 * r + c] = r == c ? d.uniform(0.8f, 2.2f) : d.uniform(-0.8f, 0.4f);
      break;
    case 3: {
      kind += ", matrix singular";
      const int form = d.in(0, 2);
      for (int i = 0; i < 9; ++i) m.m[i] = form == 0 ? 0.0f : d.uniform(-2, 2);
      if (form == 1)  // two equal rows
        for (int c = 0; c < 3; ++c) m.m[3 + c] = m.m[c];
      if (form == 2)  // a zero column
        for (int r = 0; r < 3; ++r) m.m[3 * r + 1] = d.chance(50) ? 0.0f : -0.0f;
      break;
    }
    case 4: {
      kind += ", matrix near-singular";
      for (int i = 0; i < 9; ++i) m.m[i] = d.uniform(-2, 2);
      for (int c = 0; c < 3; ++c) m.m[6 + c] = m.m[c] * (1.0f + d.uniform(-1e-6f, 1e-6f));
      if (d.chance(30))
        m = DeRawColorMatrix{{1, 0, 0, 0, 1, 0, 0, 0, d.pick({1e-30f, 1e-40f, 1e-45f})}};
      break;
    }
    case 5:
      kind += ", matrix with NaN or inf";
      for (int i = 0; i < 9; ++i) m.m[i] = d.uniform(-2, 2);
      for (int k = d.in(1, 3); k > 0; --k) m.m[d.in(0, 8)] = d.pick({kNaN, kInf, -kInf});
      break;
    case 6:
      kind += ", matrix of wide exponents";
      for (int i = 0; i < 9; ++i)
        m.m[i] = std::ldexp(d.uniform(-1, 1), d.in(-70, 70)) * (d.chance(20) ? 0.0f : 1.0f);
      break;
    default:
      kind += ", matrix diagonal";
      m = DeRawColorMatrix{
          {d.uniform(0.1f, 8), 0, 0, 0, d.uniform(0.1f, 8), 0, 0, 0, d.uniform(0.1f, 8)}};
      break;
  }
  return m;
}

float randomGain(Dice& d) {
  if (d.chance(70)) return d.chance(30) ? 1.0f : d.uniform(0.25f, 4.0f);
  return d.pick({0.0f, -0.0f, -1.5f, kNaN, kInf, -kInf, 1e-38f, 1e-45f, 1e30f, 0.5f});
}

int32_t pickStride(Dice& d, int64_t rowBytes, bool allowZero) {
  if (allowZero && d.chance(4)) return 0;
  int32_t gap = d.chance(50) ? 0 : d.pick({1, 2, 3, 6, 7, 16, 33});
  const int32_t s = static_cast<int32_t>(rowBytes) + gap;
  return d.chance(25) ? -s : s;
}

Case makeCase(uint64_t seed, int index) {
  Dice d(seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(index) * 0xD1B54A32D192ED03ull + 1);
  Case c;
  c.kind = "random";
  // Sizes: 1 x 1, single rows and columns, odd sizes, a few rows wide enough for every tail.
  switch (d.in(0, 5)) {
    case 0: c.width = 1, c.height = 1; break;
    case 1: c.width = d.in(1, 3), c.height = d.in(1, 3); break;
    case 2: c.width = d.in(1, 70), c.height = 1; break;
    case 3: c.width = 1, c.height = d.in(1, 9); break;
    default: c.width = d.in(1, 41), c.height = d.in(1, 11); break;
  }
  // The first cases sweep every pair of input and output depth, with every pattern among them.
  if (index < 9 * 16) {
    c.inputBits = 8 + index / 16;
    c.bitDepth = 1 + index % 16;
    c.bayerPattern = -1 + index % 7;
  } else {
    c.inputBits = d.in(8, 16);
    c.bitDepth = d.in(1, 16);
    c.bayerPattern = d.chance(90) ? d.in(-1, 5) : d.pick({INT32_MIN, 100, -7});
  }
  c.yStride = pickStride(d, 2 * static_cast<int64_t>(c.width), true);
  c.uvStride = pickStride(d, 4 * static_cast<int64_t>((c.width + 1) / 2), true);
  c.rowStride = pickStride(d, 2 * static_cast<int64_t>(c.width), false);
  c.oddOrigin = d.chance(10);
  c.tightAtEnd = d.chance(75);
  c.sampleMode = d.pick({0, 0, 1, 2, 3, 4, 4, 4});
  if (d.chance(50)) {
    // Parameters as a camera would pass them, so that most samples carry information.
    c.kind = "plain";
    const int32_t last = d.pick({1023, 1023, 4095, 65535, d.in(2, 100000)});
    c.curve = d.chance(20) ? std::vector<int32_t>{0, last}
                           : sortedCurve(d, d.pick({2, 3, 17, 33, 257, 1024}), 0, last);
    c.matrix = DeRawColorMatrix{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    if (d.chance(75))
      for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k)
          c.matrix.m[3 * r + k] = r == k ? d.uniform(0.9f, 1.8f) : d.uniform(-0.5f, 0.3f);
    c.gainDivisor = d.pick({1.0f, 1.0f, 2.0f, 1.0000001f, 0.5f, 256.0f, d.uniform(0.5f, 4)});
    c.gainFactor = d.chance(60) ? 1.0f : d.uniform(0.5f, 2);
    c.redGain = d.uniform(0.3f, 3), c.greenGain = d.uniform(0.3f, 3),
    c.blueGain = d.uniform(0.3f, 3);
    if (c.gainDivisor > 2.0f)
      c.redGain *= c.gainDivisor, c.greenGain *= c.gainDivisor, c.blueGain *= c.gainDivisor;
  } else {
    c.curve = randomCurve(d, c.kind);
    c.matrix = randomMatrix(d, c.kind);
    c.gainDivisor =
        d.chance(60) ? 1.0f : d.pick({0.5f, 1.0000001f, 2.0f, kNaN, kInf, -3.0f, d.uniform(0, 4)});
    c.gainFactor = d.chance(70) ? 1.0f : d.pick({0.0f, kNaN, -1.0f, d.uniform(0.1f, 3)});
    c.redGain = randomGain(d), c.greenGain = randomGain(d), c.blueGain = randomGain(d);
  }
  c.curvePoints = static_cast<int32_t>(c.curve.size());

  // About one case in eight is a refusal.
  if (d.chance(12)) {
    c.kind = "refusal:";
    switch (d.in(0, 11)) {
      case 0: c.nullYuv = true, c.kind += " null yuvFrame"; break;
      case 1: c.nullBayer = true, c.kind += " null bayerFrame"; break;
      case 2: c.nullCurve = true, c.kind += " null curve"; break;
      case 3: c.nullMatrix = true, c.kind += " null colorMatrix"; break;
      case 4: c.nullY = true, c.kind += " null yPlane"; break;
      case 5: c.nullUv = true, c.kind += " null uvPlane"; break;
      case 6: c.nullPixels = true, c.kind += " null pixels"; break;
      case 7:
        c.curvePoints = d.pick({0, -1, INT32_MIN});
        c.kind += " curvePoints below 1";
        break;
      case 8:
        c.inputBits = d.pick({7, 17, 0, -1, 32, INT32_MIN, INT32_MAX});
        c.kind += " inputBits out of range";
        break;
      case 9:
        c.bitDepth = d.pick({0, 17, -1, 32, INT32_MIN});
        c.kind += " bitDepth out of range";
        break;
      case 10:
        c.curve.back() = d.pick({0, -1, -1023, INT32_MIN});
        c.kind += " last curve value not above 0";
        break;
      default:
        if (d.chance(50))
          c.width = d.pick({0, -1, INT32_MIN});
        else
          c.height = d.pick({0, -2, INT32_MIN});
        c.kind += " empty frame";
        break;
    }
  }
  return c;
}

uint16_t sampleValue(Dice& d, int mode, int32_t maxValue, bool chroma) {
  switch (mode) {
    case 0: return static_cast<uint16_t>(d.in(0, maxValue));
    case 1: return static_cast<uint16_t>(d.rng());  // may exceed the input's depth
    case 2:
      return chroma ? static_cast<uint16_t>(((maxValue + 1) / 256) * 128 +
                                            d.in(-3, 3) * (d.chance(50) ? 1 : 0))
                    : static_cast<uint16_t>(d.in(0, maxValue));
    case 4: {  // moderate colour: chroma near the middle, as in a natural picture
      const int32_t mid = ((maxValue + 1) / 256) * 128, spread = (maxValue + 1) / 8;
      return chroma ? static_cast<uint16_t>(mid + d.in(-spread, spread))
                    : static_cast<uint16_t>(d.in(0, maxValue));
    }
    default:
      return d.pick<uint16_t>(
          {0, 1, static_cast<uint16_t>(maxValue), 65535, static_cast<uint16_t>(maxValue / 2 + 1)});
  }
}

struct Outcome {
  int32_t status;
  std::string out;
};

// Runs one case through the library and through the model, on identical copies of every buffer.
// Returns false (after reporting) when they disagree.
bool runCase(const Case& c, uint64_t seed, int index, const char* level) {
  Dice d(seed ^ (static_cast<uint64_t>(index) << 20) ^ 0x5bd1e995u);
  const int32_t w = c.width > 0 ? c.width : 1, h = c.height > 0 ? c.height : 1;
  const bool validBits = c.inputBits >= 8 && c.inputBits <= 16;
  const int32_t maxValue = validBits ? (1 << c.inputBits) - 1 : 1023;

  const PlaneSpan ySpan = PlaneSpan::of(h, 2 * static_cast<int64_t>(w), c.yStride);
  const PlaneSpan uvSpan =
      PlaneSpan::of((h + 1) / 2, 4 * static_cast<int64_t>((w + 1) / 2), c.uvStride);
  const PlaneSpan outSpan = PlaneSpan::of(h, 2 * static_cast<int64_t>(w), c.rowStride);
  const size_t odd = c.oddOrigin ? 1 : 0;
  GuardedRegion yMem = randomRegion(ySpan.bytes + odd, c.tightAtEnd, d.rng);
  GuardedRegion uvMem = randomRegion(uvSpan.bytes + odd, c.tightAtEnd, d.rng);
  GuardedRegion outLib = randomRegion(outSpan.bytes + odd, c.tightAtEnd, d.rng);
  GuardedRegion outRef = randomRegion(outSpan.bytes + odd, c.tightAtEnd, d.rng);
  std::memcpy(outRef.data(), outLib.data(), outLib.size());
  const std::vector<uint8_t> before(outLib.data(), outLib.data() + outLib.size());

  uint8_t* y0 = yMem.data() + odd - ySpan.lowest;
  uint8_t* uv0 = uvMem.data() + odd - uvSpan.lowest;
  for (int32_t r = 0; r < h; ++r)
    for (int32_t s = 0; s < w; ++s) {
      const uint16_t v = sampleValue(d, c.sampleMode, maxValue, false);
      std::memcpy(y0 + static_cast<int64_t>(r) * c.yStride + 2 * s, &v, 2);
    }
  for (int32_t r = 0; r < (h + 1) / 2; ++r)
    for (int32_t s = 0; s < 2 * ((w + 1) / 2); ++s) {
      const uint16_t v = sampleValue(d, c.sampleMode, maxValue, true);
      std::memcpy(uv0 + static_cast<int64_t>(r) * c.uvStride + 2 * s, &v, 2);
    }

  DeRawYuvFrame yuv;
  DeRawBayerFrame bayerLib, bayerRef;
  std::memset(&yuv, 0xE7, sizeof yuv);  // bytes the library never reads
  std::memset(&bayerLib, 0xE7, sizeof bayerLib);
  yuv.yPlane = c.nullY ? nullptr : reinterpret_cast<const uint16_t*>(y0);
  yuv.uvPlane = c.nullUv ? nullptr : reinterpret_cast<const uint16_t*>(uv0);
  yuv.yStride = c.yStride;
  yuv.uvStride = c.uvStride;
  bayerLib.width = c.width;
  bayerLib.height = c.height;
  bayerLib.rowStride = c.rowStride;
  bayerLib.bitDepth = c.bitDepth;
  bayerLib.bayerPattern = c.bayerPattern;
  bayerRef = bayerLib;
  bayerLib.pixels =
      c.nullPixels ? nullptr : reinterpret_cast<uint16_t*>(outLib.data() + odd - outSpan.lowest);
  bayerRef.pixels =
      c.nullPixels ? nullptr : reinterpret_cast<uint16_t*>(outRef.data() + odd - outSpan.lowest);

  const int32_t* curve = c.nullCurve ? nullptr : c.curve.data();
  const DeRawColorMatrix* matrix = c.nullMatrix ? nullptr : &c.matrix;
  // The library sees the records and the curve at their exact sizes, each ending at a page that
  // faults: nothing may be read past them.
  GuardedRegion yuvMem = randomRegion(sizeof yuv, true, d.rng);
  GuardedRegion bayerMem = randomRegion(sizeof bayerLib, true, d.rng);
  GuardedRegion matrixMem = randomRegion(sizeof c.matrix, true, d.rng);
  GuardedRegion curveMem = randomRegion(4 * c.curve.size(), true, d.rng);
  std::memcpy(yuvMem.data(), &yuv, sizeof yuv);
  std::memcpy(bayerMem.data(), &bayerLib, sizeof bayerLib);
  std::memcpy(matrixMem.data(), &c.matrix, sizeof c.matrix);
  std::memcpy(curveMem.data(), c.curve.data(), 4 * c.curve.size());
  Outcome lib{}, ref{};
  const Captured cap = captureOutput([&] {
    lib.status = DeRawProcess(
        c.nullYuv ? nullptr : reinterpret_cast<const DeRawYuvFrame*>(yuvMem.data()),
        c.nullBayer ? nullptr : reinterpret_cast<const DeRawBayerFrame*>(bayerMem.data()),
        c.inputBits, c.nullCurve ? nullptr : reinterpret_cast<const int32_t*>(curveMem.data()),
        c.curvePoints,
        c.nullMatrix ? nullptr : reinterpret_cast<const DeRawColorMatrix*>(matrixMem.data()),
        c.gainDivisor, c.gainFactor, c.redGain, c.greenGain, c.blueGain);
  });
  lib.out = cap.out;
  ref.status = deraw_reference::process(
      c.nullYuv ? nullptr : &yuv, c.nullBayer ? nullptr : &bayerRef, c.inputBits, curve,
      c.curvePoints, matrix, c.gainDivisor, c.gainFactor, c.redGain, c.greenGain, c.blueGain);
  ref.out = ref.status == 3 ? kRefusedLine : "";

  std::ostringstream why;
  if (lib.status != ref.status)
    why << "status " << lib.status << ", expected " << ref.status << "\n";
  if (lib.out != ref.out)
    why << "standard output \"" << lib.out << "\", expected \"" << ref.out << "\"\n";
  if (!outLib.marginsIntact()) why << "bytes around the output region were written\n";
  if (ref.status != 0 && std::memcmp(outLib.data(), before.data(), before.size()) != 0)
    why << "the output buffer was touched on a failure\n";
  const uint8_t* origin = reinterpret_cast<const uint8_t*>(bayerRef.pixels);
  int reported = 0;
  for (size_t i = 0; i < outLib.size() && reported < 4; ++i) {
    if (outLib.data()[i] == outRef.data()[i]) continue;
    const int64_t off = static_cast<int64_t>(outRef.data() + i - origin);
    // Name the sample (row, column) that holds this byte, or the gap it lies in.
    int64_t row = -1, col = -1;
    for (int32_t r = 0; r < h && row < 0; ++r) {
      const int64_t rel = off - static_cast<int64_t>(r) * c.rowStride;
      if (rel >= 0 && rel < 2 * static_cast<int64_t>(w)) row = r, col = rel / 2;
    }
    why << "byte " << off << " from sample (0, 0)";
    if (row < 0) {
      why << " (outside every row: over-write)";
    } else {
      uint16_t got, want;
      const uint8_t* gl =
          reinterpret_cast<const uint8_t*>(bayerLib.pixels) + row * c.rowStride + 2 * col;
      const uint8_t* gr = origin + row * c.rowStride + 2 * col;
      std::memcpy(&got, gl, 2);
      std::memcpy(&want, gr, 2);
      why << " sample (" << row << ", " << col << ") got " << got << ", expected " << want;
      if (validBits) {
        const auto rgb = deraw_reference::yuvPixel(yuv, maxValue, static_cast<int32_t>(row),
                                                   static_cast<int32_t>(col));
        why << " [rgb " << rgb.r << " " << rgb.g << " " << rgb.b << "]";
      }
      i = static_cast<size_t>(gr - outRef.data()) + 1;  // one report per sample
    }
    why << "\n";
    ++reported;
  }
  if (why.str().empty()) return true;
  ADD_FAILURE() << "seed " << seed << ", case " << index << ", level " << level << ": "
                << describe(c) << "\n"
                << why.str();
  return false;
}

// The harness's seed, offset so that the default is this test's own (20250917).
uint64_t referenceSeed() { return uint64_t{testSeed()} + 14; }

class ReferenceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The first call loads the memory-pool binding, which may print once; keep that out of the
    // cases.
    captureOutput([] {
      int32_t curve[2] = {0, 1023};
      DeRawColorMatrix m{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
      DeRawYuvFrame yuv{};
      DeRawBayerFrame bayer{};
      uint16_t sample = 0;
      yuv.yPlane = yuv.uvPlane = &sample;
      bayer.pixels = &sample;
      bayer.bitDepth = 10;
      DeRawProcess(&yuv, &bayer, 10, curve, 2, &m, 1, 1, 1, 1, 1);
    });
  }
  void TearDown() override { setSimdLevelLimit(SimdLevel::Best); }
};

TEST_F(ReferenceTest, RandomCasesAgreeAtEveryLevel) {
  const uint64_t seed = referenceSeed();
  const int cases = 1500;
  std::printf("seed %llu (derived from PEMO_TEST_SEED), %d cases per level\n",
              static_cast<unsigned long long>(seed), cases);
  for (SimdLevel level : runnableLevels()) {
    setSimdLevelLimit(level);
    std::printf("level %s\n", simdLevelName(level));
    int failures = 0;
    for (int i = 0; i < cases && failures < 8; ++i)
      if (!runCase(makeCase(seed, i), seed, i, simdLevelName(level))) ++failures;
  }
}

}  // namespace

namespace {

// Frames of many bands: the driver works on bands of rows of one working image; the model works on
// the whole frame. Narrow frames have tall bands, wide ones bands of a few rows (two at least).
TEST_F(ReferenceTest, FramesOfManyBandsAgreeAtEveryLevel) {
  const uint64_t seed = referenceSeed();
  struct Shape {
    int32_t width, height;
  };
  const Shape shapes[] = {{1, 43693}, {3, 14565}, {7, 6243},  {64, 2051}, {1023, 87},
                          {4099, 23}, {8192, 11}, {21846, 5}, {43691, 3}};
  for (SimdLevel level : runnableLevels()) {
    setSimdLevelLimit(level);
    int index = 100000;
    for (const Shape& s : shapes) {
      Case c;
      do c = makeCase(seed, index++);
      while (c.kind.rfind("refusal", 0) == 0);
      c.width = s.width;
      c.height = s.height;
      Dice d(seed + static_cast<uint64_t>(index));
      c.yStride = pickStride(d, 2 * static_cast<int64_t>(c.width), false);
      c.uvStride = pickStride(d, 4 * static_cast<int64_t>((c.width + 1) / 2), false);
      c.rowStride = pickStride(d, 2 * static_cast<int64_t>(c.width), false);
      c.kind = "bands, " + c.kind;
      runCase(c, seed, index, simdLevelName(level));
    }
  }
}

// Runs a frame too large for any 32-bit working image, over planes and an output of one row
// (strides 0), and returns the status with what it printed; the output row must stay as it was.
struct LargeFrameResult {
  int32_t status;
  std::string out;
  bool untouched;
};
LargeFrameResult runLargeFrame(int32_t width, int32_t height) {
  std::mt19937_64 rng(7);
  // A refused frame is not read at all, so a wide one gets only the start of its row: any access
  // beyond that faults.
  const size_t rowBytes = 2 * static_cast<size_t>(width < 65536 ? width : 65536);
  GuardedRegion y = randomRegion(rowBytes, true, rng);
  GuardedRegion uv = randomRegion(rowBytes + 2, true, rng);
  GuardedRegion out = randomRegion(rowBytes, true, rng);
  const std::vector<uint8_t> before(out.data(), out.data() + out.size());
  DeRawYuvFrame yuv{};
  DeRawBayerFrame bayer{};
  yuv.yPlane = reinterpret_cast<const uint16_t*>(y.data());
  yuv.uvPlane = reinterpret_cast<const uint16_t*>(uv.data());
  bayer.width = width;
  bayer.height = height;
  bayer.pixels = reinterpret_cast<uint16_t*>(out.data());
  bayer.bitDepth = 12;
  const int32_t curve[2] = {0, 1023};
  const DeRawColorMatrix m{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
  LargeFrameResult r{};
  r.out = captureOutput([&] {
            r.status = DeRawProcess(&yuv, &bayer, 10, curve, 2, &m, 1, 1, 1, 1, 1);
          }).out;
  r.untouched = std::memcmp(out.data(), before.data(), before.size()) == 0;
  return r;
}

const std::string kOutOfMemoryLine = "././../../src/pemoMat/pemoMat 120: out of memory!\n";

TEST_F(ReferenceTest, FrameBeyondThe32BitWorkingImageIsRefused) {
  for (auto [width, height] :
       {std::pair<int32_t, int32_t>{8192, 43691}, {400000000, 1}, {1, 400000000}}) {
    const LargeFrameResult r = runLargeFrame(width, height);
    EXPECT_EQ(r.status, 3) << width << " x " << height;
    EXPECT_EQ(r.out, kOutOfMemoryLine + kRefusedLine) << width << " x " << height;
    EXPECT_TRUE(r.untouched) << width << " x " << height;
  }
}

// The whole-frame working image of 8191 x 43696 pixels is 2147483616 bytes: within the 32-bit
// range, but the guarded heap cannot add its 48 bytes of header and guards to it, so its creation
// fails and the call is refused; a band driver that tested only the 32-bit range would write the
// frame. Every frame of 357913934 to 357913941 pixels is at that edge.
TEST_F(ReferenceTest, FrameWithinTheGuardOverheadOfThe32BitLimitIsRefused) {
  const LargeFrameResult r = runLargeFrame(8191, 43696);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, kOutOfMemoryLine + kRefusedLine);
  EXPECT_TRUE(r.untouched);
}

}  // namespace

namespace {

using deraw_reference::Rgb;

// The model itself, against values worked out by hand from the conversion rules, so that an
// agreement with the library means both are right rather than both wrong the same way.
TEST(ReferenceModel, YuvToRgbGivesTheWorkedTriples) {
  struct Row {
    int32_t maxValue;
    uint16_t y, u, v;
    Rgb want;
  };
  const Row rows[] = {
      {1023, 512, 512, 512, {512, 512, 512}},
      {1023, 0, 512, 512, {0, 0, 0}},
      {1023, 100, 512, 300, {0, 251, 100}},
      {1023, 1023, 1023, 1023, {1023, 480, 1023}},
      {1023, 600, 700, 400, {442, 615, 934}},
      {255, 255, 128, 128, {1022, 1022, 1022}},
      {255, 200, 100, 150, {922, 774, 601}},
      {65535, 65535, 32768, 32768, {1023, 1023, 1023}},
      {65535, 32768, 32768, 32768, {511, 511, 511}},
  };
  for (const Row& r : rows) {
    const uint16_t luma = r.y, chroma[2] = {r.u, r.v};
    DeRawYuvFrame yuv{};
    yuv.yPlane = &luma;
    yuv.uvPlane = chroma;
    const Rgb got = deraw_reference::yuvPixel(yuv, r.maxValue, 0, 0);
    EXPECT_EQ(got.r, r.want.r) << r.y << " " << r.u << " " << r.v;
    EXPECT_EQ(got.g, r.want.g) << r.y << " " << r.u << " " << r.v;
    EXPECT_EQ(got.b, r.want.b) << r.y << " " << r.u << " " << r.v;
  }
}

TEST(ReferenceModel, ToneTablesOfTheWorkedCurves) {
  deraw_reference::ToneTables t;
  const int32_t threePoints[] = {0, 800, 1023};
  deraw_reference::buildTables(threePoints, 3, t);
  EXPECT_EQ(t.toneTable[0], 0);
  EXPECT_EQ(t.toneTable[400], 256);
  EXPECT_EQ(t.toneTable[800], 512);
  EXPECT_NEAR(t.inverse[801], 514.29f, 0.01f);
  EXPECT_EQ(t.toneTable[801], 514);
  EXPECT_EQ(t.toneTable[1023], 1023);
  EXPECT_EQ(t.forward[256], 400.0f);
  EXPECT_EQ(t.forward[512], 800.0f);

  const int32_t flatEnd[] = {0, 512, 1023, 1023};
  deraw_reference::buildTables(flatEnd, 4, t);
  EXPECT_EQ(t.toneTable[1023], 682);

  const int32_t late[] = {100, 1023};
  deraw_reference::buildTables(late, 2, t);
  for (int k = 0; k <= 100; ++k) ASSERT_EQ(t.toneTable[k], 0) << k;  // cleared, not left undefined
  EXPECT_EQ(t.toneTable[1023], 1023);

  std::vector<int32_t> ramp(1024);
  for (int32_t i = 0; i < 1024; ++i) ramp[static_cast<size_t>(i)] = i;
  deraw_reference::buildTables(ramp.data(), 1024, t);
  for (int k = 1; k < 1024; ++k) ASSERT_EQ(t.toneTable[k], k) << k;
}

TEST(ReferenceModel, ColourStageGivesTheWorkedSamples) {
  auto sample = [](const DeRawColorMatrix& m, Rgb px, int site, float gd, float rg, float gg,
                   float bg, int32_t bitDepth = 10) {
    const auto c = deraw_reference::colourStage(m, 0, bitDepth, gd, 1, rg, gg, bg);
    const int32_t row = site == 2 ? 1 : 0, col = site == 0 ? 0 : 1;  // RGGB sites
    return deraw_reference::bayerSample(c, row, col, px);
  };
  const DeRawColorMatrix identity{{1, 0, 0, 0, 1, 0, 0, 0, 1}}, zero{{0, 0, 0, 0, 0, 0, 0, 0, 0}};
  const DeRawColorMatrix diag{{2, 0, 0, 0, 4, 0, 0, 0, 8}}, mixed{{1, 0, 0, 0, 3, 1, 0, 1, 3}};
  const Rgb px{100, 200, 300};
  for (int site = 0; site < 3; ++site) {
    EXPECT_EQ(sample(identity, px, site, 1, 1, 1, 1), 100 * (site + 1));
    EXPECT_EQ(sample(zero, px, site, 1, 1, 1, 1), 100 * (site + 1));
    EXPECT_EQ(sample(identity, px, site, 1, 1, 1, 1, 12), 400 * (site + 1));
  }
  EXPECT_EQ(sample(diag, px, 0, 1, 1, 1, 1), 50);
  EXPECT_EQ(sample(diag, px, 1, 1, 1, 1, 1), 50);
  EXPECT_EQ(sample(diag, px, 2, 1, 1, 1, 1), 37);
  EXPECT_EQ(sample(mixed, Rgb{100, 400, 240}, 0, 1, 1, 1, 1), 100);
  EXPECT_EQ(sample(mixed, Rgb{100, 400, 240}, 1, 1, 1, 1, 1), 120);
  EXPECT_EQ(sample(mixed, Rgb{100, 400, 240}, 2, 1, 1, 1, 1), 40);
  EXPECT_EQ(sample(identity, px, 0, 1, 3, 1, 1), 33);
  EXPECT_EQ(sample(identity, px, 0, 2, 4, 2, 2), 50);
  EXPECT_EQ(sample(identity, px, 1, 2, 4, 2, 2), 200);
  EXPECT_EQ(sample(identity, px, 2, 2, 4, 2, 2), 300);
  EXPECT_EQ(sample(identity, px, 0, 0.5f, 2, 1, 1), 50);  // a divisor of 0.5 divides nothing
  EXPECT_EQ(sample(identity, Rgb{1000, 0, 0}, 0, 1, 0.5f, 1, 1), 1023);
  EXPECT_EQ(sample(identity, Rgb{1000, 0, 0}, 0, 1, -1, 1, 1), 0);
  // Every bitDepth stays within its own depth: 1023 shifted.
  for (int32_t bits = 1; bits <= 16; ++bits)
    EXPECT_EQ(sample(identity, Rgb{1023, 0, 0}, 0, 1, 0.25f, 1, 1, bits),
              bits > 10 ? 1023 << (bits - 10) : 1023 >> (10 - bits));
}

TEST(ReferenceModel, PatternsPlaceTheColours) {
  // (row parity, column parity) -> colour, for 1 GRBG, 2 BGGR, 3 GBRG and RGGB otherwise.
  const int want[4][2][2] = {
      {{0, 1}, {1, 2}}, {{1, 0}, {2, 1}}, {{2, 1}, {1, 0}}, {{1, 2}, {0, 1}}};
  for (int32_t pattern : {0, 1, 2, 3, -1, 4, 7}) {
    const int idx = pattern >= 1 && pattern <= 3 ? pattern : 0;
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c)
        EXPECT_EQ(deraw_reference::siteColour(pattern, r, c), want[idx][r][c]) << pattern;
  }
}

}  // namespace
