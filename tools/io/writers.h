// Output files of the deraw tool: raw16, DNG and the preview PNG, each written into an OutputFile
// (a temporary file renamed into place when its frame is complete, or a stream).
#ifndef DERAW_WRITERS_H
#define DERAW_WRITERS_H

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame_input.h"
#include "output_file.h"
#include "params.h"
#include "sensor_realism.h"

namespace deraw {

// A mosaic's samples where they are (a Mosaic's, or a caller's array): height rows of width
// samples, packed. What the writers read; they never write to it.
struct MosaicView {
  int32_t width = 0;
  int32_t height = 0;
  const uint16_t* samples = nullptr;
  size_t count() const { return static_cast<size_t>(width) * static_cast<size_t>(height); }
};

// The Bayer mosaic as the library wrote it: height rows of width samples, packed.
struct Mosaic {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint16_t> samples;
  operator MosaicView() const { return {width, height, samples.data()}; }
};

// Each writer throws std::runtime_error naming the file and the reason (the system's, when the
// system gave one). The caller finishes and commits the file.
void writeRaw16(OutputFile& out, MosaicView m);  // little-endian, rows packed

// Colour metadata of the DNG, derived from the forward processing's parameters and the primaries
// of the processed RGB: "bt709" (sRGB), "bt2020" or "smpte432" (Display P3), all of D65 white;
// empty: "bt709". Throws std::invalid_argument for another name.
struct DngColour {
  std::array<double, 9> colorMatrix1;                  // XYZ (D65) to camera, row-major
  std::optional<std::array<double, 3>> asShotNeutral;  // cameraWhite(params); none: left out
};
DngColour dngColour(const Params& params, const std::string& primaries = {});
// True for the names dngColour takes.
bool dngPrimariesKnown(const std::string& primaries);

// What a DNG says about how it was made.
struct DngMetadata {
  std::string description;  // ImageDescription; empty: dngDescription(params) without the input
  std::time_t time = -1;    // DateTime, in local time; -1: the time of writing
  // The sensor stage's black level, white level and noise profile; none: black 0, white 2^bits - 1.
  std::optional<sensor::DngSensorTags> sensor;
  std::string primaries;  // of the processed RGB, as dngColour takes them
};

// Where a DNG's mosaic came from, as its description names it.
struct DngOrigin {
  std::optional<FrameGeometry> input;  // the frame file's layout
  std::string source;  // a decoded frame's origin (mediaOriginText), in the input's place
  std::optional<nlohmann::json> sensor;  // the sensor stage's record (sensorRecord), when it ran
  // The source's transfer that the curve undoes when the parameters gave none
  // (MediaInfo::curveName); empty: the parameters' curve.
  std::string curve;
  std::string primaries;  // the source's, when not BT.709 (MediaInfo::primaries)
};

// ImageDescription: a parameter file of one line (paramsToJson) whose "comment" names the tool,
// the library and the origin, so `deraw -p` on it converts the same way again.
std::string dngDescription(const Params& params, const DngOrigin& origin = {});

// The DateTime of a DNG made from the input at path, as a camera's carries the shot's: a regular
// file's modification time; -1 (the time of writing) for a stream, "-" or a path stat refuses.
std::time_t dngInputTime(const std::string& path);

void writeDng(OutputFile& out, MosaicView m, const Params& params, const DngMetadata& meta = {});
void writePreviewPng(OutputFile& out, MosaicView m, const Params& params);

// An output kept because it exists and replacing was not asked for.
struct OutputExists : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One output on its own, as the tool writes a frame's output: resolved, written by write,
// finished and committed. An existing file is kept (OutputExists, "NAME: exists") unless
// overwrite.
void writeOutputFile(const std::string& path, bool overwrite,
                     const std::function<void(OutputFile&)>& write);

// Where libtiff's and libpng's warnings go (the file named); standard error unless set.
void setWriterWarnings(std::function<void(const std::string&)> warn);

}  // namespace deraw

#endif
