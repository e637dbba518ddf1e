// Media input of the deraw tool: videos and pictures read through FFmpeg's libraries and brought
// into the library's input form (Frame16: full range, BT.601 matrix, 4:2:0, the source's
// significant bits in the low bits of 16-bit words).
//
// Each frame goes through the exact colour conversion (media_colour.h, colour/yuv_convert.h):
// the source's range and matrix (chosen as describePicture says) to full-range BT.601 at the
// output depth, chroma kept on its own grid, the picture turned upright first as the file's
// display matrix (a video's rotation, a JPEG's EXIF orientation) says, as ffmpeg turns it. Pixel
// formats the exact conversion does not read (4:1:x, floats, mixed depths) go through the filter
// graph that
//   ffmpeg -i FILE -vf scale=in_range=R:in_color_matrix=M:out_color_matrix=bt601:out_range=full,
//          format=P -f rawvideo OUT
// runs. MediaInfo::conversion() names the route taken.
//
// Decoding (MediaReader) runs on one thread; conversion (FrameConverter) is separate so that each
// worker thread can own a converter and convert the frames the reader hands out.
#ifndef DERAW_MEDIA_INPUT_H
#define DERAW_MEDIA_INPUT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame_input.h"

struct AVFrame;

namespace deraw {

enum class SourceRange { Auto, Limited, Full };
enum class SourceMatrix { Auto, Bt601, Bt709, Fcc, Smpte240m, Bt2020 };

// "limited" (also "tv", "mpeg"), "full" ("pc", "jpeg"); nullopt for anything else.
std::optional<SourceRange> parseSourceRange(const std::string& name);
// "bt601" (also "bt470bg", "smpte170m"), "bt709", "fcc", "smpte240m", "bt2020"; nullopt otherwise.
std::optional<SourceMatrix> parseSourceMatrix(const std::string& name);
const char* sourceRangeName(SourceRange r);    // the scale filter's names: "limited", "full"
const char* sourceMatrixName(SourceMatrix m);  // the scale filter's names: "bt601", "bt709", ...

// Bits the library can be given from media: those with a 4:2:0 format in FFmpeg.
bool mediaBitsSupported(int32_t bits);  // 8, 9, 10, 12, 14, 16

// How long a media read may go without a new byte before it fails.
constexpr double kMediaStallSeconds = 30;

// Ends every media read in progress (within a fraction of a second) and every later one, each
// failing with "reading was interrupted", until resetMediaCancel(). Async-signal-safe: a signal
// handler may call it.
void cancelMediaReads();
void resetMediaCancel();
bool mediaReadsCancelled();

// Which frames to deliver. Index and time bounds combine (a frame must pass both).
struct FrameSelection {
  int64_t first = 0;     // first frame index (0-based, in presentation order)
  int64_t end = -1;      // one past the last index; -1: to the end
  double start = 0;      // seconds from the start of the file
  double duration = -1;  // seconds; negative: to the end
};

struct MediaOptions {
  SourceRange range = SourceRange::Auto;  // Auto: the source's tag, else the usual default
  SourceMatrix matrix = SourceMatrix::Auto;
  int32_t inputBits = 0;  // 0: the source's depth (8, 9, 10, 12, 14 or 16); else one of those
  FrameSelection select;
  // Threads of the decoder, within the run's budget; 0: one per core. They work on parts of one
  // frame (slices), never on several frames at once, so that a decoder's complaint belongs to the
  // frame it was decoding.
  int32_t decoderThreads = 0;
  // Turn the picture upright as the file's display matrix says, as ffmpeg does.
  bool autorotate = true;
  // Pictures larger than this are refused from their declared size, before any decoding (a small
  // file can declare a huge picture); 0: the library's frame limit.
  int64_t maxPixels = 0;
  // A read that brings no new byte for this long fails (a writer that stopped, a hung share);
  // 0: wait as long as it takes.
  double stallSeconds = kMediaStallSeconds;
  // Deliver damaged frames (marked in SourceFrame::damage) instead of refusing them.
  bool keepDamaged = false;
};

// How a stored picture is turned upright: the upright picture's sample (x, y) is the stored
// picture's (u, v), with (u, v) = (y, x) when transposed, else (x, y), then u mirrored
// (width - 1 - u) when mirrorColumns and v (height - 1 - v) when mirrorRows.
struct PictureTurn {
  bool transpose = false;
  bool mirrorColumns = false;
  bool mirrorRows = false;
  bool none() const { return !transpose && !mirrorColumns && !mirrorRows; }
};

// What was found in the file and how it will be converted.
struct MediaInfo {
  std::string path;
  std::string container;    // demuxer name, e.g. "mov,mp4,m4a,3gp,3g2,mj2"
  std::string codec;        // e.g. "hevc"
  std::string pixelFormat;  // decoded pixel format, e.g. "yuv420p10le"
  int32_t width = 0;        // of the converted frames (after any rotation)
  int32_t height = 0;
  // Degrees clockwise that turn it upright: 0, 90, 180, 270 (others are not applied); the turn
  // (mirrored ones too) that does it, and the same as the filters the ffmpeg command line
  // inserts ("transpose=clock", "hflip", ...; empty: none).
  int32_t rotation = 0;
  PictureTurn turn;
  std::string orientation;
  int32_t sourceBits = 0;      // significant bits of the decoded samples
  int32_t outputBits = 0;      // bits of the Frame16 samples handed to the library
  std::string outputFormat;    // the 4:2:0 format of the conversion, e.g. "p010le"
  bool picture = false;        // a still picture (PNG, TIFF, JPEG...) rather than a video
  int64_t frameCount = -1;     // frames in the stream when the container says; -1 unknown
  int64_t selectedCount = -1;  // frames the selection will deliver when that is known; -1 unknown
  // frameCount as the container claims it, before it is bounded by the file's size.
  int64_t claimedCount = -1;
  double frameRate = 0;  // average frames per second; 0 unknown
  // When it was recorded (the container's creation_time), seconds since 1970 UTC; -1 unknown.
  int64_t creationTime = -1;

  // Colour as tagged ("unknown" when untagged; av_color_*_name otherwise)...
  std::string taggedRange, taggedMatrix, taggedTransfer, taggedPrimaries;
  // ...and as converted: the scale filter's in_range and in_color_matrix.
  SourceRange range = SourceRange::Limited;
  SourceMatrix matrix = SourceMatrix::Bt601;
  bool rgb = false;           // RGB or grey source: range and matrix of the source do not apply
  bool rangeAssumed = false;  // untagged: the default was taken
  bool matrixAssumed = false;
  // What a user should know: colour assumed, colour passed through unconverted.
  std::vector<std::string> notes;

  // The forward tone curve that undoes the source's transfer (colour/transfer_curve.h), the
  // default of media input when no curve is given; its name ("bt709", "iec61966-2-1 (assumed)").
  // Empty, with curveRefusal saying why, for a transfer that is not undone by default (PQ, HLG).
  std::vector<int32_t> sourceCurve;
  std::string curveName;
  std::string curveRefusal;
  // The primaries the DNG's colour is made for (dngColour): "bt2020", "smpte432" (Display P3)
  // as tagged, else "bt709".
  std::string primaries = "bt709";
  // Where the chroma samples sit, as tagged or assumed ("left", "center", "topleft", ...); for
  // 4:2:2, 4:4:4 and RGB sources "center" (the mean of each block is taken).
  std::string chromaLocation;

  // True when the frames take the exact conversion (their pixel format is one it reads); else
  // the scale filter.
  bool exact() const;
  // What the frames go through, short and stable, e.g.
  //   "exact bt709 limited to bt601 full, 10-bit, chroma left"
  //   "exact rgb to bt601 full, 8-bit, chroma center, upright by transpose=clock"
  // or, for the formats that take the scale filter, its -vf text.
  std::string conversion() const;
  // The scale filter's -vf text (the ffmpeg command line inserts the orientation filters itself,
  // before it).
  std::string filter() const;
};

// A failure of the file, or of one frame of it; what() names the file (and the frame), reason()
// says only what went wrong.
class MediaError : public std::runtime_error {
 public:
  MediaError(const std::string& path, const std::string& reason, int64_t frame = -1)
      : std::runtime_error(path +
                           (frame >= 0 ? ": frame " + std::to_string(frame) : std::string()) +
                           ": " + reason),
        reason_(reason),
        frame_(frame) {}
  const std::string& reason() const { return reason_; }
  int64_t frame() const { return frame_; }  // -1: the file as a whole

 private:
  std::string reason_;
  int64_t frame_;
};

struct AVFrameDeleter {
  void operator()(AVFrame* f) const;
};
using AVFramePtr = std::unique_ptr<AVFrame, AVFrameDeleter>;

// One decoded frame, or the reason it could not be decoded.
struct SourceFrame {
  int64_t index = 0;  // position in the stream, counting frames that failed
  double time = -1;   // presentation time in seconds from the start of the file; -1 unknown
  std::string error;  // non-empty: why this frame failed; picture is null
  // Non-empty: the picture is damaged (the decoder reported errors in it, or it refers to a frame
  // that was, up to the next key frame), delivered only under MediaOptions::keepDamaged; why.
  std::string damage;
  AVFramePtr picture;
};

// A keyframe where a video can be entered: every frame from it on is numbered and decoded as a
// decode from the start gives it. Only keyframes that every packet before them (in decoding
// order) precedes in presentation order qualify, so that what comes before cannot reach past them.
struct MediaEntry {
  int64_t frame = 0;  // the keyframe's index, as a decode from the start numbers it
  int64_t pts = 0;    // its packet's time stamps, in the stream's time base: where a seek lands
  int64_t dts = 0;
};

// The entries of a file's video stream in frame order, from one pass over its packets (nothing
// is decoded). Empty when frames cannot be numbered without decoding from the start: a packet
// without time stamps (its frames are numbered in decoding order), two frames at one time, a
// picture, a file that cannot be read to its end. Throws MediaError as probeMediaFile does.
std::vector<MediaEntry> mediaEntries(const std::string& path, int64_t maxPixels = 0);

// Decodes the best video stream of one file, frame by frame in presentation order.
class MediaReader {
 public:
  // Opens, finds the stream and decodes the first frame (to learn its real pixel format and
  // colour tags). Throws MediaError.
  MediaReader(const std::string& path, const MediaOptions& options);
  // Reads from an open descriptor (standard input, a pipe): head holds the bytes already read
  // from it (to recognise the content), which come first. label names it in messages.
  MediaReader(const std::string& label, int fd, std::vector<uint8_t> head,
              const MediaOptions& options);
  // As the first, entering the video at entry (one of mediaEntries(path), at or before
  // options.select.first) instead of decoding every frame before it. Where the file does not show
  // the entry as it was found (the seek landed elsewhere, a frame after it failed or came out
  // damaged, the selection is by time), it decodes from the start instead, so that frames, their
  // indices and their damage are always those of a decode from the start.
  MediaReader(const std::string& path, const MediaOptions& options, const MediaEntry& entry);
  ~MediaReader();
  MediaReader(const MediaReader&) = delete;
  MediaReader& operator=(const MediaReader&) = delete;

  const MediaInfo& info() const;

  // The next selected frame; false at the end. Throws MediaError when the file cannot be read
  // further (a truncated file: after the frames that could be read).
  bool next(SourceFrame& out);
  // The frames in the stream (failed ones too) once next() has read to its end; -1 before that,
  // or when the selection ended the reading early.
  int64_t framesInStream() const;

  // True while the reader decodes from an entry rather than from the start (for tests).
  bool entered() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
  void reopenFromStart(int64_t index);
};

// What the container says of a file without decoding it (container, codec, picture, frameCount,
// selectedCount, frameRate; the rest of MediaInfo is left empty). Throws MediaError as
// MediaReader does for a file it cannot open.
// maxPixels: as MediaOptions::maxPixels.
MediaInfo probeMediaFile(const std::string& path, const FrameSelection& select,
                         int64_t maxPixels = 0);

// Converts decoded frames to Frame16: exactly, or through the scale filter for the formats the
// exact conversion does not read. One per thread; threads > 1 (0: one per core) lets the filter
// itself work on slices of each frame, for a single picture.
class FrameConverter {
 public:
  explicit FrameConverter(const MediaInfo& info, int threads = 1);  // throws MediaError
  ~FrameConverter();
  FrameConverter(const FrameConverter&) = delete;
  FrameConverter& operator=(const FrameConverter&) = delete;

  // Throws MediaError (with the frame's index) when the filter refuses it.
  Frame16 convert(const SourceFrame& frame);
  // The same into `into`, whose planes keep their memory when the frame's size is theirs.
  void convert(const SourceFrame& frame, Frame16& into);
  // The same strip by strip into `strip`, rows of up to stripRows (even) handed to `done` as they
  // are made (in one strip where the scale filter converts, or the source is RGB), so that the
  // caller can take each while it is in cache.
  void convertInStrips(const SourceFrame& frame, Frame16& strip, int32_t stripRows,
                       const Frame16Rows& done);

  // The converted frame as FFmpeg's filter left it (format info().outputFormat), for tests.
  AVFramePtr convertRaw(const SourceFrame& frame);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The transfer and primaries part of info from their codes (ITU-T H.273, as FFmpeg and a HEIF
// nclx box number them), after info.picture, outputBits and the tagged names are set:
// sourceCurve, curveName or curveRefusal, primaries and their notes.
void describeTransfer(MediaInfo& info, int transferCode, int primariesCode);

// After describeTransfer, for a source whose primaries are untagged: the primaries of the ICC
// profile it carries (icc_profile.h), or one note that the profile is not recognised.
void describeIccProfile(MediaInfo& info, const uint8_t* profile, size_t size);

// Where FFmpeg's own log lines go: by default nowhere (the reader puts the decoder's complaints
// into the message of the failure they explain). level is FFmpeg's (AV_LOG_ERROR 16,
// AV_LOG_WARNING 24, ...); lines above maxLevel are dropped. The sink runs under the log's lock and
// must not call FFmpeg. Installs the callback once; nothing is printed to stdout.
using MediaLogSink = std::function<void(int level, const std::string& line)>;
void setMediaLogSink(MediaLogSink sink, int maxLevel);

// True when the first bytes look like a container or picture FFmpeg can read (not raw YUV).
bool looksLikeMedia(const uint8_t* head, size_t size);

}  // namespace deraw

#endif
