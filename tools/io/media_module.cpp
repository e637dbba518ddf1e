// The table of libpemo_deraw_media.so (media_module.h). The object is linked with -Bsymbolic, so
// these addresses, and every call inside it, are its own definitions, not the I/O library's
// functions of the same names that lead here.
#include "media_module.h"

#include "heif_input.h"

namespace deraw {
namespace {

// A file's frames as the reader that opens it counts them: a HEIF still through libheif, anything
// else through FFmpeg's libraries.
MediaInfo probeAnyMediaFile(const std::string& path, const FrameSelection& select,
                            int64_t maxPixels) {
  if (!heifFile(path)) return probeMediaFile(path, select, maxPixels);
  HeifSettings settings;
  settings.maxPixels = maxPixels;
  return probeHeifFile(path, select, settings);
}

const MediaFunctions kFunctions = {
    &recogniseInput,     &probeMedia,
    &openMedia,          &openRecognisedStream,
    &probeAnyMediaFile,  &openMediaAt,
    &mediaEntries,       &mediaOriginText,
    &mediaFrameTime,     [](const MediaInfo& info) { return info.conversion(); },
    &parseSourceRange,   &parseSourceMatrix,
    &mediaBitsSupported, &cancelMediaReads,
    &resetMediaCancel,
};

}  // namespace
}  // namespace deraw

extern "C" __attribute__((visibility("default"))) const deraw::MediaFunctions*
deraw_media_functions() {
  return &deraw::kFunctions;
}
