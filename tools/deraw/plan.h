// Planning a run: the --log file opened, every input probed and its outputs named, and the
// outputs of every frame whose count is known claimed (no output is an input or another output)
// before anything is written; the frames of a stream are checked as they come.
#ifndef DERAW_PLAN_H
#define DERAW_PLAN_H

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "console.h"
#include "file_identity.h"
#include "frame_source.h"
#include "options.h"
#include "output_file.h"
#include "output_names.h"

namespace deraw {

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
  // Every frame's outputs are claimed and kept (its count is known and within the run's cap);
  // else only its first frame's are, and the others are checked as they come, as a stream's.
  bool claimsKept = false;
  // An output names a FIFO or a device that takes every frame, one after another.
  bool framesInOrder = false;
};

struct FrameNames {
  std::string output;
  std::string preview;  // empty: none
};

class RunPlan {
 public:
  std::vector<InputPlan> inputs;
  std::optional<size_t> totalFrames;  // when every input's count is known
  int logFd = -1;                     // --log FILE, opened for appending
  // A stream takes every frame: they are converted one at a time, so that each is written whole
  // and in order.
  bool framesInOrder = false;
  std::vector<std::string> madeFolders;  // output folders the plan made, outermost first

  // Removes the folders the plan made that are still empty: at the end of the run.
  void removeEmptyFolders();

  // No output may be this file: an input, the parameter or the log file.
  void protect(const FileIdentity& file, std::string what);

  // Resolves the names of one frame and claims them for it. Throws std::runtime_error when a
  // name cannot be written, PlanError when one would overwrite an input or is claimed by
  // another frame.
  std::vector<OutputTarget> claim(size_t input, int64_t frame, const ToolDescriptors& tool);
  // At a frame's turn: claims its outputs when its input's claims are kept; a stream's (and those
  // of an input of more frames than the cap) are checked against the claims but not kept, as
  // memory must not grow with the input's length.
  // Its later frames cannot meet each other's names unless links make them, and then the rename
  // that keeps existing files (no -y) refuses the second.
  std::vector<OutputTarget> outputsOf(size_t input, int64_t frame, const ToolDescriptors& tool);

 private:
  FrameNames names(size_t input, int64_t frame) const;
  std::vector<OutputTarget> resolve(size_t input, int64_t frame, const ToolDescriptors& tool) const;
  void refuseClaimedByOther(const OutputTarget& t, std::optional<OutputOwner> other, size_t input,
                            int64_t frame) const;
  OutputClaims claims_;
};

// Names every input's outputs and claims those of every frame whose count is known, into an
// empty plan; opens the --log file first (the library's lines go there from the start). Throws
// PlanError.
void planRun(const Options& o, const Console& console, RunPlan& plan);

}  // namespace deraw

#endif
