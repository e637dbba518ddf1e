// The media reader (media_input, media_colour, media_source) is a shared object of its own,
// libpemo_deraw_media.so, which alone links FFmpeg's libraries: about 175 of them, whose loading
// was most of the tool's start-up. The I/O library opens it beside itself on the first call that
// needs it (an input to recognise or decode, a media flag to read), so headerless YUV never loads
// it. Both come from one build: the table below is the whole of what crosses.
#ifndef DERAW_MEDIA_MODULE_H
#define DERAW_MEDIA_MODULE_H

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media_source.h"

namespace deraw {

// The functions of media_input.h and media_source.h that the rest of the I/O library, the tool
// and the C interface call; the I/O library defines each under its own name as a call through
// this table.
struct MediaFunctions {
  InputKind (*recogniseInput)(const std::string& path);
  InputProbe (*probeMedia)(const std::string& path, const FrameRange& range,
                           const MediaSettings& m);
  std::unique_ptr<FrameSource> (*openMedia)(const std::string& path, const FrameRange& range,
                                            const MediaSettings& m, bool noFrameIsError);
  std::unique_ptr<FrameSource> (*openRecognisedStream)(const std::string& path,
                                                       const std::optional<FrameGeometry>& yuv,
                                                       const FrameRange& range,
                                                       const MediaSettings& m, bool noFrameIsError);
  MediaInfo (*probeMediaFile)(const std::string& path, const FrameSelection& select,
                              int64_t maxPixels);
  std::unique_ptr<FrameSource> (*openMediaAt)(const std::string& path, const FrameRange& range,
                                              const MediaSettings& m, const MediaEntry& entry);
  std::vector<MediaEntry> (*mediaEntries)(const std::string& path, int64_t maxPixels);
  std::string (*mediaOriginText)(const MediaOrigin& origin, int64_t index);
  std::time_t (*mediaFrameTime)(const MediaOrigin& origin, std::time_t fileTime);
  std::string (*conversion)(const MediaInfo& info);
  std::optional<SourceRange> (*parseSourceRange)(const std::string& name);
  std::optional<SourceMatrix> (*parseSourceMatrix)(const std::string& name);
  bool (*mediaBitsSupported)(int32_t bits);
  void (*cancelMediaReads)();
  void (*resetMediaCancel)();
};

// The shared object's file name, and the one symbol it exports for the loader.
constexpr const char* kMediaModuleName = "libpemo_deraw_media.so";
#define DERAW_MEDIA_FUNCTIONS_SYMBOL "deraw_media_functions"

}  // namespace deraw

#endif
