// Videos and pictures as the tool's frame sources: the media input (media_input.h) behind
// FrameSource. read() decodes the next frame (the run reads each input under one lock, so frames
// are decoded in order, one at a time); toFrame16 converts it on the worker thread that runs it,
// through a filter graph of its own, so frames are converted in parallel and memory holds only
// the frames in flight.
#ifndef DERAW_MEDIA_SOURCE_H
#define DERAW_MEDIA_SOURCE_H

#include <cstdint>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame_source.h"
#include "media_input.h"

namespace deraw {

// How media inputs are read and converted: the colour overrides and the time window.
struct MediaSettings {
  SourceRange range = SourceRange::Auto;
  SourceMatrix matrix = SourceMatrix::Auto;
  int32_t inputBits = 0;  // 0: the source's depth
  double start = 0;       // --start, seconds
  double duration = -1;   // --duration, seconds; negative: to the end
  bool autorotate = true;
  int32_t decoderThreads = 0;  // within the run's thread budget; 0: one per core
  int64_t maxPixels = 0;       // pictures declared larger are refused; 0: the library's limit
  bool keepDamaged = false;    // deliver damaged frames, marked, instead of refusing them
  double stallSeconds = kMediaStallSeconds;

  bool timeWindow() const { return start > 0 || duration >= 0; }
};

// Whether an input holds a video or picture (by its content) or headerless YUV.
enum class InputKind { Auto, Yuv, Media };

// Bytes read from the start of an input to recognise it.
constexpr size_t kRecogniseBytes = 4096;

// A regular file's first kRecogniseBytes bytes (fewer when it is shorter); empty for anything else
// and for a file that cannot be read.
std::vector<uint8_t> regularFileHead(const std::string& path);

// For a regular file: Media when its first bytes are a container or picture FFmpeg's libraries
// read, else Yuv. Standard input and other streams cannot be looked at twice: Auto (decided when
// they are opened). A file that cannot be read is Yuv (its reader says why).
InputKind recogniseInput(const std::string& path);

// recogniseInput of each path, on up to `threads` threads: a dataset of thousands of frame files
// is looked at in parallel (about 0.08 ms a file), not one file after another before the first
// frame. What recogniseInput of a path throws (the media reader cannot be loaded) is its entry's
// `error`, for the caller to raise at that path's turn, as one look after another would.
struct RecognisedInput {
  InputKind kind = InputKind::Yuv;
  std::exception_ptr error;
};
std::vector<RecognisedInput> recogniseInputs(const std::vector<std::string>& paths,
                                             unsigned threads);

InputProbe probeMedia(const std::string& path, const FrameRange& range, const MediaSettings& m);

// Throws std::runtime_error with the reason (the caller names the input). The source's notes()
// say what the user should know (the colour as assumed, a rotation not applied). With
// noFrameIsError, a selection (--frames, --start, --duration) that picks no frame makes read()
// throw at the end instead of ending quietly, as the tool wants.
std::unique_ptr<FrameSource> openMedia(const std::string& path, const FrameRange& range,
                                       const MediaSettings& m, bool noFrameIsError = false);
// As openMedia, entering the video at entry (one of mediaEntries(path), at or before the range's
// first frame) rather than decoding every frame before it; the frames are the same.
std::unique_ptr<FrameSource> openMediaAt(const std::string& path, const FrameRange& range,
                                         const MediaSettings& m, const MediaEntry& entry);
// Standard input or a FIFO under -f auto, which cannot be looked at twice: its first bytes say
// whether it is a video or headerless YUV (of `yuv`; none: -W and -H were not given), and its
// reader gets them back.
std::unique_ptr<FrameSource> openRecognisedStream(const std::string& path,
                                                  const std::optional<FrameGeometry>& yuv,
                                                  const FrameRange& range, const MediaSettings& m,
                                                  bool noFrameIsError = false);

// Why an input that is not media cannot be read as headerless YUV without -W and -H.
extern const char* const kNotMediaNeedsSize;
// Why --start and --duration do not apply to an input that is headerless YUV.
extern const char* const kYuvHasNoTimes;

// The text a DNG's description gives of a media frame's origin:
// "frame 12 (0.400 s) of clip.mp4: h264 yuv420p10le, limited range, bt709 matrix, converted by
// scale=...".
std::string mediaOriginText(const MediaOrigin& origin, int64_t index);

// A decoded frame's DNG DateTime: when it was recorded, when the file says when the recording
// began; else fileTime (the input file's time, -1 for a stream).
std::time_t mediaFrameTime(const MediaOrigin& origin, std::time_t fileTime);

}  // namespace deraw

#endif
