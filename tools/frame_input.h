// Input frame formats of the deraw tool: YUV 4:2:0 semi-planar files, brought into the library's
// layout (16-bit words holding inputBits significant bits in their low bits).
#ifndef DERAW_FRAME_INPUT_H
#define DERAW_FRAME_INPUT_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace deraw {

enum class InputFormat {
  P010,   // 10 bits in the high bits of little-endian 16-bit words (Android P010, p010le)
  P016,   // 16 significant bits, little-endian (p016le)
  Yuv16,  // the library's own layout: values in the low bits, --bits N
  Nv12,   // 8-bit samples, widened
};

std::optional<InputFormat> parseInputFormat(const std::string& name);
const char* inputFormatName(InputFormat f);

struct FrameGeometry {
  InputFormat format = InputFormat::P010;
  int32_t width = 0;
  int32_t height = 0;
  int32_t yStride = 0;   // bytes per luma row in the file; 0 means packed
  int32_t uvStride = 0;  // bytes per chroma row in the file; 0 means packed
  int32_t yuv16Bits = 10;  // significant bits of Yuv16 input

  int32_t bytesPerSample() const { return format == InputFormat::Nv12 ? 1 : 2; }
  int32_t chromaRows() const { return (height + 1) / 2; }
  // Chroma rows hold one U, V pair for each two columns, rounded up.
  int64_t packedUvRowBytes() const { return int64_t{(width + 1) / 2} * 2 * bytesPerSample(); }
  int64_t lumaRowBytes() const { return yStride ? yStride : int64_t{width} * bytesPerSample(); }
  int64_t chromaRowBytes() const { return uvStride ? uvStride : packedUvRowBytes(); }
  int64_t fileBytes() const { return lumaRowBytes() * height + chromaRowBytes() * chromaRows(); }
  // Bits the library is told the samples hold.
  int32_t inputBits() const;
};

// Reason the geometry cannot describe a frame, or an empty string.
std::string validateGeometry(const FrameGeometry& g);

// One frame in the library's layout: packed planes of 16-bit words.
struct Frame16 {
  std::vector<uint16_t> yPlane;   // height rows of width samples
  std::vector<uint16_t> uvPlane;  // chromaRows rows of 2 * ceil(width / 2) samples
  int32_t yStrideBytes = 0;
  int32_t uvStrideBytes = 0;
  int32_t inputBits = 0;
};

// Converts the bytes of one file. Throws std::runtime_error when the size does not match or a
// Yuv16 sample exceeds its bit depth.
Frame16 decodeFrame(const std::vector<uint8_t>& bytes, const FrameGeometry& g);

// Reads a whole file; throws std::runtime_error with the system's reason.
std::vector<uint8_t> readFile(const std::string& path);

}  // namespace deraw

#endif
