// Phone photos and web pictures in HEIF files (HEIC, AVIF) read through libheif, behind
// FrameSource: the primary image as one picture, turned upright as its irot and imir boxes say
// (as libheif does by default), grids assembled, then converted by the exact colour conversion as
// every other picture is (media_colour.h): YCbCr at the file's own depth through the YCbCr rule,
// RGB-coded files (matrix 0) through the RGB rule.
//
// FFmpeg's libraries read none of these stills whole (a grid, the orientation and colour boxes),
// so they are recognised by their ftyp brand and never handed to FFmpeg. Image sequences (an
// animated AVIF) are videos and stay with FFmpeg.
#ifndef DERAW_HEIF_INPUT_H
#define DERAW_HEIF_INPUT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "frame_source.h"
#include "media_input.h"

namespace deraw {

// True when the first bytes are an ftyp box whose major brand is a HEIF still image (heic, heix,
// heim, heis, mif1, mif2, avif, avio), or a compatible brand is one and the major brand is not an
// image sequence (avis, msf1, hevc, hevx, hevm, hevs).
bool looksLikeHeif(const uint8_t* head, size_t size);
// The same test on a regular file's first bytes; false for anything else (a stream is read once
// and handed to the reader that recognises it).
bool heifFile(const std::string& path);

struct HeifSettings {
  // Overrides of the colour, which do not apply: libheif converts the picture from its nclx box
  // to full-range BT.601 itself (a note says they are ignored).
  SourceRange range = SourceRange::Auto;
  SourceMatrix matrix = SourceMatrix::Auto;
  int32_t inputBits = 0;  // 0: the picture's depth; else one of mediaBitsSupported()
  // False: the picture as stored (libheif then ignores every transformation: irot, imir, clap).
  bool autorotate = true;
  // Pictures declared larger are refused before anything is decoded; 0 (or above it): the
  // library's frame limit.
  int64_t maxPixels = 0;
};

// What the file says of its primary image without decoding it: container "heif", codec, size,
// depth, colour, picture, frameCount 1 and selectedCount. Throws MediaError naming the file.
MediaInfo probeHeifFile(const std::string& path, const FrameSelection& select,
                        const HeifSettings& settings = {});

// The primary image decoded, in an AVFrame that the exact conversion reads, with its MediaInfo.
// Throws MediaError naming the file: a file libheif cannot parse, a size over the limit, a depth
// or layout it does not take, a decoding error.
struct HeifPicture {
  MediaInfo info;
  AVFramePtr picture;
};
HeifPicture readHeifPicture(const std::string& path, const HeifSettings& settings);

// The picture as a FrameSource of one frame (none when the range or time window leaves it out;
// with noFrameIsError that is an error at the end, as for other media). The file is parsed when
// opened and decoded by read(). Throws std::runtime_error with the reason (the caller names the
// input).
std::unique_ptr<FrameSource> openHeif(const std::string& path, const FrameRange& range,
                                      const HeifSettings& settings, double start = 0,
                                      double duration = -1, bool noFrameIsError = false);

}  // namespace deraw

#endif
