/*
 * Tells whether an input is media or headerless YUV, and turns it into a source of frames that are
 * decoded in order by one reader and converted later by whoever holds them. A caller may probe a
 * path for its frame count first; the open functions then pick the HEIF, FFmpeg or headerless
 * route. Reading yields a pending frame whose closures share the decoded picture and a pool of
 * converters, so conversions may run on several threads, even after the source is gone. Media
 * errors are rethrown with their reason alone, or put into the probe's result, as the file name is
 * added elsewhere.
 */
#include "media_source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "heif_input.h"

namespace deraw {

namespace {

MediaOptions mediaOptions(const FrameRange& range, const MediaSettings& m) {
  MediaOptions o;
  o.range = m.range;
  o.matrix = m.matrix;
  o.inputBits = m.inputBits;
  o.autorotate = m.autorotate;
  o.decoderThreads = m.decoderThreads;
  o.maxPixels = m.maxPixels;
  o.keepDamaged = m.keepDamaged;
  o.stallSeconds = m.stallSeconds;
  o.select.first = range.first;
  // FrameSelection marks an open end with -1, so a range without an end becomes -1 here: "50:"
  // gives first 50 and end -1. The time bounds set below combine with these, and a frame must pass
  // both.
  o.select.end = range.end.value_or(-1);
  o.select.start = m.start;
  o.select.duration = m.duration;
  return o;
}

// Filter graphs for the worker threads: each conversion borrows one (made when none is free), so
// there are as many as frames converted at once.
class ConverterPool {
 public:
  explicit ConverterPool(std::shared_ptr<const MediaInfo> info) : info_(std::move(info)) {}

  // Converts one frame with a borrowed converter; may be called from several threads at once, each
  // with its own target. With the default stripRows and no done, the target receives the whole
  // frame.
  void convert(const SourceFrame& frame, Frame16& into, int32_t stripRows = 0,
               const Frame16Rows& done = nullptr) {
    std::unique_ptr<FrameConverter> c;
    {
      // The lock covers only the taking, and is released before a converter is built or run; held
      // any longer, it would make the conversions wait for each other.
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        c = std::move(free_.back());
        free_.pop_back();
      }
    }
    // A single picture has the filter work on slices of it; a video's frames are converted in
    // parallel instead.
    if (!c) c = std::make_unique<FrameConverter>(*info_, info_->frameCount == 1 ? 0 : 1);
    // What the caller's strips throw is the caller's, passed on as it was thrown.
    struct StripFailed {};
    // The callback's own exception is parked here while StripFailed unwinds the converter. Without
    // this detour a MediaError or bad_alloc thrown by the callback would land in the handlers
    // below and be reported as a failed conversion.
    std::exception_ptr stripFailure;
    // Stays empty when the caller gave no callback, so the converter sees that there is none
    // rather than a wrapper around nothing.
    const Frame16Rows taken =
        !done ? Frame16Rows() : [&](const Frame16& rows, int32_t first, int32_t height) {
          try {
            done(rows, first, height);
          } catch (...) {
            stripFailure = std::current_exception();
            throw StripFailed{};
          }
        };
    try {
      c->convertInStrips(frame, into, stripRows, taken);
    } catch (const StripFailed&) {
      std::rethrow_exception(stripFailure);
    } catch (const MediaError& e) {
      throw std::runtime_error(e.reason());  // the run names the input and the frame
    } catch (const std::bad_alloc&) {
      throw std::runtime_error("out of memory converting it (fewer threads with -j may help)");
    }
    // Reached only after a successful conversion. When one throws, its converter is destroyed on
    // the way out instead of being lent again in whatever state the failure left it.
    std::lock_guard<std::mutex> lock(mu_);
    free_.push_back(std::move(c));
  }

 private:
  std::shared_ptr<const MediaInfo> info_;
  // Guards free_ alone; info_ is const and is read without it.
  std::mutex mu_;
  // Idle converters, the last returned being lent first. The list is never trimmed, so it can grow
  // to the largest number of conversions that ran at once.
  std::vector<std::unique_ptr<FrameConverter>> free_;
};

// The flags that pick frames ("--frames 50:", "--start 5 --duration 1"); empty when all are taken.
std::string selectionFlags(const FrameRange& range, const MediaSettings& m) {
  std::string text;
  auto add = [&text](const std::string& flag) { text += (text.empty() ? "" : " ") + flag; };
  char number[32];
  // A flag appears only if it narrows the selection: a start of 0 and a negative duration mean no
  // bound, while a duration of 0 is a bound and is named. The text must stay empty when nothing
  // was picked, since read() takes any text as a reason to fail when no frame comes.
  if (!range.selectsAll()) add("--frames " + range.text());
  if (m.start > 0) {
    std::snprintf(number, sizeof number, "%g", m.start);
    add(std::string("--start ") + number);
  }
  if (m.duration >= 0) {
    std::snprintf(number, sizeof number, "%g", m.duration);
    add(std::string("--duration ") + number);
  }
  return text;
}

// Hands out a reader's frames as pending conversions. The reader is used by read() alone, while
// info_ and pool_ are shared with the frames handed out and live as long as the last of them.
class MediaFrames final : public FrameSource {
 public:
  // selection: the flags that picked the frames, when picking none is an error; empty: the
  // source just ends.
  MediaFrames(std::unique_ptr<MediaReader> reader, int fd, bool owned, std::string selection)
      : reader_(std::move(reader)), fd_(fd), owned_(owned), selection_(std::move(selection)) {
    // A copy of its own, so that frames still waiting for conversion do not depend on the reader's
    // life.
    info_ = std::make_shared<const MediaInfo>(reader_->info());
    pool_ = std::make_shared<ConverterPool>(info_);
  }
  ~MediaFrames() override {
    // The reader goes first because it may still be using the descriptor; closing that earlier
    // would leave it with a number the system can give to another file. Sources opened by path
    // hold -1 and close nothing here.
    reader_.reset();
    if (owned_ && fd_ >= 0) ::close(fd_);
  }

  std::optional<int64_t> framesKnown() const override {
    if (info_->selectedCount < 0) return std::nullopt;
    return info_->selectedCount;
  }

  std::vector<std::string> notes() const override { return info_->notes; }

  // Returns the next frame, or nullopt at the end. A frame that could not be decoded is still
  // returned, and fails only when converted, so that reading goes on to the frames after it; a
  // failure of the file as a whole throws at once.
  std::optional<PendingFrame> read() override {
    auto frame = std::make_shared<SourceFrame>();
    try {
      if (!reader_->next(*frame)) {
        // As for a headerless stream: a selection that picks no frame is a mistake, not a success.
        // Frames the container lists but never gave: the input is not what it says.
        const int64_t listed = info_->selectedCount;
        // read_ counts failed frames too, so only frames that never arrived count as lacking. With
        // 10 listed and claimed and 7 read, the message is "the container lists 10 frames to read
        // but gave 7 (damaged or cut short?)". An unknown count is -1 and skips the check.
        if (listed >= 0 && read_ < listed)
          throw std::runtime_error("the container lists " + std::to_string(info_->claimedCount) +
                                   (info_->claimedCount == 1 ? " frame" : " frames") +
                                   (listed < info_->claimedCount ? "" : " to read") + " but gave " +
                                   std::to_string(read_) + " (damaged or cut short?)");
        if (!delivered_ && !selection_.empty()) {
          // The total is -1 when the selection ended the reading early, and is then left out. A
          // stream of 20 frames read to its end under "--frames 50:" gives "holds 20 frames;
          // --frames 50: selects none".
          const int64_t n = reader_->framesInStream();
          throw std::runtime_error(
              (n < 0 ? std::string()
                     : "holds " + std::to_string(n) + (n == 1 ? " frame; " : " frames; ")) +
              selection_ + " selects none");
        }
        return std::nullopt;
      }
    } catch (const MediaError& e) {
      throw std::runtime_error(e.reason());
    } catch (const std::bad_alloc&) {
      throw std::runtime_error("out of memory while decoding");
    }
    delivered_ = true;
    ++read_;
    PendingFrame p;
    p.index = frame->index;
    p.media = std::make_shared<const MediaOrigin>(MediaOrigin{frame->time, info_, frame->damage});
    if (!frame->error.empty()) {
      const std::string why = frame->error;
      // The text is copied into the closures, so they need neither the frame nor the pool. Both
      // ways of converting must throw, as the caller may use either.
      p.toFrame16 = [why](Frame16&) { throw std::runtime_error(why); };
      p.toFrame16Rows = [why](Frame16&, int32_t, const Frame16Rows&) {
        throw std::runtime_error(why);
      };
    } else {
      // Copied to a local so that the closures capture the shared pointer and not this object,
      // which may be destroyed before they run.
      std::shared_ptr<ConverterPool> pool = pool_;
      p.toFrame16 = [pool, frame](Frame16& into) { pool->convert(*frame, into); };
      p.toFrame16Rows = [pool, frame](Frame16& strip, int32_t rows, const Frame16Rows& done) {
        pool->convert(*frame, strip, rows, done);
      };
    }
    return p;
  }

 private:
  std::unique_ptr<MediaReader> reader_;
  int fd_;
  bool owned_;
  std::shared_ptr<const MediaInfo> info_;
  std::shared_ptr<ConverterPool> pool_;
  std::string selection_;
  bool delivered_ = false;
  int64_t read_ = 0;  // results read (frames and failures)
};

// The first bytes of a stream, to recognise it. A writer may never send them: the wait is
// polled, so that a cancel or a stall ends it, as the media reader's own reads do.
std::vector<uint8_t> readHead(int fd, double stallSeconds) {
  std::vector<uint8_t> head(kRecogniseBytes);
  size_t got = 0;
  // Restarted by each read that brings bytes, so the limit applies to a silence and not to the
  // whole wait: a slow writer that keeps sending never trips it.
  auto lastByte = std::chrono::steady_clock::now();
  while (got < head.size()) {
    if (mediaReadsCancelled()) throw std::runtime_error("reading was interrupted");
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - lastByte;
    if (stallSeconds > 0 && waited.count() > stallSeconds) {
      char text[128];
      std::snprintf(text, sizeof text,
                    "no data came for %g s: the input stalled (a writer that stopped, a hung "
                    "network share)",
                    stallSeconds);
      throw std::runtime_error(text);
    }
    pollfd p{fd, POLLIN, 0};
    // Wakes at least every 100 ms so that the cancel flag and the stall limit are looked at again
    // even when nothing arrives.
    const int ready = ::poll(&p, 1, 100);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      lastByte = std::chrono::steady_clock::now();
    } else if (n == 0) {
      // The stream ended before the buffer was full; what came is kept, and the head is cut to
      // that length below.
      break;
    } else if (errno != EINTR && errno != EAGAIN) {
      throw systemRefusal("cannot read", errno);
    }
  }
  head.resize(got);
  return head;
}

// Decoder threads, stall limit and keepDamaged have no counterpart set here, and the time window
// is passed to openHeif separately.
HeifSettings heifSettings(const MediaSettings& m) {
  HeifSettings h;
  h.range = m.range;
  h.matrix = m.matrix;
  h.inputBits = m.inputBits;
  h.autorotate = m.autorotate;
  h.maxPixels = m.maxPixels;
  return h;
}

std::string seconds(double t) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", t);
  return text;
}

}  // namespace

// Returns up to kRecogniseBytes from the start of a regular file, fewer if the file is shorter.
// Anything else, or a file that cannot be opened, gives an empty result rather than an error.
std::vector<uint8_t> regularFileHead(const std::string& path) {
  std::vector<uint8_t> head;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return head;
  // Not blocking, and looked at again once open: a FIFO put in the file's place meanwhile would
  // keep the open waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return head;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return head;
  }
  head.resize(kRecogniseBytes);
  size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      // A read error other than an interruption ends the loop like the end of the file, keeping
      // the bytes read so far.
      break;
    }
  }
  ::close(fd);
  head.resize(got);
  return head;
}

// Decides without consuming a stream: standard input, FIFOs and devices give Auto, because bytes
// read from them here would be lost to the later open. Missing paths and directories give Yuv,
// which leaves the error to whoever opens them.
InputKind recogniseInput(const std::string& path) {
  if (path == "-") return InputKind::Auto;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return InputKind::Yuv;
  if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? InputKind::Yuv : InputKind::Auto;
  const std::vector<uint8_t> head = regularFileHead(path);
  return looksLikeHeif(head.data(), head.size()) || looksLikeMedia(head.data(), head.size())
             ? InputKind::Media
             : InputKind::Yuv;
}

InputProbe probeMedia(const std::string& path, const FrameRange& range, const MediaSettings& m) {
  InputProbe p;
  p.identity = existingIdentity(path);
  try {
    // HEIF stills go to libheif: FFmpeg's libraries read them partly or not at all.
    const MediaInfo info = heifFile(path)
                               ? probeHeifFile(path, mediaOptions(range, m).select, heifSettings(m))
                               : probeMediaFile(path, mediaOptions(range, m).select, m.maxPixels);
    if (info.selectedCount >= 0) p.frames = info.selectedCount;
    // The selection is known to be empty, so the probe reports an error besides the count of 0. An
    // unknown count leaves frames unset and passes.
    if (p.frames == std::optional<int64_t>(0))
      p.error = "holds " + std::to_string(info.frameCount) + " frame" +
                (info.frameCount == 1 ? "" : "s") + "; --frames " + range.text() + " selects none";
  } catch (const MediaError& e) {
    p.error = e.reason();
  }
  // Frames picked by time have indices known only once they are decoded.
  p.indicesKnown = !m.timeWindow();
  return p;
}

std::unique_ptr<FrameSource> openMedia(const std::string& path, const FrameRange& range,
                                       const MediaSettings& m, bool noFrameIsError) {
  // Outside the try block, so what the HEIF route throws passes through as it was thrown.
  if (heifFile(path))
    return openHeif(path, range, heifSettings(m), m.start, m.duration, noFrameIsError);
  try {
    return std::make_unique<MediaFrames>(
        std::make_unique<MediaReader>(path, mediaOptions(range, m)), -1, false,
        noFrameIsError ? selectionFlags(range, m) : std::string());
  } catch (const MediaError& e) {
    throw std::runtime_error(e.reason());
  } catch (const std::bad_alloc&) {
    throw std::runtime_error("out of memory while opening it");
  }
}

// Enters a video at one of its entries. The empty selection text means that a part holding no
// frame simply ends, though frames the container lists and never gives are still an error in
// read().
std::unique_ptr<FrameSource> openMediaAt(const std::string& path, const FrameRange& range,
                                         const MediaSettings& m, const MediaEntry& entry) {
  try {
    return std::make_unique<MediaFrames>(
        std::make_unique<MediaReader>(path, mediaOptions(range, m), entry), -1, false,
        std::string());
  } catch (const MediaError& e) {
    throw std::runtime_error(e.reason());
  } catch (const std::bad_alloc&) {
    throw std::runtime_error("out of memory while opening it");
  }
}

// Opens a stream whose kind is known only from its first bytes. Those cannot be read twice from a
// pipe, so the head is passed on with the descriptor to whichever reader takes over. Ownership
// goes along with it, and the refusals below close a descriptor opened here but leave standard
// input open.
std::unique_ptr<FrameSource> openRecognisedStream(const std::string& path,
                                                  const std::optional<FrameGeometry>& yuv,
                                                  const FrameRange& range, const MediaSettings& m,
                                                  bool noFrameIsError) {
  const bool owned = path != "-";
  const int fd = owned ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : STDIN_FILENO;
  if (fd < 0) throw systemRefusal("cannot open", errno);
  std::vector<uint8_t> head;
  try {
    head = readHead(fd, m.stallSeconds);
  } catch (const std::runtime_error&) {
    if (owned) ::close(fd);
    throw;
  }
  if (looksLikeHeif(head.data(), head.size())) {
    if (owned) ::close(fd);
    throw std::runtime_error(
        "is a HEIF picture (HEIC, AVIF), which is read from a file, not a stream: save it to a "
        "file and give that");
  }
  if (looksLikeMedia(head.data(), head.size())) {
    const std::string display = path == "-" ? "standard input" : path;
    try {
      auto reader =
          std::make_unique<MediaReader>(display, fd, std::move(head), mediaOptions(range, m));
      return std::make_unique<MediaFrames>(
          std::move(reader), fd, owned, noFrameIsError ? selectionFlags(range, m) : std::string());
    } catch (const MediaError& e) {
      if (owned) ::close(fd);
      throw std::runtime_error(e.reason());
    }
  }
  // Headerless frames need a geometry and cannot be picked by time. With a geometry given, the
  // time window must be what brought us here, and that decides which message is thrown.
  if (!yuv || m.timeWindow()) {
    if (owned) ::close(fd);
    throw std::runtime_error(yuv ? kYuvHasNoTimes : kNotMediaNeedsSize);
  }
  return openYuvStream(fd, owned, std::move(head), *yuv, range);
}

// One line on a frame's origin, such as "frame 12 (0.480 s) of a.mp4: hevc yuv420p10le, limited
// range (assumed), bt709 matrix, turned 90 degrees, converted by ...". An unknown time is left
// out, and so are range and matrix for RGB or grey sources, to which they do not apply.
std::string mediaOriginText(const MediaOrigin& origin, int64_t index) {
  const MediaInfo& i = *origin.info;
  std::string text = "frame " + std::to_string(index);
  if (origin.time >= 0) text += " (" + seconds(origin.time) + ")";
  text += " of " + i.path + ": " + i.codec + " " + i.pixelFormat;
  if (!i.rgb)
    text += std::string(", ") + sourceRangeName(i.range) + " range" +
            (i.rangeAssumed ? " (assumed)" : "") + ", " + sourceMatrixName(i.matrix) + " matrix" +
            (i.matrixAssumed ? " (assumed)" : "");
  if (i.rotation) text += ", turned " + std::to_string(i.rotation) + " degrees";
  text += ", converted by " + i.conversion();
  if (!origin.damage.empty()) text += "; DAMAGED, kept as asked: " + origin.damage;
  return text;
}

// The recording time plus the frame's offset, cut to whole seconds: a creation time of 1000 and a
// frame at 2.9 s give 1002. If either is unknown (negative), the file's own time is used.
std::time_t mediaFrameTime(const MediaOrigin& origin, std::time_t fileTime) {
  if (origin.info->creationTime >= 0 && origin.time >= 0)
    return static_cast<std::time_t>(origin.info->creationTime + static_cast<int64_t>(origin.time));
  return fileTime;
}

}  // namespace deraw
