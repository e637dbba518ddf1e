// Input frame formats of the deraw tool: headerless YUV 4:2:0 frames (semi-planar or planar),
// brought into the library's layout (16-bit words holding inputBits significant bits in their
// low bits, chroma as interleaved U, V pairs).
#ifndef DERAW_FRAME_INPUT_H
#define DERAW_FRAME_INPUT_H

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace deraw {

// The system refused to open, read or load what an input needs ("cannot open: No such file or
// directory"): told apart from an input that holds nothing usable, as the C interface's
// DERAW_IO_SYSTEM and the Python package's OSError.
struct SystemRefusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// "doing: the system's reason for err".
SystemRefusal systemRefusal(const std::string& doing, int err);

enum class InputFormat {
  P010,       // 10 bits in the high bits of little-endian 16-bit words (Android P010, p010le)
  P016,       // 16 significant bits, little-endian (p016le)
  Yuv16,      // the library's own layout: values in the low bits, --bits N
  Nv12,       // 8-bit samples, widened
  Yuv420p10,  // planar Y, U, V; 10 bits in the low bits of little-endian words (yuv420p10le)
  Yuv420p16,  // planar Y, U, V; 16 significant bits (yuv420p16le)
};

std::optional<InputFormat> parseInputFormat(const std::string& name);
const char* inputFormatName(InputFormat f);
// "p010, p016, yuv16, nv12, yuv420p10 or yuv420p16", for messages.
const char* inputFormatList();

struct FrameGeometry {
  InputFormat format = InputFormat::P010;
  int32_t width = 0;
  int32_t height = 0;
  int32_t yStride = 0;   // bytes per luma row in the file; 0 means packed
  int32_t uvStride = 0;  // bytes per chroma row (of each chroma plane when planar); 0 means packed
  int32_t yuv16Bits = 10;  // significant bits of Yuv16 input

  bool planar() const {
    return format == InputFormat::Yuv420p10 || format == InputFormat::Yuv420p16;
  }
  int32_t bytesPerSample() const { return format == InputFormat::Nv12 ? 1 : 2; }
  int32_t chromaRows() const { return (height + 1) / 2; }
  // Chroma rows hold one U, V pair for each two columns, rounded up; a planar file holds the U
  // half and the V half of them in separate planes.
  int64_t packedUvRowBytes() const {
    return int64_t{(width + 1) / 2} * (planar() ? 1 : 2) * bytesPerSample();
  }
  int64_t lumaRowBytes() const { return yStride ? yStride : int64_t{width} * bytesPerSample(); }
  int64_t chromaRowBytes() const { return uvStride ? uvStride : packedUvRowBytes(); }
  int64_t chromaPlanes() const { return planar() ? 2 : 1; }
  int64_t fileBytes() const {
    return lumaRowBytes() * height + chromaRowBytes() * chromaRows() * chromaPlanes();
  }
  // Bits the library is told the samples hold.
  int32_t inputBits() const;
};

// Reason the geometry cannot describe a frame, or an empty string.
std::string validateGeometry(const FrameGeometry& g);

// Reason the library would refuse a frame of this size (pemo_rules::frameFits), or an empty
// string.
std::string frameSizeProblem(int32_t width, int32_t height);

// Packed layouts whose frames fill `bytes` exactly, as command-line flags ("-W 64 -H 48 -f
// nv12 (2 frames)", ...), the given size and format first; empty when nothing plausible fits.
std::string layoutsThatFit(int64_t bytes, const FrameGeometry& g);

// One frame in the library's layout: packed planes of 16-bit words.
struct Frame16 {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint16_t> yPlane;   // height rows of width samples
  std::vector<uint16_t> uvPlane;  // chromaRows rows of 2 * ceil(width / 2) samples
  int32_t yStrideBytes = 0;
  int32_t uvStrideBytes = 0;
  int32_t inputBits = 0;
};

// Receives a frame strip by strip: `rows` holds rows first .. first + rows.height - 1 of a frame of
// `height` rows (first even), until the next strip is made in its place.
using Frame16Rows = std::function<void(const Frame16& rows, int32_t first, int32_t height)>;

// Converts the bytes of one frame. Throws std::runtime_error when the size does not match or a
// sample exceeds the format's bit depth.
Frame16 decodeFrame(const std::vector<uint8_t>& bytes, const FrameGeometry& g);

// Throws decodeFrame's error when `size` bytes are not one frame of g.
void checkFrameBytes(size_t size, const FrameGeometry& g);
// Sizes f for a frame of g: the planes keep their memory when the size is the one they had, so a
// worker converting frame after frame allocates (and zero-fills) them once.
void shapeFrame(Frame16& f, const FrameGeometry& g);
// decodeFrame into planes of the caller's: g.fileBytes() bytes into y and uv, packed as Frame16
// holds them (every sample written). Throws as decodeFrame for a sample beyond the depth.
void decodeFrameInto(const uint8_t* bytes, const FrameGeometry& g, uint16_t* y, uint16_t* uv);
// True when a frame's luma and chroma bytes in the file are the planes as the library takes them,
// but for P010's shift: packed 16-bit semi-planar rows on a little-endian machine. They are then
// read straight into the planes and finished there by finishStoredPlanes.
bool planesAsStored(const FrameGeometry& g);
// What decodeFrameInto does beyond the copy, in place on planes read straight from the file:
// P010 shifted down, samples beyond the depth refused (with decodeFrame's message).
void finishStoredPlanes(const FrameGeometry& g, uint16_t* y, uint16_t* uv);

// Reads a whole file; throws SystemRefusal with the system's reason.
std::vector<uint8_t> readFile(const std::string& path);

}  // namespace deraw

#endif
