// deraw: converts processed YUV 4:2:0 frames back into Bayer raw files (DNG or raw16) with
// libpemo_deRaw, reached through its public header only. A run is four steps: the command line
// read into options, every frame's outputs planned and checked, the frames converted, a summary.
#include <cstdio>
#include <new>
#include <optional>

#include "console.h"
#include "options.h"
#include "plan.h"
#include "run.h"

int main(int argc, char** argv) {
  using namespace deraw;
  // Their threads may not start under a tight memory limit: said, as any lack of memory is.
  std::optional<Console> started;
  try {
    watchStopSignals();  // before any thread starts, so that every thread inherits the mask
    started.emplace();   // before anything can reach the library
  } catch (const std::exception& e) {
    std::fprintf(stderr,
                 "deraw: error: cannot start: %s (too little memory, or too many threads)\n",
                 e.what());
    return kExitFrameFailed;
  }
  Console& console = *started;

  // Out of memory is said, never an abort: the outputs written so far are whole.
  const char* stage = "reading the command line";
  const char* advice = "";
  try {
    int exitCode = kExitOk;
    const std::optional<Options> options = parseCommandLine(argc, argv, console, exitCode);
    if (!options) return exitCode;

    setSyncOutputs(!options->noSync);
    stage = "planning the run";
    advice = ": convert fewer inputs or frames at once (--frames), or give the run more memory";
    RunPlan plan;
    try {
      planRun(*options, console, plan);
    } catch (const PlanError& e) {
      plan.removeEmptyFolders();
      console.error(e.what());
      return kExitUsage;
    }
    // The library's own lines are for a platform log: kept out of the user's way unless asked.
    if (plan.logFd >= 0)
      console.routeLibraryLines(Console::LibraryLines::LogFile, plan.logFd);
    else
      console.routeLibraryLines(options->verbose ? Console::LibraryLines::StandardError
                                                 : Console::LibraryLines::Drop);
    stage = "converting";
    advice = ": run fewer threads (-j), or give the run more memory";
    const RunResult result = runPlan(*options, plan, console);
    plan.removeEmptyFolders();
    if (options->verbose) console.note(memoryPoolText());
    console.endLibraryCapture();
    return finishRun(*options, plan, result, console);
  } catch (const std::bad_alloc&) {
    console.error(std::string("out of memory while ") + stage + advice);
    return kExitFrameFailed;
  } catch (const std::exception& e) {
    // What the system refused the run itself (the media reader cannot be loaded): said, not an
    // abort; its message says what to do.
    console.error(e.what());
    return kExitFrameFailed;
  }
}
