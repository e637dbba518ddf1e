/*
 * Parses numeric option text, checks the sensor settings and resolves them into the model of one
 * frame. checkSensorSettings tests ranges first, then builds a trial model through frameSensor, so
 * validation and real use share the same derivation. frameSensor also writes a sampled camera into
 * the caller's Params when a random-parameter seed is set. sensorRecord then reports the resolved
 * values as JSON.
 */
#include "sensor_options.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "pemodeRaw_rules.h"

namespace deraw {

// Tests presence, not value: an explicit black level of 0 counts as active, while a noise seed
// alone does not.
bool SensorSettings::active() const {
  return !blackLevel.empty() || noiseIso || shotNoise || readNoise || randomParamsSeed;
}

double parseDoubleText(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtod does not clear errno, so an ERANGE left by an earlier call would reject a good number.
  errno = 0;
  const double v = std::strtod(begin, &end);
  // Decimal numbers only: no hexadecimal floats, no "inf" or "nan", nothing after the number.
  const bool plain = !text.empty() && text.find_first_of("xXiInN") == std::string::npos;
  if (!plain || end == begin || *end != '\0' || errno == ERANGE || !std::isfinite(v))
    throw std::invalid_argument("\"" + text + "\" is not a number");
  return v;
}

uint64_t parseUint64Text(const std::string& text) {
  uint64_t v = 0;
  if (text.empty()) throw std::invalid_argument("an empty value is not a number");
  for (char c : text) {
    if (c < '0' || c > '9')
      throw std::invalid_argument("\"" + text + "\" is not a whole number from 0");
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, since unsigned overflow would wrap silently. With v at
    // 1844674407370955161, a next digit of 5 still fits and a 6 is refused.
    if (v > (UINT64_MAX - d) / 10)
      throw std::invalid_argument("\"" + text + "\" is beyond 2^64 - 1");
    v = v * 10 + d;
  }
  return v;
}

// An empty list is valid and means zero everywhere; a count such as 2 gives nullopt, which
// checkSensorSettings turns into an error.
std::optional<std::array<int32_t, 4>> blackLevelsByColour(const std::vector<int32_t>& b) {
  switch (b.size()) {
    case 0: return std::array<int32_t, 4>{0, 0, 0, 0};
    case 1: return std::array<int32_t, 4>{b[0], b[0], b[0], b[0]};
    // The single green value serves both green sites: {64, 60, 62} becomes {64, 60, 60, 62}.
    case 3: return std::array<int32_t, 4>{b[0], b[1], b[1], b[2]};
    case 4: return std::array<int32_t, 4>{b[0], b[1], b[2], b[3]};
    default: return std::nullopt;
  }
}

std::string blackLevelCountProblem(size_t count) {
  return "--black-level takes 1, 3 (R,G,B) or 4 (R,Gr,Gb,B) values, not " + std::to_string(count);
}

std::optional<SensorSettingsProblem> checkSensorSettings(const SensorSettings& s,
                                                         int32_t bitDepth) {
  using P = SensorSettingsProblem;
  // Comes first because the white level that bounds the black levels is derived from the bit
  // depth.
  if (!pemo_rules::isBitDepth(bitDepth)) return P{"bitDepth", "the bit depth must be from 1 to 16"};
  if (!blackLevelsByColour(s.blackLevel))
    return P{"blackLevel", blackLevelCountProblem(s.blackLevel.size())};
  const int64_t white = pemo_rules::whiteLevel(bitDepth);
  for (int32_t b : s.blackLevel)
    if (b < 0 || b >= white)
      return P{"blackLevel", "--black-level " + std::to_string(b) +
                                 (b < 0 ? std::string(" is below 0")
                                        : " is not below the white level " + std::to_string(white) +
                                              " of " + std::to_string(bitDepth) + "-bit samples") +
                                 " (use 0 to " + std::to_string(white - 1) + ")"};
  if (s.noiseIso && !(std::isfinite(*s.noiseIso) && *s.noiseIso > 0.0 && *s.noiseIso <= 1e6))
    return P{"noiseIso", "--noise-iso must be above 0 (and at most 1000000)"};
  // The range test is written as a negation so that NaN, which fails both comparisons, is rejected
  // too.
  for (const auto& [key, v] :
       {std::pair{"shotNoise", &s.shotNoise}, std::pair{"readNoise", &s.readNoise}})
    if (*v && !(**v >= 0.0 && **v <= 1.0))
      return P{key,
               "--shot-noise and --read-noise must be from 0 to 1 (variance in units of the white "
               "level)"};
  // frameSensor may overwrite the Params it is given, so the trial run uses a local one.
  Params p;
  p.bitDepth = bitDepth;
  const sensor::SensorModel m = frameSensor(s, p, 0).model;
  if (std::string why = sensor::validateModel(m); !why.empty())
    return P{"bitDepth", std::move(why)};
  return std::nullopt;
}

std::string validateSensorSettings(const SensorSettings& s, int32_t bitDepth) {
  const auto problem = checkSensorSettings(s, bitDepth);
  return problem ? problem->reason : std::string();
}

FrameSensor frameSensor(const SensorSettings& s, Params& params, uint64_t frame) {
  FrameSensor f;
  f.frame = frame;
  sensor::SensorModel& m = f.model;
  // The sampled camera depends on both seed and frame, and replaces the caller's colour matrix,
  // gains and curve.
  if (s.randomParamsSeed) {
    f.camera = sensor::sampleCamera(*s.randomParamsSeed, frame);
    params.colorMatrix = f.camera->colorMatrix;
    params.redGain = f.camera->redGain;
    params.greenGain = f.camera->greenGain;
    params.blueGain = f.camera->blueGain;
    params.curve = f.camera->curve;
    params.curveGiven = true;
    params.gainDivisor = 1.0f;
    params.gainFactor = 1.0f;
  }
  m.bitDepth = params.bitDepth;
  m.bayerPattern = params.bayerPattern;
  if (const auto black = blackLevelsByColour(s.blackLevel)) m.blackLevel = *black;
  // Any explicit noise option switches off the camera's sampled noise as a whole: with only
  // shotNoise given, readNoise keeps the model's default and not the camera's value.
  const bool noiseGiven = s.noiseIso || s.shotNoise || s.readNoise;
  if (s.noiseIso) {
    const auto level = sensor::noiseForIso(*s.noiseIso);
    m.shotNoise = level.shot;
    m.readNoise = level.read;
  } else if (f.camera && !noiseGiven) {
    m.shotNoise = f.camera->noise.shot;
    m.readNoise = f.camera->noise.read;
  }
  // Applied last, so a single value overrides its half of the ISO result and leaves the other half
  // alone.
  if (s.shotNoise) m.shotNoise = *s.shotNoise;
  if (s.readNoise) m.readNoise = *s.readNoise;
  // An explicit seed wins, even 0; otherwise the random-parameter seed is reused. The frame number
  // is kept separately in f.frame.
  m.seed = s.seed ? *s.seed : (s.randomParamsSeed ? *s.randomParamsSeed : 0);
  return f;
}

nlohmann::json sensorRecord(const SensorSettings& s, const FrameSensor& f) {
  const auto& m = f.model;
  nlohmann::json j;
  j["frame"] = f.frame;
  j["seed"] = m.seed;
  j["blackLevel"] = {m.blackLevel[0], m.blackLevel[1], m.blackLevel[2], m.blackLevel[3]};
  j["whiteLevel"] = sensor::whiteLevel(m.bitDepth);
  j["shotNoise"] = m.shotNoise;
  j["readNoise"] = m.readNoise;
  // Records the ISO as requested, even where shotNoise or readNoise above it came from an
  // override.
  if (s.noiseIso) j["noiseIso"] = *s.noiseIso;
  if (f.camera) j["camera"] = nlohmann::json::parse(sensor::cameraSampleJson(*f.camera));
  return j;
}

}  // namespace deraw
