// Running a planned conversion: worker threads take frames from the inputs in order (one frame
// read at a time, so memory holds only the frames in flight), convert them with the library and
// write every output of a frame before any is renamed into place. SIGINT, SIGTERM and SIGHUP
// stop the run: no new frame is taken, every temporary file in flight is removed, the summary
// says what was done, and the exit status is 128 + the signal.
#ifndef DERAW_RUN_H
#define DERAW_RUN_H

#include <cstddef>
#include <string>

#include "console.h"
#include "options.h"
#include "plan.h"

namespace deraw {

// Blocks SIGINT, SIGTERM and SIGHUP in every thread and waits for them on a thread of its own;
// ignores SIGPIPE, so that a closed pipe is a write error naming the file. Call first in main,
// before any thread starts.
void watchStopSignals();

struct RunResult {
  size_t converted = 0;
  size_t failed = 0;
  size_t skipped = 0;
  bool recordsLost = false;  // --json could not write to standard output (a closed pipe)
  size_t existing = 0;       // frames refused for an output that exists
  bool stopped = false;      // at an error every further frame would meet (a full disk)
  unsigned threads = 0;
  double seconds = 0;
  std::string lastWritten;  // "A and B": the outputs of the last frame converted
};

RunResult runPlan(const Options& o, RunPlan& plan, Console& console);

// Prints the summary (unless -q) and returns the exit status.
int finishRun(const Options& o, const RunPlan& plan, const RunResult& r, Console& console);

}  // namespace deraw

#endif
