// deraw: converts processed YUV 4:2:0 frames back into Bayer raw files (DNG or raw16) with
// libpemo_deRaw, reached through its public header only. A run is four steps: the command line
// read into options, every frame's outputs planned and checked, the frames converted, a summary.
#include "console.h"
#include "options.h"
#include "plan.h"
#include "run.h"

int main(int argc, char** argv) {
  using namespace deraw;
  watchStopSignals();  // before any thread starts, so that every thread inherits the mask
  Console console;     // before anything can reach the library

  int exitCode = kExitOk;
  const std::optional<Options> options = parseCommandLine(argc, argv, console, exitCode);
  if (!options) return exitCode;

  setSyncOutputs(!options->noSync);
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
  const RunResult result = runPlan(*options, plan, console);
  plan.removeEmptyFolders();
  if (options->verbose) console.note(memoryPoolText());
  console.endLibraryCapture();
  return finishRun(*options, plan, result, console);
}
