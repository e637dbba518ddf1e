// The deraw command line, read into one record of what to do. Nothing is opened or written here:
// the plan opens the --log file.
#ifndef DERAW_OPTIONS_H
#define DERAW_OPTIONS_H

#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "frame_input.h"
#include "frame_source.h"
#include "media_source.h"
#include "params.h"
#include "sensor_options.h"

namespace deraw {

enum class OutputFormat { Dng, Raw16 };
// What happens to an output that exists already: ffmpeg's and cp's conventions.
enum class ExistingOutputs {
  Refuse,     // an error for that frame (the default)
  Overwrite,  // -y/--overwrite
  Skip,       // -n/--skip-existing: a frame whose outputs all exist is skipped
};

struct Options {
  std::vector<std::string> inputs;  // paths, or "-" for standard input
  // -f auto (the default): each input by its content, a video or picture, else headerless YUV
  // of the geometry; -f media; or a YUV format (geometry.format).
  InputKind inputKind = InputKind::Auto;
  bool sizeGiven = false;  // -W and -H, which headerless YUV needs
  FrameGeometry geometry;
  MediaSettings media;
  FrameRange frames;
  Params params;
  std::string paramsPath;
  SensorSettings sensor;         // black level, noise, --random-params: after the library
  bool frameIndexGiven = false;  // --frame-index
  OutputFormat outputFormat = OutputFormat::Dng;
  std::string output;   // -o: a file, a pattern with %05d, or "-"
  std::string outDir;   // --out-dir
  std::string preview;  // --preview: a file, a pattern or "-"
  bool previews = false;
  ExistingOutputs existing = ExistingOutputs::Refuse;
  bool noSync = false;  // --no-sync: outputs renamed into place without fsync
  unsigned jobs = 0;    // 0: one per CPU the process may use
  bool quiet = false;
  bool verbose = false;  // -v: the library's own lines on standard error, and the memory pool
  bool json = false;
  std::string logPath;  // --log: opened by the plan
};

constexpr int kExitOk = 0;
constexpr int kExitFrameFailed = 1;
constexpr int kExitUsage = 2;

// Reads the command line. Returns nullopt when the run ends here (help, version, a refused
// command line), with the text printed and exitCode set.
std::optional<Options> parseCommandLine(int argc, char** argv, Console& console, int& exitCode);

}  // namespace deraw

#endif
