// The deraw tool's sensor and dataset options, from the command line to each frame's model:
//   --black-level N | R,G,B | R,Gr,Gb,B   pedestal (Gr: the green of red rows)
//   --noise-iso ISO                       shot and read noise of sensor::noiseForIso
//   --shot-noise S, --read-noise R        the model's two terms (each overrides the ISO's)
//   --seed N                              the noise's seed (default: --random-params' seed, else 0)
//   --random-params SEED                  a camera per frame (sensor/random_params.h): its matrix,
//                                         gains and curve replace the parameters', its noise level
//                                         is used unless a noise flag is given
//   --frame-index N                       the number of the run's first frame (default 0)
// A frame's number is N plus its position among the frames the run reads (inputs in command-line
// order, frames in file order): with the seed it fixes the frame's camera and noise, so a frame
// is made again alone with its number as --frame-index.
#ifndef DERAW_SENSOR_OPTIONS_H
#define DERAW_SENSOR_OPTIONS_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "params.h"
#include "random_params.h"
#include "sensor_realism.h"

namespace deraw {

struct SensorSettings {
  std::vector<int32_t> blackLevel;  // as given: none, 1, 3 or 4 values
  std::optional<double> noiseIso;
  std::optional<double> shotNoise;
  std::optional<double> readNoise;
  std::optional<uint64_t> seed;
  std::optional<uint64_t> randomParamsSeed;
  uint64_t firstIndex = 0;

  bool active() const;  // anything to do after the library
};

// Flag values: a finite decimal number (double precision), and an unsigned 64-bit integer.
// Throw std::invalid_argument naming the text.
double parseDoubleText(const std::string& text);
uint64_t parseUint64Text(const std::string& text);

// What the checks refuse: the setting at fault ("blackLevel", "noiseIso", "shotNoise",
// "readNoise", or "bitDepth" for the outputs' depth) and the reason.
struct SensorSettingsProblem {
  const char* key;
  std::string reason;
};

// The black level of each colour of the tile (R, Gr, Gb, B) from --black-level's values: one for
// all, three (R, G, B) or four; none: all 0. Empty for another count, with blackLevelCountProblem's
// reason.
std::optional<std::array<int32_t, 4>> blackLevelsByColour(const std::vector<int32_t>& values);
std::string blackLevelCountProblem(size_t count);

// The first reason the settings cannot work with outputs of bitDepth, or nullopt.
std::optional<SensorSettingsProblem> checkSensorSettings(const SensorSettings& s, int32_t bitDepth);
// The same, as the reason alone: an empty string when fine.
std::string validateSensorSettings(const SensorSettings& s, int32_t bitDepth);

// One frame's sensor model and, under --random-params, its camera (already put into params).
struct FrameSensor {
  uint64_t frame = 0;
  sensor::SensorModel model;
  std::optional<sensor::CameraSample> camera;
};

// The frame's camera goes into params (matrix, gains, curve); the rest of params stays the
// user's. Call validateSensorSettings first.
FrameSensor frameSensor(const SensorSettings& s, Params& params, uint64_t frame);

// The record of a frame's sensor for --json and the DNG's metadata:
// {"frame", "seed", "blackLevel": [R, Gr, Gb, B], "whiteLevel", "shotNoise", "readNoise"
//  [, "noiseIso"] [, "camera": {...}]}.
nlohmann::json sensorRecord(const SensorSettings& s, const FrameSensor& f);

}  // namespace deraw

#endif
