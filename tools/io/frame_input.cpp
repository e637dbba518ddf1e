/*
 * Turns the bytes of a raw 4:2:0 frame into packed 16-bit luma and interleaved chroma planes, with
 * the samples in the low bits of their words. A geometry is expected to pass validateGeometry
 * first, since the later steps compute sizes and offsets from it without checking it again. From
 * there decodeFrame checks the byte count, shapes the planes and converts row by row; where
 * planesAsStored holds, bytes already lying in the planes need only finishStoredPlanes. Geometry
 * problems come back as text, empty when there is none, while bad data and failed system calls
 * throw.
 */
#include "frame_input.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "pemodeRaw_rules.h"

namespace deraw {

namespace {

// Built from single bytes, so it works at any address and in any host byte order: C0 03 gives
// 0x03C0, which is 960.
uint16_t loadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

// The error number is passed in because calls made after the failure, such as fclose, may
// overwrite errno.
SystemRefusal systemRefusal(const std::string& doing, int err) {
  return SystemRefusal(doing + ": " + std::strerror(err));
}

// The match is exact and case-sensitive. The le spellings are aliases, so inputFormatName gives
// back the short name for them.
std::optional<InputFormat> parseInputFormat(const std::string& name) {
  if (name == "p010" || name == "p010le") return InputFormat::P010;
  if (name == "p016" || name == "p016le") return InputFormat::P016;
  if (name == "yuv16") return InputFormat::Yuv16;
  if (name == "nv12") return InputFormat::Nv12;
  if (name == "yuv420p10" || name == "yuv420p10le") return InputFormat::Yuv420p10;
  if (name == "yuv420p16" || name == "yuv420p16le") return InputFormat::Yuv420p16;
  return std::nullopt;
}

const char* inputFormatName(InputFormat f) {
  switch (f) {
    case InputFormat::P010: return "p010";
    case InputFormat::P016: return "p016";
    case InputFormat::Yuv16: return "yuv16";
    case InputFormat::Nv12: return "nv12";
    case InputFormat::Yuv420p10: return "yuv420p10";
    case InputFormat::Yuv420p16: return "yuv420p16";
  }
  return "?";
}

const char* inputFormatList() { return "p010, p016, yuv16, nv12, yuv420p10 or yuv420p16"; }

// These are the significant bits after conversion, not the size of the stored word: P010 reports
// 10 although each sample fills 16 bits in the file. Only Yuv16 takes its depth from the geometry.
int32_t FrameGeometry::inputBits() const {
  switch (format) {
    case InputFormat::P010: return 10;
    case InputFormat::P016: return 16;
    case InputFormat::Yuv16: return yuv16Bits;
    case InputFormat::Nv12: return 8;
    case InputFormat::Yuv420p10: return 10;
    case InputFormat::Yuv420p16: return 16;
  }
  return 0;
}

std::string frameSizeProblem(int32_t width, int32_t height) {
  if (pemo_rules::frameFits(width, height)) return {};
  // Widened before multiplying, because a refused size can exceed 32 bits: 65536 x 65536 is 2^32
  // pixels.
  const int64_t pixels = int64_t{width} * height;
  return "a " + std::to_string(width) + "x" + std::to_string(height) + " frame (" +
         std::to_string(pixels) + " pixels) is beyond the library's limit of " +
         std::to_string(pemo_rules::kLargestFramePixels) +
         " pixels (its working image of 6 bytes per pixel must fit in 2 GiB)";
}

// Returns the first problem found. The size tests come first, so the row and frame byte counts
// below are worked out only for dimensions within the limit.
std::string validateGeometry(const FrameGeometry& g) {
  if (g.width < 1 || g.height < 1) return "--width and --height must be at least 1";
  if (std::string why = frameSizeProblem(g.width, g.height); !why.empty()) return why;
  if (g.format == InputFormat::Yuv16 && !pemo_rules::isInputBits(g.yuv16Bits))
    return "--bits must be from " + std::to_string(pemo_rules::kLowestInputBits) + " to " +
           std::to_string(pemo_rules::kHighestInputBits);
  if (g.yStride < 0 || g.uvStride < 0) return "strides must be positive";
  // A stride of 0 passes as not given. Otherwise it must hold a whole row: 1920 samples of two
  // bytes need at least 3840.
  if (g.yStride != 0 && g.yStride < int64_t{g.width} * g.bytesPerSample())
    return "--y-stride is smaller than a luma row (" +
           std::to_string(int64_t{g.width} * g.bytesPerSample()) + " bytes)";
  if (g.uvStride != 0 && g.uvStride < g.packedUvRowBytes())
    return "--uv-stride is smaller than a chroma row (" + std::to_string(g.packedUvRowBytes()) +
           " bytes)";
  // A frame is read whole; packed, the largest takes about 1 GiB, so a frame beyond 2 GiB of the
  // file is a stride given wrong, and would only exhaust memory.
  if (g.fileBytes() > INT32_MAX)
    return "with these strides a frame takes " + std::to_string(g.fileBytes()) +
           " bytes of the file, beyond 2 GiB: check --y-stride and --uv-stride (bytes per row)";
  return {};
}

// Candidates are tried in three groups: the given size, the given width with another height, then
// common sizes. Each group tries the given sample size first, and the text keeps that order, so
// the likeliest suggestions survive the cap of six.
std::string layoutsThatFit(int64_t bytes, const FrameGeometry& given) {
  if (bytes <= 0) return {};
  // Formats of one sample size share every frame size, so one candidate per sample size.
  struct Candidate {
    int32_t w, h;
    bool eightBit;
    int64_t frames;
  };
  std::vector<Candidate> found;
  // Starts from a fresh geometry, so the strides in given have no influence on the candidates.
  auto frameBytes = [](int32_t w, int32_t h, bool eightBit) {
    FrameGeometry g;
    g.format = eightBit ? InputFormat::Nv12 : InputFormat::P010;
    g.width = w;
    g.height = h;
    return g.fileBytes();
  };
  auto add = [&](int32_t w, int32_t h, bool eightBit, bool manyFrames) {
    if (w < 1 || h < 1 || !frameSizeProblem(w, h).empty()) return;
    const int64_t fb = frameBytes(w, h, eightBit);
    // Only the given size may divide the file into several frames; a guessed size must account for
    // every byte as a single frame, as small sizes would otherwise divide many files by chance.
    if (bytes % fb != 0 || (!manyFrames && bytes != fb)) return;
    for (const Candidate& c : found)
      if (c.w == w && c.h == h && c.eightBit == eightBit) return;
    found.push_back({w, h, eightBit, bytes / fb});
  };
  const bool givenEightBit = given.format == InputFormat::Nv12;
  for (bool eightBit : {givenEightBit, !givenEightBit})
    add(given.width, given.height, eightBit, true);
  // The given width with the height that one frame of that length would have.
  for (bool eightBit : {givenEightBit, !givenEightBit}) {
    // Two luma rows share one chroma row, so a pair of rows is the repeating unit. For 3110400
    // bytes at width 1920 with 8-bit samples a pair takes 5760 bytes, giving 540 pairs and height
    // 1080.
    const int64_t perTwoRows = frameBytes(given.width, 2, eightBit);
    const int64_t h = bytes / perTwoRows * 2;
    // The neighbours catch odd heights, whose last luma row has a chroma row to itself: 1920 x
    // 1081 takes 3114240 bytes, which divides down to 1080 and is matched at +1. The range test
    // must come before the cast to 32 bits.
    for (int64_t d = -1; d <= 1; ++d)
      if (h + d >= 1 && h + d <= INT32_MAX)
        add(given.width, static_cast<int32_t>(h + d), eightBit, false);
  }
  static const int32_t kCommon[][2] = {{176, 144},   {320, 240},   {352, 288},   {640, 480},
                                       {720, 480},   {720, 576},   {1280, 720},  {1920, 1080},
                                       {2048, 1080}, {2560, 1440}, {3840, 2160}, {4096, 2160},
                                       {4000, 3000}, {4032, 3024}, {8192, 6144}};
  for (const auto& s : kCommon)
    for (bool eightBit : {givenEightBit, !givenEightBit}) add(s[0], s[1], eightBit, false);

  std::string text;
  for (size_t i = 0; i < found.size() && i < 6; ++i) {
    const Candidate& c = found[i];
    if (!text.empty()) text += "; ";
    text += "-W " + std::to_string(c.w) + " -H " + std::to_string(c.h);
    text +=
        c.eightBit ? " -f nv12" : " with a 16-bit format (p010, p016, yuv16, yuv420p10, yuv420p16)";
    if (c.frames > 1) text += " (" + std::to_string(c.frames) + " frames)";
  }
  return text;
}

namespace {

// "luma sample 1100 at row 3, element 7 does not fit in 10 bits (check --format and --bits)"
[[noreturn]] void sampleTooLarge(const char* plane, uint16_t v, size_t row, size_t i,
                                 int32_t bits) {
  throw std::runtime_error(std::string(plane) + " sample " + std::to_string(v) + " at row " +
                           std::to_string(row) + ", element " + std::to_string(i) +
                           " does not fit in " + std::to_string(bits) +
                           " bits (check --format and --bits)");
}

// Writes n samples from src to dst, every `step`-th word (2 for one half of interleaved pairs).
void convertRow(const FrameGeometry& g, const uint8_t* src, uint16_t* dst, size_t n, size_t step,
                const char* plane, size_t row) {
  // In messages the element index i counts samples as stored in the row: for interleaved chroma,
  // element 7 is the second half of pair 3, while for a separate U or V plane it is that plane's
  // eighth sample.
  const int32_t bits = g.inputBits();
  const int32_t maxValue = (1 << bits) - 1;
  switch (g.format) {
    // The 10-bit code fills the top of the word: 60160 >> 6 = 940.
    case InputFormat::P010:
      // The low 6 bits carry nothing; passing the word as 16-bit input would misplace every code.
      for (size_t i = 0; i < n; ++i)
        dst[i * step] = static_cast<uint16_t>(loadLe16(src + 2 * i) >> 6);
      break;
    case InputFormat::P016:
    case InputFormat::Yuv420p16:
      for (size_t i = 0; i < n; ++i) dst[i * step] = loadLe16(src + 2 * i);
      break;
    case InputFormat::Yuv16:
    case InputFormat::Yuv420p10:
      for (size_t i = 0; i < n; ++i) {
        const uint16_t v = loadLe16(src + 2 * i);
        // These formats keep the sample in the low bits, so a word can exceed the stated depth:
        // 1100 is refused at 10 bits, where the largest code is 1023. Samples before it have
        // already been written to dst by then.
        if (v > maxValue) sampleTooLarge(plane, v, row, i, bits);
        dst[i * step] = v;
      }
      break;
    case InputFormat::Nv12:
      // The 8-bit code is widened but not scaled: 235 stays 235, and the depth of 8 travels
      // separately in inputBits.
      for (size_t i = 0; i < n; ++i) dst[i * step] = src[i];
      break;
  }
}

// convertRow on a row already in place (planesAsStored).
void finishRow(const FrameGeometry& g, uint16_t* row, size_t n, const char* plane, size_t r) {
  switch (g.format) {
    case InputFormat::P010:
      for (size_t i = 0; i < n; ++i) row[i] = static_cast<uint16_t>(row[i] >> 6);
      break;
    case InputFormat::Yuv16: {
      const int32_t bits = g.inputBits();
      const uint16_t maxValue = static_cast<uint16_t>((1 << bits) - 1);
      uint16_t top = 0;  // checked a row at a time: the loop stays branch-free
      for (size_t i = 0; i < n; ++i) top = std::max(top, row[i]);
      // The second pass runs only once a row is known to be bad, to find the first offending
      // sample for the message.
      if (top > maxValue)
        for (size_t i = 0; i < n; ++i)
          if (row[i] > maxValue) sampleTooLarge(plane, row[i], r, i, bits);
      break;
    }
    default: break;  // P016: the words are the samples
  }
}

}  // namespace

// The size must match one frame exactly, stride padding included, so a file of several frames is
// refused as too long.
void checkFrameBytes(size_t size, const FrameGeometry& g) {
  const int64_t expected = g.fileBytes();
  if (static_cast<int64_t>(size) == expected) return;
  throw std::runtime_error(
      std::string(size < static_cast<size_t>(expected) ? "file is short" : "file is too long") +
      ": " + std::to_string(size) + " bytes, a " + std::to_string(g.width) + "x" +
      std::to_string(g.height) + " " + inputFormatName(g.format) + " frame has " +
      std::to_string(expected));
}

void shapeFrame(Frame16& f, const FrameGeometry& g) {
  const size_t w = static_cast<size_t>(g.width);
  // An odd width rounds up to a whole pair: width 5 has 3 pairs, so 6 words per chroma row.
  const size_t uvw = static_cast<size_t>((g.width + 1) / 2) * 2;
  f.width = g.width;
  f.height = g.height;
  f.inputBits = g.inputBits();
  f.yPlane.resize(w * static_cast<size_t>(g.height));
  f.uvPlane.resize(uvw * static_cast<size_t>(g.chromaRows()));
  f.yStrideBytes = static_cast<int32_t>(w * 2);
  f.uvStrideBytes = static_cast<int32_t>(uvw * 2);
}

bool planesAsStored(const FrameGeometry& g) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Yuv420p16 is left out although its words need no change, because its U and V lie in separate
  // planes and must be interleaved.
  const bool sixteenBitPairs = g.format == InputFormat::P010 || g.format == InputFormat::P016 ||
                               g.format == InputFormat::Yuv16;
  // A padded row would shift every later row, since the planes in memory are packed.
  return sixteenBitPairs && g.lumaRowBytes() == int64_t{g.width} * 2 &&
         g.chromaRowBytes() == g.packedUvRowBytes();
#else
  (void)g;
  return false;  // the file's little-endian words are not the machine's
#endif
}

// Works in place on packed planes and must run once per frame: a second pass over P010 would shift
// again and turn 940 into 14.
void finishStoredPlanes(const FrameGeometry& g, uint16_t* y, uint16_t* uv) {
  const size_t w = static_cast<size_t>(g.width);
  const size_t uvw = static_cast<size_t>((g.width + 1) / 2) * 2;
  for (size_t r = 0; r < static_cast<size_t>(g.height); ++r) finishRow(g, y + r * w, w, "luma", r);
  for (size_t r = 0; r < static_cast<size_t>(g.chromaRows()); ++r)
    finishRow(g, uv + r * uvw, uvw, "chroma", r);
}

// Does no size check of its own: base must hold g.fileBytes() bytes, and y and uv must have the
// packed sizes that shapeFrame gives them.
void decodeFrameInto(const uint8_t* base, const FrameGeometry& g, uint16_t* y, uint16_t* uv) {
  const size_t w = static_cast<size_t>(g.width);
  const size_t uvw = static_cast<size_t>((g.width + 1) / 2) * 2;
  const size_t h = static_cast<size_t>(g.height);
  const size_t ch = static_cast<size_t>(g.chromaRows());
  const int64_t yRow = g.lumaRowBytes();
  const int64_t uvRow = g.chromaRowBytes();
  for (size_t r = 0; r < h; ++r)
    convertRow(g, base + yRow * static_cast<int64_t>(r), y + r * w, w, 1, "luma", r);
  // Chroma begins after height full luma strides, so padding behind the last luma row counts too.
  const uint8_t* uvBase = base + yRow * g.height;
  if (g.planar()) {
    // U plane, then V plane; each sample goes to its half of the library's U, V pairs.
    const uint8_t* vBase = uvBase + uvRow * static_cast<int64_t>(ch);
    for (size_t r = 0; r < ch; ++r) {
      convertRow(g, uvBase + uvRow * static_cast<int64_t>(r), uv + r * uvw, uvw / 2, 2, "U", r);
      // Starts one word later than U and also steps by two, so V fills the odd words that the U
      // pass left untouched.
      convertRow(g, vBase + uvRow * static_cast<int64_t>(r), uv + r * uvw + 1, uvw / 2, 2, "V", r);
    }
  } else {
    for (size_t r = 0; r < ch; ++r)
      convertRow(g, uvBase + uvRow * static_cast<int64_t>(r), uv + r * uvw, uvw, 1, "chroma", r);
  }
}

Frame16 decodeFrame(const std::vector<uint8_t>& bytes, const FrameGeometry& g) {
  // Must come first: it is what keeps the reads in decodeFrameInto inside bytes.
  checkFrameBytes(bytes.size(), g);
  Frame16 f;
  shapeFrame(f, g);
  decodeFrameInto(bytes.data(), g, f.yPlane.data(), f.uvPlane.data());
  return f;
}

// Reads in 64 KiB pieces until fread returns nothing, so the size need not be known beforehand.
std::vector<uint8_t> readFile(const std::string& path) {
  std::FILE* fp = std::fopen(path.c_str(), "rb");
  if (!fp) throw systemRefusal("cannot open", errno);
  std::vector<uint8_t> data;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) data.insert(data.end(), buf, buf + n);
  // fread returns 0 at the end of the file and on an error alike; ferror tells them apart. Both it
  // and errno are taken before fclose, which closes the stream and may change errno. After an
  // error the part already read is dropped.
  const bool bad = std::ferror(fp);
  const int err = errno;
  std::fclose(fp);
  if (bad) throw systemRefusal("cannot read", err);
  return data;
}

}  // namespace deraw
