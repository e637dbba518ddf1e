// The C interface's output names and claims (pemo_deraw_io.h): the tool's naming rules and its
// claims on output files, for callers that plan outputs of their own (the Python batch). No
// exception crosses it.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "file_identity.h"
#include "output_file.h"
#include "output_names.h"
#include "pemo_deraw_io.h"

// Gives C callers the tool's output naming, claims on output files, syncing and final rename,
// through status codes and buffers the caller owns. A claims object lives from create to destroy;
// inputs and the records descriptor must be registered on it before outputs are claimed, because a
// claim is checked only against what the object holds at that moment. The naming functions, the
// sync and the commit work without it. Reasons for failure are written to the caller's error
// buffer, which may be null.
struct DerawIoOutputClaims {
  deraw::OutputClaims claims;
};

namespace {

// Copies what fits and ends it with a NUL, but returns the full length, so a result of size or
// more means the text was cut. "abcde" into 4 bytes leaves "abc" and returns 5. A null dst or a
// zero size only measures.
size_t copyOut(const std::string& text, char* dst, size_t size) {
  if (dst && size > 0) {
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
  }
  return text.size();
}

int32_t failWith(const std::string& why, char* error, size_t errorSize) {
  copyOut(why, error, errorSize);
  return 1;
}

}  // namespace

// A null string counts as an empty one. Calling with a null name first gives the length to
// allocate, plus one for the NUL. There is no error buffer here: an exception shows as an empty
// name and a length of 0.
size_t DerawIoOutputName(const char* input, const char* folder, int32_t numbered, int64_t frame,
                         const char* extension, char* name, size_t nameSize) {
  try {
    const deraw::NamePattern names = deraw::defaultOutputNames(
        input ? input : "", folder ? folder : "", numbered != 0, extension ? extension : "");
    return copyOut(names.name(frame), name, nameSize);
  } catch (...) {  // no memory
    return copyOut("", name, nameSize);
  }
}

size_t DerawIoOutputStem(const char* input, char* stem, size_t stemSize) {
  try {
    return copyOut(deraw::stemOf(input ? input : ""), stem, stemSize);
  } catch (...) {
    return copyOut("", stem, stemSize);
  }
}

// Refuses a name that doesn't fit instead of cutting it, since a cut name could point at another
// file.
int32_t DerawIoOutputPatternName(const char* pattern, int64_t frame, char* name, size_t nameSize,
                                 size_t* nameLength, char* error, size_t errorSize) {
  try {
    const std::string text = deraw::NamePattern::parse(pattern ? pattern : "").name(frame);
    // Set before the size check, so a caller whose buffer was too small can retry with this length
    // plus one. It is left untouched when the pattern fails to parse.
    if (nameLength) *nameLength = text.size();
    // The comparison leaves room for the NUL: a 10-byte name needs nameSize 11, and with 10 the
    // message says it is longer than 9.
    if (!name || text.size() >= nameSize)
      return failWith("the name is " + std::to_string(text.size()) + " bytes, longer than " +
                          std::to_string(nameSize ? nameSize - 1 : 0),
                      error, errorSize);
    copyOut(text, name, nameSize);
    return 0;
  } catch (const std::exception& e) {
    return failWith(e.what(), error, errorSize);
  }
}

// The caller owns the result and frees it with DerawIoOutputClaimsDestroy; null means it could not
// be created.
DerawIoOutputClaims* DerawIoOutputClaimsCreate(void) {
  try {
    return new DerawIoOutputClaims;
  } catch (...) {
    return nullptr;
  }
}

void DerawIoOutputClaimsDestroy(DerawIoOutputClaims* claims) { delete claims; }

int32_t DerawIoOutputClaimsProtectInput(DerawIoOutputClaims* claims, const char* path,
                                        int64_t input, char* error, size_t errorSize) {
  if (!claims || !path) return failWith("no claims or no path", error, errorSize);
  // A negative index would turn into a huge one in the cast to size_t below.
  if (input < 0)
    return failWith("input " + std::to_string(input) + ": 0 or more", error, errorSize);
  try {
    // A path that yields no identity registers nothing and still succeeds.
    if (const auto id = deraw::existingIdentity(path))
      claims->claims.protect(*id, std::string("the input ") + path, static_cast<size_t>(input));
    return 0;
  } catch (const std::exception& e) {
    return failWith(e.what(), error, errorSize);
  }
}

int32_t DerawIoOutputClaimsProtectRecords(DerawIoOutputClaims* claims, int32_t fd, char* error,
                                          size_t errorSize) {
  if (!claims) return failWith("no claims", error, errorSize);
  try {
    // Registered without an input index, which DerawIoOutputClaim reports as input -1.
    if (const auto id = deraw::descriptorIdentity(fd))
      claims->claims.protect(*id, "standard output, which carries the --json records");
    return 0;
  } catch (const std::exception& e) {
    return failWith(e.what(), error, errorSize);
  }
}

int32_t DerawIoOutputClaim(DerawIoOutputClaims* claims, const char* output, int64_t input,
                           int64_t frame, DerawIoClaim* claim, char* error, size_t errorSize) {
  if (!claims || !output || !claim) return failWith("no claims, output or claim", error, errorSize);
  if (input < 0 || frame < 0) return failWith("input and frame: 0 or more", error, errorSize);
  try {
    bool exists = false;
    // Claims are keyed by file identity, not by the path's text, so two spellings of one file can
    // meet.
    const deraw::FileIdentity id = deraw::plannedIdentity(output, &exists);
    claim->exists = exists ? 1 : 0;
    // Starts as the caller's own input and frame; a conflict below replaces them with those of the
    // other party.
    claim->input = input;
    claim->frame = frame;
    // Checked before claiming, so an output refused here is not recorded as claimed.
    if (const deraw::ProtectedFile* p = claims->claims.protectedFile(id)) {
      claim->input = p->input ? static_cast<int64_t>(*p->input) : -1;
      copyOut(p->input ? std::string(output) + " would overwrite " + p->what + " (the same file)"
                       : std::string(output) + " is " + p->what + "; write the outputs to files",
              error, errorSize);
      return DERAW_IO_CLAIM_INPUT;
    }
    // An empty result means the output is now this frame's; otherwise it names the earlier claim,
    // which stands.
    const auto other = claims->claims.claim(id, {static_cast<size_t>(input), frame});
    if (!other) return DERAW_IO_CLAIMED;
    claim->input = static_cast<int64_t>(other->input);
    claim->frame = other->frame;
    copyOut(std::string(output) + " would be written twice: by frame " +
                std::to_string(other->frame) + " of input " + std::to_string(other->input) +
                " and by frame " + std::to_string(frame) + " of input " + std::to_string(input),
            error, errorSize);
    return DERAW_IO_CLAIM_TAKEN;
  } catch (const std::exception& e) {
    copyOut(e.what(), error, errorSize);
    return DERAW_IO_CLAIM_FAILED;
  }
}

int32_t DerawIoSyncOutputs(int32_t sync) { return deraw::setThreadSyncOutputs(sync != 0) ? 1 : 0; }

int32_t DerawIoSyncFile(const char* path, const char* name, char* error, size_t errorSize) {
  if (!path) return failWith("no file to sync", error, errorSize);
  try {
    deraw::syncFinished(path, name ? name : path);
    return 0;
  } catch (const deraw::OutputError& e) {
    // Reported under its own code, apart from the general failure 1 of the handler below.
    copyOut(e.what(), error, errorSize);
    return DERAW_IO_SYSTEM;
  } catch (const std::exception& e) {
    return failWith(e.what(), error, errorSize);
  }
}

// Moves a finished file onto its output name. Without overwrite, an existing output is refused
// twice: by the check on the resolved target, and by renameKeeping for a file that appeared in
// between.
int32_t DerawIoCommitFile(const char* staged, const char* output, int32_t overwrite, char* error,
                          size_t errorSize) {
  if (!staged || !output) return failWith("no staged file or no output", error, errorSize);
  try {
    const deraw::OutputTarget t = deraw::resolveOutput(output, deraw::ToolDescriptors{});
    if (t.kind == deraw::TargetKind::Stream)
      return failWith(t.name +
                          " is a stream (a FIFO or a device), which takes a file's bytes as "
                          "they are written, not a finished file; name a regular file",
                      error, errorSize);
    if (t.kind == deraw::TargetKind::ExistingFile) {
      if (!overwrite) {
        copyOut(t.name + ": exists", error, errorSize);
        return DERAW_IO_EXISTS;
      }
      // As the writers: the new file keeps the mode of the one it replaces.
      struct stat old;
      // Done on the staged file before the rename, so the mode is already in place when the name
      // switches over.
      if (stat(t.path.c_str(), &old) == 0) chmod(staged, deraw::replacedFileMode(old.st_mode));
    }
    const bool ok =
        overwrite ? std::rename(staged, t.path.c_str()) == 0 : deraw::renameKeeping(staged, t.path);
    if (!ok) {
      // Saved first, because building the messages can change errno.
      const int err = errno;
      if (err == EEXIST) {
        copyOut(t.name + ": exists (it appeared after the outputs were planned)", error, errorSize);
        return DERAW_IO_EXISTS;
      }
      return failWith("cannot rename onto " + t.name + ": " + deraw::osReason(err), error,
                      errorSize);
    }
    return 0;
  } catch (const std::exception& e) {
    return failWith(e.what(), error, errorSize);
  }
}
