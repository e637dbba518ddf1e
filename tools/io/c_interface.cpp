// The C interface of libpemo_deraw_io (pemo_deraw_io.h): thin wrappers over the tool's own readers,
// checks and writers. No exception crosses it.
#include "pemo_deraw_io.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame_input.h"
#include "frame_source.h"
#include "media_source.h"
#include "output_file.h"
#include "params.h"
#include "pemodeRaw_rules.h"
#include "sample_range.h"
#include "sensor_options.h"
#include "sensor_realism.h"
#include "usable_cpus.h"
#include "writers.h"

struct DerawIoParams {
  deraw::Params p;
};

struct DerawIoReader {
  std::unique_ptr<deraw::FrameSource> source;
  std::string display;           // the input's name in messages
  std::vector<uint8_t> scratch;  // kept from frame to frame
};

// The tool's media source, and the last frame it delivered.
struct DerawIoMedia {
  std::string display;
  std::time_t fileTime = -1;
  std::unique_ptr<deraw::FrameSource> source;
  deraw::Frame16 frame;
  std::string origin;
  std::string damage;                            // the last frame's, when it was delivered damaged
  std::shared_ptr<const deraw::MediaInfo> info;  // the last frame's file's
  bool ready = false;
};

namespace {

void copyText(const std::string& text, char* dst, size_t size) {
  if (!dst || size == 0) return;
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(dst, text.data(), n);
  dst[n] = '\0';
}

// Runs f; on an exception, its message goes to error and the result is its failure code.
template <typename F>
int32_t guarded(char* error, size_t errorSize, F&& f) {
  try {
    f();
    return 0;
  } catch (const deraw::OutputExists& e) {
    copyText(e.what(), error, errorSize);
    return DERAW_IO_EXISTS;
  } catch (const deraw::SystemRefusal& e) {
    copyText(e.what(), error, errorSize);
    return DERAW_IO_SYSTEM;
  } catch (const std::exception& e) {
    copyText(e.what(), error, errorSize);
  } catch (...) {
    copyText("unexpected failure", error, errorSize);
  }
  return DERAW_IO_FAILED;
}

int32_t fail(const std::string& why, char* error, size_t errorSize) {
  copyText(why, error, errorSize);
  return DERAW_IO_FAILED;
}

// Rethrows the exception being handled with the input's name in front of its reason, keeping
// whether the system refused.
[[noreturn]] void rethrowNamed(const std::string& name) {
  try {
    throw;
  } catch (const deraw::MediaError& e) {
    throw std::runtime_error(name + ": " + e.reason());
  } catch (const deraw::SystemRefusal& e) {
    throw deraw::SystemRefusal(name + ": " + e.what());
  } catch (const std::exception& e) {
    throw std::runtime_error(name + ": " + e.what());
  }
}

// The caller's mosaic as the writers read it: its own samples when its rows are packed (no copy
// of megabytes per frame); else copied with its rows packed into a buffer the calling thread
// keeps until its next call, since callers write frames of one size after another, and a fresh
// buffer of megabytes is zero-filled and faulted in on every frame wherever malloc does not reuse
// large blocks (Dask's workers run with a small trim threshold, which makes it map and unmap each).
deraw::MosaicView packed(const uint16_t* samples, int32_t width, int32_t height,
                         int32_t rowStride) {
  if (!samples || width < 1 || height < 1) throw std::runtime_error("an empty mosaic");
  if (std::abs(int64_t{rowStride}) < int64_t{width} * 2)
    throw std::runtime_error("the mosaic's rows overlap");
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // (A big-endian host's DNG writer swaps the samples in place: it gets a copy.)
  if (int64_t{rowStride} == int64_t{width} * 2) return {width, height, samples};
#endif
  thread_local deraw::Mosaic m;
  const size_t count = static_cast<size_t>(width) * height;
  // A much larger frame's buffer is not held for the rest of the thread's life.
  if (m.samples.capacity() / 2 > count) std::vector<uint16_t>().swap(m.samples);
  m.width = width;
  m.height = height;
  if (m.samples.size() != count) m.samples.resize(count);  // every sample is written below
  const auto* base = reinterpret_cast<const uint8_t*>(samples);
  for (int32_t r = 0; r < height; ++r)
    std::memcpy(&m.samples[static_cast<size_t>(r) * width], base + int64_t{r} * rowStride,
                size_t(width) * 2);
  return m;
}

void writeOutput(const char* path, int32_t overwrite,
                 const std::function<void(deraw::OutputFile&)>& write) {
  if (!path) throw std::runtime_error("no output path");
  deraw::writeOutputFile(path, overwrite != 0, write);
}

deraw::FrameGeometry geometryOf(const DerawIoGeometry* g) {
  if (!g) throw std::runtime_error("no geometry");
  if (g->format < 0 || g->format > static_cast<int32_t>(deraw::InputFormat::Yuv420p16))
    throw std::runtime_error("unknown input format " + std::to_string(g->format));
  deraw::FrameGeometry f;
  f.format = static_cast<deraw::InputFormat>(g->format);
  f.width = g->width;
  f.height = g->height;
  f.yStride = g->yStride;
  f.uvStride = g->uvStride;
  f.yuv16Bits = g->bits;
  if (const std::string why = deraw::validateGeometry(f); !why.empty())
    throw std::runtime_error(why);
  return f;
}

void copyPlanes(const deraw::Frame16& f, uint16_t* y, uint16_t* uv) {
  std::copy(f.yPlane.begin(), f.yPlane.end(), y);
  std::copy(f.uvPlane.begin(), f.uvPlane.end(), uv);
}

}  // namespace

extern "C" {

DerawIoParams* DerawIoParamsCreate(void) {
  try {
    return new DerawIoParams{};
  } catch (...) {
    return nullptr;
  }
}

void DerawIoParamsDestroy(DerawIoParams* params) { delete params; }

int32_t DerawIoParamsLoadJson(DerawIoParams* params, const char* path, char* error,
                              size_t errorSize) {
  return guarded(error, errorSize, [&] { deraw::loadParamsJson(path, params->p); });
}

int32_t DerawIoParamsParseJson(DerawIoParams* params, const char* text, size_t length,
                               const char* source, char* error, size_t errorSize) {
  return guarded(error, errorSize, [&] {
    deraw::parseParamsJson(std::string(text, length), source ? source : "<parameters>", params->p);
  });
}

int32_t DerawIoParamsGet(const DerawIoParams* params, int32_t* curve, int32_t curveCapacity,
                         float matrix[9], float gains[5], int32_t* bayerPattern,
                         int32_t* bitDepth) {
  const deraw::Params& p = params->p;
  const int32_t points = static_cast<int32_t>(p.curve.size());
  if (curve) std::copy_n(p.curve.begin(), std::min(points, std::max(curveCapacity, 0)), curve);
  if (matrix) std::copy(p.colorMatrix.begin(), p.colorMatrix.end(), matrix);
  if (gains) {
    const float g[5] = {p.gainDivisor, p.gainFactor, p.redGain, p.greenGain, p.blueGain};
    std::copy(g, g + 5, gains);
  }
  if (bayerPattern) *bayerPattern = p.bayerPattern;
  if (bitDepth) *bitDepth = p.bitDepth;
  return points;
}

int32_t DerawIoParamsCurveGiven(const DerawIoParams* params) {
  return params && params->p.curveGiven ? 1 : 0;
}

void DerawIoParamsSet(DerawIoParams* params, const int32_t* curve, int32_t curvePoints,
                      const float matrix[9], const float gains[5], int32_t bayerPattern,
                      int32_t bitDepth) {
  deraw::Params& p = params->p;
  p.curve.assign(curve, curve + std::max(curvePoints, 0));
  std::copy(matrix, matrix + 9, p.colorMatrix.begin());
  p.gainDivisor = gains[0];
  p.gainFactor = gains[1];
  p.redGain = gains[2];
  p.greenGain = gains[3];
  p.blueGain = gains[4];
  p.bayerPattern = bayerPattern;
  p.bitDepth = bitDepth;
}

int32_t DerawIoParamsValidate(const DerawIoParams* params, char* key, size_t keySize, char* error,
                              size_t errorSize) {
  copyText("", key, keySize);
  const auto problem = deraw::checkParams(params->p);
  if (!problem) return 0;
  copyText(problem->key, key, keySize);
  return fail(problem->reason, error, errorSize);
}

const char* DerawIoBayerPatternName(int32_t bayerPattern) {
  return bayerPattern >= 0 && bayerPattern <= 3 ? deraw::patternName(bayerPattern) : nullptr;
}

int32_t DerawIoInputBitsRange(int32_t* lowest, int32_t* highest) {
  if (lowest) *lowest = pemo_rules::kLowestInputBits;
  if (highest) *highest = pemo_rules::kHighestInputBits;
  return 0;
}

int32_t DerawIoParamsWarnings(const DerawIoParams* params, int32_t inputBits, char* text,
                              size_t textSize) {
  std::string lines;
  int32_t count = 0;
  guarded(text, textSize, [&] {
    for (const std::string& w : deraw::paramWarnings(params->p, inputBits)) {
      lines += (count++ ? "\n" : "") + w;
    }
  });
  copyText(lines, text, textSize);
  return count;
}

int32_t DerawIoFormatFromName(const char* name) {
  if (!name) return -1;
  const auto f = deraw::parseInputFormat(name);
  return f ? static_cast<int32_t>(*f) : -1;
}

int32_t DerawIoFrameSize(const DerawIoGeometry* geometry, int64_t* frameBytes, int32_t* inputBits,
                         char* error, size_t errorSize) {
  return guarded(error, errorSize, [&] {
    const deraw::FrameGeometry g = geometryOf(geometry);
    if (frameBytes) *frameBytes = g.fileBytes();
    if (inputBits) *inputBits = g.inputBits();
  });
}

int32_t DerawIoFrameSizeCheck(int32_t width, int32_t height, char* error, size_t errorSize) {
  if (width < 1 || height < 1)
    return fail("a frame needs at least one row and one column", error, errorSize);
  const std::string why = deraw::frameSizeProblem(width, height);
  return why.empty() ? 0 : fail(why, error, errorSize);
}

int32_t DerawIoProcessChecked(const DeRawYuvFrame* yuvFrame, const DeRawBayerFrame* bayerFrame,
                              int32_t inputBits, const int32_t* curve, int32_t curvePoints,
                              const DeRawColorMatrix* colorMatrix, float gainDivisor,
                              float gainFactor, float redGain, float greenGain, float blueGain,
                              int32_t* above, int32_t* status) {
  int32_t found = 0;
  // One pass over both planes before the library runs, not strip by strip with the conversion: a
  // refused frame must leave the output untouched, so no row may be written before the last is
  // checked. Depths the library refuses are its to refuse.
  if (yuvFrame && bayerFrame && yuvFrame->yPlane && yuvFrame->uvPlane && inputBits >= 1 &&
      inputBits < 16 && bayerFrame->width >= 1 && bayerFrame->height >= 1) {
    const auto highBits = static_cast<uint16_t>(0xFFFFu << inputBits);
    const int64_t width = bayerFrame->width, height = bayerFrame->height;
    if (deraw::planeOr(yuvFrame->yPlane, height, width, yuvFrame->yStride) & highBits)
      found |= DERAW_IO_Y_ABOVE;
    if (deraw::planeOr(yuvFrame->uvPlane, (height + 1) / 2, 2 * ((width + 1) / 2),
                       yuvFrame->uvStride) &
        highBits)
      found |= DERAW_IO_UV_ABOVE;
  }
  if (above) *above = found;
  if (found) return DERAW_IO_FAILED;
  const int32_t result =
      DeRawProcess(yuvFrame, bayerFrame, inputBits, curve, curvePoints, colorMatrix, gainDivisor,
                   gainFactor, redGain, greenGain, blueGain);
  if (status) *status = result;
  return 0;
}

int32_t DerawIoDecodeFrame(const uint8_t* bytes, size_t length, const DerawIoGeometry* geometry,
                           uint16_t* y, uint16_t* uv, char* error, size_t errorSize) {
  return guarded(error, errorSize, [&] {
    const deraw::FrameGeometry g = geometryOf(geometry);
    deraw::checkFrameBytes(length, g);
    deraw::decodeFrameInto(bytes, g, y, uv);
  });
}

int32_t DerawIoReaderOpen(const char* path, const DerawIoGeometry* geometry, DerawIoReader** reader,
                          char* error, size_t errorSize) {
  if (reader) *reader = nullptr;
  return guarded(error, errorSize, [&] {
    if (!path || !reader) throw std::runtime_error("no input path or no reader");
    const std::string name = deraw::inputDisplayName(path);
    try {
      *reader = new DerawIoReader{
          deraw::openYuvFrames(path, geometryOf(geometry), deraw::FrameRange{}), name, {}};
    } catch (...) {
      rethrowNamed(name);
    }
  });
}

int32_t DerawIoReaderNext(DerawIoReader* reader, uint16_t* y, uint16_t* uv, char* error,
                          size_t errorSize) {
  bool got = false;
  if (guarded(error, errorSize, [&] {
        std::optional<deraw::PendingFrame> frame;
        try {
          frame = reader->source->read();
        } catch (...) {
          rethrowNamed(reader->display);
        }
        if (!frame) return;
        // Headerless frames go straight into the caller's planes.
        if (frame->toPlanes) {
          frame->toPlanes(y, uv, reader->scratch);
        } else {
          deraw::Frame16 f;
          frame->toFrame16(f);
          copyPlanes(f, y, uv);
        }
        got = true;
      }))
    return -1;
  return got ? 1 : 0;
}

void DerawIoReaderClose(DerawIoReader* reader) { delete reader; }

namespace {

deraw::FrameRange frameRange(int64_t first, int64_t end) {
  if (first < 0 || (end >= 0 && end < first) || end < -1)
    throw std::runtime_error("frames " + std::to_string(first) + ":" + std::to_string(end) +
                             ": the first frame is 0 or more, and the end -1 or not before it");
  deraw::FrameRange r;
  r.first = first;
  if (end >= 0) r.end = end;
  return r;
}

// Why a path that is not media cannot be read as one, as the tool says it.
[[noreturn]] void refuseNotMedia(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw deraw::systemRefusal("cannot open", errno);
  throw std::runtime_error(S_ISDIR(st.st_mode) ? "is a folder, not a frame file"
                                               : deraw::kNotMediaNeedsSize);
}

}  // namespace

int32_t DerawIoIsMedia(const char* path) {
  if (!path) return 0;
  try {
    switch (deraw::recogniseInput(path)) {
      case deraw::InputKind::Media: return 1;
      case deraw::InputKind::Auto: return 2;
      default: return 0;
    }
  } catch (...) {  // the media reader cannot be loaded, or no memory
    return -1;
  }
}

int32_t DerawIoIsMediaEach(const char* const* paths, size_t count, int32_t* kinds,
                           int32_t threads) {
  if (count && (!paths || !kinds)) return -1;
  try {
    std::vector<std::string> names(count);
    for (size_t i = 0; i < count; ++i) names[i] = paths[i] ? paths[i] : "";
    const std::vector<deraw::RecognisedInput> seen = deraw::recogniseInputs(
        names, threads > 0 ? static_cast<unsigned>(threads) : deraw::usableCpus());
    for (size_t i = 0; i < count; ++i) {
      if (seen[i].error) return -1;
      kinds[i] = !paths[i]                                 ? 0
                 : seen[i].kind == deraw::InputKind::Media ? 1
                 : seen[i].kind == deraw::InputKind::Auto  ? 2
                                                           : 0;
    }
    return 0;
  } catch (...) {  // no memory
    return -1;
  }
}

int32_t DerawIoMediaProbe(const char* path, int64_t first, int64_t end,
                          const DerawIoMediaOptions* options, DerawIoMediaInfo* info, char* error,
                          size_t errorSize) {
  std::string name = path ? deraw::inputDisplayName(path) : "";
  return guarded(error, errorSize, [&] {
    if (!path || !info) throw std::runtime_error("no input path or no info");
    if (options && options->maxPixels < 0)
      throw std::runtime_error("the pixel limit cannot be negative");
    try {
      const deraw::FrameRange range = frameRange(first, end);
      if (deraw::recogniseInput(path) != deraw::InputKind::Media) refuseNotMedia(path);
      deraw::FrameSelection select;
      select.first = range.first;
      select.end = range.end.value_or(-1);
      const deraw::MediaInfo m =
          deraw::probeMediaFile(path, select, options ? options->maxPixels : 0);
      info->frameCount = m.frameCount;
      info->selectedCount = m.selectedCount;
      info->picture = m.picture ? 1 : 0;
    } catch (...) {
      rethrowNamed(name);
    }
  });
}

int32_t DerawIoMediaOpen(const char* path, int64_t first, int64_t end,
                         const DerawIoMediaEntry* entry, const DerawIoMediaOptions* options,
                         DerawIoMedia** media, char* error, size_t errorSize) {
  if (media) *media = nullptr;
  return guarded(error, errorSize, [&] {
    if (!path || !media) throw std::runtime_error("no input path or no reader");
    auto m = std::make_unique<DerawIoMedia>();
    m->display = deraw::inputDisplayName(path);
    try {
      const deraw::FrameRange range = frameRange(first, end);
      deraw::MediaSettings settings;
      if (options) {
        if (options->maxPixels < 0 || options->threads < 0)
          throw std::runtime_error("the pixel limit and the thread count cannot be negative");
        settings.maxPixels = options->maxPixels;
        settings.decoderThreads = options->threads;
        settings.keepDamaged = options->keepDamaged != 0;
        if (options->stallSeconds >= 0) settings.stallSeconds = options->stallSeconds;
      }
      switch (deraw::recogniseInput(path)) {
        case deraw::InputKind::Media:
          if (entry)
            m->source =
                deraw::openMediaAt(path, range, settings, {entry->frame, entry->pts, entry->dts});
          else
            m->source = deraw::openMedia(path, range, settings);
          break;
        case deraw::InputKind::Auto:  // a stream: its first bytes say
          m->source = deraw::openRecognisedStream(path, std::nullopt, range, settings);
          break;
        default: refuseNotMedia(path);
      }
    } catch (...) {
      rethrowNamed(m->display);
    }
    m->fileTime = deraw::dngInputTime(path);
    *media = m.release();
  });
}

int32_t DerawIoMediaEntries(const char* path, DerawIoMediaEntry* entries, size_t capacity,
                            size_t* count, char* error, size_t errorSize) {
  std::string name = path ? deraw::inputDisplayName(path) : "";
  return guarded(error, errorSize, [&] {
    if (!path || !count || (capacity && !entries))
      throw std::runtime_error("no input path or no room for entries");
    *count = 0;
    try {
      if (deraw::recogniseInput(path) != deraw::InputKind::Media) refuseNotMedia(path);
      const std::vector<deraw::MediaEntry> found = deraw::mediaEntries(path);
      for (size_t i = 0; i < found.size() && i < capacity; ++i)
        entries[i] = DerawIoMediaEntry{found[i].frame, found[i].pts, found[i].dts};
      *count = found.size();
    } catch (...) {
      rethrowNamed(name);
    }
  });
}

int32_t DerawIoMediaNext(DerawIoMedia* media, DerawIoMediaFrame* frame, char* error,
                         size_t errorSize) {
  if (!media || !frame) {
    fail("no media reader or no frame record", error, errorSize);
    return -1;
  }
  media->ready = false;
  media->frame = deraw::Frame16{};
  if (!media->source) return 0;
  std::optional<deraw::PendingFrame> pending;
  if (guarded(error, errorSize, [&] {
        try {
          pending = media->source->read();
        } catch (...) {
          rethrowNamed(media->display);
        }
      })) {
    media->source.reset();  // the file cannot go on
    return -1;
  }
  if (!pending) {
    media->source.reset();
    return 0;
  }
  *frame = DerawIoMediaFrame{};
  frame->index = pending->index;
  frame->time = pending->media ? pending->media->time : -1;
  frame->dngTime =
      pending->media ? deraw::mediaFrameTime(*pending->media, media->fileTime) : media->fileTime;
  // A frame that cannot be used is the tool's failed frame: named, and the others go on.
  if (guarded(error, errorSize, [&] {
        try {
          pending->toFrame16(media->frame);  // the last frame's planes are reused
          if (const std::string why =
                  deraw::frameSizeProblem(media->frame.width, media->frame.height);
              !why.empty())
            throw std::runtime_error(why);
          media->origin =
              pending->media ? deraw::mediaOriginText(*pending->media, pending->index) : "";
          media->damage = pending->media ? pending->media->damage : "";
          if (pending->media) media->info = pending->media->info;
        } catch (const std::exception& e) {
          throw std::runtime_error(media->display + ": frame " + std::to_string(pending->index) +
                                   ": " + e.what());
        }
      })) {
    media->frame = deraw::Frame16{};
    return 2;
  }
  frame->width = media->frame.width;
  frame->height = media->frame.height;
  frame->inputBits = media->frame.inputBits;
  media->ready = true;
  return 1;
}

int32_t DerawIoMediaPlanes(const DerawIoMedia* media, uint16_t* y, uint16_t* uv, char* error,
                           size_t errorSize) {
  if (!media || !media->ready) return fail("no frame was delivered", error, errorSize);
  if (!y || !uv) return fail("no planes", error, errorSize);
  copyPlanes(media->frame, y, uv);
  return 0;
}

size_t DerawIoMediaDamage(const DerawIoMedia* media, char* text, size_t textSize) {
  const std::string damage = media && media->ready ? media->damage : std::string();
  copyText(damage, text, textSize);
  return damage.size();
}

void DerawIoCancel(void) { deraw::cancelMediaReads(); }
void DerawIoCancelReset(void) { deraw::resetMediaCancel(); }

namespace {
constexpr int kCancelSignals[2] = {SIGINT, SIGTERM};
// The handler found in place when the cancel was put in front of it, which runs after it: two
// copies per signal, the one in use named atomically, so that putting the cancel in front again
// (after an interpreter installed a handler of its own) never changes what a running handler
// reads.
struct sigaction g_previous[2][2];
std::atomic<int> g_previousCopy[2];
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");
std::mutex g_installMu;

void cancelOnSignal(int sig, siginfo_t* info, void* context) {
  deraw::cancelMediaReads();
  for (int i = 0; i < 2; ++i) {
    if (kCancelSignals[i] != sig) continue;
    const struct sigaction& p = g_previous[i][g_previousCopy[i].load()];
    if (p.sa_flags & SA_SIGINFO) {
      if (p.sa_sigaction) p.sa_sigaction(sig, info, context);
    } else if (p.sa_handler == SIG_DFL) {
      signal(sig, SIG_DFL);  // as before: the signal ends the process
      raise(sig);
    } else if (p.sa_handler != SIG_IGN && p.sa_handler) {
      p.sa_handler(sig);
    }
  }
}
}  // namespace

int32_t DerawIoCancelOnSignals(char* error, size_t errorSize) {
  std::lock_guard<std::mutex> lock(g_installMu);
  for (int i = 0; i < 2; ++i) {
    struct sigaction current {};
    if (sigaction(kCancelSignals[i], nullptr, &current) != 0)
      return fail(std::string("cannot read the signal handler: ") + std::strerror(errno), error,
                  errorSize);
    if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == &cancelOnSignal)
      continue;  // in front already
    // An ignored signal (a job started in the background, nohup) stays ignored: it ends nothing.
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) continue;
    const int spare = 1 - g_previousCopy[i].load();
    g_previous[i][spare] = current;
    g_previousCopy[i].store(spare);
    struct sigaction a {};
    a.sa_sigaction = &cancelOnSignal;
    // As the handler it goes in front of: an interpreter's lets blocking calls end on a signal
    // (no SA_RESTART), so that its own handler gets to run.
    a.sa_flags = SA_SIGINFO | (current.sa_flags & (SA_RESTART | SA_ONSTACK));
    sigemptyset(&a.sa_mask);
    if (sigaction(kCancelSignals[i], &a, nullptr) != 0)
      return fail(std::string("cannot install the signal handler: ") + std::strerror(errno), error,
                  errorSize);
  }
  return 0;
}

size_t DerawIoMediaSource(const DerawIoMedia* media, char* text, size_t textSize) {
  const std::string origin = media && media->ready ? media->origin : std::string();
  copyText(origin, text, textSize);
  return origin.size();
}

void DerawIoMediaClose(DerawIoMedia* media) { delete media; }

int32_t DerawIoMediaColour(const DerawIoMedia* media, int32_t* curve, int32_t capacity,
                           char* transfer, size_t transferSize, char* primaries,
                           size_t primariesSize) {
  copyText("", transfer, transferSize);
  copyText("", primaries, primariesSize);
  if (!media || !media->info) return -1;
  const deraw::MediaInfo& i = *media->info;
  const int32_t points = static_cast<int32_t>(i.sourceCurve.size());
  if (curve) std::copy_n(i.sourceCurve.begin(), std::min(points, std::max(capacity, 0)), curve);
  copyText(points ? i.curveName : media->display + ": " + i.curveRefusal, transfer, transferSize);
  copyText(i.primaries, primaries, primariesSize);
  return points;
}

int32_t DerawIoWriteRaw16(const char* path, const uint16_t* samples, int32_t width, int32_t height,
                          int32_t rowStride, int32_t overwrite, char* error, size_t errorSize) {
  return guarded(error, errorSize, [&] {
    const deraw::MosaicView m = packed(samples, width, height, rowStride);
    writeOutput(path, overwrite, [&](deraw::OutputFile& out) { deraw::writeRaw16(out, m); });
  });
}

int32_t DerawIoWritePreviewPng(const char* path, const uint16_t* samples, int32_t width,
                               int32_t height, int32_t rowStride, const DerawIoParams* params,
                               int32_t overwrite, char* error, size_t errorSize) {
  return guarded(error, errorSize, [&] {
    const deraw::MosaicView m = packed(samples, width, height, rowStride);
    writeOutput(path, overwrite,
                [&](deraw::OutputFile& out) { deraw::writePreviewPng(out, m, params->p); });
  });
}

namespace {

deraw::sensor::SensorModel sensorModel(const DerawIoParams* params, const DerawIoSensor* sensor) {
  if (!params || !sensor) throw std::runtime_error("no parameters or no sensor");
  deraw::sensor::SensorModel m;
  m.bitDepth = params->p.bitDepth;
  m.bayerPattern = params->p.bayerPattern;
  std::copy(sensor->blackLevel, sensor->blackLevel + 4, m.blackLevel.begin());
  m.shotNoise = sensor->shotNoise;
  m.readNoise = sensor->readNoise;
  m.seed = sensor->seed;
  if (const std::string why = deraw::sensor::validateModel(m); !why.empty())
    throw std::runtime_error(why);
  return m;
}

// The settings as the tool's flags give them.
deraw::SensorSettings sensorSettings(const DerawIoSensorSettings* settings) {
  if (settings->blackLevelCount < 0 || settings->blackLevelCount > 4)
    throw std::runtime_error(deraw::blackLevelCountProblem(settings->blackLevelCount));
  deraw::SensorSettings s;
  s.blackLevel.assign(settings->blackLevel, settings->blackLevel + settings->blackLevelCount);
  const uint32_t g = settings->given;
  if (g & DERAW_IO_NOISE_ISO) s.noiseIso = settings->noiseIso;
  if (g & DERAW_IO_SHOT_NOISE) s.shotNoise = settings->shotNoise;
  if (g & DERAW_IO_READ_NOISE) s.readNoise = settings->readNoise;
  if (g & DERAW_IO_SEED) s.seed = settings->seed;
  if (g & DERAW_IO_RANDOM_PARAMS) s.randomParamsSeed = settings->randomParamsSeed;
  return s;
}

}  // namespace

int32_t DerawIoSensorApply(uint16_t* samples, int32_t width, int32_t height, int32_t rowStride,
                           const DerawIoParams* params, const DerawIoSensor* sensor, char* error,
                           size_t errorSize) {
  return guarded(error, errorSize, [&] {
    if (!samples || width < 1 || height < 1) throw std::runtime_error("an empty mosaic");
    if (rowStride % 2 != 0 || std::abs(int64_t{rowStride}) < int64_t{width} * 2)
      throw std::runtime_error("the mosaic's rows overlap or are not whole samples apart");
    const deraw::sensor::SensorStage stage(sensorModel(params, sensor));
    stage.apply(samples, width, height, rowStride / 2, sensor->frame);
  });
}

int32_t DerawIoSensorBlackLevels(const DerawIoSensorSettings* settings, int32_t blackLevel[4],
                                 char* error, size_t errorSize) {
  return guarded(error, errorSize, [&] {
    if (!settings || !blackLevel)
      throw std::runtime_error("no settings or no room for the black levels");
    const deraw::SensorSettings s = sensorSettings(settings);
    const auto black = deraw::blackLevelsByColour(s.blackLevel);
    if (!black || s.blackLevel.empty())
      throw std::runtime_error(deraw::blackLevelCountProblem(s.blackLevel.size()));
    std::copy(black->begin(), black->end(), blackLevel);
  });
}

int32_t DerawIoSensorCheck(const DerawIoSensorSettings* settings, int32_t bitDepth, char* key,
                           size_t keySize, char* error, size_t errorSize) {
  copyText("", key, keySize);
  std::optional<deraw::SensorSettingsProblem> problem;
  const int32_t status = guarded(error, errorSize, [&] {
    if (!settings) throw std::runtime_error("no settings");
    problem = deraw::checkSensorSettings(sensorSettings(settings), bitDepth);
  });
  if (status || !problem) return status;
  copyText(problem->key, key, keySize);
  return fail(problem->reason, error, errorSize);
}

int32_t DerawIoSensorFrame(const DerawIoSensorSettings* settings, uint64_t frame,
                           DerawIoParams* params, DerawIoSensor* sensor, char* record,
                           size_t recordSize, size_t* recordLength, char* error, size_t errorSize) {
  if (recordLength) *recordLength = 0;
  return guarded(error, errorSize, [&] {
    if (!settings || !params || !sensor)
      throw std::runtime_error("no settings, no parameters or no sensor");
    const deraw::SensorSettings s = sensorSettings(settings);
    if (const std::string why = deraw::validateSensorSettings(s, params->p.bitDepth); !why.empty())
      throw std::runtime_error(why);
    deraw::Params p = params->p;
    const deraw::FrameSensor f = deraw::frameSensor(s, p, frame);
    const std::string text = deraw::sensorRecord(s, f).dump();
    if (recordLength) *recordLength = text.size();
    if (record && text.size() >= recordSize)
      throw std::runtime_error("the sensor record takes " + std::to_string(text.size() + 1) +
                               " bytes, not " + std::to_string(recordSize));
    copyText(text, record, recordSize);
    params->p = p;
    const auto& m = f.model;
    std::copy(m.blackLevel.begin(), m.blackLevel.end(), sensor->blackLevel);
    sensor->shotNoise = m.shotNoise;
    sensor->readNoise = m.readNoise;
    sensor->seed = m.seed;
    sensor->frame = f.frame;
  });
}

int64_t DerawIoInputTime(const char* path) { return path ? deraw::dngInputTime(path) : -1; }

int32_t DerawIoWriteDng(const char* path, const uint16_t* samples, int32_t width, int32_t height,
                        int32_t rowStride, const DerawIoParams* params,
                        const DerawIoDngOptions* options, char* error, size_t errorSize) {
  return guarded(error, errorSize, [&] {
    if (!params || !options) throw std::runtime_error("no parameters or no options");
    const DerawIoDngOptions& o = *options;
    if (o.input && o.source)
      throw std::runtime_error(
          "a DNG names one origin: the input's layout or a decoded frame's source, not both");
    if (o.sensorRecord && !o.sensor) throw std::runtime_error("a sensor record without the sensor");
    const deraw::MosaicView m = packed(samples, width, height, rowStride);
    deraw::DngOrigin origin;
    if (o.input) origin.input = geometryOf(o.input);
    if (o.source) origin.source = o.source;
    if ((o.curve || o.primaries) && !o.source)
      throw std::runtime_error(
          "a DNG's curve and primaries are a decoded frame's: give its source");
    if (o.primaries && !deraw::dngPrimariesKnown(o.primaries))
      throw std::runtime_error(std::string("primaries \"") + o.primaries +
                               "\" are not bt709, bt2020 or smpte432");
    if (o.curve) origin.curve = o.curve;
    if (o.primaries) origin.primaries = o.primaries;
    deraw::DngMetadata meta;
    if (o.sensor) {
      if (o.sensorRecord) origin.sensor = nlohmann::json::parse(o.sensorRecord);
      meta.sensor = deraw::sensor::dngSensorTags(sensorModel(params, o.sensor));
    }
    meta.description = deraw::dngDescription(params->p, origin);
    meta.time = static_cast<std::time_t>(o.time);
    meta.primaries = origin.primaries;
    writeOutput(path, o.overwrite,
                [&](deraw::OutputFile& out) { deraw::writeDng(out, m, params->p, meta); });
  });
}

int32_t DerawIoWriteFile(const char* path, const void* bytes, size_t length, int32_t overwrite,
                         char* error, size_t errorSize) {
  return guarded(error, errorSize, [&] {
    if (!bytes && length) throw std::runtime_error("no bytes");
    writeOutput(path, overwrite, [&](deraw::OutputFile& out) { out.write(bytes, length); });
  });
}

int32_t DerawIoMemoryPoolFound(void) { return deraw::memoryPoolFound() ? 1 : 0; }

int32_t DerawIoUsableCpus(void) { return static_cast<int32_t>(deraw::usableCpus()); }

}  // extern "C"
