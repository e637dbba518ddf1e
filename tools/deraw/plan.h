// Planning a run's outputs: the names of every frame's outputs (patterns such as raw/f_%05d.dng,
// as ffmpeg's image sequences are named), and the check, by file identity, that no output is an
// input or another output. Inputs whose frames are known are checked before anything is written;
// the frames of a stream are checked as they come.
#ifndef DERAW_PLAN_H
#define DERAW_PLAN_H

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "console.h"
#include "options.h"
#include "file_identity.h"
#include "frame_source.h"
#include "output_file.h"

namespace deraw {

// A name with at most one frame number in it: "%d" or "%05d" (the frame's index in its input,
// from 0), "%%" for a percent sign.
class NamePattern {
 public:
  // Throws std::invalid_argument saying what is wrong.
  static NamePattern parse(const std::string& text);
  static NamePattern literal(const std::string& name);
  static NamePattern numbered(const std::string& prefix, int digits, const std::string& suffix);

  bool hasNumber() const { return digits_ >= 0; }
  std::string name(int64_t frame) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_, prefix_, suffix_;
  int digits_ = -1;  // -1: no number; 0: "%d"
};

// A command line that cannot run as asked: exit 2, nothing converted. At a stream's frame (whose
// outputs could not be checked before) the frame fails with it instead.
struct PlanError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct InputPlan {
  std::string path;
  std::string display;  // "standard input" for "-"
  // What kind of input it is: the probe before the run, the opener on its turn (a FIFO's open
  // waits for its writer). The headerless YUV reader now; a media decoder sets its own.
  InputProbe probe;
  std::function<std::unique_ptr<FrameSource>()> open;
  NamePattern output;
  std::optional<NamePattern> preview;
  bool previewBesideOutput = false;  // --previews: NAME.png beside each output
  // The names carry no frame number: the input (its range) must hold exactly one frame.
  bool singleFrame = false;
};

struct FrameNames {
  std::string output;
  std::string preview;  // empty: none
};

class RunPlan {
 public:
  std::vector<InputPlan> inputs;
  std::optional<size_t> totalFrames;  // when every input's count is known

  FrameNames names(size_t input, int64_t frame) const;
  // Resolves the names of one frame and claims them for it. Throws std::runtime_error when a
  // name cannot be written, would overwrite an input or is claimed by another frame.
  std::vector<OutputTarget> claim(size_t input, int64_t frame, const ToolDescriptors& tool);

 private:
  friend void planRun(const Options& o, const Console& console, RunPlan& plan);
  std::vector<std::pair<FileIdentity, std::string>>
      protectedFiles_;  // inputs, parameter and log files
  bool hasNumberFor(size_t input) const;
  bool planning_ = false;
  std::mutex mu_;
  std::map<FileIdentity, std::pair<size_t, int64_t>> claims_;  // output -> (input, frame)
};

// Names every input's outputs and checks those of every frame whose count is known, into an
// empty plan. Throws PlanError.
void planRun(const Options& o, const Console& console, RunPlan& plan);

}  // namespace deraw

#endif
