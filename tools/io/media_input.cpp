#include "media_input.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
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
  std::vector<LogLine> errors;  // the latest error lines, oldest first
};

LogState& logState() {
  static LogState* s = new LogState;  // never destroyed: FFmpeg's threads may log at exit
  return *s;
}

void logCallback(void* avcl, int level, const char* fmt, va_list vl) {
  LogState& s = logState();
  if (level > AV_LOG_ERROR && level > s.maxLevel.load(std::memory_order_relaxed)) return;
  char text[1024];
  std::vsnprintf(text, sizeof text, fmt, vl);
  const AVClass* avc = avcl ? *static_cast<const AVClass* const*>(avcl) : nullptr;
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.partial.empty() && avc && avc->item_name) {
    const char* name = avc->item_name(avcl);
    if (name && std::strcmp(name, "NULL") != 0) s.partial = std::string(name) + ": ";
  }
  s.partial += text;
  if (s.partial.empty() || s.partial.back() != '\n') return;  // the rest of the line follows
  s.partial.pop_back();
  std::string line;
  line.swap(s.partial);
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

}  // namespace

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

struct MediaReader::State {
  MediaInfo info;
  MediaOptions options;
  AVFormatContext* fmt = nullptr;
  AVCodecContext* dec = nullptr;
  AVPacket* pkt = nullptr;
  int stream = -1;
  AVRational timeBase{0, 1};
  int64_t startPts = AV_NOPTS_VALUE;  // the file's start, in the stream's time base
  bool draining = false;
  bool decoderDone = false;
  int readError = 0;         // a demuxing failure other than the end of the file
  std::string demuxTrouble;  // what the demuxer complained of while reading
  int failuresInRow = 0;     // decoder failures without new input between them

  // Frame indices follow presentation order. Each packet is one frame; its timestamp says where
  // the frame stands, so a packet the decoder gives no picture for is a failure at its own index,
  // and the frames after it keep theirs. Streams without timestamps are counted as decoded.
  bool byTimestamp = true;
  std::vector<int64_t> waiting;     // timestamps of packets whose frame is not out yet, sorted
  int64_t nextIndex = 0;            // index of the next frame or failure
  std::deque<std::string> reasons;  // decoder failures not yet matched to a frame
  std::deque<SourceFrame> ready;    // results in index order, to hand out
  // The decoder's complaints, tagged with the index when they were seen. With frame threads a
  // complaint shows up while earlier frames are still being handed out, so a failure takes those
  // of the last few results.
  std::vector<std::pair<int64_t, std::string>> recentLogs;

  std::deque<SourceFrame> pending;  // results decoded while opening
  bool inWindow = false;            // a frame inside the time window has been seen
  bool finished = false;
  bool atEnd = false;  // read to the end of the stream

  // Reading from a descriptor (a pipe): the bytes already taken from it come first.
  int fd = -1;
  std::vector<uint8_t> head;
  size_t headUsed = 0;
  AVIOContext* io = nullptr;

  ~State() {
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }

  MediaError error(const std::string& reason) const { return MediaError(info.path, reason); }
  void open(const MediaOptions& options);
  const AVCodec* openContainer();  // to the video stream, without decoding
  static int readFd(void* opaque, uint8_t* buf, int size);

  // The next result in index order; false when the decoder has given everything.
  bool pull(SourceFrame& out);
  void decodeMore();
  void collectLogs();
  std::string recentDetail();
  void addFailure(int64_t pts, const std::string& reason);
  void addFrame(AVFrame* frame);
  void decoderFailed(const std::string& reason);
  double timeOfPts(int64_t pts) const;
  void describe(const AVFrame* first);
  void orient();
};

// The display matrix read as the ffmpeg command line reads it: the angle rounded to whole degrees,
// a flipped axis undone with the flip filters.
void MediaReader::State::orient() {
  const AVStream* st = fmt->streams[stream];
  const auto* m = reinterpret_cast<const int32_t*>(
      av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
  if (!m) return;
  double theta = -std::round(av_display_rotation_get(m));
  if (std::isnan(theta)) return;
  theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
  if (std::fabs(theta - 90) < 1.0) {
    info.orientation = m[3] > 0 ? "transpose=cclock_flip" : "transpose=clock";
    info.rotation = 90;
  } else if (std::fabs(theta - 180) < 1.0) {
    info.orientation = m[0] < 0 ? "hflip" : "";
    if (m[4] < 0) info.orientation += info.orientation.empty() ? "vflip" : ",vflip";
    info.rotation = 180;
  } else if (std::fabs(theta - 270) < 1.0) {
    info.orientation = m[3] < 0 ? "transpose=clock_flip" : "transpose=cclock";
    info.rotation = 270;
  } else if (std::fabs(theta) < 1.0) {
    if (m[4] < 0) info.orientation = "vflip";
  } else {
    info.notes.push_back("the file asks for a rotation by " +
                         std::to_string(static_cast<int>(theta)) +
                         " degrees, which is not applied");
  }
  if (info.rotation == 90 || info.rotation == 270) std::swap(info.width, info.height);
}

void MediaReader::State::collectLogs() {
  for (auto& line : takeLoggedErrors()) {
    if (line.context == fmt && demuxTrouble.empty()) demuxTrouble = line.text;
    recentLogs.emplace_back(nextIndex, std::move(line.text));
  }
  const int64_t window = std::max(1, dec ? dec->thread_count : 1) + 1;
  recentLogs.erase(std::remove_if(recentLogs.begin(), recentLogs.end(),
                                  [&](const auto& e) { return e.first + window < nextIndex; }),
                   recentLogs.end());
}

std::string MediaReader::State::recentDetail() {
  collectLogs();
  std::string out;
  for (const auto& e : recentLogs) out += (out.empty() ? "" : "; ") + e.second;
  recentLogs.clear();
  return out;
}

double MediaReader::State::timeOfPts(int64_t pts) const {
  if (pts == AV_NOPTS_VALUE) return info.picture ? 0.0 : -1.0;
  if (startPts != AV_NOPTS_VALUE) pts -= startPts;
  return static_cast<double>(pts) * av_q2d(timeBase);
}

// A packet that gave no picture, where the decoder's own error did not reach us: with frame
// threads that depends on timing and on the number of cores, so both read alike.
const char* const kNoPicture = "cannot be decoded: the decoder gave no picture for it";

void MediaReader::State::addFailure(int64_t pts, const std::string& reason) {
  SourceFrame r;
  r.index = nextIndex++;
  r.time = timeOfPts(pts);
  r.error = reason;
  ready.push_back(std::move(r));
}

// A decoder error: in timestamp order it waits for the frame it belongs to.
void MediaReader::State::decoderFailed(const std::string& reason) {
  // A decoder that keeps failing without taking input would otherwise never end.
  if (++failuresInRow > 16) decoderDone = true;
  const std::string text = withDetail(reason, recentDetail());
  if (byTimestamp)
    reasons.push_back(text);
  else
    addFailure(AV_NOPTS_VALUE, text);
}

void MediaReader::State::addFrame(AVFrame* frame) {
  int64_t pts = frame->best_effort_timestamp;
  if (pts == AV_NOPTS_VALUE) pts = frame->pts;
  if (byTimestamp && pts != AV_NOPTS_VALUE) {
    // Packets before this one in presentation order that gave no picture failed.
    auto it = waiting.begin();
    for (; it != waiting.end() && *it < pts; ++it) {
      std::string why = reasons.empty() ? kNoPicture : reasons.front();
      if (!reasons.empty()) reasons.pop_front();
      addFailure(*it, why);
    }
    if (it != waiting.end() && *it == pts) ++it;
    waiting.erase(waiting.begin(), it);
  }
  if ((frame->flags & AV_FRAME_FLAG_CORRUPT) || frame->decode_error_flags) {
    freeFrame(frame);
    addFailure(
        pts,
        withDetail("the decoder found errors in it (what it shows would be concealment, not the "
                   "picture)",
                   recentDetail()));
    return;
  }
  collectLogs();
  SourceFrame r;
  r.index = nextIndex++;
  r.time = timeOfPts(pts);
  r.picture.reset(frame);
  ready.push_back(std::move(r));
}

// Feeds the decoder until it has given at least one result, or everything.
void MediaReader::State::decodeMore() {
  while (ready.empty() && !decoderDone) {
    AVFrame* frame = av_frame_alloc();
    if (!frame) throw error("out of memory");
    int r = avcodec_receive_frame(dec, frame);
    if (r == 0) {
      addFrame(frame);
      continue;
    }
    freeFrame(frame);
    if (r == AVERROR_EOF) {
      decoderDone = true;
      break;
    }
    if (r != AVERROR(EAGAIN)) {
      decoderFailed("cannot be decoded: " + avError(r));
      continue;
    }
    if (draining) {  // input wanted after the end: should not happen; end rather than spin
      decoderDone = true;
      break;
    }
    r = av_read_frame(fmt, pkt);
    failuresInRow = 0;
    if (r < 0) {
      if (r != AVERROR_EOF) readError = r;
      draining = true;
      avcodec_send_packet(dec, nullptr);
      continue;
    }
    if (pkt->stream_index != stream) {
      av_packet_unref(pkt);
      continue;
    }
    if (!(pkt->flags & AV_PKT_FLAG_DISCARD)) {  // decoded only to start the next frames
      if (pkt->pts == AV_NOPTS_VALUE)
        byTimestamp = false;
      else
        waiting.insert(std::upper_bound(waiting.begin(), waiting.end(), pkt->pts), pkt->pts);
    }
    r = avcodec_send_packet(dec, pkt);
    av_packet_unref(pkt);
    if (r < 0 && r != AVERROR(EAGAIN)) decoderFailed("cannot be decoded: " + avError(r));
  }
  if (decoderDone && ready.empty()) {
    // Packets that never gave a picture, at the end of the file.
    for (int64_t pts : waiting) {
      std::string why = reasons.empty() ? kNoPicture : reasons.front();
      if (!reasons.empty()) reasons.pop_front();
      addFailure(pts, why);
    }
    waiting.clear();
    collectLogs();
  }
}

bool MediaReader::State::pull(SourceFrame& out) {
  if (ready.empty()) decodeMore();
  if (ready.empty()) return false;
  out = std::move(ready.front());
  ready.pop_front();
  return true;
}

void MediaReader::State::describe(const AVFrame* first) {
  const AVStream* st = fmt->streams[stream];
  const AVCodecParameters* par = st->codecpar;
  const AVPixelFormat pf =
      first ? static_cast<AVPixelFormat>(first->format) : static_cast<AVPixelFormat>(par->format);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(pf);
  if (!desc) throw error("the decoder gives no pixel format");
  info.pixelFormat = desc->name;
  info.width = first ? first->width : par->width;
  info.height = first ? first->height : par->height;
  if (options.autorotate) orient();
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

  const AVColorRange range = first ? first->color_range : par->color_range;
  const AVColorSpace space = first ? first->colorspace : par->color_space;
  const AVColorTransferCharacteristic trc = first ? first->color_trc : par->color_trc;
  const AVColorPrimaries prim = first ? first->color_primaries : par->color_primaries;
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
          if (const AVDictionaryEntry* e = av_dict_get(meta, "encoder", nullptr, 0); e && writer.empty())
            writer = e->value;
        const bool byFfmpeg = writer.rfind("Lav", 0) == 0;
        note += byFfmpeg ? "; this file was written by FFmpeg (encoder \"" + writer +
                               "\"), which codes untagged HD as BT.601 unless told otherwise: if "
                               "it was made by ffmpeg from RGB or SD material, pass --source-matrix "
                               "bt601"
                         : "; an untagged HD clip made by ffmpeg is BT.601-coded (ffprobe shows "
                           "its encoder as Lavf or Lavc): then pass --source-matrix bt601";
      }
      info.notes.push_back(note);
    }
  }
  const bool hdrTransfer = trc == AVCOL_TRC_SMPTE2084 || trc == AVCOL_TRC_ARIB_STD_B67;
  if (hdrTransfer || (prim != AVCOL_PRI_UNSPECIFIED && prim != AVCOL_PRI_BT709 && !info.rgb))
    info.notes.push_back("transfer " + info.taggedTransfer + " and primaries " +
                         info.taggedPrimaries +
                         " are passed through as coded: no conversion to BT.709 / sRGB is made");
}

int MediaReader::State::readFd(void* opaque, uint8_t* buf, int size) {
  State& s = *static_cast<State*>(opaque);
  if (s.headUsed < s.head.size()) {
    const size_t n = std::min(s.head.size() - s.headUsed, static_cast<size_t>(size));
    std::memcpy(buf, s.head.data() + s.headUsed, n);
    s.headUsed += n;
    return static_cast<int>(n);
  }
  for (;;) {
    const ssize_t n = ::read(s.fd, buf, static_cast<size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

const AVCodec* MediaReader::State::openContainer() {
  State& s = *this;
  const AVCodec* codec = nullptr;
  // The name is a file, never a URL or another protocol, and the file may not pull in others
  // by URL; a name with '%' in it is that one file, not a numbered sequence.
  std::string url = "file:" + s.info.path;
  if (s.fd >= 0) {
    constexpr int kBufferSize = 1 << 16;
    auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
    if (buffer)
      s.io = avio_alloc_context(buffer, kBufferSize, 0, &s, &State::readFd, nullptr, nullptr);
    if (!s.io) {
      av_free(buffer);
      throw s.error("out of memory");
    }
    s.io->seekable = 0;
    s.fmt = avformat_alloc_context();
    if (!s.fmt) throw s.error("out of memory");
    s.fmt->pb = s.io;
    s.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    url = "";
  }
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  av_dict_set(&opts, "pattern_type", "none", 0);
  int r = avformat_open_input(&s.fmt, url.c_str(), nullptr, &opts);
  av_dict_free(&opts);
  if (r < 0) {
    if (r == AVERROR_INVALIDDATA)
      throw s.error(
          withDetail("not a video or picture that FFmpeg's libraries can read", loggedErrors()));
    throw s.error(withDetail("cannot be opened: " + avError(r), loggedErrors()));
  }
  s.info.container = s.fmt->iformat->name;
  r = avformat_find_stream_info(s.fmt, nullptr);
  if (r < 0) throw s.error(withDetail("cannot be read: " + avError(r), loggedErrors()));

  r = av_find_best_stream(s.fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (r == AVERROR_STREAM_NOT_FOUND) throw s.error("has no video stream");
  if (r == AVERROR_DECODER_NOT_FOUND) {
    int any = -1;
    for (unsigned i = 0; i < s.fmt->nb_streams && any < 0; ++i)
      if (s.fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) any = static_cast<int>(i);
    const char* name = any >= 0 ? avcodec_get_name(s.fmt->streams[any]->codecpar->codec_id) : "?";
    throw s.error(std::string("no decoder for its video codec ") + name + " in this FFmpeg");
  }
  if (r < 0) throw s.error("has no usable video stream: " + avError(r));
  s.stream = r;
  AVStream* st = s.fmt->streams[s.stream];
  for (unsigned i = 0; i < s.fmt->nb_streams; ++i)
    if (static_cast<int>(i) != s.stream) s.fmt->streams[i]->discard = AVDISCARD_ALL;
  s.timeBase = st->time_base;
  if (s.fmt->start_time != AV_NOPTS_VALUE)
    s.startPts = av_rescale_q(s.fmt->start_time, AV_TIME_BASE_Q, st->time_base);
  else if (st->start_time != AV_NOPTS_VALUE)
    s.startPts = st->start_time;
  s.info.codec = codec->name;
  const std::string demuxer = s.info.container;
  s.info.picture = demuxer == "image2" ||
                   (demuxer.size() > 5 && demuxer.compare(demuxer.size() - 5, 5, "_pipe") == 0);
  // A picture file is one picture (a JPEG's embedded thumbnail is not a second frame).
  if (s.info.picture && s.fd < 0)
    s.info.frameCount = 1;
  else if (st->nb_frames > 0)
    s.info.frameCount = st->nb_frames;
  if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0)
    s.info.frameRate = av_q2d(st->avg_frame_rate);
  for (AVDictionary* meta : {st->metadata, s.fmt->metadata}) {
    const AVDictionaryEntry* e = av_dict_get(meta, "creation_time", nullptr, 0);
    int64_t us = 0;
    if (s.info.creationTime < 0 && e && av_parse_time(&us, e->value, 0) == 0 && us >= 0)
      s.info.creationTime = us / 1000000;
  }

  const FrameSelection& sel = s.options.select;
  if (s.info.frameCount >= 0 && sel.start <= 0 && sel.duration < 0) {
    const int64_t end = sel.end < 0 ? s.info.frameCount : std::min(sel.end, s.info.frameCount);
    s.info.selectedCount = std::max<int64_t>(0, end - sel.first);
  }
  return codec;
}

MediaReader::MediaReader(const std::string& path, const MediaOptions& options) : s_(new State) {
  s_->info.path = path;
  s_->open(options);
}

MediaReader::MediaReader(const std::string& label, int fd, std::vector<uint8_t> head,
                         const MediaOptions& options)
    : s_(new State) {
  s_->info.path = label;
  s_->fd = fd;
  s_->head = std::move(head);
  s_->open(options);
}

void MediaReader::State::open(const MediaOptions& opt) {
  installLogCallback();
  loggedErrors();
  State& s = *this;
  s.options = opt;
  const MediaOptions& options = s.options;
  if (options.inputBits && !mediaBitsSupported(options.inputBits))
    throw s.error("no 4:2:0 format holds " + std::to_string(options.inputBits) +
                  "-bit samples (use 8, 9, 10, 12, 14 or 16)");

  const AVCodec* codec = s.openContainer();
  AVStream* st = s.fmt->streams[s.stream];
  s.dec = avcodec_alloc_context3(codec);
  s.pkt = av_packet_alloc();
  if (!s.dec || !s.pkt) throw s.error("out of memory");
  int r = avcodec_parameters_to_context(s.dec, st->codecpar);
  if (r < 0) throw s.error("cannot set up the decoder: " + avError(r));
  s.dec->pkt_timebase = st->time_base;
  s.dec->thread_count = options.decoderThreads;
  r = avcodec_open2(s.dec, codec, nullptr);
  if (r < 0)
    throw s.error(
        withDetail("cannot open the " + s.info.codec + " decoder: " + avError(r), loggedErrors()));

  // The first frame tells the real pixel format and colour tags; failures before it are kept.
  SourceFrame first;
  while (s.pull(first)) {
    const bool ok = first.picture != nullptr;
    s.pending.push_back(std::move(first));
    if (ok) break;
  }
  if (s.pending.empty() || !s.pending.back().picture) {
    if (s.readError)
      throw s.error(withDetail("cannot be read: " + avError(s.readError), loggedErrors()));
    if (!s.pending.empty()) throw s.error("no frame could be decoded: " + s.pending.back().error);
    throw s.error(withDetail("holds no video frame", loggedErrors()));
  }
  s.describe(s.pending.back().picture.get());
}

MediaReader::~MediaReader() = default;

MediaInfo probeMediaFile(const std::string& path, const FrameSelection& select) {
  installLogCallback();
  MediaReader::State s;
  s.info.path = path;
  s.options.select = select;
  s.openContainer();
  loggedErrors();  // said again, if it matters, when the file is read
  return s.info;
}

const MediaInfo& MediaReader::info() const { return s_->info; }

int64_t MediaReader::framesInStream() const { return s_->atEnd ? s_->nextIndex : -1; }

bool MediaReader::next(SourceFrame& out) {
  State& s = *s_;
  const FrameSelection& sel = s.options.select;
  constexpr double kSlack = 1e-6;  // timestamps are rationals; seconds from a command line are not
  while (!s.finished) {
    SourceFrame r;
    if (!s.pending.empty()) {
      r = std::move(s.pending.front());
      s.pending.pop_front();
    } else if (!s.pull(r)) {
      s.finished = true;
      s.atEnd = true;
      if (s.readError || !s.demuxTrouble.empty()) {
        const std::string why =
            s.readError ? withDetail(avError(s.readError), s.demuxTrouble) : s.demuxTrouble;
        throw s.error("the file ends early or is damaged after " + std::to_string(s.nextIndex) +
                      " frames (truncated?): " + why);
      }
      return false;
    }
    if ((sel.end >= 0 && r.index >= sel.end) ||
        (s.info.picture && s.info.frameCount == 1 && r.index >= 1)) {
      s.finished = true;
      return false;
    }
    if (r.index < sel.first) continue;
    if (r.time >= 0 && sel.duration >= 0 && r.time >= sel.start + sel.duration - kSlack) {
      s.finished = true;
      return false;
    }
    if (r.time >= 0)
      s.inWindow = sel.start <= 0 || r.time >= sel.start - kSlack;
    else if (sel.start <= 0)
      s.inWindow = true;
    if (!s.inWindow) continue;  // a failure without a time counts where the frames around it are
    out = std::move(r);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Converter

struct FrameConverter::State {
  MediaInfo info;
  AVFilterGraph* graph = nullptr;
  AVFilterContext* src = nullptr;
  AVFilterContext* sink = nullptr;
  int width = 0, height = 0, format = -1;  // what the graph is built for
  int threads = 1;

  ~State() { avfilter_graph_free(&graph); }
  MediaError error(const std::string& reason, int64_t frame = -1) const {
    return MediaError(info.path, reason, frame);
  }
  void build(const AVFrame* f, int64_t index);
};

void FrameConverter::State::build(const AVFrame* f, int64_t index) {
  avfilter_graph_free(&graph);
  graph = avfilter_graph_alloc();
  if (!graph) throw error("out of memory");
  graph->nb_threads = threads;
  const AVRational sar = f->sample_aspect_ratio.num > 0 ? f->sample_aspect_ratio : AVRational{1, 1};
  char args[256];
  std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/1:pixel_aspect=%d/%d",
                f->width, f->height, f->format, sar.num, sar.den);
  int r = avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), "in", args, nullptr,
                                       graph);
  if (r >= 0)
    r = avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr,
                                     nullptr, graph);
  // As the ffmpeg command line sets up its scale filters.
  const std::string desc = (info.orientation.empty() ? "" : info.orientation + ",") +
                           "scale=flags=bicubic:" + info.filter().substr(6);
  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  if (r >= 0 && (!outputs || !inputs)) r = AVERROR(ENOMEM);
  if (r >= 0) {
    outputs->name = av_strdup("in");
    outputs->filter_ctx = src;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = sink;
    r = avfilter_graph_parse_ptr(graph, desc.c_str(), &inputs, &outputs, nullptr);
  }
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  if (r >= 0) r = avfilter_graph_config(graph, nullptr);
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
  int r = av_buffersrc_add_frame_flags(s.src, const_cast<AVFrame*>(in), AV_BUFFERSRC_FLAG_KEEP_REF);
  if (r >= 0) r = av_buffersink_get_frame(s.sink, out.get());
  if (r < 0) {
    s.format = -1;  // rebuild for the next frame
    throw s.error(withDetail("cannot be converted: " + avError(r), loggedErrors()), frame.index);
  }
  return out;
}

Frame16 FrameConverter::convert(const SourceFrame& frame) {
  const AVFramePtr out = convertRaw(frame);
  const AVFrame* f = out.get();
  const int32_t bits = s_->info.outputBits;
  if (f->format != outputPixelFormat(bits))
    throw s_->error("the filter gave an unexpected pixel format", frame.index);
  const size_t w = static_cast<size_t>(f->width), h = static_cast<size_t>(f->height);
  const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  Frame16 r;
  r.width = f->width;
  r.height = f->height;
  r.inputBits = bits;
  r.yPlane.resize(w * h);
  r.uvPlane.resize(2 * cw * ch);
  r.yStrideBytes = static_cast<int32_t>(w * 2);
  r.uvStrideBytes = static_cast<int32_t>(cw * 4);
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
  return r;
}

}  // namespace deraw
