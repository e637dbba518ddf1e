// Naming outputs and claiming them. Names: patterns such as raw/f_%05d.dng (as ffmpeg's image
// sequences are named), or the names an input's outputs get when none is given. Claims: which
// frame writes each output file, by file identity, so that no output is an input (or another
// file a run must keep) and no two frames write one file, however the names are spelled.
#ifndef DERAW_OUTPUT_NAMES_H
#define DERAW_OUTPUT_NAMES_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "file_identity.h"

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

// `name` in the folder of `path`, spelled as `path` spells its folder.
std::string besideName(const std::string& path, const std::string& name);

// The outputs of `input` when no name is given: its stem and `extension` in `folder` (empty:
// beside the input), numbered STEM_00012.EXT when `numbered` (an input of several frames, or of
// a count not known before it is read).
NamePattern defaultOutputNames(const std::string& input, const std::string& folder, bool numbered,
                               const std::string& extension);

// A preview beside an output: NAME.png for NAME.dng.
std::string previewBeside(const std::string& output);

// The identity `name` will have once the folders it needs are made (a batch makes them as it
// writes): an existing file's (symbolic links followed), else the nearest existing folder's and
// the rest of the path, its "." and empty parts left out. `exists` (when not null) is set when
// something is at the name already, a dangling link included. Throws std::runtime_error naming
// the file when the system cannot say (a folder that cannot be searched, a loop of links).
FileIdentity plannedIdentity(const std::string& name, bool* exists = nullptr);

// Who writes an output: the frame of an input, as the run counts them.
struct OutputOwner {
  size_t input = 0;
  int64_t frame = 0;
  bool operator==(const OutputOwner& o) const { return input == o.input && frame == o.frame; }
  bool operator!=(const OutputOwner& o) const { return !(*this == o); }
};

// A file no output may be: an input, a parameter or log file.
struct ProtectedFile {
  FileIdentity identity;
  std::string what;             // for messages: "its input clip.p010", "the log file run.log"
  std::optional<size_t> input;  // the input it is, for an input
};

// The claims of a run (or a batch) on its output files. Files are protected while the run is
// planned, before any claim; claims are safe from any thread.
class OutputClaims {
 public:
  void protect(const FileIdentity& file, std::string what, std::optional<size_t> input = {});
  // The protected file `output` would overwrite, or null.
  const ProtectedFile* protectedFile(const FileIdentity& output) const;
  // Claims `output` for `owner`; the owner that claimed it first when that is another.
  std::optional<OutputOwner> claim(const FileIdentity& output, const OutputOwner& owner);
  // The owner other than `owner` that claimed `output`, if any, claiming nothing: a stream's
  // frames are checked so, as memory must not grow with the stream's length.
  std::optional<OutputOwner> claimedByOther(const FileIdentity& output,
                                            const OutputOwner& owner) const;

 private:
  std::vector<ProtectedFile> protected_;
  mutable std::mutex mu_;
  std::map<FileIdentity, OutputOwner> claims_;
};

}  // namespace deraw

#endif
