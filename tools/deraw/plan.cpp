#include "plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

#include "usable_cpus.h"

namespace deraw {

namespace {

std::string frameOf(const RunPlan& plan, size_t input, int64_t frame) {
  return "frame " + std::to_string(frame) + " of " + plan.inputs[input].display;
}

// The --log file, opened for appending; -1 without --log.
int openLogFile(const Options& o, const Console& console) {
  if (o.logPath.empty()) return -1;
  // Descriptors 1 and 2 now carry the library's lines to the tool: /dev/stderr, /dev/fd/1 and
  // the like mean the tool's own error and output, or the lines would come back round forever.
  int fd = -1;
  try {
    const OutputTarget t = resolveOutput(o.logPath, console.descriptors());
    if (t.kind == TargetKind::Stream && t.streamFd >= 0) fd = fcntl(t.streamFd, F_DUPFD_CLOEXEC, 3);
  } catch (const std::runtime_error&) {  // opened below, which says why it cannot be
  }
  if (fd < 0) fd = ::open(o.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) throw PlanError("--log: cannot open " + o.logPath + ": " + osReason(errno));
  if (console.isLibraryPipe(fd)) {
    ::close(fd);  // else the pipe never ends
    throw PlanError("--log: " + o.logPath +
                    " is a standard output or error that the tool was started without; name a "
                    "file");
  }
  if (o.json && descriptorIdentity(fd) == descriptorIdentity(console.descriptors().out))
    throw PlanError("--log: " + o.logPath +
                    " is standard output, which carries the --json records; name a file");
  return fd;
}

// Makes `folder` and any missing folder above it, noting each one made (outermost first).
void makeFolder(const std::string& folder, std::vector<std::string>& made) {
  std::filesystem::path sofar;
  for (const auto& part : std::filesystem::path(folder)) {
    sofar /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (mkdir(sofar.c_str(), 0777) == 0) {
      made.push_back(sofar.string());
      continue;
    }
    const int err = errno;
    struct stat st;
    if (err == EEXIST && stat(sofar.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    throw std::system_error(err == EEXIST ? ENOTDIR : err, std::generic_category(), sofar.string());
  }
}

// One rule for every output's folder: --out-dir, and the folder of -o and --preview (a single
// file's as a sequence's), are made when missing, as users of image sequences expect. Each one
// made is noted, so that a run that writes nothing leaves no empty folder behind.
void makeOutputFolders(const Options& o, RunPlan& plan) {
  if (!o.outDir.empty()) {
    try {
      makeFolder(o.outDir, plan.madeFolders);
    } catch (const std::system_error& e) {
      throw PlanError("--out-dir: cannot create \"" + o.outDir + "\": " + e.what());
    }
  }
  for (const std::string* name : {&o.output, &o.preview}) {
    const std::string folder = name->empty() || *name == "-" ? "." : folderOf(*name);
    // A folder named by the frame number is made by no one: the name is refused later.
    if (folder == "." || folder.find('%') != std::string::npos) continue;
    try {
      makeFolder(folder, plan.madeFolders);
    } catch (const std::system_error& e) {
      throw PlanError("cannot create the folder \"" + folder + "\" for " + *name + ": " + e.what());
    }
  }
}

// --json's records take standard output: no output may be it, by whatever name (/dev/stdout,
// /proc/self/fd/1, a link to it, the file standard output is redirected to).
void refuseOutputsOnRecords(const Options& o, const Console& console) {
  if (!o.json) return;
  const ToolDescriptors tool = console.descriptors();
  const std::optional<FileIdentity> records = descriptorIdentity(tool.out);
  if (!records) return;
  for (auto [name, flag] : {std::pair{&o.output, "--output"}, std::pair{&o.preview, "--preview"}}) {
    if (name->empty()) continue;
    try {
      if (NamePattern::parse(*name).hasNumber()) continue;
      if (resolveOutput(*name, tool).identity == *records)
        throw PlanError(std::string("--json: ") + flag + " " + *name +
                        " is standard output, which carries the records; write the outputs to "
                        "files");
    } catch (const std::invalid_argument&) {  // said when the input's names are made
    } catch (const PlanError&) {
      throw;
    } catch (const std::runtime_error&) {  // said at the frame
    }
  }
}

// The parameter and log files: never an output, and the library's lines are appended to the log,
// never to the user's parameters.
void protectRunFiles(const Options& o, RunPlan& plan) {
  if (!o.paramsPath.empty())
    if (auto id = existingIdentity(o.paramsPath)) {
      if (plan.logFd >= 0 && descriptorIdentity(plan.logFd) == id)
        throw PlanError("--log " + o.logPath + " is the parameter file " + o.paramsPath +
                        "; name another file");
      plan.protect(*id, "the parameter file " + o.paramsPath);
    }
  if (plan.logFd >= 0)
    if (auto id = descriptorIdentity(plan.logFd)) plan.protect(*id, "the log file " + o.logPath);
}

// What kind of input `path` is (under -f auto, as recognised), and how its frames are read on
// its turn.
void probeInput(const Options& o, const RecognisedInput& recognised, InputPlan& in) {
  const std::string& path = in.path;
  if (recognised.error) std::rethrow_exception(recognised.error);
  const InputKind kind = o.inputKind == InputKind::Auto ? recognised.kind : o.inputKind;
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
}

// A FIFO or a device (/dev/null) named as an output takes frame after frame, as a pipe does;
// standard output takes one, so that `-o - | other-tool` reads one file.
bool takesEveryFrame(const std::string& name, const ToolDescriptors& tool) {
  if (name.empty() || name == "-") return false;
  try {
    const OutputTarget t = resolveOutput(name, tool);
    return t.kind == TargetKind::Stream && !(descriptorIdentity(tool.out) == t.identity);
  } catch (const std::runtime_error&) {  // said when the frame's outputs are made
    return false;
  }
}

// The names of the input's outputs: -o and --preview, else beside the input or in --out-dir.
void nameOutputs(const Options& o, const ToolDescriptors& tool, InputPlan& in) {
  if (!o.output.empty()) {
    try {
      in.output = NamePattern::parse(o.output);
    } catch (const std::invalid_argument& e) {
      throw PlanError(std::string("--output: ") + e.what());
    }
  } else if (in.path == "-") {
    throw PlanError(
        "standard input: name the outputs with -o (a pattern such as raw/f_%05d.dng for "
        "several frames, or - for standard output)");
  } else {
    // One frame keeps the input's name; several (or a stream's unknown count) are numbered.
    in.output = defaultOutputNames(in.path, o.outDir, in.probe.frames != std::optional<int64_t>(1),
                                   o.outputFormat == OutputFormat::Dng ? ".dng" : ".raw");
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
  const bool outputStream = !in.output.hasNumber() && takesEveryFrame(o.output, tool);
  const bool previewStream =
      in.preview && !in.preview->hasNumber() && takesEveryFrame(o.preview, tool);
  in.singleFrame = (!in.output.hasNumber() && !outputStream) ||
                   (in.preview && !in.preview->hasNumber() && !previewStream);
  in.framesInOrder = outputStream || previewStream;
  if (in.singleFrame && in.probe.frames && *in.probe.frames > 1)
    throw PlanError(
        in.display + " holds " + std::to_string(*in.probe.frames) +
        " frames, but the output names one file: put a frame number in the name (such as "
        "frame_%05d.dng), or pick one frame with --frames");
}

InputPlan planInput(const Options& o, const std::string& path, const RecognisedInput& recognised,
                    const ToolDescriptors& tool, RunPlan& plan) {
  // Frames are not typed: reading a terminal would only wait.
  if (path == "-" && isatty(STDIN_FILENO))
    throw PlanError(
        "standard input is a terminal: pipe the frames in (ffmpeg ... | deraw ... -), or name an "
        "input file");
  InputPlan in;
  in.path = path;
  in.display = inputDisplayName(path);
  // A folder is a slip of the shell (a missing /*) or meant as a set of pictures: say how to
  // take either, before anything is converted.
  struct stat st;
  if (path != "-" && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    throw PlanError(in.display + " is a folder: name the files in it (" + folder +
                    "/*), or convert the folder as a dataset with the batch (python3 -m "
                    "pemo_deraw batch " +
                    folder + " -o DIR)");
  }
  probeInput(o, recognised, in);
  if (in.probe.identity) {
    // The library's lines are appended to the log: never to a frame file.
    if (plan.logFd >= 0 && descriptorIdentity(plan.logFd) == in.probe.identity)
      throw PlanError("--log " + o.logPath + " is the input " + in.display + "; name another file");
    plan.protect(*in.probe.identity, "its input " + in.display);
  }
  nameOutputs(o, tool, in);
  return in;
}

// Frames the run will count: an input that cannot be read counts as one failed frame; nullopt
// when an input's count is known only once it is read.
std::optional<size_t> countFrames(const std::vector<InputPlan>& inputs) {
  size_t total = 0;
  for (const InputPlan& in : inputs) {
    if (in.probe.frames && in.probe.error.empty())
      total += static_cast<size_t>(*in.probe.frames);
    else if (!in.probe.error.empty())
      ++total;
    else
      return std::nullopt;
  }
  return total;
}

// Frames whose outputs are claimed before the run, over all inputs: each claim is a few hundred
// bytes, and a file of tiny frames (a 120 GB file of 2x2 frames holds 10^10) must not make the
// plan grow without bound. Inputs beyond it are checked frame by frame, as streams are.
constexpr int64_t kClaimedFramesCap = int64_t{1} << 18;

// Every frame whose count is known (within the cap) is checked before anything is written; of
// the other inputs the first frame, so that inputs whose names meet are told before the run. A
// name that cannot be made (a missing folder) fails its frame later, as a stream's would.
void claimKnownFrames(const Options& o, const Console& console, RunPlan& plan) {
  const ToolDescriptors tool = console.descriptors();
  int64_t budget = kClaimedFramesCap;
  for (size_t i = 0; i < plan.inputs.size(); ++i) {
    InputPlan& in = plan.inputs[i];
    if (!in.probe.error.empty()) continue;
    in.claimsKept = in.probe.frames && *in.probe.frames <= budget;
    if (in.claimsKept) budget -= *in.probe.frames;
    if (!in.probe.indicesKnown) continue;
    const int64_t count = in.claimsKept ? *in.probe.frames : 1;
    for (int64_t f = o.frames.first; f < o.frames.first + count; ++f) {
      try {
        plan.claim(i, f, tool);
      } catch (const PlanError&) {
        throw;
      } catch (const std::runtime_error&) {
      }
    }
  }
}

}  // namespace

void RunPlan::removeEmptyFolders() {
  // Innermost first; a folder that holds anything (an output, a file of the user's) stays.
  for (auto it = madeFolders.rbegin(); it != madeFolders.rend(); ++it) rmdir(it->c_str());
  madeFolders.clear();
}

void RunPlan::protect(const FileIdentity& file, std::string what) {
  claims_.protect(file, std::move(what));
}

FrameNames RunPlan::names(size_t input, int64_t frame) const {
  const InputPlan& in = inputs[input];
  FrameNames n;
  n.output = in.output.name(frame);
  if (in.preview) {
    n.preview = in.preview->name(frame);
  } else if (in.previewBesideOutput) {
    n.preview = previewBeside(n.output);
  }
  return n;
}

std::vector<OutputTarget> RunPlan::resolve(size_t input, int64_t frame,
                                           const ToolDescriptors& tool) const {
  const FrameNames n = names(input, frame);
  std::vector<OutputTarget> targets;
  targets.push_back(resolveOutput(n.output, tool));
  if (!n.preview.empty()) targets.push_back(resolveOutput(n.preview, tool));
  for (const OutputTarget& t : targets) {
    if (t.kind == TargetKind::Stream && t.streamFd == tool.out && tool.out >= 0 && isatty(tool.out))
      throw PlanError(
          t.name +
          " is a terminal: redirect standard output to a file or a pipe, or name an output file");
    if (const ProtectedFile* p = claims_.protectedFile(t.identity))
      throw PlanError(t.name + " would overwrite " + p->what +
                      " (the same file): name the outputs otherwise (-o, --preview, --out-dir)");
  }
  if (targets.size() == 2 && targets[0].identity == targets[1].identity)
    throw PlanError(targets[1].name + " is both the output and the preview of " +
                    frameOf(*this, input, frame));
  return targets;
}

void RunPlan::refuseClaimedByOther(const OutputTarget& t, std::optional<OutputOwner> other,
                                   size_t input, int64_t frame) const {
  if (!other) return;
  throw PlanError(t.name + " would be written twice: by " +
                  frameOf(*this, other->input, other->frame) + " and by " +
                  frameOf(*this, input, frame) +
                  (inputs[input].output.hasNumber()
                       ? ""
                       : " (inputs of the same name: convert them in separate runs, each "
                         "with its own --out-dir)"));
}

std::vector<OutputTarget> RunPlan::claim(size_t input, int64_t frame, const ToolDescriptors& tool) {
  std::vector<OutputTarget> targets = resolve(input, frame, tool);
  // A FIFO or a device takes frame after frame (as /dev/null does); only files are claimed.
  for (const OutputTarget& t : targets)
    if (t.kind != TargetKind::Stream)
      refuseClaimedByOther(t, claims_.claim(t.identity, {input, frame}), input, frame);
  return targets;
}

std::vector<OutputTarget> RunPlan::outputsOf(size_t input, int64_t frame,
                                             const ToolDescriptors& tool) {
  if (inputs[input].claimsKept) return claim(input, frame, tool);
  std::vector<OutputTarget> targets = resolve(input, frame, tool);
  for (const OutputTarget& t : targets)
    if (t.kind != TargetKind::Stream)
      refuseClaimedByOther(t, claims_.claimedByOther(t.identity, {input, frame}), input, frame);
  return targets;
}

void planRun(const Options& o, const Console& console, RunPlan& plan) {
  plan.logFd = openLogFile(o, console);
  refuseOutputsOnRecords(o, console);
  makeOutputFolders(o, plan);
  protectRunFiles(o, plan);
  const std::vector<RecognisedInput> kinds =
      o.inputKind == InputKind::Auto ? recogniseInputs(o.inputs, o.jobs ? o.jobs : usableCpus())
                                     : std::vector<RecognisedInput>(o.inputs.size());
  for (size_t i = 0; i < o.inputs.size(); ++i)
    plan.inputs.push_back(planInput(o, o.inputs[i], kinds[i], console.descriptors(), plan));
  plan.totalFrames = countFrames(plan.inputs);
  plan.framesInOrder = std::any_of(plan.inputs.begin(), plan.inputs.end(),
                                   [](const InputPlan& in) { return in.framesInOrder; });
  claimKnownFrames(o, console, plan);
}

}  // namespace deraw
