// The I/O library's side of the media reader (media_module.h): libpemo_deraw_media.so opened from
// this library's own folder on first need, and each function the rest of the code calls defined
// here as a call through its table. Nothing here needs FFmpeg's headers or libraries.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "media_module.h"

namespace deraw {

// Messages of the tool that name no decoder, kept here so that saying them loads nothing.
const char* const kNotMediaNeedsSize =
    "is not a video or picture that FFmpeg's libraries read; for headerless YUV frames give -W and "
    "-H (and -f)";

const char* const kYuvHasNoTimes =
    "is headerless YUV, whose frames have no times: pick them with --frames (--start and "
    "--duration are for videos)";

namespace {

std::atomic<const MediaFunctions*> g_loaded{nullptr};
std::atomic<bool> g_cancelled{false};  // a cancel that came before the module was loaded
std::mutex g_loadMu;

// The folder this library was loaded from, absolute: the module is installed, and built, beside
// it. Found while the library is being loaded, when a relative name it was loaded by (a relative
// LD_LIBRARY_PATH entry, a relative path given to dlopen) still names its folder; by the first
// media read the current folder may be another, and a bare file name would be searched for along
// the loader's path. Empty when it cannot be known: then nothing is loaded.
std::string ownFolder() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&ownFolder), &info) || !info.dli_fname) return {};
  const std::string path = info.dli_fname;
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  char* absolute = realpath(folder.c_str(), nullptr);
  if (!absolute) return {};
  std::string out = absolute;
  std::free(absolute);
  return out == "/" ? out : out + "/";
}

const std::string g_ownFolder = ownFolder();

const MediaFunctions& media() {
  if (const MediaFunctions* f = g_loaded.load(std::memory_order_acquire)) return *f;
  std::lock_guard<std::mutex> lock(g_loadMu);
  if (const MediaFunctions* f = g_loaded.load(std::memory_order_acquire)) return *f;
  if (g_ownFolder.empty())
    throw SystemRefusal(
        "cannot load the media reader: the folder of libpemo_deraw_io.so is not known; reinstall "
        "deraw, or give -f and the frame size for headerless YUV");
  const std::string path = g_ownFolder + kMediaModuleName;
  // Never closed: frames and sources it made may live until the process ends.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    throw SystemRefusal(std::string("cannot load the media reader (") + (why ? why : path) +
                        "): reinstall deraw, or give -f and the frame size for headerless YUV");
  }
  using Table = const MediaFunctions* (*)();
  const auto table = reinterpret_cast<Table>(dlsym(handle, DERAW_MEDIA_FUNCTIONS_SYMBOL));
  if (!table) throw SystemRefusal("cannot load the media reader: " + path + " is not this build's");
  const MediaFunctions* f = table();
  // Published before the flag is read, as cancelMediaReads sets the flag before it reads this:
  // a cancel meanwhile reaches the module one way or the other.
  g_loaded.store(f);
  if (g_cancelled.load()) f->cancelMediaReads();
  return *f;
}

}  // namespace

InputKind recogniseInput(const std::string& path) { return media().recogniseInput(path); }

std::vector<RecognisedInput> recogniseInputs(const std::vector<std::string>& paths,
                                             unsigned threads) {
  std::vector<RecognisedInput> kinds(paths.size());
  std::atomic<size_t> next{0};
  const auto look = [&] {
    for (size_t i; (i = next.fetch_add(1)) < paths.size();) {
      try {
        kinds[i].kind = recogniseInput(paths[i]);
      } catch (...) {
        kinds[i].error = std::current_exception();
      }
    }
  };
  // A thread costs about as much to start as a few files cost to look at.
  constexpr size_t kFilesPerThread = 16;
  const size_t wanted = std::min<size_t>(threads, paths.size() / kFilesPerThread);
  std::vector<std::thread> helpers;
  try {
    for (size_t t = 1; t < wanted; ++t) helpers.emplace_back(look);
  } catch (const std::system_error&) {  // no more threads: the ones there are do it all
  }
  look();
  for (std::thread& t : helpers) t.join();
  return kinds;
}

InputProbe probeMedia(const std::string& path, const FrameRange& range, const MediaSettings& m) {
  return media().probeMedia(path, range, m);
}

std::unique_ptr<FrameSource> openMedia(const std::string& path, const FrameRange& range,
                                       const MediaSettings& m, bool noFrameIsError) {
  return media().openMedia(path, range, m, noFrameIsError);
}

std::unique_ptr<FrameSource> openRecognisedStream(const std::string& path,
                                                  const std::optional<FrameGeometry>& yuv,
                                                  const FrameRange& range, const MediaSettings& m,
                                                  bool noFrameIsError) {
  return media().openRecognisedStream(path, yuv, range, m, noFrameIsError);
}

MediaInfo probeMediaFile(const std::string& path, const FrameSelection& select, int64_t maxPixels) {
  return media().probeMediaFile(path, select, maxPixels);
}

std::unique_ptr<FrameSource> openMediaAt(const std::string& path, const FrameRange& range,
                                         const MediaSettings& m, const MediaEntry& entry) {
  return media().openMediaAt(path, range, m, entry);
}

std::vector<MediaEntry> mediaEntries(const std::string& path, int64_t maxPixels) {
  return media().mediaEntries(path, maxPixels);
}

std::string mediaOriginText(const MediaOrigin& origin, int64_t index) {
  return media().mediaOriginText(origin, index);
}

std::time_t mediaFrameTime(const MediaOrigin& origin, std::time_t fileTime) {
  return media().mediaFrameTime(origin, fileTime);
}

std::string MediaInfo::conversion() const { return media().conversion(*this); }

std::optional<SourceRange> parseSourceRange(const std::string& name) {
  return media().parseSourceRange(name);
}

std::optional<SourceMatrix> parseSourceMatrix(const std::string& name) {
  return media().parseSourceMatrix(name);
}

bool mediaBitsSupported(int32_t bits) { return media().mediaBitsSupported(bits); }

// From the signal thread too: nothing to load, and nothing to cancel, before the first media read.
void cancelMediaReads() {
  g_cancelled = true;
  if (const MediaFunctions* f = g_loaded.load()) f->cancelMediaReads();
}

void resetMediaCancel() {
  g_cancelled = false;
  if (const MediaFunctions* f = g_loaded.load(std::memory_order_acquire)) f->resetMediaCancel();
}

}  // namespace deraw
