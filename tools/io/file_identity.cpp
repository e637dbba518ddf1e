/*
 * Asks stat or fstat for the device and inode behind a path or descriptor, where any failure, not
 * only a missing file, gives nullopt, and cuts path strings at slashes and dots without touching
 * the file system.
 */
#include "file_identity.h"

#include <sys/stat.h>

namespace deraw {

std::optional<FileIdentity> existingIdentity(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, {}};
}

std::optional<FileIdentity> descriptorIdentity(int fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, {}};
}

std::string folderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string stemOf(const std::string& path) {
  std::string name = nameOf(path);
  const auto dot = name.find_last_of('.');
  // A dot at the very start is not an extension: ".p010" stays whole, while "a.b.p010" becomes
  // "a.b".
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

}  // namespace deraw
