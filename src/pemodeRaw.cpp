// The pipeline unit: the two exported entry points, the driver and its stages.
#include "pemodeRaw.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dsp/band_kernels.h"
#include "dsp/yuv_integer.h"
#include "pemoMat.h"
#include "pemoMatBeta.h"
#include "pemodeRaw_fpenv.h"
#include "pemodeRaw_rules.h"
#include "pemodeRaw_stages.h"
#include "qorBase/qor_mem_static.h"

namespace {

// The project's version in the top CMakeLists.txt, the one the DNG writer records too.
constexpr const char* kVersionText = PEMO_LIBRARY_VERSION_TEXT;
char g_buildStamp[256];

// Build date and time as the compiler fixed them, e.g. "Sep  3 2025,16:31:56".
void formatBuildStamp() {
  std::snprintf(g_buildStamp, sizeof g_buildStamp, "%s,%s", __DATE__, __TIME__);
}

// Location that this unit's log lines name.
constexpr const char* kPipelineUnitPath = "././../../src/pemodeRaw";
constexpr int32_t kLineScratchP = 113;
constexpr int32_t kLineScratchQ = 114;
constexpr int32_t kLineToneFailed = 387;
constexpr int32_t kLineRefused = 392;

// The working image holds one band of two rows; each row is finished before the next.
constexpr int32_t kBandRows = 2;

}  // namespace

// ---- YUV to RGB ------------------------------------------------------------------------------

int32_t yuvToRgb(const DeRawYuvFrame* yuvFrame, int32_t maxValue, pemoMat rgb) {
  if (rgb.rows < 1 || rgb.cols < 1) return 0;
  const YuvToRgbParams params = yuvToRgbParams(maxValue);
  walkFrame(rgb.rows, rgb.cols, rgb.rows, [&](int64_t d, int32_t, int32_t c, int32_t n) {
    const uint8_t* yRow = rowAt(yuvFrame->yPlane, d, yuvFrame->yStride);
    const uint8_t* uvRow = rowAt(yuvFrame->uvPlane, d / 2, yuvFrame->uvStride);
    auto* rgbRow = reinterpret_cast<uint16_t*>(rgb.data + d * rgb.step);
    yuvToRgbRow_C(yRow + 2 * int64_t{c}, uvRow + 2 * int64_t{c}, rgbRow + 3 * int64_t{c}, n,
                  params);
  });
  return 0;
}

// ---- Tone tables -----------------------------------------------------------------------------

namespace {

// Linear interpolation over the rising steps between consecutive points (lo -> hi): for each
// index after lo[k - 1] up to lo[k], table = hi interpolated. Numerators are exact in 64 bits.
void interpolateSteps(const uint16_t* lo, const uint16_t* hi, int32_t n, float* table) {
  for (int32_t k = 1; k < n; ++k) {
    const int64_t a0 = lo[k - 1], a1 = lo[k];
    const int64_t b0 = hi[k - 1], b1 = hi[k];
    if (a0 >= a1) continue;
    const float den = static_cast<float>(a1 - a0);
    for (int64_t x = a0 + 1; x <= a1; ++x) {
      const int64_t num = b1 * (x - a0) + b0 * (a1 - x);
      table[x] = static_cast<float>(num) / den;
    }
  }
}

}  // namespace

int32_t buildToneTables(void* pool, int32_t curvePoints, const int32_t* curve, float* forwardTable,
                        float* inverseTable, int32_t maxValue) {
  const int32_t n = curvePoints;
  const int32_t last = curve[n - 1];

  // 2n bytes each; a count whose size leaves the 32-bit range is a request that cannot be met.
  const int64_t bytes = 2 * int64_t{n};
  const bool sizeFits = bytes <= INT32_MAX;
  const int32_t size = sizeFits ? static_cast<int32_t>(bytes) : 0;
  // Through the memory unit's allocation form, as this unit's include tree names it.
  void* blockP = sizeFits ? qorMemStaticAlloc(pool, size, kQorMemStaticPathQorcv) : nullptr;
  void* blockQ = sizeFits ? qorMemStaticAlloc(pool, size, kQorMemStaticPathQorcv) : nullptr;
  if (!blockP || !blockQ) {
    QOR_LOG(kLogError, "%s %d ptr=%p\n", kPipelineUnitPath, blockP ? kLineScratchQ : kLineScratchP,
            static_cast<void*>(nullptr));
    if (blockP) poolFree(pool, blockP);
    if (blockQ) poolFree(pool, blockQ);
    return DERAW_ERR_NO_MEMORY;
  }
  auto* positions = static_cast<uint16_t*>(blockP);
  auto* outputs = static_cast<uint16_t*>(blockQ);

  // last + 1 wraps as two's complement would; with one point no spacing is needed (both of its
  // values are pinned below).
  const auto lastPlusOne = static_cast<int32_t>(static_cast<uint32_t>(last) + 1u);
  const float f = n > 1 ? static_cast<float>(lastPlusOne) / static_cast<float>(n - 1) : 0.0f;
  const float e = quotient(static_cast<float>(maxValue), static_cast<float>(last));

  pipelineKernels().tonePointsRow(curve, positions, outputs, 0, n, f, e, maxValue);
  positions[n - 1] = static_cast<uint16_t>(maxValue);
  outputs[n - 1] = static_cast<uint16_t>(maxValue);

  if (n >= 2) {
    interpolateSteps(positions, outputs, n, forwardTable);
    interpolateSteps(outputs, positions, n, inverseTable);
  }
  // Index 0 stays just above zero in float; the 16-bit table truncates it to 0.
  inverseTable[0] = 0.001f;
  forwardTable[0] = 0.001f;

  poolFree(pool, blockP);
  poolFree(pool, blockQ);
  return DERAW_OK;
}

// ---- Inverse colour matrix, gains and mosaic ------------------------------------------------

BayerParams bayerParams(int32_t workBits, int32_t bitDepth, int32_t bayerPattern,
                        const DeRawColorMatrix* colorMatrix, float gainDivisor, float gainFactor,
                        float redGain, float greenGain, float blueGain) {
  BayerParams p{};
  const std::array<float, 3> gains =
      pemo_rules::effectiveGains(gainDivisor, gainFactor, redGain, greenGain, blueGain);
  for (int32_t k = 0; k < 3; ++k) p.gains[k] = gains[k];
  for (int32_t r = 0; r < 2; ++r)
    for (int32_t c = 0; c < 2; ++c) p.site[r][c] = pemo_rules::siteColour(bayerPattern, r, c);
  const std::array<float, 9> inv = pemo_rules::invertColorMatrix(colorMatrix->m);
  for (int32_t k = 0; k < 9; ++k) p.inv[k] = inv[k];

  // The output never leaves the working range before it moves to its own depth, so every
  // bitDepth keeps its samples within 2^bitDepth - 1 (workBits is 10 from the driver).
  p.limit = static_cast<float>((int32_t{1} << workBits) - 1);
  p.shiftLeft = bitDepth > workBits ? bitDepth - workBits : 0;
  p.shiftRight = bitDepth > workBits ? 0 : workBits - bitDepth;
  return p;
}

BayerRowParams BayerParams::forRow(int64_t row) const {
  BayerRowParams rp{};
  const int32_t parity = static_cast<int32_t>(row & 1);
  for (int32_t c = 0; c < 2; ++c) {
    const int32_t k = site[parity][c];
    for (int32_t ch = 0; ch < 3; ++ch) rp.coef[c][ch] = inv[3 * k + ch];
    rp.gain[c] = gains[k];
  }
  rp.limit = limit;
  rp.shiftLeft = shiftLeft;
  rp.shiftRight = shiftRight;
  return rp;
}

int32_t rgbToBayer(pemoMat rgb, int32_t workBits, const DeRawBayerFrame* bayerFrame,
                   const DeRawColorMatrix* colorMatrix, float gainDivisor, float gainFactor,
                   float redGain, float greenGain, float blueGain) {
  const BayerParams params =
      bayerParams(workBits, bayerFrame->bitDepth, bayerFrame->bayerPattern, colorMatrix,
                  gainDivisor, gainFactor, redGain, greenGain, blueGain);
  if (rgb.rows < 1 || rgb.cols < 1) return 0;
  const BayerRowParams rowParams[2] = {params.forRow(0), params.forRow(1)};
  walkFrame(rgb.rows, rgb.cols, rgb.rows, [&](int64_t i, int32_t, int32_t c, int32_t n) {
    const auto* rgbRow = reinterpret_cast<const uint16_t*>(rgb.data + i * rgb.step);
    uint8_t* outRow = rowAt(bayerFrame->pixels, i, bayerFrame->rowStride);
    rgbToBayerRow_C(rgbRow + 3 * int64_t{c}, outRow + 2 * int64_t{c}, n, rowParams[i & 1]);
  });
  return 0;
}

// ---- Entry points ----------------------------------------------------------------------------

extern "C" PEMODERAW_API DeRawVersionInfo pemodeRawGetVersion(void) {
  DeRawVersionInfo info{};
  info.info[0] = 1;
  info.versionText = kVersionText;
  // Formed once under the thread-safe static initialisation: no query sees a partial stamp.
  static const bool stampFormed = (formatBuildStamp(), true);
  (void)stampFormed;
  info.buildStamp = g_buildStamp;
  QOR_LOG(kLogDebug, "%s %s %s\n", info.versionText, info.buildStamp, "pemodeRawGetVersion");
  return info;
}

namespace {

// Arguments that no stage can work with: a missing record, plane, buffer or curve, a depth that
// the shifts and ranges do not cover, or a curve whose top would make the scale infinite.
bool refused(const DeRawYuvFrame* yuvFrame, const DeRawBayerFrame* bayerFrame, int32_t inputBits,
             const int32_t* curve, int32_t curvePoints, const DeRawColorMatrix* colorMatrix) {
  if (!yuvFrame || !bayerFrame || !curve || !colorMatrix) return true;
  if (!yuvFrame->yPlane || !yuvFrame->uvPlane || !bayerFrame->pixels) return true;
  if (curvePoints < 1) return true;
  if (!pemo_rules::isInputBits(inputBits)) return true;
  if (!pemo_rules::isBitDepth(bayerFrame->bitDepth)) return true;
  return curve[curvePoints - 1] <= 0;
}

}  // namespace

namespace {

// The whole call inside the environment scope. Not inlined: the compiler may not model the
// environment, and no arithmetic of the call may be moved before the scope sets it.
__attribute__((noinline)) int32_t processFrame(const DeRawYuvFrame* yuvFrame,
                                               const DeRawBayerFrame* bayerFrame, int32_t inputBits,
                                               const int32_t* curve, int32_t curvePoints,
                                               const DeRawColorMatrix* colorMatrix,
                                               float gainDivisor, float gainFactor, float redGain,
                                               float greenGain, float blueGain) {
  if (refused(yuvFrame, bayerFrame, inputBits, curve, curvePoints, colorMatrix)) {
    QOR_LOG(kLogError, "%s %d ret=%d\n", kPipelineUnitPath, kLineRefused, DERAW_ERR_REFUSED);
    return DERAW_ERR_REFUSED;
  }

  // Entries that no rising step reaches must not carry stack contents into the output.
  float forwardTable[kToneEntries] = {};
  float inverseTable[kToneEntries] = {};
  const int32_t toneStatus =
      buildToneTables(nullptr, curvePoints, curve, forwardTable, inverseTable, kWorkMax);
  if (toneStatus != DERAW_OK) {
    QOR_LOG(kLogError, "%s %d ret=%d\n", kPipelineUnitPath, kLineToneFailed, toneStatus);
    return toneStatus;
  }

  pemoMat inverseHeader(1, kToneEntries, makeTypeCode(F32, 1),
                        reinterpret_cast<uint8_t*>(inverseTable), 0, 0);
  // The table's type is named, not read from the header: when the header came out empty its
  // type code is 0, and the conversion would create an 8-bit table that the 16-bit look-ups
  // below read past.
  const int32_t toneType = makeTypeCode(U16, 1);
  pemoMat toneTable(1, kToneEntries, toneType);
  convertInto(inverseHeader, toneTable, toneType, 1.0, 0.0);

  // The working image holds one band of rows at a time, so its memory stays small whatever the
  // frame's height (12 bytes per pixel of width). A frame whose whole working image could not be
  // had as one guarded block (its bytes and the block's 48 bytes of header and guards beyond the
  // 32-bit range) is refused as that creation refuses it.
  const int32_t width = bayerFrame->width, height = bayerFrame->height;
  pemoMat rgbImage;
  if (width >= 1 && height >= 1) {
    // Pixels against the pixel limit: width * height always fits in 64 bits, the bytes of
    // INT32_MAX squared pixels would not.
    const bool frameFits = pemo_rules::frameFits(width, height);
    // The band is never taller than the frame: a one-row frame needs one row.
    const int32_t bandRows = height < kBandRows ? height : kBandRows;
    rgbImage.create(frameFits ? bandRows : height, width, makeTypeCode(U16, 3));
  }

  if (toneTable.data == nullptr || rgbImage.isEmpty()) {
    QOR_LOG(kLogError, "%s %d ret=%d\n", kPipelineUnitPath, kLineRefused, DERAW_ERR_REFUSED);
    toneTable.release();
    inverseHeader.release();
    rgbImage.release();
    return DERAW_ERR_REFUSED;
  }

  const int32_t maxValue = (int32_t{1} << inputBits) - 1;
  const BayerParams bayer =
      bayerParams(kWorkBits, bayerFrame->bitDepth, bayerFrame->bayerPattern, colorMatrix,
                  gainDivisor, gainFactor, redGain, greenGain, blueGain);
  const auto* toneEntries = reinterpret_cast<const uint16_t*>(toneTable.data);
  // The colour stage reads the restored samples as floats: a float copy of the table saves the
  // conversion per sample, and its 1024 entries cannot be read past.
  float toneFloat[kToneEntries];
  for (int32_t k = 0; k < kToneEntries; ++k) toneFloat[k] = toneEntries[k];
  BandParams bandParams{};
  bandParams.yuv = yuvToRgbParams(maxValue);
  bandParams.inputBits = inputBitsOf(maxValue);
  bandParams.tone = toneEntries;
  bandParams.toneFloat = toneFloat;
  bandParams.row[0] = bayer.forRow(0);
  bandParams.row[1] = bayer.forRow(1);
  // Every row has the call's limit and shifts, so the form is chosen once for the whole call.
  const SimdLevel level = activeSimdLevel();
  const BandKernels& kernels = bandKernelsFor(level);
  bandParams.integerForm = integerFormUsable(bandParams, level);
  // Each band goes from the caller's samples to the output in one pass per group of columns; the
  // working image's first row is the scratch of the scalar rules.
  auto* rgbScratch = reinterpret_cast<uint16_t*>(rgbImage.data);
  walkBands(height, kBandRows, [&](int32_t bandStart, int32_t rows) {
    BandRows band{};
    band.rows = rows;
    band.width = width;
    band.uvRow = rowAt(yuvFrame->uvPlane, bandStart / 2, yuvFrame->uvStride);
    for (int32_t r = 0; r < rows; ++r) {
      const int64_t d = int64_t{bandStart} + r;
      band.yRow[r] = rowAt(yuvFrame->yPlane, d, yuvFrame->yStride);
      band.outRow[r] = rowAt(bayerFrame->pixels, d, bayerFrame->rowStride);
      bandParams.row[r] = bayer.forRow(d);
    }
    if (rows == 1) bandParams.row[1] = bandParams.row[0];
    kernels.bandRows(band, bandParams, rgbScratch);
  });

  toneTable.release();
  inverseHeader.release();
  rgbImage.release();
  return DERAW_OK;
}

}  // namespace

extern "C" PEMODERAW_API int32_t DeRawProcess(const DeRawYuvFrame* yuvFrame,
                                              const DeRawBayerFrame* bayerFrame, int32_t inputBits,
                                              const int32_t* curve, int32_t curvePoints,
                                              const DeRawColorMatrix* colorMatrix,
                                              float gainDivisor, float gainFactor, float redGain,
                                              float greenGain, float blueGain) {
  // Every rounding is defined as round-to-nearest on full IEEE values: the caller's environment
  // is set aside for the call and given back on every return.
  const FpEnvironmentScope fpEnvironment;
  return processFrame(yuvFrame, bayerFrame, inputBits, curve, curvePoints, colorMatrix, gainDivisor,
                      gainFactor, redGain, greenGain, blueGain);
}
