#include "frame_input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace deraw {

namespace {

uint16_t loadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

std::optional<InputFormat> parseInputFormat(const std::string& name) {
  if (name == "p010" || name == "p010le") return InputFormat::P010;
  if (name == "p016" || name == "p016le") return InputFormat::P016;
  if (name == "yuv16") return InputFormat::Yuv16;
  if (name == "nv12") return InputFormat::Nv12;
  return std::nullopt;
}

const char* inputFormatName(InputFormat f) {
  switch (f) {
    case InputFormat::P010: return "p010";
    case InputFormat::P016: return "p016";
    case InputFormat::Yuv16: return "yuv16";
    case InputFormat::Nv12: return "nv12";
  }
  return "?";
}

int32_t FrameGeometry::inputBits() const {
  switch (format) {
    case InputFormat::P010: return 10;
    case InputFormat::P016: return 16;
    case InputFormat::Yuv16: return yuv16Bits;
    case InputFormat::Nv12: return 8;
  }
  return 0;
}

std::string validateGeometry(const FrameGeometry& g) {
  if (g.width < 1 || g.height < 1) return "--width and --height must be at least 1";
  if (g.width > 65536 || g.height > 65536) return "--width and --height must be at most 65536";
  if (g.format == InputFormat::Yuv16 && (g.yuv16Bits < 8 || g.yuv16Bits > 16))
    return "--bits must be from 8 to 16";
  if (g.yStride < 0 || g.uvStride < 0) return "strides must be positive";
  if (g.yStride != 0 && g.yStride < int64_t{g.width} * g.bytesPerSample())
    return "--y-stride is smaller than a luma row (" + std::to_string(int64_t{g.width} * g.bytesPerSample()) +
           " bytes)";
  if (g.uvStride != 0 && g.uvStride < g.packedUvRowBytes())
    return "--uv-stride is smaller than a chroma row (" + std::to_string(g.packedUvRowBytes()) + " bytes)";
  return {};
}

Frame16 decodeFrame(const std::vector<uint8_t>& bytes, const FrameGeometry& g) {
  const int64_t expected = g.fileBytes();
  if (static_cast<int64_t>(bytes.size()) != expected) {
    throw std::runtime_error(std::string(bytes.size() < static_cast<size_t>(expected) ? "file is short"
                                                                                      : "file is too long") +
                             ": " + std::to_string(bytes.size()) + " bytes, a " + std::to_string(g.width) +
                             "x" + std::to_string(g.height) + " " + inputFormatName(g.format) +
                             " frame has " + std::to_string(expected));
  }
  Frame16 f;
  f.inputBits = g.inputBits();
  const size_t w = static_cast<size_t>(g.width);
  const size_t uvw = static_cast<size_t>((g.width + 1) / 2) * 2;
  const size_t h = static_cast<size_t>(g.height);
  const size_t ch = static_cast<size_t>(g.chromaRows());
  f.yPlane.resize(w * h);
  f.uvPlane.resize(uvw * ch);
  f.yStrideBytes = static_cast<int32_t>(w * 2);
  f.uvStrideBytes = static_cast<int32_t>(uvw * 2);

  const int32_t maxValue = (1 << f.inputBits) - 1;
  const uint8_t* base = bytes.data();
  auto convertRow = [&](const uint8_t* src, uint16_t* dst, size_t n, const char* plane, size_t row) {
    switch (g.format) {
      case InputFormat::P010:
        // The low 6 bits carry nothing; passing the word as 16-bit input would misplace every code.
        for (size_t i = 0; i < n; ++i) dst[i] = static_cast<uint16_t>(loadLe16(src + 2 * i) >> 6);
        break;
      case InputFormat::P016:
        for (size_t i = 0; i < n; ++i) dst[i] = loadLe16(src + 2 * i);
        break;
      case InputFormat::Yuv16:
        for (size_t i = 0; i < n; ++i) {
          dst[i] = loadLe16(src + 2 * i);
          if (dst[i] > maxValue)
            throw std::runtime_error(std::string(plane) + " sample " + std::to_string(dst[i]) + " at row " +
                                     std::to_string(row) + ", element " + std::to_string(i) +
                                     " does not fit in " + std::to_string(f.inputBits) +
                                     " bits (check --format and --bits)");
        }
        break;
      case InputFormat::Nv12:
        for (size_t i = 0; i < n; ++i) dst[i] = src[i];
        break;
    }
  };
  const int64_t yRow = g.lumaRowBytes();
  const int64_t uvRow = g.chromaRowBytes();
  for (size_t r = 0; r < h; ++r) convertRow(base + yRow * static_cast<int64_t>(r), &f.yPlane[r * w], w, "luma", r);
  const uint8_t* uvBase = base + yRow * g.height;
  for (size_t r = 0; r < ch; ++r)
    convertRow(uvBase + uvRow * static_cast<int64_t>(r), &f.uvPlane[r * uvw], uvw, "chroma", r);
  return f;
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::FILE* fp = std::fopen(path.c_str(), "rb");
  if (!fp) throw std::runtime_error(std::string("cannot open: ") + std::strerror(errno));
  std::vector<uint8_t> data;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) data.insert(data.end(), buf, buf + n);
  const bool bad = std::ferror(fp);
  const int err = errno;
  std::fclose(fp);
  if (bad) throw std::runtime_error(std::string("cannot read: ") + std::strerror(err));
  return data;
}

}  // namespace deraw
