/*
 * Builds output file names from patterns and works out which file on disk a name would reach, so
 * that two spellings of one file compare equal. Parsing splits a pattern into a prefix, a number
 * width and a suffix, and each frame's name is then joined from these. Such a name goes through
 * plannedIdentity(), which follows links and looks for the nearest existing folder without
 * creating anything. The resulting identity is the key that OutputClaims compares with its
 * protected files and with earlier claims. The claims map is shared between threads under a mutex,
 * while the protected list has no lock and must be filled first.
 */
#include "output_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "output_file.h"  // osReason

namespace deraw {

NamePattern NamePattern::parse(const std::string& text) {
  NamePattern p;
  p.text_ = text;
  std::string* part = &p.prefix_;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *part += text[i];
      continue;
    }
    size_t j = i + 1;
    if (j < text.size() && text[j] == '%') {
      *part += '%';
      i = j;
      continue;
    }
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    const std::string width = text.substr(i + 1, j - i - 1);
    // At most two digits keep std::stoi in range and the padding below 100 characters. "%5d" is
    // accepted too and pads with zeros just as "%05d" does.
    if (j >= text.size() || text[j] != 'd' || width.size() > 2)
      throw std::invalid_argument("\"" + text +
                                  "\": only %d or %05d (the frame number) and %% are understood");
    if (p.hasNumber())
      throw std::invalid_argument("\"" + text + "\" holds more than one frame number");
    // A bare "%d" stores 0, not -1, so hasNumber() turns true and a second number is refused.
    p.digits_ = width.empty() ? 0 : std::stoi(width);
    // Text after the number, "%%" included, now collects in the suffix.
    part = &p.suffix_;
    i = j;
  }
  return p;
}

// Percent signs are kept as they are here, and digits_ stays -1, so name() returns the same text
// for every frame.
NamePattern NamePattern::literal(const std::string& name) {
  NamePattern p;
  p.text_ = p.prefix_ = name;
  return p;
}

NamePattern NamePattern::numbered(const std::string& prefix, int digits,
                                  const std::string& suffix) {
  NamePattern p;
  p.prefix_ = prefix;
  p.suffix_ = suffix;
  p.digits_ = digits;
  p.text_ = prefix + "%0" + std::to_string(digits) + "d" + suffix;
  return p;
}

std::string NamePattern::name(int64_t frame) const {
  if (!hasNumber()) return prefix_;
  std::string number = std::to_string(frame);
  // The width is a minimum: with 5 digits, frame 12 gives 00012 and frame 123456 keeps all six.
  if (static_cast<int>(number.size()) < digits_)
    number.insert(0, static_cast<size_t>(digits_) - number.size(), '0');
  return prefix_ + number + suffix_;
}

std::string besideName(const std::string& path, const std::string& name) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
}

NamePattern defaultOutputNames(const std::string& input, const std::string& folder, bool numbered,
                               const std::string& extension) {
  const std::string base = folder.empty()
                               ? besideName(input, stemOf(input))
                               : folder + (folder.back() == '/' ? "" : "/") + stemOf(input);
  return numbered ? NamePattern::numbered(base + "_", 5, extension)
                  : NamePattern::literal(base + extension);
}

std::string previewBeside(const std::string& output) {
  return besideName(output, stemOf(output) + ".png");
}

namespace {

// Where a symbolic link at linkPath points, spelled from the current folder.
std::string linkTarget(const std::string& linkPath, const struct stat& st) {
  // The size lstat gives is not the target's length for every link: /proc's links of open files
  // say 64 whatever they name.
  std::vector<char> buf(
      std::max<size_t>(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0), PATH_MAX) + 1);
  const ssize_t n = readlink(linkPath.c_str(), buf.data(), buf.size());
  // readlink cuts a long target without an error, so a completely filled buffer is treated as a
  // target that did not fit.
  if (n < 0 || static_cast<size_t>(n) >= buf.size())
    throw std::runtime_error("cannot follow the link " + linkPath + ": " +
                             osReason(n < 0 ? errno : ENAMETOOLONG));
  const std::string target(buf.data(), static_cast<size_t>(n));
  if (!target.empty() && target[0] == '/') return target;
  // A relative target counts from the link's own folder, not the current one: raw/last pointing to
  // f.dng gives raw/f.dng.
  const std::string folder = folderOf(linkPath);
  return folder == "." ? target : folder + "/" + target;
}

}  // namespace

FileIdentity plannedIdentity(const std::string& name, bool* exists) {
  struct stat st;
  if (exists) *exists = lstat(name.c_str(), &st) == 0;
  std::string p = name;
  for (int depth = 0;; ++depth) {
    // Links that point at each other would keep this loop going for ever; the name is refused once
    // 40 have been followed.
    if (depth == 40) throw std::runtime_error("cannot write " + name + ": " + osReason(ELOOP));
    if (lstat(p.c_str(), &st) != 0) break;
    if (!S_ISLNK(st.st_mode)) return FileIdentity{st.st_dev, st.st_ino, {}};
    p = linkTarget(p, st);
  }
  // The loop is left only by a failed lstat, so errno still holds its reason.
  if (errno != ENOENT) throw std::runtime_error("cannot write " + name + ": " + osReason(errno));
  // Nothing there yet: the parts of the path that do not exist cannot be links, so they are
  // compared as spelled, below the nearest folder that exists.
  std::vector<std::string> missing{nameOf(p)};
  std::string folder = folderOf(p);
  struct stat dir;
  // With only a existing, a/b/f.dng climbs to a and gives a's device and inode with "b/f.dng".
  // stat follows links, so a folder reached through a link has the identity of the real one.
  while (stat(folder.c_str(), &dir) != 0) {
    if (errno != ENOENT || folder == "." || folder == "/")
      throw std::runtime_error("cannot write " + name + ": " + folder + ": " + osReason(errno));
    missing.insert(missing.begin(), nameOf(folder));
    folder = folderOf(folder);
  }
  if (!S_ISDIR(dir.st_mode))
    throw std::runtime_error("cannot write " + name + ": " + folder + " is not a folder");
  std::vector<std::string> parts;
  for (const std::string& part : missing) {
    if (part.empty() || part == ".") continue;
    // new/../f.dng must match f.dng when new does not exist, so ".." cancels the part before it.
    if (part == ".." && !parts.empty() && parts.back() != "..")
      parts.pop_back();
    else
      parts.push_back(part);
  }
  FileIdentity id{dir.st_dev, dir.st_ino, {}};
  for (const std::string& part : parts)
    id.nameInFolder += (id.nameInFolder.empty() ? "" : "/") + part;
  return id;
}

void OutputClaims::protect(const FileIdentity& file, std::string what,
                           std::optional<size_t> input) {
  protected_.push_back({file, std::move(what), input});
}

// The pointer is into the vector, so a later protect() may invalidate it.
const ProtectedFile* OutputClaims::protectedFile(const FileIdentity& output) const {
  for (const ProtectedFile& f : protected_)
    if (f.identity == output) return &f;
  return nullptr;
}

std::optional<OutputOwner> OutputClaims::claim(const FileIdentity& output,
                                               const OutputOwner& owner) {
  std::lock_guard<std::mutex> lock(mu_);
  // emplace leaves an existing entry untouched, so the first owner stays, and a repeated claim by
  // that same owner reports no conflict.
  const OutputOwner& first = claims_.emplace(output, owner).first->second;
  return first != owner ? std::optional<OutputOwner>(first) : std::nullopt;
}

std::optional<OutputOwner> OutputClaims::claimedByOther(const FileIdentity& output,
                                                        const OutputOwner& owner) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = claims_.find(output);
  return it != claims_.end() && it->second != owner ? std::optional<OutputOwner>(it->second)
                                                    : std::nullopt;
}

}  // namespace deraw
