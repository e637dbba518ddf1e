#include "media_input.h"
#include "colour/transfer_curve.h"
#include "icc_profile.h"
#include "media_colour.h"
#include "movie_tables.h"
#include "pemodeRaw_rules.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/display.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace deraw {

namespace {

std::string avError(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

struct LogLine {
  const void* context;  // the FFmpeg object that logged it
  std::string text;
};

// FFmpeg's log: lines at error level are kept for the reader to attach to the failure they
// explain; every line up to the sink's level goes to the sink. Nothing reaches stdout.
struct LogState {
  std::mutex mu;
  MediaLogSink sink;
  std::atomic<int> maxLevel{AV_LOG_QUIET};
  std::string partial;
  std::vector<LogLine> errors;              // the latest error lines, oldest first
  std::vector<const void*> externalTracks;  // demuxers that skipped a track held in another file
};

LogState& logState() {
  static LogState* s = new LogState;  // never destroyed: FFmpeg's threads may log at exit
  return *s;
}

// The movie demuxer says so only in its log: with references not followed (enable_drefs off) a
// track held in another file is left without data, and the file would read as one without frames.
constexpr char kExternalTrack[] = "Skipped opening external track";

// The longest line kept of FFmpeg's log: far beyond any real message, small beside a frame.
constexpr size_t kLongestLogLine = 64 * 1024;

void logCallback(void* avcl, int level, const char* fmt, va_list vl) {
  LogState& s = logState();
  if (fmt && std::strncmp(fmt, kExternalTrack, sizeof kExternalTrack - 1) == 0) {
    std::lock_guard<std::mutex> lock(s.mu);
    s.externalTracks.push_back(avcl);
  }
  if (level > AV_LOG_ERROR && level > s.maxLevel.load(std::memory_order_relaxed)) return;
  // A line of any length is kept whole (a hostile file's names and tags can be long), up to a
  // bound that keeps one message from filling memory; a message cut at the bound ends its line.
  std::string text(1024, '\0');
  va_list again;
  va_copy(again, vl);
  int n = std::vsnprintf(text.data(), text.size(), fmt, vl);
  const bool cut = n > static_cast<int>(kLongestLogLine);
  if (n >= static_cast<int>(text.size())) {
    text.resize(std::min<size_t>(static_cast<size_t>(n), kLongestLogLine) + 1);
    n = std::vsnprintf(text.data(), text.size(), fmt, again);
  }
  va_end(again);
  if (n < 0) return;
  text.resize(std::min(static_cast<size_t>(n), text.size() - 1));
  const bool ends = cut || (!text.empty() && text.back() == '\n');
  if (!text.empty() && text.back() == '\n') text.pop_back();
  const AVClass* avc = avcl ? *static_cast<const AVClass* const*>(avcl) : nullptr;
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.partial.empty() && avc && avc->item_name) {
    const char* name = avc->item_name(avcl);
    if (name && std::strcmp(name, "NULL") != 0) s.partial = std::string(name) + ": ";
  }
  if (s.partial.size() < kLongestLogLine)
    s.partial.append(text, 0, std::min(text.size(), kLongestLogLine - s.partial.size()));
  if (!ends) return;  // the rest of the line follows
  std::string line;
  line.swap(s.partial);
  // One reason, one line: a message of several lines is joined, and no control character of a
  // hostile file's text reaches the terminal.
  for (size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == '\n') {
      line.replace(i, 1, "; ");
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      line[i] = ' ';
    }
  }
  const bool repeated = std::any_of(s.errors.begin(), s.errors.end(),
                                    [&](const LogLine& l) { return l.text == line; });
  if (level <= AV_LOG_ERROR && !repeated) {
    s.errors.push_back({avcl, line});
    if (s.errors.size() > 16) s.errors.erase(s.errors.begin());
  }
  if (s.sink && level <= s.maxLevel.load(std::memory_order_relaxed)) s.sink(level, line);
}

void installLogCallback() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(logCallback); });
}

// The error lines logged since the last call.
std::vector<LogLine> takeLoggedErrors() {
  LogState& s = logState();
  std::lock_guard<std::mutex> lock(s.mu);
  std::vector<LogLine> out;
  out.swap(s.errors);
  return out;
}

std::string joined(const std::vector<LogLine>& lines) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "; ") + l.text;
  return out;
}

std::string loggedErrors() { return joined(takeLoggedErrors()); }

// Whether the demuxer of fmt skipped a track held in another file (and forgets it).
bool skippedExternalTrack(const AVFormatContext* fmt) {
  LogState& s = logState();
  std::lock_guard<std::mutex> lock(s.mu);
  const auto it = std::remove(s.externalTracks.begin(), s.externalTracks.end(), fmt);
  const bool found = it != s.externalTracks.end();
  s.externalTracks.erase(it, s.externalTracks.end());
  return found;
}

std::string withDetail(const std::string& reason, const std::string& detail) {
  return detail.empty() ? reason : reason + " (" + detail + ")";
}

const char* tagName(const char* name) { return name ? name : "unknown"; }

// The 4:2:0 format whose samples carry the given bits, as the scale filter writes them.
AVPixelFormat outputPixelFormat(int32_t bits) {
  switch (bits) {
    case 8: return AV_PIX_FMT_NV12;
    case 9: return AV_PIX_FMT_YUV420P9LE;
    case 10: return AV_PIX_FMT_P010LE;
    case 12: return AV_PIX_FMT_YUV420P12LE;
    case 14: return AV_PIX_FMT_YUV420P14LE;
    case 16: return AV_PIX_FMT_P016LE;
    default: return AV_PIX_FMT_NONE;
  }
}

// The smallest supported depth holding every bit of a component of the given depth.
int32_t bitsForDepth(int depth) {
  for (int32_t b : {8, 9, 10, 12, 14, 16})
    if (depth <= b) return b;
  return 16;
}

std::optional<SourceMatrix> matrixFromTag(AVColorSpace cs) {
  switch (cs) {
    case AVCOL_SPC_BT709: return SourceMatrix::Bt709;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M: return SourceMatrix::Bt601;
    case AVCOL_SPC_FCC: return SourceMatrix::Fcc;
    case AVCOL_SPC_SMPTE240M: return SourceMatrix::Smpte240m;
    case AVCOL_SPC_BT2020_NCL: return SourceMatrix::Bt2020;
    default: return std::nullopt;
  }
}

void freeFrame(AVFrame* f) { av_frame_free(&f); }

std::atomic<bool> g_cancelled{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from signal handlers");

const char* const kInterrupted = "reading was interrupted";

}  // namespace

void cancelMediaReads() { g_cancelled.store(true, std::memory_order_relaxed); }
void resetMediaCancel() { g_cancelled.store(false, std::memory_order_relaxed); }
bool mediaReadsCancelled() { return g_cancelled.load(std::memory_order_relaxed); }

void AVFrameDeleter::operator()(AVFrame* f) const { freeFrame(f); }

std::optional<SourceRange> parseSourceRange(const std::string& name) {
  if (name == "limited" || name == "tv" || name == "mpeg") return SourceRange::Limited;
  if (name == "full" || name == "pc" || name == "jpeg") return SourceRange::Full;
  return std::nullopt;
}

std::optional<SourceMatrix> parseSourceMatrix(const std::string& name) {
  if (name == "bt601" || name == "bt470bg" || name == "smpte170m") return SourceMatrix::Bt601;
  if (name == "bt709") return SourceMatrix::Bt709;
  if (name == "fcc") return SourceMatrix::Fcc;
  if (name == "smpte240m") return SourceMatrix::Smpte240m;
  if (name == "bt2020" || name == "bt2020nc") return SourceMatrix::Bt2020;
  return std::nullopt;
}

const char* sourceRangeName(SourceRange r) {
  switch (r) {
    case SourceRange::Limited: return "limited";
    case SourceRange::Full: return "full";
    case SourceRange::Auto: break;
  }
  return "auto";
}

const char* sourceMatrixName(SourceMatrix m) {
  switch (m) {
    case SourceMatrix::Bt601: return "bt601";
    case SourceMatrix::Bt709: return "bt709";
    case SourceMatrix::Fcc: return "fcc";
    case SourceMatrix::Smpte240m: return "smpte240m";
    case SourceMatrix::Bt2020: return "bt2020";
    case SourceMatrix::Auto: break;
  }
  return "auto";
}

bool mediaBitsSupported(int32_t bits) { return outputPixelFormat(bits) != AV_PIX_FMT_NONE; }

bool MediaInfo::exact() const { return exactColourReads(av_get_pix_fmt(pixelFormat.c_str())); }

std::string MediaInfo::conversion() const {
  if (!exact()) return filter();
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(av_get_pix_fmt(pixelFormat.c_str()));
  const bool grey = rgb && d && !(d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL));
  std::string text = "exact ";
  if (!rgb)
    text += std::string(sourceMatrixName(matrix)) + " " + sourceRangeName(range);
  else if (grey)
    text += std::string("grey ") + sourceRangeName(range);
  else
    text += "rgb";
  text += " to bt601 full, " + std::to_string(outputBits) + "-bit";
  if (!grey) text += ", chroma " + chromaLocation;
  if (!orientation.empty()) text += ", upright by " + orientation;
  return text;
}

std::string MediaInfo::filter() const {
  return std::string("scale=in_range=") + sourceRangeName(range) +
         ":in_color_matrix=" + sourceMatrixName(matrix) +
         ":out_color_matrix=bt601:out_range=full,format=" + outputFormat;
}

void setMediaLogSink(MediaLogSink sink, int maxLevel) {
  installLogCallback();
  LogState& s = logState();
  std::lock_guard<std::mutex> lock(s.mu);
  s.sink = std::move(sink);
  s.maxLevel.store(maxLevel);
}

bool looksLikeMedia(const uint8_t* head, size_t size) {
  installLogCallback();
  std::vector<uint8_t> buf(head, head + size);
  buf.resize(size + AVPROBE_PADDING_SIZE, 0);  // the probes read past the data
  AVProbeData pd{};
  // By content alone: given the name, the picture demuxer's guess from the extension (a score of
  // exactly AVPROBE_SCORE_EXTENSION) would outrank the JPEG probe's look at the bytes.
  pd.filename = "";
  pd.buf = buf.data();
  pd.buf_size = static_cast<int>(size);
  int score = 0;
  const AVInputFormat* f = av_probe_input_format3(&pd, 1, &score);
  // Raw YUV makes a few probes guess weakly; a real container or picture scores high. The JPEG
  // probe scores high only once it has seen the end-of-image marker, which the head of a larger
  // picture does not hold; a marker sequence that reaches the start of a scan is no accident.
  if (!f) return false;
  if (score > AVPROBE_SCORE_EXTENSION) return true;
  return std::strcmp(f->name, "jpeg_pipe") == 0 && score >= AVPROBE_SCORE_EXTENSION / 2;
}

// ---------------------------------------------------------------------------------------------
// Reader

namespace {

// The demuxers deraw reads: containers and pictures that hold their frames themselves. Anything
// else is refused before it is opened, above all the demuxers that read other files or URLs
// named inside the input (playlists, manifests, concat lists). Audio formats are here so that
// they say they have no video. FFmpeg checks the list again as its format_whitelist.
const char* const kReadableFormats =
    "mov,matroska,avi,mpegts,mpeg,mpegvideo,flv,nut,ivf,obu,av1,h264,hevc,m4v,mjpeg,asf,mxf,ogg,"
    "yuv4mpegpipe,gif,apng,image2,png_pipe,jpeg_pipe,jpegls_pipe,tiff_pipe,bmp_pipe,webp_pipe,"
    "dpx_pipe,exr_pipe,j2k_pipe,pam_pipe,pbm_pipe,pgm_pipe,ppm_pipe,pgmyuv_pipe,pfm_pipe,phm_pipe,"
    "qoi_pipe,sgi_pipe,sunrast_pipe,psd_pipe,dds_pipe,hdr_pipe,xwd_pipe,xpm_pipe,jpegxl_pipe,"
    "pcx_pipe,wav,w64,mp3,flac,aac,aiff";

// What a user calls the files whose demuxer opens the files they name.
const char* referringKind(const char* demuxer) {
  struct Kind {
    const char* demuxer;
    const char* kind;
  };
  static const Kind kinds[] = {{"hls", "a playlist"},
                               {"dash", "a manifest"},
                               {"concat", "a concat list"},
                               {"imf", "a composition playlist"}};
  for (const Kind& k : kinds)
    if (av_match_list(demuxer, k.demuxer, ',') > 0) return k.kind;
  return nullptr;
}

// The limit given to the reader's decoder for a limit of maxPixels. FFmpeg's decoders check the
// picture's rows padded to their alignment (up to 63 pixels more), so maxPixels itself would
// refuse a picture of exactly that many pixels: the padding of any picture no taller than 8 times
// its width is allowed for, and every decoded picture is checked on its own size against
// maxPixels.
int64_t decoderPixelLimit(int64_t maxPixels) {
  const int64_t tallest =
      static_cast<int64_t>(std::ceil(std::sqrt(8.0 * static_cast<double>(maxPixels))));
  return maxPixels > INT64_MAX / 2 ? INT64_MAX : maxPixels + 63 * tallest;
}

// The file and its demuxer, up to the video stream: what can be known without decoding.
struct InputFile {
  std::string path;  // as messages name it
  std::string url;   // what FFmpeg opens: "file:" and the path; empty for a descriptor
  AVFormatContext* fmt = nullptr;
  int stream = -1;
  AVRational timeBase{0, 1};
  int64_t startPts = AV_NOPTS_VALUE;  // the file's start, in the stream's time base
  bool refusedOpen = false;           // the demuxer asked for another file or URL

  // Every wait inside FFmpeg asks interrupted() now and then: a cancel, or no new byte for
  // stallSeconds, ends it.
  enum class Interruption { None, Cancelled, Stalled };
  Interruption interruption = Interruption::None;
  double stallSeconds = kMediaStallSeconds;
  std::chrono::steady_clock::time_point lastProgress = std::chrono::steady_clock::now();
  int64_t lastBytes = -1;
  int64_t maxPixels = pemo_rules::kLargestFramePixels;

  // Reading from a descriptor (a pipe): the bytes already taken from it come first.
  int fd = -1;
  int64_t fdStart = -1;  // where the stream began, when the descriptor is a regular file
  std::vector<uint8_t> head;
  size_t headUsed = 0;
  AVIOContext* io = nullptr;  // the input's bytes: ours for a descriptor, avio_open2's for a file

  InputFile() = default;
  InputFile(const InputFile&) = delete;  // FFmpeg holds a pointer to it
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() {
    avformat_close_input(&fmt);
    if (io && fd >= 0) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    } else if (io) {
      avio_closep(&io);
    }
  }

  MediaError error(const std::string& reason) const { return MediaError(path, reason); }
  // Opens the container and finds the video stream; fills in what the container says of it
  // (container, codec, picture, frameCount, selectedCount, frameRate, creationTime).
  const AVCodec* open(MediaInfo& info, const FrameSelection& sel);
  double timeOfPts(int64_t pts, bool picture) const {
    if (pts == AV_NOPTS_VALUE) return picture ? 0.0 : -1.0;
    if (startPts != AV_NOPTS_VALUE) pts -= startPts;
    return static_cast<double>(pts) * av_q2d(timeBase);
  }
  bool interrupted();
  void madeProgress() { lastProgress = std::chrono::steady_clock::now(); }
  // The reason a read ended, when it was interrupted; else nothing.
  void throwIfInterrupted() const {
    if (interruption == Interruption::Cancelled) throw error(kInterrupted);
    if (interruption == Interruption::Stalled) {
      char text[128];
      std::snprintf(text, sizeof text,
                    "no data came for %g s: the input stalled (a writer that stopped, a hung "
                    "network share)",
                    stallSeconds);
      throw error(text);
    }
  }
  static int interruptCallback(void* opaque) {
    return static_cast<InputFile*>(opaque)->interrupted() ? 1 : 0;
  }
  static int readFd(void* opaque, uint8_t* buf, int size);
  static int openNested(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                        AVDictionary** options);
};

bool InputFile::interrupted() {
  if (interruption != Interruption::None) return true;
  if (mediaReadsCancelled()) {
    interruption = Interruption::Cancelled;
    return true;
  }
  const int64_t bytes = io ? io->bytes_read : 0;
  if (bytes != lastBytes) {
    lastBytes = bytes;
    madeProgress();
    return false;
  }
  const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - lastProgress;
  if (stallSeconds > 0 && waited.count() > stallSeconds) {
    interruption = Interruption::Stalled;
    return true;
  }
  return false;
}

int InputFile::readFd(void* opaque, uint8_t* buf, int size) {
  InputFile& s = *static_cast<InputFile*>(opaque);
  if (s.headUsed < s.head.size()) {
    const size_t n = std::min(s.head.size() - s.headUsed, static_cast<size_t>(size));
    std::memcpy(buf, s.head.data() + s.headUsed, n);
    s.headUsed += n;
    return static_cast<int>(n);
  }
  // A pipe may wait for ever: it is polled, so that a cancel or a stall ends the wait.
  for (;;) {
    if (s.interrupted()) return AVERROR_EXIT;
    pollfd p{s.fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    const ssize_t n = ::read(s.fd, buf, static_cast<size_t>(size));
    if (n > 0) {
      s.madeProgress();
      return static_cast<int>(n);
    }
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR && errno != EAGAIN) return AVERROR(errno);
  }
}

// Every open a demuxer makes goes through here: the input itself may be opened again (a picture
// demuxer reopens its one file), anything else is refused.
int InputFile::openNested(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                          AVDictionary** options) {
  InputFile& f = *static_cast<InputFile*>(s->opaque);
  if (f.url.empty() || !url || f.url != url || (flags & AVIO_FLAG_WRITE)) {
    f.refusedOpen = true;
    return AVERROR(EPERM);
  }
  AVDictionary* opts = nullptr;
  if (options) av_dict_copy(&opts, *options, 0);
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  const int r = avio_open2(pb, url, flags, &s->interrupt_callback, &opts);
  av_dict_free(&opts);
  return r;
}

const AVCodec* InputFile::open(MediaInfo& info, const FrameSelection& sel) {
  const AVCodec* codec = nullptr;
  fmt = avformat_alloc_context();
  if (!fmt) throw error("out of memory");
  fmt->opaque = this;
  fmt->io_open = &InputFile::openNested;
  fmt->interrupt_callback = {&InputFile::interruptCallback, this};
  AVDictionary* opts = nullptr;
  // The name is a file, never a URL or another protocol; a name with '%' in it is that one
  // file, not a numbered sequence; a movie's references to other files are not followed.
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  av_dict_set(&opts, "format_whitelist", kReadableFormats, 0);
  av_dict_set(&opts, "pattern_type", "none", 0);
  av_dict_set(&opts, "enable_drefs", "0", 0);
  int r = 0;
  if (fd >= 0) {
    constexpr int kBufferSize = 1 << 16;
    auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
    if (buffer)
      io = avio_alloc_context(buffer, kBufferSize, 0, this, &InputFile::readFd, nullptr, nullptr);
    if (!io) {
      av_free(buffer);
      av_dict_free(&opts);
      throw error("out of memory");
    }
    io->seekable = 0;
  } else {
    url = "file:" + path;
    AVDictionary* ioOpts = nullptr;
    av_dict_set(&ioOpts, "protocol_whitelist", "file", 0);
    r = avio_open2(&io, url.c_str(), AVIO_FLAG_READ, &fmt->interrupt_callback, &ioOpts);
    av_dict_free(&ioOpts);
    if (r < 0) {
      av_dict_free(&opts);
      throwIfInterrupted();
      throw error(withDetail("cannot be opened: " + avError(r), loggedErrors()));
    }
  }
  fmt->pb = io;
  fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  // The demuxer is chosen here, as avformat_open_input would choose it, so that one outside the
  // list is refused before it reads anything.
  const AVInputFormat* chosen = nullptr;
  r = av_probe_input_buffer2(io, &chosen, url.c_str(), fmt, 0, 0);
  if (r < 0) throwIfInterrupted();
  if (r >= 0 && chosen && av_match_list(chosen->name, kReadableFormats, ',') <= 0) {
    av_dict_free(&opts);
    loggedErrors();
    if (const char* kind = referringKind(chosen->name))
      throw error(std::string(kind) + " names other files; deraw reads only the files it is given");
    throw error(std::string("is in a format deraw does not read (FFmpeg's ") + chosen->name +
                "): it reads videos and pictures that hold their frames themselves");
  }
  // The movie demuxer builds its index from the counts the sample tables declare while the file
  // is opened: a file whose tables declare more than it can hold is refused before that.
  if (r >= 0 && chosen && std::strstr(chosen->name, "mov")) {
    std::string problem;
    struct stat st {};
    if (fd < 0) {
      const int tables = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (tables >= 0 && ::fstat(tables, &st) == 0 && S_ISREG(st.st_mode))
        problem = movieTablesProblem(tables, st.st_size);
      if (tables >= 0) ::close(tables);
    } else if (fdStart >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
               st.st_size > fdStart) {
      // Standard input redirected from a file: the movie is the file from where it began. (A
      // pipe's tables cannot be judged: how much it will hold is not known.)
      problem = movieTablesProblem(fd, st.st_size - fdStart, fdStart);
    }
    if (!problem.empty()) {
      av_dict_free(&opts);
      loggedErrors();
      throw error(problem);
    }
  }
  const AVFormatContext* opening = fmt;  // avformat_open_input frees it when it fails
  if (r >= 0) r = avformat_open_input(&fmt, url.c_str(), chosen, &opts);
  av_dict_free(&opts);
  const bool external = skippedExternalTrack(opening);
  if (r < 0) {
    throwIfInterrupted();
    if (refusedOpen) throw error("refers to another file; deraw reads only the files it is given");
    if (r == AVERROR_INVALIDDATA)
      throw error(
          withDetail("not a video or picture that FFmpeg's libraries can read", loggedErrors()));
    throw error(withDetail("cannot be opened: " + avError(r), loggedErrors()));
  }
  if (external) {
    loggedErrors();
    throw error("a data reference names other files; deraw reads only the files it is given");
  }
  info.container = fmt->iformat->name;
  // The sizes the container states: a decoder opened for the streams' parameters drops a size
  // beyond the limit, which would leave a raw picture's stream with no size to refuse.
  std::vector<std::pair<int, int>> stated(fmt->nb_streams);
  for (unsigned i = 0; i < fmt->nb_streams; ++i)
    stated[i] = {fmt->streams[i]->codecpar->width, fmt->streams[i]->codecpar->height};
  // The decoders run to learn the streams' parameters refuse pictures beyond the limit too (a
  // picture at the limit whose padded rows exceed it is left to the reader's decoder).
  std::vector<AVDictionary*> streamOpts(fmt->nb_streams, nullptr);
  for (AVDictionary*& d : streamOpts) av_dict_set_int(&d, "max_pixels", maxPixels, 0);
  r = avformat_find_stream_info(fmt, streamOpts.data());
  for (AVDictionary*& d : streamOpts) av_dict_free(&d);
  if (r < 0) throwIfInterrupted();
  if (r < 0) throw error(withDetail("cannot be read: " + avError(r), loggedErrors()));

  r = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (r == AVERROR_STREAM_NOT_FOUND) throw error("has no video stream");
  if (r == AVERROR_DECODER_NOT_FOUND) {
    int any = -1;
    for (unsigned i = 0; i < fmt->nb_streams && any < 0; ++i)
      if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) any = static_cast<int>(i);
    const char* name = any >= 0 ? avcodec_get_name(fmt->streams[any]->codecpar->codec_id) : "?";
    throw error(std::string("no decoder for its video codec ") + name + " in this FFmpeg");
  }
  if (r < 0) throw error("has no usable video stream: " + avError(r));
  stream = r;
  AVStream* st = fmt->streams[stream];
  int width = st->codecpar->width, height = st->codecpar->height;
  if ((width <= 0 || height <= 0) && static_cast<size_t>(stream) < stated.size())
    std::tie(width, height) = stated[static_cast<size_t>(stream)];
  const int64_t declared = int64_t{width} * height;
  if (declared > maxPixels)
    throw error("declares a " + std::to_string(width) + "x" + std::to_string(height) +
                " picture (" + std::to_string(declared) + " pixels), beyond the limit of " +
                std::to_string(maxPixels) + " pixels");
  for (unsigned i = 0; i < fmt->nb_streams; ++i)
    if (static_cast<int>(i) != stream) fmt->streams[i]->discard = AVDISCARD_ALL;
  timeBase = st->time_base;
  if (fmt->start_time != AV_NOPTS_VALUE)
    startPts = av_rescale_q(fmt->start_time, AV_TIME_BASE_Q, st->time_base);
  else if (st->start_time != AV_NOPTS_VALUE)
    startPts = st->start_time;
  info.codec = codec->name;
  const std::string demuxer = info.container;
  info.picture = demuxer == "image2" ||
                 (demuxer.size() > 5 && demuxer.compare(demuxer.size() - 5, 5, "_pipe") == 0);
  // A picture file is one picture (a JPEG's embedded thumbnail is not a second frame).
  if (info.picture && fd < 0)
    info.frameCount = 1;
  else if (st->nb_frames > 0)
    info.frameCount = st->nb_frames;
  // The count is the container's word: a few bytes can claim billions of frames. Each frame takes
  // a byte of the file at least, so that bounds what planning may be asked to hold.
  info.claimedCount = info.frameCount;
  const int64_t fileBytes = fd < 0 ? avio_size(io) : -1;
  if (fileBytes > 0 && info.frameCount > fileBytes) info.frameCount = fileBytes;
  if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0)
    info.frameRate = av_q2d(st->avg_frame_rate);
  for (AVDictionary* meta : {st->metadata, fmt->metadata}) {
    const AVDictionaryEntry* e = av_dict_get(meta, "creation_time", nullptr, 0);
    int64_t us = 0;
    if (info.creationTime < 0 && e && av_parse_time(&us, e->value, 0) == 0 && us >= 0)
      info.creationTime = us / 1000000;
  }

  if (info.frameCount >= 0 && sel.start <= 0 && sel.duration < 0) {
    const int64_t end = sel.end < 0 ? info.frameCount : std::min(sel.end, info.frameCount);
    info.selectedCount = std::max<int64_t>(0, end - sel.first);
  }
  return codec;
}

// The display matrix read as the ffmpeg command line reads it: the frame's own (a JPEG's EXIF
// orientation) before the stream's, the angle rounded to whole degrees, a flipped axis undone with
// the flip filters. The same turn as a PictureTurn, for the exact conversion.
void orient(MediaInfo& info, const AVStream* st, const AVFrame* first) {
  const int32_t* m = nullptr;
  if (first)
    if (const AVFrameSideData* sd = av_frame_get_side_data(first, AV_FRAME_DATA_DISPLAYMATRIX))
      if (sd->size >= 9 * sizeof(int32_t)) m = reinterpret_cast<const int32_t*>(sd->data);
  if (!m)
    m = reinterpret_cast<const int32_t*>(
        av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
  if (!m) return;
  double theta = -std::round(av_display_rotation_get(m));
  if (std::isnan(theta)) return;
  theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
  PictureTurn& t = info.turn;
  if (std::fabs(theta - 90) < 1.0) {
    // transpose=cclock_flip is the transpose alone; transpose=clock mirrors the stored rows too.
    const bool flip = m[3] > 0;
    info.orientation = flip ? "transpose=cclock_flip" : "transpose=clock";
    t.transpose = true;
    t.mirrorRows = !flip;
    info.rotation = 90;
  } else if (std::fabs(theta - 180) < 1.0) {
    info.orientation = m[0] < 0 ? "hflip" : "";
    if (m[4] < 0) info.orientation += info.orientation.empty() ? "vflip" : ",vflip";
    t.mirrorColumns = m[0] < 0;
    t.mirrorRows = m[4] < 0;
    info.rotation = 180;
  } else if (std::fabs(theta - 270) < 1.0) {
    // transpose=clock_flip mirrors both stored axes; transpose=cclock the stored columns.
    const bool flip = m[3] < 0;
    info.orientation = flip ? "transpose=clock_flip" : "transpose=cclock";
    t.transpose = true;
    t.mirrorColumns = true;
    t.mirrorRows = flip;
    info.rotation = 270;
  } else if (std::fabs(theta) < 1.0) {
    if (m[4] < 0) {
      info.orientation = "vflip";
      t.mirrorRows = true;
    }
  } else {
    info.notes.push_back("the file asks for a rotation by " +
                         std::to_string(static_cast<int>(theta)) +
                         " degrees, which is not applied");
  }
  if (info.rotation == 90 || info.rotation == 270) std::swap(info.width, info.height);
}

}  // namespace

void describeTransfer(MediaInfo& info, int trc, int primaries) {
  // The source's transfer, undone by default: as tagged; untagged, sRGB for a picture and BT.709
  // for a video.
  std::optional<Transfer> transfer;
  bool transferAssumed = false;
  switch (trc) {
    case AVCOL_TRC_BT709:
    case AVCOL_TRC_SMPTE170M:
    case AVCOL_TRC_BT1361_ECG:
    case AVCOL_TRC_IEC61966_2_4: transfer = Transfer::Bt709; break;
    case AVCOL_TRC_BT2020_10:
    case AVCOL_TRC_BT2020_12: transfer = Transfer::Bt2020; break;
    case AVCOL_TRC_IEC61966_2_1: transfer = Transfer::Srgb; break;
    case AVCOL_TRC_SMPTE240M: transfer = Transfer::Smpte240m; break;
    case AVCOL_TRC_GAMMA22: transfer = Transfer::Gamma22; break;
    case AVCOL_TRC_GAMMA28: transfer = Transfer::Gamma28; break;
    case AVCOL_TRC_LINEAR: transfer = Transfer::Linear; break;
    case AVCOL_TRC_UNSPECIFIED:
    case AVCOL_TRC_RESERVED:
    case AVCOL_TRC_RESERVED0:
      transfer = info.picture ? Transfer::Srgb : Transfer::Bt709;
      transferAssumed = true;
      break;
    default: break;
  }
  if (transfer) {
    info.sourceCurve = transferCurve(*transfer, info.outputBits);
    info.curveName = std::string(transferName(*transfer)) + (transferAssumed ? " (assumed)" : "");
  } else {
    const char* what = trc == AVCOL_TRC_SMPTE2084      ? " (PQ)"
                       : trc == AVCOL_TRC_ARIB_STD_B67 ? " (HLG)"
                                                       : "";
    info.curveRefusal = "its transfer " + info.taggedTransfer + what +
                        " is not undone by default: give the tone curve that undoes it";
  }
  // The primaries a DNG's colour can be made for (writers.h dngColour); others are taken as
  // BT.709, as their DNG says.
  switch (primaries) {
    case AVCOL_PRI_BT2020: info.primaries = "bt2020"; break;
    case AVCOL_PRI_SMPTE432: info.primaries = "smpte432"; break;
    default: info.primaries = "bt709"; break;
  }
  const bool hdrTransfer = trc == AVCOL_TRC_SMPTE2084 || trc == AVCOL_TRC_ARIB_STD_B67;
  const bool ownPrimaries = primaries == AVCOL_PRI_UNSPECIFIED || primaries == AVCOL_PRI_BT709 ||
                            info.primaries != "bt709";
  if (!ownPrimaries && !info.rgb)
    info.notes.push_back("primaries " + info.taggedPrimaries +
                         " are passed through as coded: the DNG's colour is made for BT.709");
  if (hdrTransfer)
    info.notes.push_back("transfer " + info.taggedTransfer + " is passed through as coded");
}

void describeIccProfile(MediaInfo& info, const uint8_t* profile, size_t size) {
  const IccColour icc = readIccColour(profile, size);
  if (icc.grey) return;
  if (icc.primaries.empty()) {
    info.notes.push_back("ICC profile not recognised; BT.709 colours assumed");
    return;
  }
  info.primaries = icc.primaries;
  // Curves are not built from a profile: the assumed one stays, and a user is told when the
  // profile's differ from sRGB's.
  if (!icc.srgbCurves && info.curveName.size() > 10 &&
      info.curveName.compare(info.curveName.size() - 10, 10, " (assumed)") == 0)
    info.notes.push_back(
        "the ICC profile's tone curves are not sRGB's and are not applied; the tone "
        "curve undoes " +
        info.curveName + " (--curve gives another)");
}

namespace {

// The picture's part of info, from the first decoded frame (its real pixel format and colour
// tags) or, without one, from the stream's parameters: format, size, orientation, depth and the
// colour conversion chosen.
void describePicture(MediaInfo& info, const MediaOptions& options, const AVFormatContext* fmt,
                     const AVStream* st, const AVFrame* first) {
  auto error = [&info](const std::string& reason) { return MediaError(info.path, reason); };
  const AVCodecParameters* par = st->codecpar;
  const AVPixelFormat pf =
      first ? static_cast<AVPixelFormat>(first->format) : static_cast<AVPixelFormat>(par->format);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(pf);
  if (!desc) throw error("the decoder gives no pixel format");
  info.pixelFormat = desc->name;
  info.width = first ? first->width : par->width;
  info.height = first ? first->height : par->height;
  if (options.autorotate) orient(info, st, first);
  if (desc->flags & AV_PIX_FMT_FLAG_HWACCEL)
    throw error("pixel format " + info.pixelFormat + " is a hardware format");
  if (!sws_isSupportedInput(pf))
    throw error("pixel format " + info.pixelFormat +
                " cannot be converted by FFmpeg's scaler (libswscale)");

  int depth = 0;
  for (int c = 0; c < desc->nb_components; ++c) depth = std::max(depth, desc->comp[c].depth);
  if (desc->flags & AV_PIX_FMT_FLAG_PAL) depth = 8;
  info.sourceBits = depth;
  info.outputBits = options.inputBits ? options.inputBits : bitsForDepth(depth);
  if (!mediaBitsSupported(info.outputBits))
    throw error("no 4:2:0 format holds " + std::to_string(info.outputBits) +
                "-bit samples (use 8, 9, 10, 12, 14 or 16)");
  info.outputFormat = av_get_pix_fmt_name(outputPixelFormat(info.outputBits));

  // A code FFmpeg has no name for is read as unspecified, as its own container and stream
  // parsers read them.
  auto tag = [](int code, int count, auto unspecified, const char* (*name)(decltype(unspecified))) {
    const auto e = static_cast<decltype(unspecified)>(code);
    return code >= 0 && code < count && name(e) ? e : unspecified;
  };
  const AVColorRange range =
      tag(first ? storedCode(first->color_range) : storedCode(par->color_range), AVCOL_RANGE_NB,
          AVCOL_RANGE_UNSPECIFIED, av_color_range_name);
  const AVColorSpace space =
      tag(first ? storedCode(first->colorspace) : storedCode(par->color_space), AVCOL_SPC_NB,
          AVCOL_SPC_UNSPECIFIED, av_color_space_name);
  const AVColorTransferCharacteristic trc =
      tag(first ? storedCode(first->color_trc) : storedCode(par->color_trc), AVCOL_TRC_NB,
          AVCOL_TRC_UNSPECIFIED, av_color_transfer_name);
  const AVColorPrimaries prim =
      tag(first ? storedCode(first->color_primaries) : storedCode(par->color_primaries),
          AVCOL_PRI_NB, AVCOL_PRI_UNSPECIFIED, av_color_primaries_name);
  info.taggedRange =
      range == AVCOL_RANGE_UNSPECIFIED ? "unknown" : tagName(av_color_range_name(range));
  info.taggedMatrix =
      space == AVCOL_SPC_UNSPECIFIED ? "unknown" : tagName(av_color_space_name(space));
  info.taggedTransfer =
      trc == AVCOL_TRC_UNSPECIFIED ? "unknown" : tagName(av_color_transfer_name(trc));
  info.taggedPrimaries =
      prim == AVCOL_PRI_UNSPECIFIED ? "unknown" : tagName(av_color_primaries_name(prim));

  const bool rgb = (desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) != 0;
  const bool grey = !rgb && desc->nb_components <= 2;
  // JPEG pictures and motion JPEG are full-range BT.601 unless tagged otherwise.
  const bool jpeg = par->codec_id == AV_CODEC_ID_MJPEG || par->codec_id == AV_CODEC_ID_JPEGLS ||
                    std::strncmp(desc->name, "yuvj", 4) == 0;
  info.rgb = rgb || grey;
  if (rgb || grey || desc->log2_chroma_w != 1 || desc->log2_chroma_h != 1) {
    // A block's mean: centred whatever the source's siting.
    ChromaSiting centre{ChromaColumn::Centre, ChromaRow::Centre};
    if (!rgb && !grey && first && desc->log2_chroma_w == 1)
      centre.column = frameSiting(first, jpeg).column;
    if (!rgb && !grey && first && desc->log2_chroma_h == 1)
      centre.row = frameSiting(first, jpeg).row;
    info.chromaLocation = sitingName(centre);
  } else {
    info.chromaLocation = sitingName(
        first ? frameSiting(first, jpeg)
              : ChromaSiting{jpeg ? ChromaColumn::Centre : ChromaColumn::Left, ChromaRow::Centre});
  }
  if (info.rgb) {
    // RGB carries no matrix and is always full range; grey's luma passes through unchanged
    // with the output's own matrix, and without a tag it is full range.
    info.matrix = SourceMatrix::Bt601;
    info.range = rgb ? SourceRange::Full
                     : (range == AVCOL_RANGE_MPEG ? SourceRange::Limited : SourceRange::Full);
    if (!rgb && options.range != SourceRange::Auto) info.range = options.range;
    if (options.range != SourceRange::Auto && rgb)
      info.notes.push_back("an RGB source has no range to override; --source-range is ignored");
    if (options.matrix != SourceMatrix::Auto)
      info.notes.push_back(
          "an RGB or grey source has no matrix to override; --source-matrix is ignored");
  } else {
    if (options.range != SourceRange::Auto) {
      info.range = options.range;
    } else if (range == AVCOL_RANGE_MPEG || range == AVCOL_RANGE_JPEG) {
      info.range = range == AVCOL_RANGE_JPEG ? SourceRange::Full : SourceRange::Limited;
    } else {
      info.range = jpeg ? SourceRange::Full : SourceRange::Limited;
      info.rangeAssumed = true;
    }
    if (options.matrix != SourceMatrix::Auto) {
      info.matrix = options.matrix;
    } else if (const auto m = matrixFromTag(space)) {
      info.matrix = *m;
    } else if (space == AVCOL_SPC_UNSPECIFIED || space == AVCOL_SPC_RESERVED) {
      // As players do: high definition is BT.709, standard definition and JPEG BT.601.
      info.matrix = !jpeg && (info.width >= 1280 || info.height > 576) ? SourceMatrix::Bt709
                                                                       : SourceMatrix::Bt601;
      info.matrixAssumed = true;
    } else {
      throw error("matrix " + info.taggedMatrix +
                  " cannot be converted by FFmpeg's scale filter; give --source-matrix to treat it "
                  "as another");
    }
    if (info.rangeAssumed || info.matrixAssumed) {
      std::string note = std::string("untagged colour: taken as ") + sourceRangeName(info.range) +
                         " range, " + sourceMatrixName(info.matrix) +
                         " matrix (--source-range, --source-matrix override)";
      // Cameras code HD as BT.709, but ffmpeg's encoders code what its scaler gives them, BT.601
      // unless told otherwise, and tag nothing: the file's writer tells the two apart.
      if (info.matrixAssumed && info.matrix == SourceMatrix::Bt709) {
        std::string writer;
        for (AVDictionary* meta : {st->metadata, fmt->metadata})
          if (const AVDictionaryEntry* e = av_dict_get(meta, "encoder", nullptr, 0);
              e && writer.empty())
            writer = e->value;
        const bool byFfmpeg = writer.rfind("Lav", 0) == 0;
        note += byFfmpeg
                    ? "; this file was written by FFmpeg (encoder \"" + writer +
                          "\"), which codes untagged HD as BT.601 unless told otherwise: if "
                          "it was made by ffmpeg from RGB or SD material, pass --source-matrix "
                          "bt601"
                    : "; an untagged HD clip made by ffmpeg is BT.601-coded (ffprobe shows "
                      "its encoder as Lavf or Lavc): then pass --source-matrix bt601";
      }
      info.notes.push_back(note);
    }
  }
  describeTransfer(info, static_cast<int>(trc), static_cast<int>(prim));
  // A picture's ICC profile (PNG iCCP, JPEG APP2, WebP ICCP, as FFmpeg's decoders hand it out)
  // names the primaries that its tags leave unnamed.
  if (prim == AVCOL_PRI_UNSPECIFIED && first)
    if (const AVFrameSideData* sd = av_frame_get_side_data(first, AV_FRAME_DATA_ICC_PROFILE))
      describeIccProfile(info, sd->data, sd->size);
}

// The decoder and the packet it is fed.
struct Decoder {
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  bool draining = false;  // the demuxer has ended: the decoder gives what it holds
  bool done = false;      // the decoder has given everything
  int readError = 0;      // a demuxing failure other than the end of the file
  int failuresInRow = 0;  // decoder failures without new input between them

  Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder() {
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
  }
};

// FFmpeg's complaints while reading, for the failures they explain.
struct Complaints {
  std::string demuxer;  // the demuxer's first complaint: why reading ended early
  // The decoder's complaints, tagged with the index when they were seen. With frame threads a
  // complaint shows up while earlier frames are still being handed out, so a failure takes those
  // of the last few results.
  struct Line {
    int64_t index;        // the result being decoded when it came
    const void* context;  // who complained
    std::string text;
  };
  std::vector<Line> recent;
  // The decoder's complaints by the packet it was decoding (its timestamp): a frame comes out
  // later than its packet goes in (reordering), so this, not the time of the complaint, says
  // which frame was damaged. Entries go when their frame comes out.
  int64_t decodingPts = AV_NOPTS_VALUE;
  std::map<int64_t, std::string> byPacket;
};

// Frame indices follow presentation order. Each packet is one frame; its timestamp says where
// the frame stands, so a packet the decoder gives no picture for is a failure at its own index,
// and the frames after it keep theirs. Streams without timestamps are counted as decoded.
struct FrameNumbering {
  bool byTimestamp = true;
  std::vector<int64_t> waiting;     // timestamps of packets whose frame is not out yet, sorted
  int64_t nextIndex = 0;            // index of the next frame or failure
  std::deque<std::string> reasons;  // decoder failures not yet matched to a frame
  std::deque<SourceFrame> ready;    // results in index order, to hand out
  // A frame that failed or was damaged: the frames after it refer to it up to the next key frame.
  int64_t damagedFrame = -1;  // -1: none since the last key frame
  std::string damage;         // its reason
};

// Where next() stands in the selection.
struct SelectionProgress {
  std::deque<SourceFrame> pending;  // results decoded while opening
  bool inWindow = false;            // a frame inside the time window has been seen
  bool finished = false;
  bool atEnd = false;  // read to the end of the stream
};

// A packet that gave no picture, where the decoder's own error did not reach us: with frame
// threads that depends on timing and on the number of cores, so both read alike.
const char* const kNoPicture = "cannot be decoded: the decoder gave no picture for it";

}  // namespace

// Decoding from an entry rather than from the start. Anything that makes the numbering or the
// damage of the frames after it less than certain is a doubt, on which the reader goes back to
// decoding from the start.
struct EntryState {
  bool active = false;
  int64_t pts = AV_NOPTS_VALUE;  // the keyframe's: frames before it are not numbered here
  bool keySeen = false;          // the keyframe has come out
  bool doubt = false;
};

struct MediaReader::State {
  MediaInfo info;
  MediaOptions options;
  InputFile file;  // declared before the decoder, which goes first
  Decoder decoder;
  Complaints complaints;
  FrameNumbering order;
  SelectionProgress progress;
  EntryState entry;

  MediaError error(const std::string& reason) const { return MediaError(info.path, reason); }
  // False when `at` was given and the file could not be entered there (the caller opens again).
  bool open(const MediaOptions& options, const MediaEntry* at = nullptr);
  bool enter(const MediaEntry& at);
  bool numberedFromEntry(AVFrame* frame, int64_t pts);

  // The next result in index order; false when the decoder has given everything.
  bool pull(SourceFrame& out);
  void decodeMore();
  void collectLogs();
  std::string recentDetail();
  // A frame that failed, next in order; it starts the damage that the frames after it up to the
  // next key frame share, unless an earlier one did (or `restart` says it starts anew).
  void addFailure(int64_t pts, const std::string& reason, bool restart = false);
  void addFrame(AVFrame* frame);
  void decoderFailed(const std::string& reason);
};

// A VP8 key frame (a lossy WebP picture, or a frame of a VP8 video) too short for the picture it
// declares: its first partition codes a prediction mode for every 16 x 16 macroblock, with fixed
// probabilities that cost more than two bits each, so fewer than one bit per macroblock cannot be
// the picture. FFmpeg's decoder conceals such a frame without a word (a thousand bytes declaring
// 16255 x 16255 gave a 264-megapixel grey); the reason, or empty where the data can hold it.
std::string vp8DataTooShort(AVCodecID codec, const uint8_t* data, int size) {
  if (!data || size < 20) return {};
  const uint8_t* end = data + size;
  if (codec == AV_CODEC_ID_WEBP) {
    // RIFF, size, WEBP, then chunks: the lossy picture is the "VP8 " chunk.
    const uint8_t* chunk = data + 12;
    while (end - chunk >= 8 && std::memcmp(chunk, "VP8 ", 4) != 0) {
      const int64_t next = 8 + ((int64_t{AV_RL32(chunk + 4)} + 1) & ~int64_t{1});
      if (next > end - chunk) return {};
      chunk += next;
    }
    if (end - chunk < 8) return {};
    data = chunk + 8;
    end = data + std::min<int64_t>(AV_RL32(chunk + 4), end - data);
  } else if (codec != AV_CODEC_ID_VP8) {
    return {};
  }
  // The frame tag (key frame, first partition's size), the start code, then the picture's size.
  if (end - data < 10 || (data[0] & 1) != 0 || data[3] != 0x9d || data[4] != 0x01 ||
      data[5] != 0x2a)
    return {};
  const uint32_t firstPartition = AV_RL24(data) >> 5;
  const int64_t width = AV_RL16(data + 6) & 0x3fff, height = AV_RL16(data + 8) & 0x3fff;
  const int64_t macroblocks = ((width + 15) / 16) * ((height + 15) / 16);
  const int64_t available = std::min<int64_t>(firstPartition, end - (data + 10));
  if (available * 8 >= macroblocks) return {};
  return std::to_string(available) + " bytes of modes cannot code the " +
         std::to_string(macroblocks) + " macroblocks of its " + std::to_string(width) + "x" +
         std::to_string(height) + " picture";
}

void MediaReader::State::collectLogs() {
  for (auto& line : takeLoggedErrors()) {
    // After an entry, H.264 streams drop references to pictures before the keyframe, which the
    // decoder never held: nothing is lost, since the pictures from the keyframe on refer to none
    // before it (what makes it an entry); the picture itself is decoded before the command.
    if (entry.active && line.context == decoder.ctx &&
        line.text == "h264: mmco: unref short failure")
      continue;
    if (line.context == file.fmt && complaints.demuxer.empty()) complaints.demuxer = line.text;
    if (line.context == decoder.ctx && complaints.decodingPts != AV_NOPTS_VALUE) {
      std::string& said = complaints.byPacket[complaints.decodingPts];
      said += (said.empty() ? "" : "; ") + line.text;
    }
    complaints.recent.push_back({order.nextIndex, line.context, std::move(line.text)});
  }
  const int64_t window = std::max(1, decoder.ctx ? decoder.ctx->thread_count : 1) + 1;
  auto& recent = complaints.recent;
  recent.erase(std::remove_if(recent.begin(), recent.end(),
                              [&](const auto& e) { return e.index + window < order.nextIndex; }),
               recent.end());
}

std::string MediaReader::State::recentDetail() {
  collectLogs();
  std::string out;
  for (const auto& e : complaints.recent) out += (out.empty() ? "" : "; ") + e.text;
  complaints.recent.clear();
  return out;
}

void MediaReader::State::addFailure(int64_t pts, const std::string& reason, bool restart) {
  if (restart || order.damagedFrame < 0) {
    order.damagedFrame = order.nextIndex;
    order.damage = reason;
  }
  SourceFrame r;
  r.index = order.nextIndex++;
  r.time = file.timeOfPts(pts, info.picture);
  r.error = reason;
  order.ready.push_back(std::move(r));
}

// A decoder error: in timestamp order it waits for the frame it belongs to.
void MediaReader::State::decoderFailed(const std::string& reason) {
  // A decoder that keeps failing without taking input would otherwise never end.
  if (++decoder.failuresInRow > 16) decoder.done = true;
  const std::string text = withDetail(reason, recentDetail());
  if (order.byTimestamp)
    order.reasons.push_back(text);
  else
    addFailure(AV_NOPTS_VALUE, text);
}

// Frames before the entry's keyframe in presentation order (pictures that lead it and refer to
// frames before it) are not numbered or delivered. The keyframe must come out first and as a key
// frame (else damage before it could reach past it in a decode from the start), and every frame
// must match a packet, as a decode from the start numbers them.
bool MediaReader::State::numberedFromEntry(AVFrame* frame, int64_t pts) {
  if (pts != AV_NOPTS_VALUE && pts < entry.pts) {
    auto& said = complaints.byPacket;
    said.erase(said.begin(), said.upper_bound(pts));
    freeFrame(frame);
    return false;
  }
  if (pts == entry.pts && frame->key_frame) entry.keySeen = true;
  if (!entry.keySeen || !std::binary_search(order.waiting.begin(), order.waiting.end(), pts))
    entry.doubt = true;
  return true;
}

void MediaReader::State::addFrame(AVFrame* frame) {
  int64_t pts = frame->best_effort_timestamp;
  if (pts == AV_NOPTS_VALUE) pts = frame->pts;
  if (entry.active && !numberedFromEntry(frame, pts)) return;
  if (order.byTimestamp && pts != AV_NOPTS_VALUE) {
    // Packets before this one in presentation order that gave no picture failed.
    auto& waiting = order.waiting;
    auto it = waiting.begin();
    for (; it != waiting.end() && *it < pts; ++it) {
      std::string why = order.reasons.empty() ? kNoPicture : order.reasons.front();
      if (!order.reasons.empty()) order.reasons.pop_front();
      addFailure(*it, why);
    }
    if (it != waiting.end() && *it == pts) ++it;
    waiting.erase(waiting.begin(), it);
  }
  // The decoder decodes one frame at a time (slice threads only), so what it complained of since
  // the last result was said while decoding this frame.
  collectLogs();
  std::string complained;
  if (pts != AV_NOPTS_VALUE) {
    auto& said = complaints.byPacket;
    if (const auto it = said.find(pts); it != said.end()) complained = it->second;
    said.erase(said.begin(), said.upper_bound(pts));
  } else {
    for (const auto& e : complaints.recent)
      if (e.index == order.nextIndex && e.context == decoder.ctx)
        complained += (complained.empty() ? "" : "; ") + e.text;
  }
  const int64_t pixels = int64_t{frame->width} * frame->height;
  if (pixels > options.maxPixels) {
    // Not kept even when asked: the limit is what keeps a hostile file's pictures in bounds.
    const std::string reason = "is a " + std::to_string(frame->width) + "x" +
                               std::to_string(frame->height) + " picture (" +
                               std::to_string(pixels) + " pixels), beyond the limit of " +
                               std::to_string(options.maxPixels) + " pixels";
    freeFrame(frame);
    addFailure(pts, reason, true);
    return;
  }
  std::string damage;
  if ((frame->flags & AV_FRAME_FLAG_CORRUPT) || frame->decode_error_flags || !complained.empty()) {
    damage = withDetail(
        "the decoder found errors in it (what it shows would be concealment, not the picture)",
        complained.empty() ? recentDetail() : complained);
    order.damagedFrame = order.nextIndex;
    order.damage = damage;
  } else if (frame->key_frame) {
    order.damagedFrame = -1;  // the frames from here on refer to nothing before
  } else if (order.damagedFrame >= 0) {
    damage = "refers to frame " + std::to_string(order.damagedFrame) + ", which " +
             (order.damage.compare(0, 18, "cannot be decoded:") == 0 ? "cannot be decoded"
                                                                     : "is damaged") +
             " (" + order.damage + ")";
  }
  if (!damage.empty() && !options.keepDamaged) {
    freeFrame(frame);
    SourceFrame r;
    r.index = order.nextIndex++;
    r.time = file.timeOfPts(pts, info.picture);
    r.error = damage;
    order.ready.push_back(std::move(r));
    return;
  }
  SourceFrame r;
  r.index = order.nextIndex++;
  r.time = file.timeOfPts(pts, info.picture);
  r.damage = damage;
  r.picture.reset(frame);
  order.ready.push_back(std::move(r));
}

// Feeds the decoder until it has given at least one result, or everything.
void MediaReader::State::decodeMore() {
  AVCodecContext* dec = decoder.ctx;
  AVPacket* pkt = decoder.pkt;
  while (order.ready.empty() && !decoder.done) {
    AVFrame* frame = av_frame_alloc();
    if (!frame) throw error("out of memory");
    int r = avcodec_receive_frame(dec, frame);
    if (r == 0) {
      addFrame(frame);
      continue;
    }
    freeFrame(frame);
    if (r == AVERROR_EOF) {
      decoder.done = true;
      break;
    }
    if (r != AVERROR(EAGAIN)) {
      decoderFailed("cannot be decoded: " + avError(r));
      continue;
    }
    if (decoder.draining) {  // input wanted after the end: should not happen; end rather than spin
      decoder.done = true;
      break;
    }
    r = av_read_frame(file.fmt, pkt);
    decoder.failuresInRow = 0;
    if (r < 0) file.throwIfInterrupted();
    if (r < 0) {
      if (r != AVERROR_EOF) decoder.readError = r;
      decoder.draining = true;
      avcodec_send_packet(dec, nullptr);
      continue;
    }
    if (pkt->stream_index != file.stream) {
      av_packet_unref(pkt);
      continue;
    }
    if (entry.active && pkt->pts == AV_NOPTS_VALUE) entry.doubt = true;
    const bool leading = entry.active && pkt->pts != AV_NOPTS_VALUE && pkt->pts < entry.pts;
    if (!(pkt->flags & AV_PKT_FLAG_DISCARD) && !leading) {  // decoded only to start the next frames
      if (pkt->pts == AV_NOPTS_VALUE)
        order.byTimestamp = false;
      else
        order.waiting.insert(std::upper_bound(order.waiting.begin(), order.waiting.end(), pkt->pts),
                             pkt->pts);
    }
    collectLogs();  // what was said before belongs to the packets before
    complaints.decodingPts = pkt->pts;
    if (std::string why = vp8DataTooShort(dec->codec_id, pkt->data, pkt->size); !why.empty()) {
      // Told as the decoder's own complaint about this packet, so its frame is damaged.
      std::string& said = complaints.byPacket[pkt->pts];
      said += (said.empty() ? "" : "; ") + why;
      complaints.recent.push_back({order.nextIndex, decoder.ctx, std::move(why)});
    }
    r = avcodec_send_packet(dec, pkt);
    av_packet_unref(pkt);
    if (r < 0 && r != AVERROR(EAGAIN)) decoderFailed("cannot be decoded: " + avError(r));
  }
  if (decoder.done && order.ready.empty()) {
    // Packets that never gave a picture, at the end of the file.
    for (int64_t pts : order.waiting) {
      std::string why = order.reasons.empty() ? kNoPicture : order.reasons.front();
      if (!order.reasons.empty()) order.reasons.pop_front();
      addFailure(pts, why);
    }
    order.waiting.clear();
    collectLogs();
  }
}

bool MediaReader::State::pull(SourceFrame& out) {
  if (order.ready.empty()) decodeMore();
  if (order.ready.empty()) return false;
  out = std::move(order.ready.front());
  order.ready.pop_front();
  return true;
}

MediaReader::MediaReader(const std::string& path, const MediaOptions& options) : s_(new State) {
  s_->info.path = path;
  s_->file.path = path;
  s_->open(options);
}

MediaReader::MediaReader(const std::string& label, int fd, std::vector<uint8_t> head,
                         const MediaOptions& options)
    : s_(new State) {
  s_->info.path = label;
  s_->file.path = label;
  s_->file.fd = fd;
  // A regular file: where the stream began, if the bytes there are those already taken.
  struct stat st {};
  const off_t now = ::lseek(fd, 0, SEEK_CUR);  // -1 for a pipe
  if (now >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !head.empty() &&
      static_cast<uint64_t>(now) >= head.size()) {
    const int64_t start = static_cast<int64_t>(now) - static_cast<int64_t>(head.size());
    uint8_t first[64];
    const size_t n = std::min(head.size(), sizeof first);
    if (::pread(fd, first, n, start) == static_cast<ssize_t>(n) &&
        std::memcmp(first, head.data(), n) == 0)
      s_->file.fdStart = start;
  }
  s_->file.head = std::move(head);
  s_->open(options);
}

MediaReader::MediaReader(const std::string& path, const MediaOptions& options,
                         const MediaEntry& entry)
    : s_(new State) {
  s_->info.path = path;
  s_->file.path = path;
  if (s_->open(options, &entry)) return;
  s_.reset(new State);  // the demuxer may have been left anywhere: a fresh one, from the start
  s_->info.path = path;
  s_->file.path = path;
  s_->open(options);
}

bool MediaReader::entered() const { return s_->entry.active; }

// Frames up to index came out of the entry as a decode from the start gives them; from there on
// it is not certain. The reader goes on from the start, with the description it gave first.
void MediaReader::reopenFromStart(int64_t index) {
  MediaOptions o = s_->options;
  o.select.first = std::max(o.select.first, index);
  MediaInfo described = s_->info;
  s_.reset(new State);
  s_->info.path = described.path;
  s_->file.path = described.path;
  s_->open(o);
  s_->info = std::move(described);
}

// Seeks to the entry's keyframe. Demuxers seek by decoding or by presentation time stamps, by
// their index or by searching the bytes; the packet read after the seek says whether it landed on
// the keyframe. Without a seekable file, or when frames are chosen by time (found by decoding),
// there is no entry.
bool MediaReader::State::enter(const MediaEntry& at) {
  const FrameSelection& sel = options.select;
  if (file.fd >= 0 || info.picture || sel.start > 0 || sel.duration >= 0 || at.frame <= 0 ||
      at.frame > sel.first)
    return false;
  AVPacket* pkt = decoder.pkt;
  auto seekTo = [&](int64_t target) {
    return av_seek_frame(file.fmt, file.stream, target, AVSEEK_FLAG_BACKWARD) >= 0;
  };
  auto onKeyframe = [&] {
    for (;;) {
      if (av_read_frame(file.fmt, pkt) < 0) return false;
      const bool ours = pkt->stream_index == file.stream;
      // No two packets share a pts (or there would be no entries); a demuxer may derive the dts
      // after a seek otherwise than in a read from the start.
      const bool same = ours && pkt->pts == at.pts && (pkt->flags & AV_PKT_FLAG_KEY) &&
                        !(pkt->flags & AV_PKT_FLAG_DISCARD);
      av_packet_unref(pkt);
      if (ours) return same;
    }
  };
  for (const int64_t target : {at.dts, at.pts}) {
    if (target == AV_NOPTS_VALUE || !seekTo(target) || !onKeyframe()) continue;
    if (!seekTo(target)) return false;  // the same seek again, to read from the keyframe
    loggedErrors();                     // the seek's own complaints are no fault of the frames
    order.nextIndex = at.frame;
    entry.active = true;
    entry.pts = at.pts;
    return true;
  }
  return false;
}

bool MediaReader::State::open(const MediaOptions& opt, const MediaEntry* at) {
  installLogCallback();
  loggedErrors();
  options = opt;
  if (options.maxPixels <= 0 || options.maxPixels > pemo_rules::kLargestFramePixels)
    options.maxPixels = pemo_rules::kLargestFramePixels;
  file.maxPixels = options.maxPixels;
  file.stallSeconds = options.stallSeconds;
  if (options.inputBits && !mediaBitsSupported(options.inputBits))
    throw error("no 4:2:0 format holds " + std::to_string(options.inputBits) +
                "-bit samples (use 8, 9, 10, 12, 14 or 16)");

  const AVCodec* codec = file.open(info, options.select);
  AVStream* st = file.fmt->streams[file.stream];
  decoder.ctx = avcodec_alloc_context3(codec);
  decoder.pkt = av_packet_alloc();
  if (!decoder.ctx || !decoder.pkt) throw error("out of memory");
  int r = avcodec_parameters_to_context(decoder.ctx, st->codecpar);
  if (r < 0) throw error("cannot set up the decoder: " + avError(r));
  decoder.ctx->pkt_timebase = st->time_base;
  decoder.ctx->thread_count = options.decoderThreads;
  decoder.ctx->thread_type = FF_THREAD_SLICE;
  decoder.ctx->max_pixels = decoderPixelLimit(options.maxPixels);
  // Checksums the picture carries (PNG's chunk CRCs, HEVC's picture hashes) are checked: a
  // mismatch is damage, not a good picture.
  decoder.ctx->err_recognition |= AV_EF_CRCCHECK;
  r = avcodec_open2(decoder.ctx, codec, nullptr);
  if (r < 0)
    throw error(
        withDetail("cannot open the " + info.codec + " decoder: " + avError(r), loggedErrors()));
  if (at && !enter(*at)) return false;

  // The first frame tells the real pixel format and colour tags; failures before it are kept.
  auto& pending = progress.pending;
  SourceFrame first;
  while (pull(first)) {
    const bool ok = first.picture != nullptr;
    pending.push_back(std::move(first));
    if (ok) break;
  }
  if (pending.empty() || !pending.back().picture) {
    if (decoder.readError)
      throw error(withDetail("cannot be read: " + avError(decoder.readError), loggedErrors()));
    if (!pending.empty()) throw error("no frame could be decoded: " + pending.back().error);
    throw error(withDetail("holds no video frame", loggedErrors()));
  }
  describePicture(info, options, file.fmt, st, pending.back().picture.get());
  return true;
}

MediaReader::~MediaReader() = default;

namespace {

// The file opened as the container describes it, nothing decoded: for the probe and the entries.
void openWithoutDecoding(InputFile& file, MediaInfo& info, const std::string& path,
                         const FrameSelection& select, int64_t maxPixels) {
  installLogCallback();
  info.path = path;
  file.path = path;
  if (maxPixels > 0 && maxPixels < pemo_rules::kLargestFramePixels) file.maxPixels = maxPixels;
  file.open(info, select);
}

}  // namespace

MediaInfo probeMediaFile(const std::string& path, const FrameSelection& select, int64_t maxPixels) {
  MediaInfo info;
  InputFile file;
  openWithoutDecoding(file, info, path, select, maxPixels);
  loggedErrors();  // said again, if it matters, when the file is read
  return info;
}

std::vector<MediaEntry> mediaEntries(const std::string& path, int64_t maxPixels) {
  MediaInfo info;
  InputFile file;
  openWithoutDecoding(file, info, path, FrameSelection{}, maxPixels);
  struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
  };
  std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
  if (!pkt) throw file.error("out of memory");
  struct Packet {
    int64_t pts, dts;
    bool key;
  };
  std::vector<Packet> packets;  // in decoding order; those a decode numbers (not discarded)
  bool stamped = !info.picture;
  int r = 0;
  while (stamped && (r = av_read_frame(file.fmt, pkt.get())) >= 0) {
    if (pkt->stream_index == file.stream && !(pkt->flags & AV_PKT_FLAG_DISCARD)) {
      if (pkt->pts == AV_NOPTS_VALUE)  // a missing dts is no matter: seeks go by either
        stamped = false;
      else
        packets.push_back({pkt->pts, pkt->dts, (pkt->flags & AV_PKT_FLAG_KEY) != 0});
    }
    av_packet_unref(pkt.get());
  }
  loggedErrors();  // said again, if it matters, when the file is read
  if (r < 0) file.throwIfInterrupted();
  // A damaged file's frames after the damage may be numbered otherwise than its packets say.
  if (!stamped || r != AVERROR_EOF) return {};
  // A decode from the start numbers the frames by their packets' presentation order (a packet
  // that gives no picture keeps its place as a failure). That holds for the frames before an
  // entry too when the decoder gives one frame per packet, each at its packet's time stamp, as
  // the decoders of video codecs do for a stream without damage.
  std::vector<int64_t> presented(packets.size());
  for (size_t i = 0; i < packets.size(); ++i) presented[i] = packets[i].pts;
  std::sort(presented.begin(), presented.end());
  if (std::adjacent_find(presented.begin(), presented.end()) != presented.end()) return {};
  std::vector<MediaEntry> entries;
  int64_t latest = -1;  // the highest index among the packets so far
  for (const Packet& p : packets) {
    const int64_t index =
        std::lower_bound(presented.begin(), presented.end(), p.pts) - presented.begin();
    if (p.key && index > latest) entries.push_back({index, p.pts, p.dts});
    latest = std::max(latest, index);
  }
  return entries;
}

const MediaInfo& MediaReader::info() const { return s_->info; }

int64_t MediaReader::framesInStream() const {
  return s_->progress.atEnd ? s_->order.nextIndex : -1;
}

bool MediaReader::next(SourceFrame& out) {
  State& s = *s_;
  SelectionProgress& p = s.progress;
  const FrameSelection& sel = s.options.select;
  s.file.madeProgress();  // the time the caller took is no stall
  if (mediaReadsCancelled()) throw s.error(kInterrupted);
  constexpr double kSlack = 1e-6;  // timestamps are rationals; seconds from a command line are not
  while (!p.finished) {
    SourceFrame r;
    if (!p.pending.empty()) {
      r = std::move(p.pending.front());
      p.pending.pop_front();
    } else if (!s.pull(r)) {
      if (s.entry.active && s.entry.doubt) {
        reopenFromStart(s.order.nextIndex);
        return next(out);
      }
      p.finished = true;
      p.atEnd = true;
      const int readError = s.decoder.readError;
      const std::string& trouble = s.complaints.demuxer;
      if (readError || !trouble.empty()) {
        const std::string why = readError ? withDetail(avError(readError), trouble) : trouble;
        throw s.error("the file ends early or is damaged after " +
                      std::to_string(s.order.nextIndex) + " frames (truncated?): " + why);
      }
      return false;
    }
    // A failed or damaged frame after an entry may have been decoded otherwise from the start.
    if (s.entry.active && (s.entry.doubt || !r.error.empty() || !r.damage.empty())) {
      reopenFromStart(r.index);
      return next(out);
    }
    if ((sel.end >= 0 && r.index >= sel.end) ||
        (s.info.picture && s.info.frameCount == 1 && r.index >= 1)) {
      p.finished = true;
      return false;
    }
    if (r.index < sel.first) continue;
    if (r.time >= 0 && sel.duration >= 0 && r.time >= sel.start + sel.duration - kSlack) {
      p.finished = true;
      return false;
    }
    if (r.time >= 0)
      p.inWindow = sel.start <= 0 || r.time >= sel.start - kSlack;
    else if (sel.start <= 0)
      p.inWindow = true;
    if (!p.inWindow) continue;  // a failure without a time counts where the frames around it are
    out = std::move(r);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Converter

namespace {

// FFmpeg's filter library, opened only for the formats that take the scale filter: it brings some
// forty libraries of its own (speech synthesis, LV2 hosts, Vulkan, BLAS...), 11 MiB resident, that
// the exact conversion never uses.
struct FilterLibrary {
  decltype(&avfilter_graph_alloc) graphAlloc = nullptr;
  decltype(&avfilter_graph_free) graphFree = nullptr;
  decltype(&avfilter_get_by_name) getByName = nullptr;
  decltype(&avfilter_graph_create_filter) createFilter = nullptr;
  decltype(&avfilter_inout_alloc) inoutAlloc = nullptr;
  decltype(&avfilter_inout_free) inoutFree = nullptr;
  decltype(&avfilter_graph_parse_ptr) parse = nullptr;
  decltype(&avfilter_graph_config) config = nullptr;
  decltype(&av_buffersrc_add_frame_flags) addFrame = nullptr;
  decltype(&av_buffersink_get_frame) getFrame = nullptr;
  std::string failure;  // non-empty: why it could not be opened
};

const FilterLibrary& filterLibrary() {
  static const FilterLibrary lib = [] {
    FilterLibrary f;
    const char* const name = "libavfilter.so." AV_STRINGIFY(LIBAVFILTER_VERSION_MAJOR);
    // Never closed: a graph may live until the process ends.
    void* h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* why = dlerror();
      f.failure = why ? why : name;
      return f;
    }
    bool all = true;
    auto get = [&](auto& fn, const char* symbol) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(h, symbol));
      all &= fn != nullptr;
    };
    get(f.graphAlloc, "avfilter_graph_alloc");
    get(f.graphFree, "avfilter_graph_free");
    get(f.getByName, "avfilter_get_by_name");
    get(f.createFilter, "avfilter_graph_create_filter");
    get(f.inoutAlloc, "avfilter_inout_alloc");
    get(f.inoutFree, "avfilter_inout_free");
    get(f.parse, "avfilter_graph_parse_ptr");
    get(f.config, "avfilter_graph_config");
    get(f.addFrame, "av_buffersrc_add_frame_flags");
    get(f.getFrame, "av_buffersink_get_frame");
    if (!all) f.failure = std::string(name) + " lacks a function this build calls";
    return f;
  }();
  return lib;
}

}  // namespace

struct FrameConverter::State {
  MediaInfo info;
  AVFilterGraph* graph = nullptr;
  AVFilterContext* src = nullptr;
  AVFilterContext* sink = nullptr;
  int width = 0, height = 0, format = -1;  // what the graph is built for
  int threads = 1;

  ~State() {
    if (graph) filterLibrary().graphFree(&graph);
  }
  MediaError error(const std::string& reason, int64_t frame = -1) const {
    return MediaError(info.path, reason, frame);
  }
  void build(const AVFrame* f, int64_t index);
};

void FrameConverter::State::build(const AVFrame* f, int64_t index) {
  const FilterLibrary& lib = filterLibrary();
  if (!lib.failure.empty()) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
    throw error(std::string("cannot load FFmpeg's filter library, which converts ") +
                    (d ? d->name : "this pixel format") + " (" + lib.failure +
                    "): install FFmpeg's libavfilter",
                index);
  }
  if (graph) lib.graphFree(&graph);
  graph = lib.graphAlloc();
  if (!graph) throw error("out of memory");
  graph->nb_threads = threads;
  const AVRational sar = f->sample_aspect_ratio.num > 0 ? f->sample_aspect_ratio : AVRational{1, 1};
  char args[256];
  std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/1:pixel_aspect=%d/%d",
                f->width, f->height, f->format, sar.num, sar.den);
  int r = lib.createFilter(&src, lib.getByName("buffer"), "in", args, nullptr, graph);
  if (r >= 0)
    r = lib.createFilter(&sink, lib.getByName("buffersink"), "out", nullptr, nullptr, graph);
  // As the ffmpeg command line sets up its scale filters.
  const std::string desc = (info.orientation.empty() ? "" : info.orientation + ",") +
                           "scale=flags=bicubic:" + info.filter().substr(6);
  AVFilterInOut* outputs = lib.inoutAlloc();
  AVFilterInOut* inputs = lib.inoutAlloc();
  if (r >= 0 && (!outputs || !inputs)) r = AVERROR(ENOMEM);
  if (r >= 0) {
    outputs->name = av_strdup("in");
    outputs->filter_ctx = src;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = sink;
    r = lib.parse(graph, desc.c_str(), &inputs, &outputs, nullptr);
  }
  lib.inoutFree(&inputs);
  lib.inoutFree(&outputs);
  if (r >= 0) r = lib.config(graph, nullptr);
  if (r < 0) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
    throw error(withDetail(std::string("cannot set up the conversion from ") + (d ? d->name : "?") +
                               " (" + desc + "): " + avError(r),
                           loggedErrors()),
                index);
  }
  width = f->width;
  height = f->height;
  format = f->format;
}

FrameConverter::FrameConverter(const MediaInfo& info, int threads) : s_(new State) {
  installLogCallback();
  s_->info = info;
  s_->threads = threads;
}

FrameConverter::~FrameConverter() = default;

AVFramePtr FrameConverter::convertRaw(const SourceFrame& frame) {
  State& s = *s_;
  const AVFrame* in = frame.picture.get();
  if (!in) throw s.error(frame.error.empty() ? "no picture to convert" : frame.error, frame.index);
  if (!s.graph || in->width != s.width || in->height != s.height || in->format != s.format)
    s.build(in, frame.index);
  AVFramePtr out(av_frame_alloc());
  if (!out) throw s.error("out of memory");
  const FilterLibrary& lib = filterLibrary();
  int r = lib.addFrame(s.src, const_cast<AVFrame*>(in), AV_BUFFERSRC_FLAG_KEEP_REF);
  if (r >= 0) r = lib.getFrame(s.sink, out.get());
  if (r < 0) {
    s.format = -1;  // rebuild for the next frame
    throw s.error(withDetail("cannot be converted: " + avError(r), loggedErrors()), frame.index);
  }
  return out;
}

Frame16 FrameConverter::convert(const SourceFrame& frame) {
  Frame16 r;
  convert(frame, r);
  return r;
}

void FrameConverter::convert(const SourceFrame& frame, Frame16& r) {
  convertInStrips(frame, r, 0, nullptr);
}

// stripRows 0: the whole frame into r at once, done may then be null.
void FrameConverter::convertInStrips(const SourceFrame& frame, Frame16& r, int32_t stripRows,
                                     const Frame16Rows& done) {
  const AVFrame* in = frame.picture.get();
  // The exact conversion for every layout it reads (turned upright first); the scale filter for
  // the rest.
  if (in && exactColourReads(in->format)) {
    ExactColour colour;
    colour.turn = s_->info.turn;
    colour.range = s_->info.range;
    colour.matrix = s_->info.matrix;
    colour.jpeg = s_->info.codec == "mjpeg" || s_->info.codec == "jpegls" ||
                  s_->info.pixelFormat.compare(0, 4, "yuvj") == 0;
    colour.outputBits = s_->info.outputBits;
    if (convertExactlyInStrips(in, colour, r, stripRows, done)) return;
  }
  const AVFramePtr out = convertRaw(frame);
  const AVFrame* f = out.get();
  const int32_t bits = s_->info.outputBits;
  if (f->format != outputPixelFormat(bits))
    throw s_->error("the filter gave an unexpected pixel format", frame.index);
  const size_t w = static_cast<size_t>(f->width), h = static_cast<size_t>(f->height);
  const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  shapeFrame16(r, f->width, f->height, bits);
  auto row = [f](int plane, size_t y) {
    return f->data[plane] + static_cast<ptrdiff_t>(y) * f->linesize[plane];
  };
  auto le16 = [](const uint8_t* p, size_t i) {
    return static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8));
  };
  const int shift = bits == 10 ? 6 : 0;  // p010 keeps its 10 bits in the high bits
  const bool semiPlanar = bits == 8 || bits == 10 || bits == 16;
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* p = row(0, y);
    uint16_t* d = &r.yPlane[y * w];
    if (bits == 8)
      for (size_t x = 0; x < w; ++x) d[x] = p[x];
    else
      for (size_t x = 0; x < w; ++x) d[x] = static_cast<uint16_t>(le16(p, x) >> shift);
  }
  for (size_t y = 0; y < ch; ++y) {
    uint16_t* d = &r.uvPlane[y * 2 * cw];
    if (semiPlanar) {
      const uint8_t* p = row(1, y);
      if (bits == 8)
        for (size_t x = 0; x < 2 * cw; ++x) d[x] = p[x];
      else
        for (size_t x = 0; x < 2 * cw; ++x) d[x] = static_cast<uint16_t>(le16(p, x) >> shift);
    } else {
      const uint8_t* u = row(1, y);
      const uint8_t* v = row(2, y);
      for (size_t x = 0; x < cw; ++x) {
        d[2 * x] = le16(u, x);
        d[2 * x + 1] = le16(v, x);
      }
    }
  }
  if (done) done(r, 0, r.height);
}

}  // namespace deraw
