#include "writers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <png.h>
#include <tiffio.h>
#include <nlohmann/json.hpp>

#include "pemodeRaw.h"
#include "pemodeRaw_rules.h"
#include "sensor_dng.h"

namespace deraw {

namespace {

// TIFF's DateTime, "YYYY:MM:DD HH:MM:SS" in local time; empty when the time has no such form.
std::string tiffDateTime(std::time_t when) {
  std::tm local{};
  char text[32];
  if (!localtime_r(&when, &local) ||
      std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &local) != 19)
    return {};
  return text;
}

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

std::mutex g_warnMu;
std::function<void(const std::string&)> g_warn;

void warn(const std::string& text) {
  std::function<void(const std::string&)> w;
  {
    std::lock_guard<std::mutex> lock(g_warnMu);
    w = g_warn;
  }
  if (w)
    w(text);
  else
    std::fprintf(stderr, "deraw: warning: %s\n", text.c_str());
}

std::string vformat(const char* fmt, va_list ap) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  return buf;
}

// libtiff writes through these procedures into the output file: a stream into memory first (a
// TIFF's header points at its directory, written last); a temporary file too, but for the image
// data, which stays where the caller lent it (lend()), so that commit() writes the whole file in
// two calls, after its size is reserved, where libtiff makes some twenty (each tag's data, the
// directory twice). Should libtiff write past the image data or write it from elsewhere, what is
// held goes out at once and the rest is written as it comes, at its offset. Its errors and
// warnings come here instead of standard error; the system's reason, when there is one, is kept,
// since libtiff's own message ("Write error at scanline 0") does not say it.
class TiffSink {
 public:
  explicit TiffSink(OutputFile& out) : out_(out) {
    // Nothing of libtiff's may reach standard error, whatever thread opens a file first.
    static const bool quiet = [] {
      TIFFSetErrorHandler(nullptr);
      TIFFSetWarningHandler(nullptr);
      return true;
    }();
    (void)quiet;
  }

  std::unique_ptr<TIFF, TiffCloser> open() {
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(opts, &TiffSink::onError, this);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, &TiffSink::onWarning, this);
    std::unique_ptr<TIFF, TiffCloser> tif(
        TIFFClientOpenExt(out_.name().c_str(), "w", this, &TiffSink::readProc, &TiffSink::writeProc,
                          &TiffSink::seekProc, &TiffSink::closeProc, &TiffSink::sizeProc,
                          &TiffSink::mapProc, &TiffSink::unmapProc, opts));
    TIFFOpenOptionsFree(opts);
    if (!tif) throw failure("the header");
    return tif;
  }

  // The caller's bytes at data, unchanged until commit(): a write of them is kept as a reference.
  void lend(const void* data, size_t n) {
    lent_ = static_cast<const uint8_t*>(data);
    lentSize_ = n;
  }

  // A temporary file receives what is held, and is written straight from here on.
  void commit() {
    if (!out_.seekable() || direct_) return;
    direct_ = true;
    if (!block_) {
      if (!memory_.empty()) out_.reserve(memory_.size());
      if (!writeAt(0, memory_.data(), memory_.size())) throw failure("the directory");
      return;
    }
    out_.reserve(static_cast<size_t>(blockAt_) + blockSize_);
    if (!writeAt(0, memory_.data(), memory_.size()) || !writeAt(blockAt_, block_, blockSize_))
      throw failure("the image data");
  }

  // The reason a libtiff step failed, in the tool's words.
  OutputError failure(const char* step) const {
    if (errno_) return out_.failure(errno_);
    return OutputError(0, "cannot write " + out_.name() + " (libtiff failed on " + step +
                              (message_.empty() ? std::string(")") : ": " + message_ + ")"));
  }

  // A stream receives the whole file once libtiff is done with it.
  void finish() {
    if (!out_.seekable()) out_.write(memory_.data(), memory_.size());
  }

 private:
  // Writes of the image data: smaller ones stay in memory.
  static constexpr size_t kLentWrite = size_t{1} << 16;

  // The output file's write at an offset; its error kept for failure(), as libtiff's callbacks
  // cannot throw.
  bool writeAt(int64_t at, const uint8_t* bytes, size_t count) {
    try {
      out_.writeAt(at, bytes, count);
      return true;
    } catch (const OutputError& e) {
      if (!errno_) errno_ = e.err;
      return false;
    }
  }

  bool lentHolds(const uint8_t* bytes, size_t count) const {
    const auto at = reinterpret_cast<uintptr_t>(bytes), lent = reinterpret_cast<uintptr_t>(lent_);
    return lent_ && at >= lent && count <= lentSize_ && at - lent <= lentSize_ - count;
  }

  void hold(const uint8_t* bytes, size_t count) {
    if (memory_.size() < static_cast<size_t>(pos_) + count)
      memory_.resize(static_cast<size_t>(pos_) + count);
    std::memcpy(memory_.data() + pos_, bytes, count);
  }

  static tmsize_t readProc(thandle_t, void*, tmsize_t) { return -1; }
  static tmsize_t writeProc(thandle_t h, void* data, tmsize_t n) {
    auto* s = static_cast<TiffSink*>(h);
    const auto count = static_cast<size_t>(n);
    const auto* bytes = static_cast<const uint8_t*>(data);
    const auto end = static_cast<size_t>(s->pos_) + count;
    if (!s->out_.seekable()) {
      s->hold(bytes, count);
    } else if (s->direct_) {
      if (!s->writeAt(s->pos_, bytes, count)) return -1;
    } else if (!s->block_ && count >= kLentWrite && s->lentHolds(bytes, count) &&
               static_cast<size_t>(s->pos_) >= s->memory_.size()) {
      s->block_ = bytes;
      s->blockAt_ = s->pos_;
      s->blockSize_ = count;
    } else if ((!s->block_ || end <= static_cast<size_t>(s->blockAt_)) && count < kLentWrite) {
      s->hold(bytes, count);
    } else {
      try {
        s->commit();
      } catch (const OutputError&) {
        return -1;
      }
      if (!s->writeAt(s->pos_, bytes, count)) return -1;
    }
    s->pos_ += static_cast<int64_t>(count);
    s->size_ = std::max(s->size_, s->pos_);
    return n;
  }
  static toff_t seekProc(thandle_t h, toff_t off, int whence) {
    auto* s = static_cast<TiffSink*>(h);
    const int64_t base = whence == SEEK_CUR ? s->pos_ : whence == SEEK_END ? s->size_ : 0;
    s->pos_ = base + static_cast<int64_t>(off);
    return static_cast<toff_t>(s->pos_);
  }
  static int closeProc(thandle_t) {
    return 0;
  }  // the output file is closed, and checked, by its owner
  static toff_t sizeProc(thandle_t h) {
    return static_cast<toff_t>(static_cast<TiffSink*>(h)->size_);
  }
  static int mapProc(thandle_t, void**, toff_t*) { return 0; }
  static void unmapProc(thandle_t, void*, toff_t) {}
  static int onError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* s = static_cast<TiffSink*>(user);
    if (s->message_.empty())
      s->message_ = (module ? std::string(module) + ": " : std::string()) + vformat(fmt, ap);
    return 1;
  }
  static int onWarning(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* s = static_cast<TiffSink*>(user);
    warn(s->out_.name() + ": libtiff: " + (module ? std::string(module) + ": " : std::string()) +
         vformat(fmt, ap));
    return 1;
  }

  OutputFile& out_;
  std::vector<uint8_t> memory_;  // the file's bytes from offset 0, but for the block
  const uint8_t* lent_ = nullptr;
  size_t lentSize_ = 0;
  const uint8_t* block_ = nullptr;  // the image data, in the caller's memory
  int64_t blockAt_ = 0;
  size_t blockSize_ = 0;
  bool direct_ = false;  // what is held has been written: the rest goes straight to the file
  int64_t pos_ = 0;
  int64_t size_ = 0;
  int errno_ = 0;
  std::string message_;
};

}  // namespace

void setWriterWarnings(std::function<void(const std::string&)> w) {
  std::lock_guard<std::mutex> lock(g_warnMu);
  g_warn = std::move(w);
}

void writeOutputFile(const std::string& path, bool overwrite,
                     const std::function<void(OutputFile&)>& write) {
  const OutputTarget target = resolveOutput(path, ToolDescriptors{});
  if (target.kind == TargetKind::ExistingFile && !overwrite)
    throw OutputExists(target.name + ": exists");
  OutputFile out(target, overwrite);
  write(out);
  out.finish();
  commitFrame({&out}, [] {});
}

void writeRaw16(OutputFile& out, MosaicView m) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // The samples as stored are the file's bytes: written in one block, as the DNG's strip is.
  out.reserve(m.count() * 2);
  out.write(m.samples, m.count() * 2);
#else
  std::vector<uint8_t> row(static_cast<size_t>(m.width) * 2);
  for (int32_t r = 0; r < m.height; ++r) {
    const uint16_t* s = &m.samples[static_cast<size_t>(r) * m.width];
    for (int32_t c = 0; c < m.width; ++c) {
      row[2 * c] = static_cast<uint8_t>(s[c] & 0xff);
      row[2 * c + 1] = static_cast<uint8_t>(s[c] >> 8);
    }
    out.write(row.data(), row.size());
  }
#endif
}

namespace {

// XYZ to linear RGB of the primaries' chromaticities (x, y of red, green, blue) and D65 white:
// RGB to XYZ is P diag(s), P's columns each primary's XYZ at Y = 1, s = P^-1 W.
std::array<double, 9> xyzToRgb(const double (&xy)[6], const double (&white)[3]) {
  std::array<double, 9> p{};
  for (int c = 0; c < 3; ++c) {
    const double x = xy[2 * c], y = xy[2 * c + 1];
    p[c] = x / y;
    p[3 + c] = 1;
    p[6 + c] = (1 - x - y) / y;
  }
  const auto inverse = [](const std::array<double, 9>& m) {
    const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                       m[2] * (m[3] * m[7] - m[4] * m[6]);
    return std::array<double, 9>{
        (m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det,
        (m[1] * m[5] - m[2] * m[4]) / det, (m[5] * m[6] - m[3] * m[8]) / det,
        (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
        (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det,
        (m[0] * m[4] - m[1] * m[3]) / det};
  };
  const auto pi = inverse(p);
  std::array<double, 9> n{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      n[3 * r + c] = p[3 * r + c] *
                     (pi[3 * c] * white[0] + pi[3 * c + 1] * white[1] + pi[3 * c + 2] * white[2]);
  return inverse(n);
}

}  // namespace

bool dngPrimariesKnown(const std::string& primaries) {
  return primaries.empty() || primaries == "bt709" || primaries == "bt2020" ||
         primaries == "smpte432";
}

DngColour dngColour(const Params& params, const std::string& primaries) {
  // The processed colour space is taken to be linear RGB of the source's primaries (sRGB's,
  // BT.709, unless told otherwise; D65 white) once the tone curve is undone:
  // processed = M * diag(gains) * camera. So camera = diag(1/g) M^-1 S XYZ, with S the XYZ (D65)
  // to linear RGB matrix, and M^-1 the inverse the library takes out.
  if (!dngPrimariesKnown(primaries))
    throw std::invalid_argument("primaries \"" + primaries +
                                "\" are not bt709, bt2020 or smpte432");
  // sRGB's published matrix and white, as the DNGs of BT.709 sources have always carried them.
  static const double kSrgb[9] = {3.2404542, -1.5371385, -0.4985314, -0.9692660, 1.8760108,
                                  0.0415560, 0.0556434,  -0.2040259, 1.0572252};
  static const double kSrgbWhite[3] = {0.95047, 1.0, 1.08883};
  // D65 (0.3127, 0.3290) as XYZ; BT.2020's primaries, and Display P3's (SMPTE EG 432-1).
  static const double kD65[3] = {0.3127 / 0.3290, 1.0, (1 - 0.3127 - 0.3290) / 0.3290};
  static const double kBt2020[6] = {0.708, 0.292, 0.170, 0.797, 0.131, 0.046};
  static const double kP3[6] = {0.680, 0.320, 0.265, 0.690, 0.150, 0.060};
  std::array<double, 9> S{};
  const double* d65 = kD65;
  if (primaries == "bt2020") {
    S = xyzToRgb(kBt2020, kD65);
  } else if (primaries == "smpte432") {
    S = xyzToRgb(kP3, kD65);
  } else {
    std::copy(kSrgb, kSrgb + 9, S.begin());
    d65 = kSrgbWhite;
  }
  const auto g = effectiveGains(params);
  const auto inv = inverseColorMatrix(params.colorMatrix);
  DngColour out{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      double s = 0;
      for (int k = 0; k < 3; ++k) s += double(inv[3 * r + k]) * S[3 * k + c];
      out.colorMatrix1[3 * r + c] = s / g[r];
    }
  // DNG readers expect the matrix scaled so that the reference white gives a largest camera value
  // of 1.
  double white[3] = {0, 0, 0};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) white[r] += out.colorMatrix1[3 * r + c] * d65[c];
  const double top = std::max({white[0], white[1], white[2]});
  if (top > 0)
    for (double& v : out.colorMatrix1) v /= top;
  // The camera's response to processed white, whatever the matrix does to white.
  out.asShotNeutral = cameraWhite(params);
  return out;
}

std::string dngDescription(const Params& params, const DngOrigin& origin) {
  std::string gains = "effective gains";
  for (float g : effectiveGains(params)) {
    char text[32];
    *std::to_chars(text, text + sizeof text - 1, g).ptr =
        '\0';  // shortest text: 1.9, not 1.89999998
    gains += std::string(gains.back() == 's' ? " " : ", ") + text;
  }
  std::string comment =
      std::string("made by deraw ") + DERAW_TOOL_VERSION + " (" + DERAW_LIBRARY_VERSION + ")";
  if (const auto& input = origin.input)
    comment += " from a " + std::to_string(input->width) + "x" + std::to_string(input->height) +
               " " + inputFormatName(input->format) + " frame of " +
               std::to_string(input->inputBits()) + "-bit samples";
  if (!origin.source.empty()) comment += " from " + origin.source;
  if (!origin.curve.empty())
    comment += "; tone curve undoing the source's transfer, " + origin.curve;
  if (!origin.primaries.empty() && origin.primaries != "bt709")
    comment += "; colour of " + origin.primaries + " primaries";
  comment += "; " + gains;
  if (origin.sensor) comment += "; sensor " + origin.sensor->dump();
  nlohmann::json j = paramsToJson(params);
  j["comment"] = comment;
  // A file name need not be UTF-8: its stray bytes become U+FFFD rather than fail the frame.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::time_t dngInputTime(const std::string& path) {
  struct stat st {};
  return path != "-" && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_mtime
                                                                            : std::time_t(-1);
}

void writeDng(OutputFile& out, MosaicView m, const Params& params, const DngMetadata& meta) {
  const std::string& path = out.name();
  TiffSink sink(out);
  {
    std::unique_ptr<TIFF, TiffCloser> tif = sink.open();
    TIFF* t = tif.get();
    // The colours of the 2 x 2 block as the library places them (0 red, 1 green, 2 blue).
    const std::array<uint8_t, 4> cfa = pemo_rules::cfaColours(params.bayerPattern);
    const uint8_t dngVersion[4] = {1, 4, 0, 0};
    const uint8_t dngBackward[4] = {1, 1, 0, 0};
    const uint16_t repeatDim[2] = {2, 2};
    const uint8_t planeColours[3] = {0, 1, 2};
    const float blackLevel[1] = {0.0f};
    const uint32_t white[1] = {pemo_rules::whiteLevel(params.bitDepth)};
    const DngColour colour = dngColour(params, meta.primaries);
    float cm1[9], neutral[3];
    for (int i = 0; i < 9; ++i) cm1[i] = static_cast<float>(colour.colorMatrix1[i]);
    for (int i = 0; i < 3 && colour.asShotNeutral; ++i)
      neutral[i] = static_cast<float>((*colour.asShotNeutral)[i]);
    // The build's own version: a version query would log a line for every file.
    const std::string version = DERAW_LIBRARY_VERSION;
    const std::string software = std::string("deraw ") + DERAW_TOOL_VERSION + " (" + version + ")";
    const std::string description =
        meta.description.empty() ? dngDescription(params) : meta.description;
    // An input time that TIFF cannot write (a year beyond 9999) gives way to the time of writing.
    std::string dateTime = meta.time == -1 ? std::string() : tiffDateTime(meta.time);
    if (dateTime.empty()) dateTime = tiffDateTime(std::time(nullptr));

    bool ok = true;
    ok &= TIFFSetField(t, TIFFTAG_SUBFILETYPE, 0) == 1;
    ok &= TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(m.width)) == 1;
    ok &= TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(m.height)) == 1;
    ok &= TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16) == 1;
    ok &= TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1) == 1;
    ok &= TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE) == 1;
    ok &= TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_CFA) == 1;
    ok &= TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1;
    ok &= TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(m.height)) == 1;
    ok &= TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) == 1;
    ok &= TIFFSetField(t, TIFFTAG_MAKE, "deraw") == 1;
    ok &= TIFFSetField(t, TIFFTAG_MODEL, "deraw") == 1;
    ok &= TIFFSetField(t, TIFFTAG_SOFTWARE, software.c_str()) == 1;
    if (!dateTime.empty()) ok &= TIFFSetField(t, TIFFTAG_DATETIME, dateTime.c_str()) == 1;
    ok &= TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, description.c_str()) == 1;
    ok &= TIFFSetField(t, TIFFTAG_CFAREPEATPATTERNDIM, repeatDim) == 1;
    ok &= TIFFSetField(t, TIFFTAG_CFAPATTERN, 4, cfa.data()) == 1;
    ok &= TIFFSetField(t, TIFFTAG_CFAPLANECOLOR, 3, planeColours) == 1;
    ok &= TIFFSetField(t, TIFFTAG_CFALAYOUT, 1) == 1;
    ok &= TIFFSetField(t, TIFFTAG_DNGVERSION, dngVersion) == 1;
    ok &= TIFFSetField(t, TIFFTAG_DNGBACKWARDVERSION, dngBackward) == 1;
    ok &= TIFFSetField(t, TIFFTAG_UNIQUECAMERAMODEL, ("deraw " + version).c_str()) == 1;
    ok &= TIFFSetField(t, TIFFTAG_BLACKLEVEL, 1, blackLevel) == 1;
    ok &= TIFFSetField(t, TIFFTAG_WHITELEVEL, 1, white) == 1;
    if (meta.sensor) ok &= setSensorDngTags(t, *meta.sensor);  // in their place
    ok &= TIFFSetField(t, TIFFTAG_COLORMATRIX1, 9, cm1) == 1;
    ok &= TIFFSetField(t, TIFFTAG_CALIBRATIONILLUMINANT1, 21) == 1;  // D65
    if (colour.asShotNeutral) ok &= TIFFSetField(t, TIFFTAG_ASSHOTNEUTRAL, 3, neutral) == 1;
    if (!ok) throw std::runtime_error("cannot write " + path + " (libtiff refused a DNG tag)");

    // The tags go before the image data, as in a camera's file: some readers read a fixed-size
    // block from a tag's offset (dcraw takes 512 bytes of ImageDescription) and fail at the end.
    if (!TIFFCheckpointDirectory(t)) throw sink.failure("the directory");
    // One uncompressed strip: written as one block so the samples go out as stored (little-endian).
    const tmsize_t bytes = static_cast<tmsize_t>(m.count() * 2);
    sink.lend(m.samples, static_cast<size_t>(bytes));
    // Not written to: the file's byte order is the host's and its fill order the default.
    if (TIFFWriteEncodedStrip(t, 0, const_cast<uint16_t*>(m.samples), bytes) != bytes)
      throw sink.failure("the image data");
    if (!TIFFWriteDirectory(t)) throw sink.failure("the directory");
    if (!TIFFFlush(t)) throw sink.failure("the directory");
    sink.commit();  // while libtiff's own buffers still live
  }
  sink.finish();
}

void writePreviewPng(OutputFile& out, MosaicView m, const Params& params) {
  // Quick look, not a rendering: 3x3 average demosaic, gains and matrix put back, sRGB gamma.
  const std::array<uint8_t, 4> sites = pemo_rules::cfaColours(params.bayerPattern);
  const double full = params.bitDepth >= 10 ? 1023.0 * double(1 << (params.bitDepth - 10))
                                            : 1023.0 / double(1 << (10 - params.bitDepth));
  const auto g = effectiveGains(params);
  const auto& M = params.colorMatrix;
  const int32_t w = m.width, h = m.height;
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  uint8_t gammaLut[4096];
  for (int i = 0; i < 4096; ++i) {
    const double x = i / 4095.0;
    const double y = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055;
    gammaLut[i] = static_cast<uint8_t>(std::lround(std::clamp(y, 0.0, 1.0) * 255.0));
  }
  for (int32_t r = 0; r < h; ++r) {
    for (int32_t c = 0; c < w; ++c) {
      double sum[3] = {0, 0, 0};
      int count[3] = {0, 0, 0};
      for (int32_t dr = std::max(0, r - 1); dr <= std::min(h - 1, r + 1); ++dr)
        for (int32_t dc = std::max(0, c - 1); dc <= std::min(w - 1, c + 1); ++dc) {
          const int k = sites[((dr & 1) << 1) | (dc & 1)];
          sum[k] += m.samples[static_cast<size_t>(dr) * w + dc];
          ++count[k];
        }
      double cam[3];
      for (int k = 0; k < 3; ++k) cam[k] = count[k] ? sum[k] / count[k] / full * g[k] : 0.0;
      for (int k = 0; k < 3; ++k) {
        const double v = M[3 * k] * cam[0] + M[3 * k + 1] * cam[1] + M[3 * k + 2] * cam[2];
        const double idx = std::clamp(v, 0.0, 1.0) * 4095.0;
        rgb[(static_cast<size_t>(r) * w + c) * 3 + k] = gammaLut[static_cast<int>(idx + 0.5)];
      }
    }
  }

  // libpng's errors come back here by a long jump (its error callback may not return); a failed
  // write keeps the system's reason.
  struct PngState {
    OutputFile* out;
    std::string error;
  } state{&out, {}};
  auto onError = [](png_structp png, png_const_charp msg) {
    auto* st = static_cast<PngState*>(png_get_error_ptr(png));
    if (st->error.empty()) st->error = "cannot write " + st->out->name() + " (libpng: " + msg + ")";
    png_longjmp(png, 1);
  };
  auto onWarning = [](png_structp png, png_const_charp msg) {
    auto* st = static_cast<PngState*>(png_get_error_ptr(png));
    warn(st->out->name() + ": libpng: " + msg);
  };
  auto onWrite = [](png_structp png, png_bytep data, size_t n) {
    auto* st = static_cast<PngState*>(png_get_io_ptr(png));
    bool ok = true;
    try {
      st->out->write(data, n);
    } catch (const std::exception& e) {
      st->error = e.what();
      ok = false;
    }
    // Outside the handler: the long jump must not leave a caught exception behind.
    if (!ok) png_error(png, "write failed");
  };
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, onError, onWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("cannot write " + out.name() + " (libpng could not start)");
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error(state.error);
  }
  png_set_write_fn(png, &state, onWrite, [](png_structp) {});
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  png_write_info(png, info);
  for (int32_t r = 0; r < h; ++r) png_write_row(png, &rgb[static_cast<size_t>(r) * w * 3]);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
}

}  // namespace deraw
