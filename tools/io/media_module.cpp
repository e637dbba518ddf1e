// The table of libpemo_deraw_media.so (media_module.h). The object is linked with -Bsymbolic, so
// these addresses, and every call inside it, are its own definitions, not the I/O library's
// functions of the same names that lead here.
#include "media_module.h"

namespace deraw {
namespace {

const MediaFunctions kFunctions = {
    &recogniseInput,
    &probeMedia,
    &openMedia,
    &openRecognisedStream,
    &probeMediaFile,
    &mediaOriginText,
    &mediaFrameTime,
    [](const MediaInfo& info) { return info.filter(); },
    &parseSourceRange,
    &parseSourceMatrix,
    &mediaBitsSupported,
    &cancelMediaReads,
    &resetMediaCancel,
};

}  // namespace
}  // namespace deraw

extern "C" __attribute__((visibility("default"))) const deraw::MediaFunctions* deraw_media_functions() {
  return &deraw::kFunctions;
}
