#include "plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace deraw {

namespace {

// `name` in the folder of `path`, spelled as `path` spells its folder.
std::string besideName(const std::string& path, const std::string& name) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
}

std::string frameOf(const RunPlan& plan, size_t input, int64_t frame) {
  return "frame " + std::to_string(frame) + " of " + plan.inputs[input].display;
}

}  // namespace

NamePattern NamePattern::parse(const std::string& text) {
  NamePattern p;
  p.text_ = text;
  std::string* part = &p.prefix_;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *part += text[i];
      continue;
    }
    size_t j = i + 1;
    if (j < text.size() && text[j] == '%') {
      *part += '%';
      i = j;
      continue;
    }
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    const std::string width = text.substr(i + 1, j - i - 1);
    if (j >= text.size() || text[j] != 'd' || width.size() > 2)
      throw std::invalid_argument("\"" + text +
                                  "\": only %d or %05d (the frame number) and %% are understood");
    if (p.hasNumber())
      throw std::invalid_argument("\"" + text + "\" holds more than one frame number");
    p.digits_ = width.empty() ? 0 : std::stoi(width);
    part = &p.suffix_;
    i = j;
  }
  return p;
}

NamePattern NamePattern::literal(const std::string& name) {
  NamePattern p;
  p.text_ = p.prefix_ = name;
  return p;
}

NamePattern NamePattern::numbered(const std::string& prefix, int digits,
                                  const std::string& suffix) {
  NamePattern p;
  p.prefix_ = prefix;
  p.suffix_ = suffix;
  p.digits_ = digits;
  p.text_ = prefix + "%0" + std::to_string(digits) + "d" + suffix;
  return p;
}

std::string NamePattern::name(int64_t frame) const {
  if (!hasNumber()) return prefix_;
  std::string number = std::to_string(frame);
  if (static_cast<int>(number.size()) < digits_)
    number.insert(0, static_cast<size_t>(digits_) - number.size(), '0');
  return prefix_ + number + suffix_;
}

FrameNames RunPlan::names(size_t input, int64_t frame) const {
  const InputPlan& in = inputs[input];
  FrameNames n;
  n.output = in.output.name(frame);
  if (in.preview) {
    n.preview = in.preview->name(frame);
  } else if (in.previewBesideOutput) {
    n.preview = besideName(n.output, stemOf(n.output) + ".png");
  }
  return n;
}

std::vector<OutputTarget> RunPlan::claim(size_t input, int64_t frame, const ToolDescriptors& tool) {
  const FrameNames n = names(input, frame);
  std::vector<OutputTarget> targets;
  targets.push_back(resolveOutput(n.output, tool));
  if (!n.preview.empty()) targets.push_back(resolveOutput(n.preview, tool));
  for (const OutputTarget& t : targets) {
    if (t.kind == TargetKind::Stream && t.streamFd == tool.out && tool.out >= 0 && isatty(tool.out))
      throw PlanError(
          t.name +
          " is a terminal: redirect standard output to a file or a pipe, or name an output file");
    for (const auto& [id, what] : protectedFiles_)
      if (id == t.identity)
        throw PlanError(t.name + " would overwrite " + what +
                        " (the same file): name the outputs otherwise (-o, --preview, --out-dir)");
  }
  if (targets.size() == 2 && targets[0].identity == targets[1].identity)
    throw PlanError(targets[1].name + " is both the output and the preview of " +
                    frameOf(*this, input, frame));
  // A stream's frames are checked against what is planned but not kept: memory must not grow with
  // the stream's length. Its later frames cannot meet each other's names unless links make them,
  // and then the rename that keeps existing files (no -y) refuses the second.
  const bool keep = inputs[input].probe.frames.has_value() || planning_;
  std::lock_guard<std::mutex> lock(mu_);
  for (const OutputTarget& t : targets) {
    // A FIFO or a device takes frame after frame (as /dev/null does); only files are claimed.
    if (t.kind == TargetKind::Stream) continue;
    const auto owner = std::make_pair(input, frame);
    const auto it = keep ? claims_.emplace(t.identity, owner).first : claims_.find(t.identity);
    if (it != claims_.end() && it->second != owner)
      throw PlanError(t.name + " would be written twice: by " +
                      frameOf(*this, it->second.first, it->second.second) + " and by " +
                      frameOf(*this, input, frame) +
                      (hasNumberFor(input)
                           ? ""
                           : " (inputs of the same name: convert them in separate runs, each "
                             "with its own --out-dir)"));
  }
  return targets;
}

bool RunPlan::hasNumberFor(size_t input) const { return inputs[input].output.hasNumber(); }

void planRun(const Options& o, const Console& console, RunPlan& plan) {
  if (!o.outDir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(o.outDir, ec);
    if (ec) throw PlanError("--out-dir: cannot create \"" + o.outDir + "\": " + ec.message());
  }
  // A sequence's folder is made, as --out-dir is, so that `deraw clip.mp4 -o raw/f_%05d.dng`
  // works as written; a single file's folder must exist (a mistyped one is an error).
  for (const std::string* name : {&o.output, &o.preview}) {
    const std::string folder = name->empty() || *name == "-" ? "." : folderOf(*name);
    if (folder == "." || folder.find('%') != std::string::npos) continue;
    bool sequence = false;
    try {
      sequence = NamePattern::parse(*name).hasNumber();
    } catch (const std::invalid_argument&) {  // said below
    }
    if (!sequence) continue;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
      throw PlanError("cannot create the folder \"" + folder + "\" for " + *name + ": " +
                      ec.message());
  }
  if (!o.paramsPath.empty())
    if (auto id = existingIdentity(o.paramsPath)) {
      // The library's lines are appended to the log: never to the user's parameters.
      if (o.logFd >= 0 && descriptorIdentity(o.logFd) == id)
        throw PlanError("--log " + o.logPath + " is the parameter file " + o.paramsPath +
                        "; name another file");
      plan.protectedFiles_.push_back({*id, "the parameter file " + o.paramsPath});
    }
  if (o.logFd >= 0)
    if (auto id = descriptorIdentity(o.logFd))
      plan.protectedFiles_.push_back({*id, "the log file " + o.logPath});

  const char* ext = o.outputFormat == OutputFormat::Dng ? ".dng" : ".raw";
  bool allKnown = true;
  size_t total = 0;
  for (const std::string& path : o.inputs) {
    // Frames are not typed: reading a terminal would only wait.
    if (path == "-" && isatty(STDIN_FILENO))
      throw PlanError(
          "standard input is a terminal: pipe the frames in (ffmpeg ... | deraw ... -), or name an "
          "input file");
    InputPlan in;
    in.path = path;
    in.display = inputDisplayName(path);
    const InputKind kind = o.inputKind == InputKind::Auto ? recogniseInput(path) : o.inputKind;
    if (kind == InputKind::Media) {
      in.probe = probeMedia(path, o.frames, o.media);
      in.open = [path, range = o.frames, m = o.media] { return openMedia(path, range, m, true); };
    } else if (kind == InputKind::Yuv && !o.sizeGiven) {
      in.probe.identity = existingIdentity(path);
      struct stat st;
      in.probe.error = stat(path.c_str(), &st) != 0
                           ? std::string("cannot open: ") + std::strerror(errno)
                       : S_ISDIR(st.st_mode) ? "is a folder, not a frame file"
                                             : kNotMediaNeedsSize;
    } else if (kind == InputKind::Yuv) {
      in.probe = probeYuvFrames(path, o.geometry, o.frames);
      if (in.probe.error.empty() && o.media.timeWindow()) in.probe.error = kYuvHasNoTimes;
      in.open = [path, g = o.geometry, range = o.frames] { return openYuvFrames(path, g, range); };
    } else {
      // A stream under -f auto: recognised by its first bytes when its turn comes.
      in.probe = o.sizeGiven ? probeYuvFrames(path, o.geometry, o.frames) : InputProbe{};
      if (!o.sizeGiven) {
        in.probe.stream = true;
        in.probe.identity = path == "-" ? descriptorIdentity(STDIN_FILENO) : existingIdentity(path);
      }
      in.probe.indicesKnown = !o.media.timeWindow();
      const std::optional<FrameGeometry> yuv =
          o.sizeGiven ? std::optional<FrameGeometry>(o.geometry) : std::nullopt;
      in.open = [path, yuv, range = o.frames, m = o.media] {
        return openRecognisedStream(path, yuv, range, m, true);
      };
    }
    if (in.probe.identity) {
      // The library's lines are appended to the log: never to a frame file.
      if (o.logFd >= 0 && descriptorIdentity(o.logFd) == in.probe.identity)
        throw PlanError("--log " + o.logPath + " is the input " + in.display +
                        "; name another file");
      plan.protectedFiles_.push_back({*in.probe.identity, "its input " + in.display});
    }
    if (!o.output.empty()) {
      try {
        in.output = NamePattern::parse(o.output);
      } catch (const std::invalid_argument& e) {
        throw PlanError(std::string("--output: ") + e.what());
      }
    } else if (path == "-") {
      throw PlanError(
          "standard input: name the outputs with -o (a pattern such as raw/f_%05d.dng for "
          "several frames, or - for standard output)");
    } else {
      // One frame keeps the input's name; several (or a stream's unknown count) are numbered.
      const std::string base = o.outDir.empty()
                                   ? besideName(path, stemOf(path))
                                   : o.outDir + (o.outDir.back() == '/' ? "" : "/") + stemOf(path);
      in.output = in.probe.frames == std::optional<int64_t>(1)
                      ? NamePattern::literal(base + ext)
                      : NamePattern::numbered(base + "_", 5, ext);
    }
    if (!o.preview.empty()) {
      try {
        in.preview = NamePattern::parse(o.preview);
      } catch (const std::invalid_argument& e) {
        throw PlanError(std::string("--preview: ") + e.what());
      }
    }
    in.previewBesideOutput = o.previews && !in.preview;
    if (in.previewBesideOutput && o.output == "-")
      throw PlanError(
          "--previews: standard output has no folder to put previews beside; give --preview FILE");
    in.singleFrame = !in.output.hasNumber() || (in.preview && !in.preview->hasNumber());
    if (in.singleFrame && in.probe.frames && *in.probe.frames > 1)
      throw PlanError(
          in.display + " holds " + std::to_string(*in.probe.frames) +
          " frames, but the output names one file: put a frame number in the name (such as "
          "frame_%05d.dng), or pick one frame with --frames");
    if (in.probe.frames && in.probe.error.empty())
      total += static_cast<size_t>(*in.probe.frames);
    else if (!in.probe.error.empty())
      ++total;  // an input that cannot be read counts as one failed frame
    else
      allKnown = false;
    plan.inputs.push_back(std::move(in));
  }
  if (allKnown) plan.totalFrames = total;

  // Every frame whose count is known is checked before anything is written. A name that cannot be
  // made (a missing folder) fails its frame later, as a stream's would.
  const ToolDescriptors tool = console.descriptors();
  plan.planning_ = true;
  for (size_t i = 0; i < plan.inputs.size(); ++i) {
    const InputPlan& in = plan.inputs[i];
    if (!in.probe.error.empty() || !in.probe.indicesKnown) continue;
    const int64_t count = in.probe.frames.value_or(1);  // a stream: its first frame at least
    for (int64_t f = o.frames.first; f < o.frames.first + count; ++f) {
      try {
        plan.claim(i, f, tool);
      } catch (const PlanError&) {
        throw;
      } catch (const std::runtime_error&) {
      }
    }
  }
  plan.planning_ = false;
}

}  // namespace deraw
