// The tool's standard output and standard error, and the library's lines kept out of them.
//
// The library prints its diagnostic lines with printf (standard output) and through the platform
// log (standard error, here). So at start the tool keeps private descriptors for its own output
// and error and points the process's descriptors 1 and 2 at a pipe; a thread passes each line
// from it on to standard error (-v; moving the progress bar out of the way), drops it (the
// default) or appends it to a log file (--log). Standard output then carries only what the user
// asked for: the data of "-o -" or the records of --json.
#ifndef DERAW_CONSOLE_H
#define DERAW_CONSOLE_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "output_file.h"

namespace deraw {

class Console {
 public:
  // Takes over descriptors 1 and 2: the first thing main does, before the library can print.
  Console();
  // Passes on the library's last lines, then points 1 and 2 where those lines were going: once
  // the run is over, so that they come before the summary. The destructor does it otherwise.
  void endLibraryCapture();
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  enum class LibraryLines { StandardError, Drop, LogFile };
  // Until this is called the library's lines are held back (the command line decides).
  void routeLibraryLines(LibraryLines where, int logFd = -1);

  ToolDescriptors descriptors() const { return {out_, err_}; }
  // True when fd is the pipe that carries the library's lines (what descriptors 1 and 2 now are).
  bool isLibraryPipe(int fd) const;
  bool stderrIsTerminal() const;

  void error(const std::string& text);       // "deraw: error: TEXT"
  void warning(const std::string& text);     // "deraw: warning: TEXT"
  void note(const std::string& text);        // "deraw: TEXT"
  void printError(const std::string& text);  // verbatim on standard error
  // Text (a record, the help) on the tool's standard output in one write; false when that failed.
  bool printOut(const std::string& text);

  // A progress bar on standard error (when `show`): frames done of total, or of an unknown count.
  void startProgress(std::optional<size_t> total, bool show);
  void stepProgress();
  void endProgress();

 private:
  void libraryLine(const std::string& line);
  void readLibraryLines();
  void writeErrLocked(const std::string& text);
  void drawLocked();

  int out_ = -1;  // the tool's own standard output; -1 when the process had none
  int err_ = -1;
  int pipeRead_ = -1;
  std::thread reader_;
  bool captureEnded_ = false;

  std::mutex outMu_;  // standard output
  std::mutex mu_;     // standard error, the progress bar and the library's lines
  bool routed_ = false;
  LibraryLines where_ = LibraryLines::StandardError;
  int logFd_ = -1;
  std::vector<std::string> heldLines_;

  bool barShown_ = false;
  std::optional<size_t> total_;
  size_t done_ = 0;
};

}  // namespace deraw

#endif
