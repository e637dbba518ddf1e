// Conversion parameters of the deraw tool: what the forward processing did to a frame, and the
// Bayer format wanted back. Read from JSON, each field overridable from the command line.
#ifndef DERAW_PARAMS_H
#define DERAW_PARAMS_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace deraw {

struct Params {
  std::vector<int32_t> curve{0, 1023};  // forward tone curve; {0, 1023} is the identity
  std::array<float, 9> colorMatrix{1, 0, 0, 0, 1, 0, 0, 0, 1};  // forward, row-major R, G, B
  float gainDivisor = 1.0f;
  float gainFactor = 1.0f;
  float redGain = 1.0f;
  float greenGain = 1.0f;
  float blueGain = 1.0f;
  int32_t bayerPattern = 0;  // DERAW_PATTERN_*
  int32_t bitDepth = 10;
  // The curve was given (a parameter file's "curve", --curve, a --random-params camera), not the
  // default: a video's or picture's own transfer is undone only where it was not.
  bool curveGiven = false;
};

// "RGGB", "GRBG", "BGGR", "GBRG" (any case); nullopt for anything else.
std::optional<int32_t> parsePattern(const std::string& name);
const char* patternName(int32_t bayerPattern);

// Reads the JSON file at path into params (only the keys present change). Throws
// std::runtime_error with a message naming the file and the key at fault.
void loadParamsJson(const std::string& path, Params& params);
// The same from the file's text; messages name source.
void parseParamsJson(const std::string& text, const std::string& source, Params& params);

// A number of a flag: "+" allowed, decimal only. Throws std::invalid_argument naming the text
// when it is no number, out of range, or (for floats) beyond the float range or so close to 0
// that it would become 0.
int32_t parseIntText(const std::string& text);
float parseFloatText(const std::string& text);
// A flag's list ("0,800,1023" or "0 800 1023"); an empty value between commas is refused.
std::vector<int32_t> parseIntList(const std::string& text);
std::vector<float> parseFloatList(const std::string& text);

// The tool writes samples of 8 bits at least, within the library's depths (pemo_rules::isBitDepth):
// below 8 the library's clamp bound, applied to 10-bit working values before they are shifted
// down, leaves a mosaic a handful of levels (15 at 7 bits, none from 5 bits down).
inline constexpr int32_t kLowestParamsBitDepth = 8;

// What the checks refuse: the parameter file's key at fault ("curve", "colorMatrix", "redGain",
// ..., "bitDepth") and the reason.
struct ParamsProblem {
  const char* key;
  std::string reason;
};

// Checks ranges the library cannot take: nullopt when fine, else the first problem.
std::optional<ParamsProblem> checkParams(const Params& params);
// The same, as the reason alone: an empty string when fine.
std::string validateParams(const Params& params);

// The gains that are divided out, after the divisor and the factor, as the library forms them.
std::array<float, 3> effectiveGains(const Params& params);

// The inverse of the forward colour matrix as the library forms it, in its own single-precision
// arithmetic; the identity when the determinant is 0 (then *singular is set, when given).
std::array<float, 9> inverseColorMatrix(const std::array<float, 9>& m, bool* singular = nullptr);

// The camera colour of processed white (1, 1, 1): diag(1 / effective gains) · inverse(matrix) ·
// (1, 1, 1), scaled so that green is 1. nullopt when a channel is not positive (no camera
// colour can be the white of such a matrix).
std::optional<std::array<double, 3>> cameraWhite(const Params& params);

// Values the library takes as they are but that are almost certainly mistakes, one sentence each:
// a singular colour matrix, a curve that falls, a curve beyond the input's range (inputBits; 0
// when the input's depth is not the user's choice, as for a picture or a video whose depth the
// tool picks from the source, and the range is not checked), a matrix under which white has no
// camera colour.
std::vector<std::string> paramWarnings(const Params& params, int32_t inputBits);

// The parameters as a parameter file holds them: the nine keys loadParamsJson reads (no
// "comment"), each number written so that it reads back to the same float, so
// loadParamsJson(paramsToJson(p)) gives p again. The effective gains are not a key of the file
// (both readers of the format refuse unknown keys): put effectiveGainsJson(p) beside it.
nlohmann::json paramsToJson(const Params& params);

// {"red": r, "green": g, "blue": b}: effectiveGains(params), for reports next to paramsToJson.
nlohmann::json effectiveGainsJson(const Params& params);

// Whether the library took its blocks from the optional memory-pool library
// (libpemo.mempool.so) rather than from its own guarded heap: asked after the library has made
// its first block, so that it has looked for the pool as it does in a run.
bool memoryPoolFound();
// One line for --version and --verbose: "memory pool: libpemo.mempool.so found" or not.
std::string memoryPoolText();

}  // namespace deraw

#endif
