// Same file or not is a question for the file system (device and inode), never for the spelling
// of two paths: "in.p010", "./in.p010", a hard link and a symbolic link all name one file.
#ifndef DERAW_FILE_IDENTITY_H
#define DERAW_FILE_IDENTITY_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <tuple>

namespace deraw {

// An existing file: its device and inode. A name that does not exist yet: the device and inode of
// the folder it would be made in, and the name in that folder.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::string nameInFolder;  // empty for an existing file

  bool operator<(const FileIdentity& o) const {
    return std::tie(device, inode, nameInFolder) < std::tie(o.device, o.inode, o.nameInFolder);
  }
  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && nameInFolder == o.nameInFolder;
  }
};

// The identity of what path names, following symbolic links; nullopt when nothing is there.
std::optional<FileIdentity> existingIdentity(const std::string& path);
std::optional<FileIdentity> descriptorIdentity(int fd);

// Path helpers on spellings, for names only (never to decide sameness).
std::string folderOf(const std::string& path);  // "." for a bare name
std::string nameOf(const std::string& path);
std::string stemOf(const std::string& path);  // name without its last extension

}  // namespace deraw

#endif
