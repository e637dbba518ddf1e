// Where the tool's frames come from. An input is read in order, one frame at a time, so memory
// holds only the frames in flight however long the input is: a file of frames back to back, a
// FIFO, a device or standard input ("-"). Every kind of input (the headerless YUV reader here, a
// media decoder beside it) is a FrameSource.
#ifndef DERAW_FRAME_SOURCE_H
#define DERAW_FRAME_SOURCE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "file_identity.h"
#include "frame_input.h"

namespace deraw {

struct MediaInfo;  // media_input.h: what a decoder found in a file

// Frames wanted from each input, counted from 0, as --frames A:B (A included, B not).
struct FrameRange {
  int64_t first = 0;
  std::optional<int64_t> end;  // none: up to the input's end

  bool selectsAll() const { return first == 0 && !end; }
  std::string text() const;  // "A:B", "A:"
};
// "A:B", "A:", ":B" or "N" (that frame alone); nullopt for anything else.
std::optional<FrameRange> parseFrameRange(const std::string& text);

// Where a frame of a video or picture came from.
struct MediaOrigin {
  double time = -1;  // presentation time in seconds from the start of the file; -1: unknown
  std::shared_ptr<const MediaInfo> info;
  // Non-empty: the frame is damaged and was delivered only because that was asked for; why.
  std::string damage;
};

// One frame as read, before its conversion into the library's layout.
struct PendingFrame {
  int64_t index = 0;  // position in its input, from 0
  // The frame into `into` (planes already of its size keep their memory). Runs on a worker
  // thread, so inputs are read in order and converted in parallel. Throws std::runtime_error for
  // a frame that cannot be used (a sample beyond its bit depth).
  std::function<void(Frame16& into)> toFrame16;
  // A decoded frame, beside toFrame16: the same strip by strip, rows of up to stripRows (even) into
  // `strip`, each handed to `done` as it is made, so that the caller takes it on while it is in
  // cache. Throws as toFrame16.
  std::function<void(Frame16& strip, int32_t stripRows, const Frame16Rows& done)> toFrame16Rows;
  std::shared_ptr<const MediaOrigin> media;  // a decoded frame's origin; null for headerless YUV
  // Headerless YUV, in toFrame16's place: the frame (of `geometry`) straight into packed planes
  // of the caller's (Frame16's layout), reading it first when its input is a regular file, so
  // that frames are read in parallel. scratch holds bytes that need converting, kept by the
  // caller from frame to frame. Runs on a worker thread; throws as toFrame16.
  std::function<void(uint16_t* y, uint16_t* uv, std::vector<uint8_t>& scratch)> toPlanes;
  FrameGeometry geometry;

  // The frame into `into` by whichever of the two the source set: planes that are already the
  // frame's size keep their memory.
  void decodeInto(Frame16& into, std::vector<uint8_t>& scratch);
};

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Frames that read() will deliver, when known before reading them; nullopt for a stream.
  virtual std::optional<int64_t> framesKnown() const = 0;
  // The next frame of the range, or nullopt after its last. One thread at a time. Throws
  // std::runtime_error when the input cannot go on (a read error, a trailing partial frame).
  virtual std::optional<PendingFrame> read() = 0;
  // What the user should know of the input once it is open (a media file's assumed colour).
  virtual std::vector<std::string> notes() const { return {}; }
};

// What can be known of an input without opening it (opening a FIFO waits for its writer).
struct InputProbe {
  std::optional<FileIdentity> identity;
  bool stream = false;            // read to its end in order: standard input, a FIFO, a device
  std::optional<int64_t> frames;  // frames the range selects, when the input's size is known
  std::string error;              // why it cannot be converted at all; empty when it can
  bool indicesKnown = true;       // false: frames picked by time, their indices known once read
};

// "standard input" for "-", else the path itself.
std::string inputDisplayName(const std::string& path);

// Headerless YUV frames of one geometry, back to back.
InputProbe probeYuvFrames(const std::string& path, const FrameGeometry& g, const FrameRange& range);
// Throws std::runtime_error naming the reason (the caller names the input).
std::unique_ptr<FrameSource> openYuvFrames(const std::string& path, const FrameGeometry& g,
                                           const FrameRange& range);
// Headerless YUV from a descriptor read in order (standard input, a FIFO); head holds the bytes
// already read from it, which come first.
std::unique_ptr<FrameSource> openYuvStream(int fd, bool owned, std::vector<uint8_t> head,
                                           const FrameGeometry& g, const FrameRange& range);

}  // namespace deraw

#endif
