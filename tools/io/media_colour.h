// Decoded frames to the library's input form through the exact colour conversion
// (colour/yuv_convert.h): the frame's planes are read as they are (a 4:2:0 frame of 16-bit words
// directly, any other layout unpacked to 16-bit planes first), then converted by the kernels.
//
// Read: YUV 4:2:0, 4:2:2 and 4:4:4 in any byte layout FFmpeg describes (planar, semi-planar,
// packed, 8 to 16 bits, either byte order), grey, RGB of one depth for every colour, and
// palette pictures. 4:2:2 and 4:4:4 chroma is first brought to 4:2:0 as the mean of each pair or
// 2 x 2 block of chroma samples, rounded half up (its siting then the centre of the block).
// Chroma siting is the frame's tag; untagged, left for video and centre for JPEG.
//
// A picture to be turned upright (ExactColour::turn) has its planes turned first, each on its
// own grid, as ffmpeg's transpose and flip filters turn them (chroma sample for chroma sample),
// and its chroma siting turned with it: left-sited chroma of a picture mirrored left to right
// sits on the odd columns, top-sited chroma of a transposed one on the even columns. For odd
// sizes the chroma grid is kept as it is, as those filters keep it.
#ifndef DERAW_MEDIA_COLOUR_H
#define DERAW_MEDIA_COLOUR_H

#include <cstdint>
#include <cstring>
#include <optional>

#include "colour/yuv_convert.h"
#include "frame_input.h"
#include "media_input.h"

struct AVFrame;

namespace deraw {

struct ExactColour {
  SourceRange range = SourceRange::Limited;   // of a YUV or grey source (RGB is full range)
  SourceMatrix matrix = SourceMatrix::Bt601;  // of a YUV source
  bool jpeg = false;                          // untagged chroma sits at the centre
  int32_t outputBits = 10;                    // bits of the Frame16 samples
  PictureTurn turn;                           // applied before the conversion
};

// The number in an enum field that a decoder filled in from the file: some store a code their
// enum does not name (AV1's colour codes go through as coded), and reading such a field as its
// enum type is undefined behaviour.
template <typename Enum>
int storedCode(const Enum& field) {
  static_assert(sizeof(Enum) == sizeof(int), "an int-sized enum");
  int code;
  std::memcpy(&code, &field, sizeof code);
  return code;
}

// The siting chroma of the given siting has once its picture is turned.
ChromaSiting turnedSiting(ChromaSiting s, const PictureTurn& t);

// The siting convertExactly takes for the frame (its tag, else the usual default), before any
// turn; its name as FFmpeg's chroma locations are named ("left", "center", "topleft", ...).
ChromaSiting frameSiting(const AVFrame* frame, bool jpeg);
const char* sitingName(ChromaSiting s);

// True when convertExactly reads frames of this pixel format (an AVPixelFormat).
bool exactColourReads(int pixelFormat);

// The frame in the library's layout. Frames of a format exactColourReads refuses give nullopt.
std::optional<Frame16> convertExactly(const AVFrame* frame, const ExactColour& colour);
// The same into `into`, whose planes keep their memory when their size is the frame's; false
// (and `into` untouched) for a format exactColourReads refuses.
bool convertExactlyInto(const AVFrame* frame, const ExactColour& colour, Frame16& into);
// The same strip by strip: rows of up to stripRows (even) into `strip`, each handed to `done`
// before the next (a whole frame at once for RGB and palette sources); false, and nothing done,
// for a format exactColourReads refuses.
bool convertExactlyInStrips(const AVFrame* frame, const ExactColour& colour, Frame16& strip,
                            int32_t stripRows, const Frame16Rows& done);

// `f` shaped as a frame of width x height samples of `bits` bits in the library's layout (packed
// planes): planes already of that size are kept as they are, samples and all.
void shapeFrame16(Frame16& f, int width, int height, int32_t bits);

}  // namespace deraw

#endif
