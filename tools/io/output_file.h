// Where the tool's outputs go. A regular file (or a name that does not exist yet) is written as a
// temporary file in the same folder, flushed, fsync'ed and renamed over the name only once the
// whole frame is complete; a FIFO, a character device or "-" is a stream and is written straight.
// A symbolic link is followed to its target's folder, so the link still points at the new file.
#ifndef DERAW_OUTPUT_FILE_H
#define DERAW_OUTPUT_FILE_H

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "file_identity.h"

namespace deraw {

enum class TargetKind { NewFile, ExistingFile, Stream };

struct OutputTarget {
  std::string name;  // as spelled on the command line or by the naming pattern, for messages
  std::string path;  // where the file is made, symbolic links followed
  TargetKind kind = TargetKind::NewFile;
  int streamFd = -1;  // a stream onto one of the tool's own descriptors; -1: open `path`
  FileIdentity identity;
};

// The tool's own standard output and error: the process's descriptors 1 and 2 carry the
// library's lines, so "-" and names such as /dev/stdout mean these.
struct ToolDescriptors {
  int out = 1;
  int err = 2;
};

// Throws std::runtime_error naming the file and the reason (a folder, a socket); OutputError for a
// missing folder.
OutputTarget resolveOutput(const std::string& name, const ToolDescriptors& tool);

// Renames from onto to unless something is at to (then false with errno EEXIST), as a frame's
// outputs are committed without replacing; false with errno set on any other failure.
bool renameKeeping(const std::string& from, const std::string& to);

// The mode a file written over another is given: the old file's permissions, without set-user-ID,
// set-group-ID or sticky bits (as cp drops them), which no output of ours is meant to carry.
inline mode_t replacedFileMode(mode_t oldMode) { return oldMode & 0777; }

// The system's reason for errno `err`, with what to do for the common cases.
std::string osReason(int err);

// A write that failed, with the system's error number (0 when the system gave none), so that a
// run can tell an error that every later frame would meet too (a full disk) from one of a frame.
struct OutputError : std::runtime_error {
  OutputError(int err, const std::string& what) : std::runtime_error(what), err(err) {}
  int err;
};

// True for errors that every later output of the run would meet as well: no space, a quota, a
// read-only file system, a folder gone.
bool recursForEveryOutput(int err);

// Thrown once a signal has stopped the run: the frame is abandoned, not failed.
struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

// One output of a frame while it is written. Uncommitted, it leaves nothing behind: its temporary
// file is removed by the destructor, or by stopAndRemoveTemporaries() when a signal comes.
class OutputFile {
 public:
  // Creates the temporary file or opens the stream; throws std::runtime_error or Interrupted.
  OutputFile(const OutputTarget& target, bool replaceExisting);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const std::string& name() const { return target_.name; }
  // A temporary file can be written at any offset (libtiff seeks); a stream only in order.
  bool seekable() const { return !temp_.empty(); }
  int fd() const { return fd_; }
  void write(const void* data, size_t n);                    // buffered; throws std::runtime_error
  void writeAt(int64_t offset, const void* data, size_t n);  // seekable files only, unbuffered
  // The file will hold `bytes` from offset 0: a temporary file gets its blocks in one step, not
  // page by page as the writes extend it. A hint only: a failure is left to the writes to meet.
  void reserve(size_t bytes);
  // What is buffered goes out: a stream then holds every byte written to it so far; throws.
  void flush();
  // Everything written: flushes, and for a temporary file fsyncs and closes it; throws. May run
  // on another thread than the writes once flush() has returned.
  void finish();
  // The error for errno `err` in this file's words: "cannot write NAME: reason".
  OutputError failure(int err) const;

 private:
  friend void commitFrame(const std::vector<OutputFile*>& files, const std::function<void()>& done);
  void writeAll(const uint8_t* data, size_t n);

  OutputTarget target_;
  bool replace_;
  int fd_ = -1;
  bool ownsFd_ = false;
  std::string temp_;  // empty for a stream
  std::vector<uint8_t> buffer_;
  bool finished_ = false;
  bool committed_ = false;
};

// Whether finish() fsyncs a temporary file before it is renamed (the default). Off (--no-sync)
// for scratch outputs only: after a crash a renamed, unsynced file can come back empty, and a
// later -n run would skip it as done.
void setSyncOutputs(bool sync);
// The same for the files finished on the calling thread alone (the C interface's writers finish
// theirs on the caller's thread): a batch's task chooses for its own frames whatever else the
// process writes. Both must be on for a file to be synced. Returns the thread's setting before.
bool setThreadSyncOutputs(bool sync);
// What finish() does to a temporary file before its rename, for a file finished on a thread whose
// setting was off, on a thread whose setting is on: fsync'ed, its pages given back. Nothing when
// either setting is off. name is the output's name in the message of the OutputError it throws.
void syncFinished(const std::string& path, const std::string& name);

// Renames every finished temporary file of one frame onto its name, under the lock that a signal
// takes, then runs `done` (which counts the frame and prints its record) under the commit lock: a
// frame is there with all its outputs, or not at all. Without replaceExisting a name that has
// appeared meanwhile is kept. On failure the outputs already renamed are removed again and
// std::runtime_error thrown; after a signal, Interrupted.
void commitFrame(const std::vector<OutputFile*>& files, const std::function<void()>& done);

// Runs f under the commit lock unless the run has been stopped (then returns false).
bool underOutputLock(const std::function<void()>& f);

// For the signal handler thread: no temporary file is made or renamed after this returns, and
// every one in flight is gone. Returns the number removed.
size_t stopAndRemoveTemporaries();

}  // namespace deraw

#endif
