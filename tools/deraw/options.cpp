/*
 * Turns argc and argv into an Options record: CLI11 fills plain fields and raw texts, then a chain
 * of checks turns the texts into typed values and refuses combinations that cannot work. Values
 * that need no conversion land straight in Options; the rest wait in Flags, beside handles that
 * tell a given flag from a default. The checks run in a fixed order, since the sensor checks need
 * the output depth, the frame range and the input kind settled before them. Refusals travel as
 * CLI11 exceptions to a single catch in parseCommandLine, which prints them through the console
 * and sets the exit code. Warnings go out as the checks proceed, so a command line refused later
 * may already have printed some.
 */
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "output_file.h"
#include "pemodeRaw.h"
#include "pemodeRaw_rules.h"

namespace deraw {

namespace {

// Only s is folded to lower case, so tail must be passed in lower case: "A.RAW" ends with ".raw",
// but no name ends with ".RAW". The comparison walks tail backwards over s, and the size test
// keeps it from running past the front of a shorter s.
bool endsWith(const std::string& s, const std::string& tail) {
  if (s.size() < tail.size()) return false;
  return std::equal(tail.rbegin(), tail.rend(), s.rbegin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

// A flag's number or list, refused with the flag's name and the value at fault.
template <typename Parse>
auto flagValue(const std::string& flag, const std::string& text, Parse parse) {
  // The parse function has to report bad text as std::invalid_argument. Another exception type
  // passes through here and through parseCommandLine's catch, and main then ends with
  // kExitFrameFailed instead of kExitUsage.
  try {
    return parse(text);
  } catch (const std::invalid_argument& e) {
    // CLI11 puts the flag before the message, as in "--curve: ...", so the parser's own text need
    // not name it.
    throw CLI::ValidationError(flag, e.what());
  }
}

// The flags as CLI11 reads them, before they are checked, and whether each was given.
struct Flags {
  // "auto" makes a missing -f take the same branch as -f auto. The other four stay empty when not
  // given, and since their options refuse an empty value, the checks can read empty as not given.
  std::string formatName = "auto", outputFormatName, framesText, rangeName, matrixName;
  bool noAutorotate = false;
  // 0 means not given: checkInputFlags refuses an explicit value below 1, so the two cannot be
  // confused.
  int64_t maxPixels = 0;
  bool overwrite = false, skipExisting = false;
  std::string curveText, matrixText, patternText;
  std::string gainDivisor, gainFactor, redGain, greenGain, blueGain;  // read as the list values are
  int32_t bitDepth = 0;
  std::string blackText, isoText, shotText, readText, seedText, randomText, indexText;
  // These point into the CLI::App, which owns the options, so Flags is usable only while the app
  // lives. Tested as *oStart, an option is true when the command line gave it; that tells --seed 0
  // from no --seed, which the value alone could not.
  CLI::Option *oInputBits = nullptr, *oSourceRange = nullptr, *oSourceMatrix = nullptr,
              *oStart = nullptr, *oDuration = nullptr, *oNoRotate = nullptr, *oMaxPixels = nullptr,
              *oKeepDamaged = nullptr;
  CLI::Option *oWidth = nullptr, *oHeight = nullptr, *oBits = nullptr, *oYStride = nullptr,
              *oUvStride = nullptr;
  CLI::Option *oCurve = nullptr, *oMatrix = nullptr, *oDiv = nullptr, *oFac = nullptr,
              *oRed = nullptr, *oGreen = nullptr, *oBlue = nullptr, *oPattern = nullptr,
              *oDepth = nullptr;
  CLI::Option *oBlack = nullptr, *oIso = nullptr, *oShot = nullptr, *oRead = nullptr,
              *oSeed = nullptr, *oRandom = nullptr, *oIndex = nullptr;
};

// An empty name or choice (a shell variable left unset) must not quietly mean the default.
const CLI::Validator named(
    [](std::string& v) {
      // A CLI11 validator answers with an error text, and an empty answer accepts the value.
      return v.empty() ? std::string("an empty value names nothing") : std::string();
    },
    "", "NAME");
// CLI11 reads an empty value as 0: a number flag needs a number.
const CLI::Validator number(
    [](std::string& v) {
      return v.empty() ? std::string("an empty value is not a number") : std::string();
    },
    "", "NUMBER");

// Inputs, outputs, videos and pictures, headerless YUV.
void declareInputsAndOutputs(CLI::App& app, Options& o, Flags& f) {
  app.add_option("inputs", o.inputs,
                 "videos or pictures (read by FFmpeg's libraries), or headerless YUV 4:2:0 files "
                 "of one or more frames back to back; - for standard input")
      ->required();
  // The extension matters beyond the name: without --output-format, checkOutputFlags picks raw16
  // from .raw or .raw16 and otherwise leaves the DNG default.
  app.add_option(
         "-o,--output", o.output,
         "output for a single input: a file (.dng or .raw), a pattern such as raw/f_%05d.dng for "
         "several frames, or - for standard output")
      ->check(named);
  app.add_option("--out-dir", o.outDir, "folder for the outputs (default: beside each input)")
      ->check(named)
      ->check(CLI::Validator(
          [](std::string& v) {
            // "-" is standard output everywhere else: a folder of that name is never what is meant.
            return v == "-" ? std::string(
                                  "standard output is not a folder (for one frame on standard "
                                  "output use -o -)")
                            : std::string();
          },
          "", "DIR"));
  app.add_option(
         "--output-format", f.outputFormatName,
         "dng or raw16 (little-endian 16-bit, rows packed); default from -o's extension, else dng")
      ->check(named);
  app.add_option("--preview", o.preview,
                 "PNG preview of the single input's result (a file or a pattern)")
      ->check(named);
  app.add_flag("--previews", o.previews, "write a PNG preview beside every output");
  app.add_flag("-y,--overwrite", f.overwrite, "replace outputs that exist already");
  app.add_flag("-n,--skip-existing", f.skipExisting,
               "skip frames whose outputs all exist (resume a batch)");
  app.add_flag("--no-sync", o.noSync,
               "rename outputs into place without fsync, for scratch outputs only: after a crash "
               "such a file can come back empty, and -n would then skip it as done");
  app.add_option("--frames", f.framesText,
                 "frames of each input to convert, A:B (from A, up to but not B; from 0)")
      ->check(named);

  // The groups only arrange the help. Their options are parsed with the app's own and may come in
  // any order on the command line.
  auto* m = app.add_option_group("Videos and pictures");
  f.oInputBits =
      m->add_option("--input-bits", o.media.inputBits,
                    "bits of the samples handed to the library: 8, 9, 10, 12, 14 or 16 (default: "
                    "the source's; 8-bit sources 8)")
          ->check(number);
  // Read as text, because the name is turned into a value in checkInputFlags, where an unknown one
  // can be refused with the list of accepted names.
  f.oSourceRange =
      m->add_option(
           "--source-range", f.rangeName,
           "the source's range, limited or full (default: as tagged, else limited for video, "
           "full for JPEG and RGB)")
          ->check(named);
  f.oSourceMatrix =
      m->add_option(
           "--source-matrix", f.matrixName,
           "the source's matrix, bt601, bt709, fcc, smpte240m or bt2020 (default: as tagged, "
           "else bt709 from 1280x720 up, bt601 below)")
          ->check(named);
  f.oStart =
      m->add_option("--start", o.media.start, "time of the first frame to convert, in seconds")
          ->check(number);
  f.oDuration = m->add_option("--duration", o.media.duration, "seconds of frames from --start")
                    ->check(number);
  // The flag is negative and the setting positive: checkInputFlags stores the inverse in
  // media.autorotate.
  f.oNoRotate = m->add_flag("--no-autorotate", f.noAutorotate,
                            "keep the frames as stored, not turned upright as the file says");
  f.oMaxPixels =
      m->add_option("--max-pixels", f.maxPixels,
                    "refuse pictures that declare more pixels than this, before decoding "
                    "(default and most: the library's limit, " +
                        std::to_string(pemo_rules::kLargestFramePixels) + ")")
          ->check(number);
  f.oKeepDamaged = m->add_flag(
      "--keep-damaged", o.media.keepDamaged,
      "write frames the decoder found damaged (and those referring to them), with a warning, "
      "marked in --json and the DNG's description (default: they fail)");

  auto* g = app.add_option_group("Headerless YUV frames");
  // CLI11 writes the sizes and strides straight into Options, even for a run that turns out to
  // read only videos. Options::sizeGiven, set later, tells whether width and height came from the
  // user.
  FrameGeometry& geometry = o.geometry;
  f.oWidth = g->add_option("-W,--width", geometry.width, "pixels per row")->check(number);
  f.oHeight = g->add_option("-H,--height", geometry.height, "rows")->check(number);
  // No handle is kept for -f: its text, "auto" unless given, is all that checkInputFlags needs.
  g->add_option("-f,--format", f.formatName,
                std::string("auto (default: videos and pictures by their content, else p010), "
                            "media, ") +
                    inputFormatList());
  f.oBits = g->add_option("--bits", geometry.yuv16Bits,
                          "significant bits of yuv16 input, 8 to 16 (default 10)")
                ->check(number);
  f.oYStride = g->add_option("--y-stride", geometry.yStride,
                             "bytes per luma row in the file (default: packed)")
                   ->check(number);
  f.oUvStride = g->add_option("--uv-stride", geometry.uvStride,
                              "bytes per chroma row (of each chroma plane) (default: packed)")
                    ->check(number);
}

// The parameters, the sensor stage, and how the run goes.
void declareProcessing(CLI::App& app, Options& o, Flags& f) {
  auto* p = app.add_option_group("Parameters (a JSON file, then each flag overrides it)");
  p->add_option("-p,--params", o.paramsPath,
                "JSON file with curve, colorMatrix, gains, bayerPattern, bitDepth")
      ->check(named);
  // No emptiness check here: the handle shows that the flag was given, so an empty text still
  // reaches parseIntList and is not mistaken for a missing flag.
  f.oCurve = p->add_option("--curve", f.curveText, "forward tone curve points, e.g. 0,800,1023");
  f.oMatrix =
      p->add_option("--color-matrix", f.matrixText, "forward colour matrix, 9 numbers row-major");
  // The gains are bound to strings, which CLI11's help would show as TEXT; type_name states the
  // kind of value expected. The conversion itself happens in readParams.
  f.oDiv =
      p->add_option("--gain-divisor", f.gainDivisor, "each gain is divided by this when above 1")
          ->type_name("FLOAT");
  f.oFac = p->add_option("--gain-factor", f.gainFactor, "each gain is multiplied by this")
               ->type_name("FLOAT");
  f.oRed =
      p->add_option("--red-gain", f.redGain, "gain taken out at red sites")->type_name("FLOAT");
  f.oGreen = p->add_option("--green-gain", f.greenGain, "gain taken out at green sites")
                 ->type_name("FLOAT");
  f.oBlue =
      p->add_option("--blue-gain", f.blueGain, "gain taken out at blue sites")->type_name("FLOAT");
  f.oPattern = p->add_option("--pattern", f.patternText, "RGGB (default), GRBG, BGGR or GBRG");
  // Bound to Flags and not to Params, so that readParams can load the JSON file first and copy
  // this over it only when the flag was given.
  f.oDepth =
      p->add_option("--bit-depth", f.bitDepth, "bits of each output sample, 8 to 16 (default 10)")
          ->check(number);

  auto* sg = app.add_option_group("Sensor (after the library; each off by default)");
  f.oBlack = sg->add_option("--black-level", f.blackText,
                            "pedestal: N, or R,G,B, or R,Gr,Gb,B (Gr: the green of red rows)");
  f.oIso = sg->add_option("--noise-iso", f.isoText, "shot and read noise of a sensor at this ISO")
               ->type_name("ISO");
  f.oShot = sg->add_option("--shot-noise", f.shotText,
                           "noise variance per unit of signal (signal and variance in [0, 1] of "
                           "white minus the largest black)")
                ->type_name("S");
  f.oRead = sg->add_option("--read-noise", f.readText, "noise variance at no signal (same units)")
                ->type_name("R");
  // Kept as text for parseUint64Text, and left apart from SensorSettings until readSensor knows
  // that it was given.
  f.oSeed =
      sg->add_option("--seed", f.seedText, "the noise's seed (default: --random-params', else 0)")
          ->type_name("N");
  f.oRandom =
      sg->add_option(
            "--random-params", f.randomText,
            "a camera per frame (matrix, gains, curve, noise) drawn from SEED and the frame")
          ->type_name("SEED");
  f.oIndex = sg->add_option("--frame-index", f.indexText,
                            "the number of the run's first frame (default 0)")
                 ->type_name("N");

  // jobs stays 0 when the flag is missing. checkInputFlags also passes the count to the decoder,
  // capped at 64: -j 8 gives it 8, -j 100 gives 64, and no -j gives 0.
  app.add_option("-j,--jobs", o.jobs,
                 "threads for many frames (default: one per CPU the process may use, under taskset "
                 "or a container's CPU quota too)")
      ->check(number);
  app.add_flag("-q,--quiet", o.quiet, "no progress bar and no summary");
  app.add_flag("-v,--verbose", o.verbose,
               "the library's own diagnostic lines on standard error (kept out of it by default), "
               "and whether the memory-pool library was found");
  app.add_flag("--json", o.json, "one JSON record per frame on standard output");
  app.add_option("--log", o.logPath, "append the library's own diagnostic lines to this file")
      ->check(named);
}

// -f, the geometry of headerless YUV, the settings of videos and pictures, --frames.
void checkInputFlags(Options& o, const Flags& f) {
  // Settles inputKind, sizeGiven, frames and the media settings, which the later checks read, so
  // it has to run before them.
  FrameGeometry& geometry = o.geometry;
  if (f.formatName == "auto" || f.formatName == "media") {
    // geometry.format keeps its default here. With -f auto it still counts when a size is given,
    // because an input may then turn out to be headerless YUV.
    o.inputKind = f.formatName == "media" ? InputKind::Media : InputKind::Auto;
  } else {
    const auto fmt = parseInputFormat(f.formatName);
    if (!fmt)
      throw CLI::ValidationError("--format", "unknown format \"" + f.formatName +
                                                 "\" (use auto, media, " + inputFormatList() + ")");
    geometry.format = *fmt;
    o.inputKind = InputKind::Yuv;
  }
  // Comparing the two as booleans refuses exactly the cases where one is given without the other.
  if (bool(*f.oWidth) != bool(*f.oHeight))
    throw CLI::ValidationError("input", "--width (-W) and --height (-H) go together: give both");
  o.sizeGiven = *f.oWidth && *f.oHeight;
  // Only an explicit YUV format demands a size. -f auto without one is accepted, and the later
  // checks then treat the run as videos and pictures only.
  if (o.inputKind == InputKind::Yuv && !o.sizeGiven)
    throw CLI::ValidationError("input", "headerless YUV (-f " + f.formatName + ") needs -W and -H");
  // Runs for any input kind, so -f media with an impossible -W and -H is refused too. An empty
  // text from validateGeometry means that the geometry is acceptable.
  if (o.sizeGiven)
    if (const std::string why = validateGeometry(geometry); !why.empty())
      throw CLI::ValidationError("input", why);
  // Tested only when given, so the default inputBits, which leaves the depth to the source, does
  // not have to pass as a supported depth.
  if (*f.oInputBits && !mediaBitsSupported(o.media.inputBits))
    throw CLI::ValidationError(
        "--input-bits",
        std::to_string(o.media.inputBits) + " has no 4:2:0 format (use 8, 9, 10, 12, 14 or 16)");
  if (!f.rangeName.empty()) {
    const auto r = parseSourceRange(f.rangeName);
    if (!r)
      throw CLI::ValidationError("--source-range",
                                 "unknown range \"" + f.rangeName + "\" (use limited or full)");
    o.media.range = *r;
  }
  if (!f.matrixName.empty()) {
    const auto mx = parseSourceMatrix(f.matrixName);
    if (!mx)
      throw CLI::ValidationError(
          "--source-matrix",
          "unknown matrix \"" + f.matrixName + "\" (use bt601, bt709, fcc, smpte240m or bt2020)");
    o.media.matrix = *mx;
  }
  // Written as the negation of the accepted range so that a NaN, which fails every comparison, is
  // refused as well. The upper bound also turns away infinity. A start of 0 is accepted, while a
  // duration of 0 is not.
  if (*f.oStart && !(o.media.start >= 0 && o.media.start < 1e12))
    throw CLI::ValidationError("--start", "must be a number of seconds, 0 or more");
  if (*f.oDuration && !(o.media.duration > 0 && o.media.duration < 1e12))
    throw CLI::ValidationError("--duration", "must be a number of seconds above 0");
  // Refused outright, where other media flags on headerless YUV only draw a warning in
  // warnUnusedFlags: ignoring a time window would convert frames the user did not ask for.
  if (o.inputKind == InputKind::Yuv && (*f.oStart || *f.oDuration))
    throw CLI::ValidationError(
        "--start", "--start and --duration pick frames of videos by time; use --frames");
  o.media.autorotate = !f.noAutorotate;
  if (*f.oMaxPixels && f.maxPixels < 1)
    throw CLI::ValidationError("--max-pixels", "must be a number of pixels, 1 or more");
  o.media.maxPixels = f.maxPixels;  // the media input bounds it by the library's limit
  // The decoder's threads count within -j.
  o.media.decoderThreads = static_cast<int32_t>(std::min<unsigned>(o.jobs, 64));
  if (!f.framesText.empty()) {
    // Without --frames the default range in Options stays as it is.
    const auto r = parseFrameRange(f.framesText);
    if (!r)
      throw CLI::ValidationError("--frames",
                                 "\"" + f.framesText + "\" is not A:B, A:, :B or N (B above A)");
    o.frames = *r;
  }
}

// The parameter file, then each parameter flag over it; then the library's checks.
void readParams(Options& o, const Flags& f) {
  // The order gives the flags their precedence: the file is loaded first, and each given flag then
  // overwrites its one field. With a bitDepth of 12 in the file and --bit-depth 14, params ends at
  // 14; without the flag it stays at 12.
  Params& params = o.params;
  if (!o.paramsPath.empty()) {
    try {
      loadParamsJson(o.paramsPath, params);
    } catch (const std::exception& e) {
      // A standard exception from the loader becomes a refused command line here, with exit code
      // 2, instead of reaching main's handlers.
      throw CLI::ValidationError("--params", e.what());
    }
  }
  if (*f.oCurve) {
    // The flag replaces the whole curve from the file; points are not merged.
    params.curve = flagValue("--curve", f.curveText, parseIntList);
    params.curveGiven = true;
  }
  if (*f.oMatrix) {
    const auto m = flagValue("--color-matrix", f.matrixText, parseFloatList);
    // The count must be checked before the copy below, which takes its length from the list and
    // knows no bound of its own. Eight numbers end in "needs 9 numbers, got 8".
    if (m.size() != 9)
      throw CLI::ValidationError("--color-matrix",
                                 "needs 9 numbers, got " + std::to_string(m.size()));
    std::copy(m.begin(), m.end(), params.colorMatrix.begin());
  }
  if (*f.oDiv) params.gainDivisor = flagValue("--gain-divisor", f.gainDivisor, parseFloatText);
  if (*f.oFac) params.gainFactor = flagValue("--gain-factor", f.gainFactor, parseFloatText);
  if (*f.oRed) params.redGain = flagValue("--red-gain", f.redGain, parseFloatText);
  if (*f.oGreen) params.greenGain = flagValue("--green-gain", f.greenGain, parseFloatText);
  if (*f.oBlue) params.blueGain = flagValue("--blue-gain", f.blueGain, parseFloatText);
  if (*f.oPattern) {
    const auto v = parsePattern(f.patternText);
    if (!v)
      throw CLI::ValidationError(
          "--pattern", "unknown pattern \"" + f.patternText + "\" (use RGGB, GRBG, BGGR or GBRG)");
    params.bayerPattern = *v;
  }
  // f.bitDepth is 0 when the flag is missing, so copying it without the test would wipe out the
  // file's or the default depth.
  if (*f.oDepth) params.bitDepth = f.bitDepth;
  // Checks the merged result and not each source alone, so a loaded value that a flag has replaced
  // is no longer judged. Later code relies on it: readSensor measures its settings against this
  // bitDepth.
  if (const std::string why = validateParams(params); !why.empty())
    throw CLI::ValidationError("parameters", why);
}

// Values the library takes but that are almost certainly mistakes.
void warnParams(const Options& o, const Flags& f, Console& console) {
  // Runs after validateParams has accepted the parameters; what is said here never stops the run.
  const Params& params = o.params;
  const FrameGeometry& geometry = o.geometry;
  // A picture's or a video's depth is the source's (8-bit sources become 8-bit input) unless
  // --input-bits sets it: a curve's scale is then no mistake of the user's, and the library
  // rescales it to the input's top anyway.
  int32_t curveBits = geometry.inputBits();
  // With -f p010, or -f auto with a size, the geometry's depth is used. For media-only runs
  // --input-bits 12 passes 12, and without that flag 0 is passed, as the depth is not known until
  // the source is opened.
  if (o.inputKind == InputKind::Media || (o.inputKind == InputKind::Auto && !o.sizeGiven))
    curveBits = *f.oInputBits ? o.media.inputBits : 0;
  for (const std::string& w : paramWarnings(params, curveBits)) console.warning(w);
}

// Black level, noise and --random-params, checked against the output's depth.
void readSensor(Options& o, const Flags& f) {
  // Needs readParams done for the final bitDepth, and checkInputFlags done for the frame range and
  // the time window used below.
  const Params& params = o.params;
  SensorSettings& sensor = o.sensor;
  if (*f.oBlack) sensor.blackLevel = flagValue("--black-level", f.blackText, parseIntList);
  if (*f.oIso) sensor.noiseIso = flagValue("--noise-iso", f.isoText, parseDoubleText);
  if (*f.oShot) sensor.shotNoise = flagValue("--shot-noise", f.shotText, parseDoubleText);
  if (*f.oRead) sensor.readNoise = flagValue("--read-noise", f.readText, parseDoubleText);
  if (*f.oSeed) sensor.seed = flagValue("--seed", f.seedText, parseUint64Text);
  if (*f.oRandom)
    sensor.randomParamsSeed = flagValue("--random-params", f.randomText, parseUint64Text);
  if (*f.oIndex) sensor.firstIndex = flagValue("--frame-index", f.indexText, parseUint64Text);
  // Recorded apart from the number, because --frame-index 0 and no flag at all both leave the
  // first index at 0.
  o.frameIndexGiven = bool(*f.oIndex);
  // A frame picked from one input keeps its index in what it draws from the seed, so that
  // --frames 17 makes frame 17 of the whole run again. Of several inputs no such number is
  // known (the whole run's count of earlier inputs' frames): the user says it.
  const bool drawn = sensor.randomParamsSeed || sensor.noiseIso ||
                     sensor.shotNoise.value_or(0) > 0 || sensor.readNoise.value_or(0) > 0;
  const bool picked = o.frames.first > 0 || o.media.timeWindow();
  // Two inputs with --noise-iso 800 --frames 17:20 are refused here. The same flags pass with one
  // input, or with --frame-index added.
  if (drawn && picked && o.inputs.size() > 1 && !*f.oIndex)
    throw CLI::ValidationError(
        "--frames",
        "with several inputs the frames picked have no number in the whole run for the seed to "
        "draw from: convert one input at a time (each frame then keeps its index), or give "
        "--frame-index N, the number of the first frame converted");
  // Comes last, so that it sees the settings together and against the output's depth, which
  // --bit-depth may have changed.
  if (const std::string why = validateSensorSettings(sensor, params.bitDepth); !why.empty())
    throw CLI::ValidationError("sensor", why);
}

// Flags that cannot act on this run: said, as a flag the user thinks in effect may be a typo
// away from the one meant.
void warnUnusedFlags(const Options& o, const Flags& f, Console& console) {
  // Reads the sensor settings, so it has to follow readSensor. It only warns; the run goes on with
  // the flag ignored.
  const SensorSettings& sensor = o.sensor;
  const FrameGeometry& geometry = o.geometry;
  const auto unused = [&](const char* flag, const std::string& why) {
    console.warning(std::string(flag) + " has no effect here: " + why);
  };
  // A variance of 0 counts as no noise, so --seed 5 --shot-noise 0 draws the warning.
  // --random-params counts as noise here because it draws from a seed too.
  const bool noise = sensor.noiseIso || sensor.shotNoise.value_or(0) > 0 ||
                     sensor.readNoise.value_or(0) > 0 || sensor.randomParamsSeed;
  if (*f.oSeed && !noise)
    unused("--seed",
           "there is no noise (--noise-iso, --shot-noise, --read-noise) and no --random-params");
  // The same test as in warnParams. -f auto with -W and -H is not media only, since such a run may
  // still read headerless YUV and use the strides.
  const bool mediaOnly =
      o.inputKind == InputKind::Media || (o.inputKind == InputKind::Auto && !o.sizeGiven);
  // Of the headerless formats only yuv16 takes its depth from --bits, so -f p010 --bits 12 is
  // warned about.
  if (*f.oBits && (mediaOnly || geometry.format != InputFormat::Yuv16))
    unused("--bits", "it gives the depth of -f yuv16 input (videos and pictures: --input-bits)");
  // Each handle is paired with its flag's spelling for the message. The handles can be
  // dereferenced because the declare functions have set them all by now.
  for (auto [opt, flag] :
       {std::pair{f.oYStride, "--y-stride"}, std::pair{f.oUvStride, "--uv-stride"}})
    if (*opt && mediaOnly) unused(flag, "strides are for headerless YUV input (-W, -H, -f)");
  // Only an explicit YUV format rules these flags out; under -f auto an input may still be a
  // video. --start and --duration are not in the list because checkInputFlags has already refused
  // them for this kind.
  if (o.inputKind == InputKind::Yuv)
    for (auto [opt, flag] :
         {std::pair{f.oInputBits, "--input-bits"}, std::pair{f.oSourceRange, "--source-range"},
          std::pair{f.oSourceMatrix, "--source-matrix"}, std::pair{f.oNoRotate, "--no-autorotate"},
          std::pair{f.oMaxPixels, "--max-pixels"}, std::pair{f.oKeepDamaged, "--keep-damaged"}})
      if (*opt)
        unused(flag,
               "it is for videos and pictures, and -f " + f.formatName + " reads headerless YUV");
}

// The output format, and what the outputs' flags ask together.
void checkOutputFlags(Options& o, const Flags& f) {
  // An explicit format wins over the extension: -o x.raw --output-format dng writes DNG data under
  // that name. "raw" is taken as another spelling of raw16.
  if (!f.outputFormatName.empty()) {
    if (f.outputFormatName == "dng")
      o.outputFormat = OutputFormat::Dng;
    else if (f.outputFormatName == "raw16" || f.outputFormatName == "raw")
      o.outputFormat = OutputFormat::Raw16;
    else
      throw CLI::ValidationError(
          "--output-format",
          "unknown output format \"" + f.outputFormatName + "\" (use dng or raw16)");
  } else if (!o.output.empty() && (endsWith(o.output, ".raw") || endsWith(o.output, ".raw16"))) {
    o.outputFormat = OutputFormat::Raw16;
  }
  // A pattern or "-" is refused here too, not just a plain file name: with several inputs -o is
  // not accepted in any form.
  if (o.inputs.size() > 1 && !o.output.empty())
    throw CLI::ValidationError("--output", "names one file; with several inputs use --out-dir");
  if (o.inputs.size() > 1 && !o.preview.empty())
    throw CLI::ValidationError("--preview", "names one file; with several inputs use --previews");
  // The first reader would use up the stream and leave nothing for the second.
  if (std::count(o.inputs.begin(), o.inputs.end(), "-") > 1)
    throw CLI::ValidationError("input", "standard input (-) can be read only once");
  if (f.overwrite && f.skipExisting)
    throw CLI::ValidationError("--overwrite", "-y and -n ask for opposite things; give one");
  // With both flags refused above, the order of the tests does not matter, and neither flag leaves
  // Refuse.
  o.existing = f.overwrite      ? ExistingOutputs::Overwrite
               : f.skipExisting ? ExistingOutputs::Skip
                                : ExistingOutputs::Refuse;
  // Image data and records on one stream could not be told apart by whoever reads it.
  if (o.json && (o.output == "-" || o.preview == "-"))
    throw CLI::ValidationError("--json",
                               "its records take standard output; write the outputs to files");
}

}  // namespace

std::optional<Options> parseCommandLine(int argc, char** argv, Console& console, int& exitCode) {
  CLI::App app{
      "deraw: turns processed frames (videos, pictures, headerless YUV 4:2:0) back into Bayer raw "
      "files (DNG or raw16) with libpemo_deRaw."};
  // Asked only on demand: every version query also writes a log line.
  app.set_version_flag("--version", [] {
    // Called while parsing, once --version is met. CLI11 throws the returned text as a
    // CallForVersion exception, which the catch below prints like the help.
    const DeRawVersionInfo v = pemodeRawGetVersion();
    return std::string("deraw ") + DERAW_TOOL_VERSION + " (" + v.versionText + ", built " +
           v.buildStamp + ")\n" + memoryPoolText();
  });
  // CLI11 keeps references to the fields of both records and writes them during parse, so they
  // must be declared before the options and stay in place until the parse is over.
  Options o;
  Flags f;
  declareInputsAndOutputs(app, o, f);
  declareProcessing(app, o, f);
  try {
    app.parse(argc, argv);
    // Keep this order: input flags settle the kind and the frames, readParams the depth,
    // readSensor uses both, and warnUnusedFlags reads what readSensor stored. checkOutputFlags
    // depends on none of them.
    checkInputFlags(o, f);
    readParams(o, f);
    warnParams(o, f, console);
    readSensor(o, f);
    warnUnusedFlags(o, f, console);
    checkOutputFlags(o, f);
  } catch (const CLI::ParseError& e) {
    // Help and version are what the user asked to see: standard output. Errors: standard error.
    const bool success = e.get_exit_code() == 0;
    // CLI11 reports help and version as exceptions with exit code 0, and real errors with other
    // codes. Those other codes are not passed on: the branches below use kExitUsage for them.
    if (success) {
      // CLI11 would print to the process's own streams, which now lead into the pipe for the
      // library's lines. Collecting the text in strings lets the console write it to the
      // descriptors it kept. The exit code returned here is 0.
      std::ostringstream out, err;
      exitCode = app.exit(e, out, err);
      // The version query's own log line only repeats the version just printed.
      console.routeLibraryLines(Console::LibraryLines::Drop);
      if (!console.printOut(out.str())) {
        // Saved at once, because building the message may call functions that change errno.
        const int why = errno;
        console.error(std::string("cannot write the ") +
                      (e.get_name() == "CallForVersion" ? "version" : "help") +
                      " to standard output: " + osReason(why));
        exitCode = kExitFrameFailed;
      }
      console.printError(err.str());
    } else if (dynamic_cast<const CLI::ValidationError*>(&e)) {
      // Covers both CLI11's own validators and the checks in this file. The message already names
      // the flag or the subject at fault, so no pointer to --help follows.
      console.error(e.what());
      exitCode = kExitUsage;
    } else {
      // What remains are errors in the command line's form, such as an unknown flag or no input at
      // all, where the list of flags helps.
      console.error(e.what());
      console.printError("Run with --help for more information.\n");
      exitCode = kExitUsage;
    }
    // main returns exitCode when it gets no options, so each branch above has to set it.
    return std::nullopt;
  }
  return o;
}

}  // namespace deraw
