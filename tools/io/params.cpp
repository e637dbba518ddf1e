#include "params.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "pemodeRaw.h"
#include "pemodeRaw_rules.h"

namespace deraw {

namespace {

constexpr const char* kPatternNames[4] = {"RGGB", "GRBG", "BGGR", "GBRG"};

[[noreturn]] void fail(const std::string& path, const std::string& what) {
  throw std::runtime_error(path + ": " + what);
}

// Why a double has no float value, or nullptr: beyond the float range the conversion would be
// undefined, and a number so close to 0 that it would become 0 would change silently.
const char* notAFloat(double d) {
  if (!(std::fabs(d) <= static_cast<double>(FLT_MAX))) return "is beyond the range of a float";
  if (d != 0.0 && static_cast<float>(d) == 0.0f) return "is too close to 0 for a float";
  return nullptr;
}

float toFloat(const nlohmann::json& v, const std::string& what, const std::string& path) {
  const double d = v.get<double>();
  if (const char* why = notAFloat(d)) fail(path, what + " " + why + ": " + v.dump());
  return static_cast<float>(d);
}

float readFloat(const nlohmann::json& v, const std::string& what, const std::string& path) {
  if (!v.is_number()) fail(path, what + " must be a number");
  return toFloat(v, what, path);
}

int32_t readInt(const nlohmann::json& v, const std::string& what, const std::string& path) {
  if (!v.is_number_integer()) fail(path, what + " must be an integer");
  // Integers from 2^63 on are stored unsigned: read as signed they would wrap.
  const bool fits = v.is_number_unsigned()
                        ? v.get<uint64_t>() <= uint64_t{INT32_MAX}
                        : v.get<int64_t>() >= INT32_MIN && v.get<int64_t>() <= INT32_MAX;
  if (!fits)
    fail(path, what + " is out of range: " + v.dump() + " (integers here are signed 32-bit)");
  return static_cast<int32_t>(v.get<int64_t>());
}

void readCurve(const nlohmann::json& c, const std::string& path, Params& params) {
  if (!c.is_array() || c.empty()) fail(path, "\"curve\" must be a non-empty array of integers");
  params.curve.clear();
  params.curveGiven = true;
  for (size_t i = 0; i < c.size(); ++i)
    params.curve.push_back(readInt(c[i], "\"curve\"[" + std::to_string(i) + "]", path));
}

void readMatrix(const nlohmann::json& m, const std::string& path, Params& params) {
  // Either nine numbers row-major or three rows of three.
  std::vector<nlohmann::json> flat;
  if (m.is_array() && m.size() == 3 && m[0].is_array()) {
    for (const auto& row : m) {
      if (!row.is_array() || row.size() != 3)
        fail(path, "\"colorMatrix\" rows must hold 3 numbers");
      for (const auto& v : row) flat.push_back(v);
    }
  } else if (m.is_array()) {
    for (const auto& v : m) flat.push_back(v);
  }
  if (flat.size() != 9)
    fail(path, "\"colorMatrix\" must hold 9 numbers (row-major) or 3 rows of 3");
  for (size_t i = 0; i < 9; ++i) {
    if (!flat[i].is_number()) fail(path, "\"colorMatrix\" must hold numbers only");
    params.colorMatrix[i] = toFloat(flat[i], "\"colorMatrix\"", path);
  }
}

void readPattern(const nlohmann::json& p, const std::string& path, Params& params) {
  if (!p.is_string()) fail(path, "\"bayerPattern\" must be one of RGGB, GRBG, BGGR, GBRG");
  const auto v = parsePattern(p.get<std::string>());
  if (!v)
    fail(path,
         "unknown bayerPattern \"" + p.get<std::string>() + "\" (use RGGB, GRBG, BGGR or GBRG)");
  params.bayerPattern = *v;
}

// The keys of a parameter file, read in this order; "comment" is free text and read by no one.
using KeyReader = void (*)(const nlohmann::json& value, const std::string& path, Params& params);
struct ParamKey {
  const char* name;
  KeyReader read;
};
const ParamKey kParamKeys[] = {
    {"curve", readCurve},
    {"colorMatrix", readMatrix},
    {"gainDivisor", [](const nlohmann::json& v, const std::string& path,
                       Params& p) { p.gainDivisor = readFloat(v, "\"gainDivisor\"", path); }},
    {"gainFactor", [](const nlohmann::json& v, const std::string& path,
                      Params& p) { p.gainFactor = readFloat(v, "\"gainFactor\"", path); }},
    {"redGain", [](const nlohmann::json& v, const std::string& path,
                   Params& p) { p.redGain = readFloat(v, "\"redGain\"", path); }},
    {"greenGain", [](const nlohmann::json& v, const std::string& path,
                     Params& p) { p.greenGain = readFloat(v, "\"greenGain\"", path); }},
    {"blueGain", [](const nlohmann::json& v, const std::string& path,
                    Params& p) { p.blueGain = readFloat(v, "\"blueGain\"", path); }},
    {"bayerPattern", readPattern},
    {"bitDepth", [](const nlohmann::json& v, const std::string& path,
                    Params& p) { p.bitDepth = readInt(v, "\"bitDepth\"", path); }},
    {"comment", nullptr},
};

// The double whose shortest text is the float's own shortest text (1.08f is written 1.08,
// not 1.0800000429153442), unless that double would read back to another float or lies beyond
// the float range (the shortest text of the largest float does).
double jsonFloat(float f) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text - 1, f).ptr;
  *end = '\0';
  const double d = std::strtod(text, nullptr);
  const bool same = std::fabs(d) <= static_cast<double>(FLT_MAX) && static_cast<float>(d) == f;
  return same ? d : static_cast<double>(f);
}

// The values of a flag's list: commas or spaces between them; an empty field between commas
// ("0,,1023") is refused rather than skipped.
std::vector<std::string> listFields(const std::string& text) {
  std::vector<std::string> out;
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); }))
    return out;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string field =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t before = out.size(), i = 0;
    while (i < field.size()) {
      while (i < field.size() && std::isspace(static_cast<unsigned char>(field[i]))) ++i;
      const size_t b = i;
      while (i < field.size() && !std::isspace(static_cast<unsigned char>(field[i]))) ++i;
      if (i > b) out.push_back(field.substr(b, i - b));
    }
    if (out.size() == before)
      throw std::invalid_argument("value " + std::to_string(out.size() + 1) + " of \"" + text +
                                  "\" is empty");
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// from_chars takes no leading '+', which people write.
const char* numberStart(const std::string& s) {
  return s.c_str() + (s.size() > 1 && s[0] == '+' && s[1] != '-' ? 1 : 0);
}

}  // namespace

std::optional<int32_t> parsePattern(const std::string& name) {
  std::string up(name);
  std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return std::toupper(c); });
  for (int32_t i = 0; i < 4; ++i)
    if (up == kPatternNames[i]) return i;
  return std::nullopt;
}

const char* patternName(int32_t bayerPattern) {
  return kPatternNames[pemo_rules::effectivePattern(bayerPattern)];
}

void loadParamsJson(const std::string& path, Params& params) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(path, std::string("cannot open parameter file: ") + std::strerror(errno));
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    fail(path, "is a folder, not a parameter file");
  }
  // A parameter file is a few kilobytes; an endless one (/dev/zero, a FIFO that keeps going)
  // would otherwise be read until memory runs out.
  constexpr size_t kLargest = size_t{16} << 20;
  std::string text;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      fail(path, std::string("cannot read parameter file: ") + std::strerror(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kLargest) {
      ::close(fd);
      fail(path, "is larger than 16 MiB: not a parameter file");
    }
  }
  ::close(fd);
  parseParamsJson(text, path, params);
}

void parseParamsJson(const std::string& text, const std::string& path, Params& params) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // Syntax errors and numbers beyond the range of a double alike.
    fail(path, std::string("bad JSON: ") + e.what());
  }
  if (!j.is_object()) fail(path, "bad JSON: the top level must be an object");

  for (const auto& item : j.items()) {
    if (std::none_of(std::begin(kParamKeys), std::end(kParamKeys),
                     [&](const ParamKey& k) { return item.key() == k.name; }))
      fail(path, "unknown key \"" + item.key() + "\"");
  }
  for (const ParamKey& key : kParamKeys) {
    const auto it = j.find(key.name);
    if (it != j.end() && key.read) key.read(*it, path, params);
  }
}

int32_t parseIntText(const std::string& text) {
  const char* first = numberStart(text);
  const char* last = text.c_str() + text.size();
  int32_t v = 0;
  const auto r = std::from_chars(first, last, v);
  if (r.ec == std::errc::result_out_of_range && r.ptr == last)
    throw std::invalid_argument("\"" + text +
                                "\" is out of range (integers here are signed 32-bit)");
  if (r.ec != std::errc() || r.ptr != last || text.empty()) {
    double d = 0;
    const bool real = !text.empty() && std::from_chars(first, last, d).ptr == last;
    throw std::invalid_argument("\"" + text + "\" is not " + (real ? "an integer" : "a number"));
  }
  return v;
}

float parseFloatText(const std::string& text) {
  const char* first = numberStart(text);
  const char* last = text.c_str() + text.size();
  double d = 0;
  const auto r = std::from_chars(first, last, d);
  const bool outOfRange = r.ec == std::errc::result_out_of_range;
  if (text.empty() || r.ptr != last || (r.ec != std::errc() && !outOfRange) || std::isnan(d))
    throw std::invalid_argument("\"" + text + "\" is not a number");
  // Beyond the range of a double, from_chars leaves d alone: strtod tells overflow from underflow.
  if (outOfRange) d = std::fabs(std::strtod(first, nullptr)) > 1.0 ? HUGE_VAL : DBL_MIN;
  if (const char* why = notAFloat(d)) throw std::invalid_argument("\"" + text + "\" " + why);
  return static_cast<float>(d);
}

std::vector<int32_t> parseIntList(const std::string& text) {
  std::vector<int32_t> out;
  for (const auto& f : listFields(text)) out.push_back(parseIntText(f));
  return out;
}

std::vector<float> parseFloatList(const std::string& text) {
  std::vector<float> out;
  for (const auto& f : listFields(text)) out.push_back(parseFloatText(f));
  return out;
}

std::optional<ParamsProblem> checkParams(const Params& params) {
  const auto& c = params.curve;
  // One point samples no curve (the library would make every sample black): black and white at
  // least.
  if (c.size() < 2)
    return ParamsProblem{"curve",
                         "the tone curve needs at least two points (such as 0,1023), got " +
                             std::to_string(c.size())};
  if (c.back() <= 0) return ParamsProblem{"curve", "the tone curve's last point must be above 0"};
  for (int32_t v : c)
    if (v < 0 || v > c.back())
      return ParamsProblem{"curve", "tone curve values must lie from 0 to the last point (" +
                                        std::to_string(c.back()) + ")"};
  if (params.bitDepth < kLowestParamsBitDepth || !pemo_rules::isBitDepth(params.bitDepth))
    return ParamsProblem{"bitDepth", "bitDepth must be from " +
                                         std::to_string(kLowestParamsBitDepth) + " to " +
                                         std::to_string(pemo_rules::kHighestBitDepth)};
  for (float m : params.colorMatrix)
    if (!std::isfinite(m))
      return ParamsProblem{"colorMatrix", "the colour matrix must hold finite numbers"};
  const std::pair<const char*, float> gains[] = {{"gainDivisor", params.gainDivisor},
                                                 {"gainFactor", params.gainFactor},
                                                 {"redGain", params.redGain},
                                                 {"greenGain", params.greenGain},
                                                 {"blueGain", params.blueGain}};
  for (const auto& [key, g] : gains)
    if (!std::isfinite(g) || !(g > 0.0f)) {
      return ParamsProblem{key, "gains, gainDivisor and gainFactor must be positive"};
    } else if (g < FLT_MIN) {
      // A subnormal gain has lost its precision, and its reciprocal overflows: the DNG's colour
      // matrix rows would be 0.
      const auto shortest = [](float v) {  // the text that reads back to v
        char text[32];
        return std::string(text, std::to_chars(text, text + sizeof text, v).ptr);
      };
      return ParamsProblem{key, std::string(key) + " " + shortest(g) +
                                    " is below the smallest normal float (" + shortest(FLT_MIN) +
                                    "); gains, gainDivisor and gainFactor must be at least that"};
    }
  return std::nullopt;
}

std::string validateParams(const Params& params) {
  const auto problem = checkParams(params);
  return problem ? problem->reason : std::string();
}

std::array<float, 3> effectiveGains(const Params& p) {
  return pemo_rules::effectiveGains(p.gainDivisor, p.gainFactor, p.redGain, p.greenGain,
                                    p.blueGain);
}

std::array<float, 9> inverseColorMatrix(const std::array<float, 9>& m, bool* singular) {
  const auto inv = pemo_rules::invertColorMatrix(m.data());
  if (singular) {
    // The rule gives the identity for a determinant of 0. Doubling every entry scales the minors
    // by 4 and the determinant by 8 exactly, so a regular m whose inverse rounds to the identity
    // has inverse(2m) = identity / 2, while a singular one gives the identity again.
    std::array<float, 9> twice;
    for (int i = 0; i < 9; ++i) twice[i] = 2.0f * m[i];
    const std::array<float, 9> identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
    *singular = inv == identity && pemo_rules::invertColorMatrix(twice.data()) == identity;
  }
  return inv;
}

std::optional<std::array<double, 3>> cameraWhite(const Params& params) {
  const auto inv = inverseColorMatrix(params.colorMatrix);
  const auto g = effectiveGains(params);
  std::array<double, 3> white;
  for (int r = 0; r < 3; ++r)
    white[r] =
        (double(inv[3 * r]) + double(inv[3 * r + 1]) + double(inv[3 * r + 2])) / double(g[r]);
  const double green = white[1];
  if (!(green > 0.0)) return std::nullopt;
  for (double& w : white) w /= green;
  for (double w : white)
    if (!(w > 0.0) || !std::isfinite(w)) return std::nullopt;
  return white;
}

bool memoryPoolFound() {
  // A conversion of one 2 x 2 frame makes the library's tone tables, its first blocks: the pool
  // is looked for then, once per process. Its result does not matter here.
  static const bool found = [] {
    uint16_t y[4] = {0, 0, 0, 0}, uv[2] = {512, 512}, out[4] = {};
    DeRawYuvFrame yuv{};
    yuv.yPlane = y;
    yuv.uvPlane = uv;
    yuv.yStride = 4;
    yuv.uvStride = 4;
    DeRawBayerFrame bayer{};
    bayer.width = 2;
    bayer.height = 2;
    bayer.rowStride = 4;
    bayer.pixels = out;
    bayer.bitDepth = 10;
    bayer.bayerPattern = 0;
    DeRawColorMatrix identity{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    const int32_t curve[2] = {0, 1023};
    DeRawProcess(&yuv, &bayer, 10, curve, 2, &identity, 1, 1, 1, 1, 1);
    // The library keeps the pool open only when it has every entry point it needs.
    void* pool = dlopen("libpemo.mempool.so", RTLD_NOW | RTLD_NOLOAD);
    if (pool) dlclose(pool);
    return pool != nullptr;
  }();
  return found;
}

std::string memoryPoolText() {
  return memoryPoolFound()
             ? "memory pool: libpemo.mempool.so found (the library's blocks come from it)"
             : "memory pool: libpemo.mempool.so not found (optional: the library's blocks come "
               "from its own guarded heap)";
}

std::vector<std::string> paramWarnings(const Params& params, int32_t inputBits) {
  std::vector<std::string> out;
  bool singular = false;
  inverseColorMatrix(params.colorMatrix, &singular);
  if (singular)
    out.push_back(
        "the colour matrix is singular (its determinant is 0 in single precision): "
        "the library takes out the identity matrix instead");
  else if (!cameraWhite(params))
    out.push_back(
        "under this colour matrix and these gains processed white has no camera colour "
        "(a channel of inverse(matrix) x (1, 1, 1) is not positive): a DNG then has no "
        "AsShotNeutral");

  const auto& c = params.curve;
  for (size_t i = 1; i < c.size(); ++i) {
    if (c[i] < c[i - 1]) {
      out.push_back(
          "the tone curve falls from " + std::to_string(c[i - 1]) + " to " + std::to_string(c[i]) +
          " (points " + std::to_string(i) + " and " + std::to_string(i + 1) +
          "): a forward tone curve never falls; its inverse follows only the rising steps");
      break;
    }
  }
  // The curve's values are the frame's code values; only a straight curve means the same at
  // every scale.
  const int64_t top = inputBits > 0 ? (int64_t{1} << inputBits) - 1 : 0;
  const bool straight = c.size() == 2 && c[0] == 0;
  if (inputBits > 0 && !c.empty() && c.back() > top && !straight)
    out.push_back(
        "the tone curve reaches " + std::to_string(c.back()) + ", beyond the largest " +
        std::to_string(inputBits) + "-bit input value (" + std::to_string(top) +
        "): the library scales the curve so that its last value is the input's top; give its "
        "values in the input's code values, 0 to " +
        std::to_string(top));
  return out;
}

nlohmann::json paramsToJson(const Params& p) {
  nlohmann::json matrix = nlohmann::json::array();
  for (float m : p.colorMatrix) matrix.push_back(jsonFloat(m));
  return {{"curve", p.curve},
          {"colorMatrix", std::move(matrix)},
          {"gainDivisor", jsonFloat(p.gainDivisor)},
          {"gainFactor", jsonFloat(p.gainFactor)},
          {"redGain", jsonFloat(p.redGain)},
          {"greenGain", jsonFloat(p.greenGain)},
          {"blueGain", jsonFloat(p.blueGain)},
          {"bayerPattern", patternName(p.bayerPattern)},
          {"bitDepth", p.bitDepth}};
}

nlohmann::json effectiveGainsJson(const Params& p) {
  const auto g = effectiveGains(p);
  return {{"red", jsonFloat(g[0])}, {"green", jsonFloat(g[1])}, {"blue", jsonFloat(g[2])}};
}

}  // namespace deraw
